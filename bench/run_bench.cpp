// The whole program against the three-command FFmpeg script a podcaster
// would write with the same FFmpeg build: the compiled-in pass-2 chain into
// FLAC, loudnorm measuring, loudnorm applying in its linear form. Times
// generated voice-like files of several lengths one at a time, and a batch
// of such files processed at once (the program given them all; the script
// run once per file, all at once), alternating the programs and the script,
// pinned to the cores it is told. Prints the medians of wall time, CPU time
// (user + system) and peak memory (the largest resident size of one
// process), the ratios to the script, each program's passes (wall, CPU and
// busy cores, read off its debug log and its CPU counters as it runs) and
// whether the published files of every program and run are byte-identical.
// Every program runs with --debug (the pass table needs its log), so its
// times include writing that log. Runs by hand, never as a test.
//
//   run_bench [--cores LIST] [--runs R] [--lengths S,S,...] [--files N] [--batch-seconds S]
//             [--single-only] [--batch-only] [--keep DIR] [PROGRAM ...]
//
// LIST is as taskset takes it (0-7 or 0,2,4-6); lengths are in seconds
// (default 86,300,1800), the batch is N files (default 8) of batch-seconds
// (default 300). Each PROGRAM is a murmel-tone binary (default: the one built
// beside this benchmark); with several, e.g. a build of an earlier commit,
// each is timed in the same rounds and its published files are compared with
// the first's.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "processor/filters.h"
#include "testutil/testutil.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

namespace fs = std::filesystem;
namespace processor = murmel::processor;
using clock_type = std::chrono::steady_clock;

constexpr int kPasses = 4;

// One pass's share of a run: wall time summed over the files and CPU time.
struct passShare {
  double wall = 0;
  double cpu = 0;
  long rssKB = 0;  // the largest resident size seen while a file was in the pass
};

struct finished {
  double wall = 0;
  double cpu = 0;  // user + system, of the process and its waited-for children
  long maxrssKB = 0;
  bool ok = false;
  std::vector<double> steps;  // the script's commands
  std::array<passShare, kPasses> passes{};
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Starts argv in dir with its output going to the given files (or nowhere).
pid_t start(const std::vector<std::string>& args, const std::string& dir, const std::string& out = "/dev/null",
            const std::string& err = "/dev/null") {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    fmt::print(stderr, "cannot start {}\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

finished collect(pid_t pid, clock_type::time_point started, int status, const rusage& ru) {
  finished f;
  f.wall = std::chrono::duration<double>(clock_type::now() - started).count();
  f.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  f.maxrssKB = ru.ru_maxrss;
  f.ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

finished run(const std::vector<std::string>& args, const std::string& err = "/dev/null") {
  const auto t0 = clock_type::now();
  const pid_t pid = start(args, "", "/dev/null", err);
  int status = 0;
  rusage ru{};
  const pid_t got = wait4(pid, &status, 0, &ru);
  return collect(got == pid ? pid : -1, t0, status, ru);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---------------------------------------------------------------------------
// Following a program's passes

// The CPU time of a running process (every thread, living and ended).
double processCPU(pid_t pid) {
  const std::string stat = readText(fmt::format("/proc/{}/stat", pid));
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double utime = 0;
  double stime = 0;
  // Fields from the third on: utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) {
      utime = std::atof(field.c_str());
    } else if (i == 15) {
      stime = std::atof(field.c_str());
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A running process's resident size now ("VmRSS") or at its largest
// ("VmHWM"), in kB.
// A process's resident size now and at its largest (kB), from one read of
// its status.
struct processSizes {
  long rssKB = 0;
  long peakKB = 0;
};

processSizes processMemory(pid_t pid) {
  const std::string status = readText(fmt::format("/proc/{}/status", pid));
  auto field = [&status](std::string_view name) {
    const size_t at = status.find(name);
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + name.size() + 1);
  };
  return {field("VmRSS:"), field("VmHWM:")};
}

// Which pass each file of a run is in, from the debug log's progress lines:
// "[name] ... FileStartMsg", "[name] ... ProgressMsg: Pass N (", "[name] ...
// FileCompleteMsg". A file is in its pass from the first line naming it
// until the next pass's first line; what follows pass 4 until the file is
// complete (its last measurements, the report) counts to pass 4.
class passFollower {
 public:
  explicit passFollower(std::string log) : log_(std::move(log)) {}

  void read() {
    std::ifstream in(log_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    pending_ += chunk;
    offset_ += chunk.size();
    size_t nl = 0;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      line(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
  }

  // Spreads one interval's wall and CPU time over the files running then.
  void charge(double wall, double cpu, long rssKB, std::array<passShare, kPasses>& passes) const {
    int running = 0;
    for (const auto& [name, pass] : files_) {
      running += pass > 0 ? 1 : 0;
    }
    for (const auto& [name, pass] : files_) {
      if (pass > 0) {
        passes[static_cast<size_t>(pass - 1)].wall += wall;
        passes[static_cast<size_t>(pass - 1)].cpu += cpu / running;
        passes[static_cast<size_t>(pass - 1)].rssKB = std::max(passes[static_cast<size_t>(pass - 1)].rssKB, rssKB);
      }
    }
  }

 private:
  void line(const std::string& text) {
    if (!text.starts_with("[")) {
      return;
    }
    const std::string name = text.substr(1, text.find(']') - 1);
    if (text.find("FileCompleteMsg") != std::string::npos) {
      files_[name] = 0;
      return;
    }
    if (text.find("FileStartMsg") != std::string::npos) {
      files_[name] = 1;
      return;
    }
    const size_t at = text.find("ProgressMsg: Pass ");
    if (at != std::string::npos) {
      const int pass = text[at + 18] - '0';
      if (pass >= 1 && pass <= kPasses && files_[name] >= 0 && pass >= files_[name]) {
        files_[name] = pass;
      }
    }
  }

  std::string log_;
  size_t offset_ = 0;
  std::string pending_;
  std::map<std::string, int> files_;  // 0: not running
};

// Runs the program on inputs with its debug log in dir, following its passes.
finished runProgram(const std::string& program, const std::vector<std::string>& inputs, const std::string& dir,
                    const std::string& errPath) {
  std::vector<std::string> args = {program, "--debug"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  const std::string log = (fs::path(dir) / "murmel-tone-debug.log").string();
  fs::remove(log);
  const auto t0 = clock_type::now();
  const pid_t pid = start(args, dir, "/dev/null", errPath);
  passFollower follower(log);
  std::array<passShare, kPasses> passes{};
  auto last = clock_type::now();
  double lastCPU = 0;
  long peakKB = 0;
  for (;;) {
    int status = 0;
    rusage ru{};
    const pid_t got = wait4(pid, &status, WNOHANG, &ru);
    const auto now = clock_type::now();
    if (got == pid) {
      finished f = collect(pid, t0, status, ru);
      follower.read();
      follower.charge(std::chrono::duration<double>(now - last).count(), std::max(0.0, f.cpu - lastCPU), 0, passes);
      f.passes = passes;
      // The program's own largest size, as last seen (sampled every 20 ms):
      // the wait's figure also counts what the child shared with this
      // process before it started the program.
      if (peakKB > 0) {
        f.maxrssKB = peakKB;
      }
      return f;
    }
    if (got < 0) {
      return {};
    }
    const double cpu = processCPU(pid);
    const processSizes sizes = processMemory(pid);
    follower.charge(std::chrono::duration<double>(now - last).count(), std::max(0.0, cpu - lastCPU), sizes.rssKB,
                    passes);
    peakKB = std::max(peakKB, sizes.peakKB);
    follower.read();
    last = now;
    lastCPU = std::max(lastCPU, cpu);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---------------------------------------------------------------------------
// The script

std::vector<std::string> ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> full = {murmel::testutil::FFmpegProgram(), "-hide_banner", "-nostdin", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

// The script's three commands for one file, one after the other; the wall
// time is the three together, the memory the largest of the three.
finished runScript(const std::string& input, const std::string& work, int rate) {
  const processor::EffectiveFilterConfig config(processor::DefaultFilterConfig());
  const processor::LoudnormConfig& l = config.Loudnorm;
  const std::string filtered = work + ".filtered.flac";
  const std::string measured = work + ".measure.txt";
  const std::string target = fmt::format("I={:.1f}:TP={:.1f}:LRA={:.1f}", l.TargetI, l.TargetTP, l.TargetLRA);
  finished total;
  total.ok = true;
  auto step = [&](const std::vector<std::string>& args, const std::string& err) {
    const finished f = run(args, err);
    total.wall += f.wall;
    total.cpu += f.cpu;
    total.steps.push_back(f.wall);
    total.maxrssKB = std::max(total.maxrssKB, f.maxrssKB);
    total.ok = total.ok && f.ok;
  };
  step(ffmpeg({"-i", input, "-af", config.BuildFilterSpec(), "-c:a", "flac", filtered}), "/dev/null");
  step(ffmpeg({"-i", filtered, "-af", "loudnorm=" + target + ":print_format=json", "-f", "null", "-"}), measured);
  const std::string text = readText(measured);
  const size_t open = text.rfind('{');
  const size_t close = text.rfind('}');
  if (!total.ok || open == std::string::npos || close == std::string::npos || close < open) {
    fmt::print(stderr, "the script's measuring step gave no statistics\n");
    std::exit(1);
  }
  const nlohmann::json stats = nlohmann::json::parse(text.substr(open, close - open + 1));
  const std::string apply = fmt::format(
      "loudnorm={}:measured_I={}:measured_TP={}:measured_LRA={}:measured_thresh={}:offset={}:linear=true,"
      "aresample={}",
      target, stats["input_i"].get<std::string>(), stats["input_tp"].get<std::string>(),
      stats["input_lra"].get<std::string>(), stats["input_thresh"].get<std::string>(),
      stats["target_offset"].get<std::string>(), rate);
  step(ffmpeg({"-i", filtered, "-af", apply, "-c:a", "flac", work + ".normalised.flac"}), "/dev/null");
  return total;
}

// The script on every file at once, as `for f in *.wav; do script "$f" & done; wait`.
finished runScripts(const std::vector<std::string>& inputs, const fs::path& work, int rate) {
  const auto t0 = clock_type::now();
  std::vector<pid_t> children;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      const finished f = runScript(inputs[i], (work / fmt::format("script{}", i)).string(), rate);
      _exit(f.ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  finished all;
  all.ok = true;
  for (const pid_t pid : children) {
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    // A forked child's figures include its waited-for descendants: its
    // largest resident size is that of its largest command.
    all.maxrssKB = std::max(all.maxrssKB, ru.ru_maxrss);
    all.cpu += seconds(ru.ru_utime) + seconds(ru.ru_stime);
    all.ok = all.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  all.wall = std::chrono::duration<double>(clock_type::now() - t0).count();
  return all;
}

// ---------------------------------------------------------------------------
// Rounds

// A file's bytes as two 64-bit FNV-1a digests (of the bytes, and of them
// from the end) and its length; empty when it cannot be read. Held instead
// of the bytes: a benchmark that held every published file would lend its
// own size to the peak memory of everything it starts (a child's peak
// counts what it shared with its parent before exec).
std::string digestOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    return "";
  }
  uint64_t forward = 14695981039346656037ULL;
  uint64_t backward = 14695981039346656037ULL;
  for (size_t i = 0; i < bytes.size(); ++i) {
    forward = (forward ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ULL;
    backward = (backward ^ static_cast<unsigned char>(bytes[bytes.size() - 1 - i])) * 1099511628211ULL;
  }
  return fmt::format("{:016x}{:016x}:{}", forward, backward, bytes.size());
}

// The published files of a run (one per input), as digests.
std::vector<std::string> published(const std::vector<std::string>& inputs) {
  std::vector<std::string> out;
  for (const std::string& input : inputs) {
    const fs::path in(input);
    std::string found;
    for (const auto& e : fs::directory_iterator(in.parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(in.stem().string() + "-LUFS-") && name.ends_with("-processed.flac")) {
        found = digestOf(e.path().string());
      }
    }
    out.push_back(found);
  }
  return out;
}

void removePublished(const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs) {
    const fs::path in(input);
    std::vector<fs::path> gone;
    for (const auto& e : fs::directory_iterator(in.parent_path())) {
      if (e.path().filename().string().starts_with(in.stem().string() + "-LUFS-")) {
        gone.push_back(e.path());
      }
    }
    for (const fs::path& p : gone) {
      fs::remove(p);
    }
  }
}

std::string loadAverage() {
  std::string text = readText("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

struct series {
  std::string name;
  std::vector<double> walls;
  std::vector<double> cpus;
  std::array<std::vector<double>, kPasses> passWalls;
  std::array<std::vector<double>, kPasses> passCPUs;
  std::array<long, kPasses> passRSS{};
  long maxrssKB = 0;
  void add(const finished& f) {
    walls.push_back(f.wall);
    cpus.push_back(f.cpu);
    for (size_t p = 0; p < kPasses; ++p) {
      passWalls[p].push_back(f.passes[p].wall);
      passCPUs[p].push_back(f.passes[p].cpu);
      passRSS[p] = std::max(passRSS[p], f.passes[p].rssKB);
    }
    maxrssKB = std::max(maxrssKB, f.maxrssKB);
  }
};

struct options {
  std::vector<double> lengths = {86, 300, 1800};
  double batchSeconds = 300;
  int files = 8;
  int runs = 3;
  bool single = true;
  bool batch = true;
  std::string cores;
  std::string keep;
  std::vector<std::string> programs;
};

// Times every program and the script on inputs, alternating, runs times.
void round(const std::string& title, const options& o, const std::vector<std::string>& inputs, const fs::path& work,
           int rate) {
  std::vector<series> progs;
  for (const std::string& p : o.programs) {
    progs.push_back({p, {}, {}, {}, {}, {}, 0});
  }
  series script{"three-command FFmpeg script", {}, {}, {}, {}, {}, 0};
  std::vector<std::string> steps;
  std::vector<std::string> loads;
  std::vector<std::vector<std::string>> firstRun(progs.size());
  std::vector<bool> sameAsFirst(progs.size(), true);  // every run, as the first program's
  std::vector<bool> steady(progs.size(), true);       // every run, as its own first
  for (int r = 0; r < o.runs; ++r) {
    loads.push_back(loadAverage());
    for (size_t k = 0; k < progs.size(); ++k) {
      removePublished(inputs);
      const std::string err = (work / "program.err").string();
      const finished f = runProgram(progs[k].name, inputs, work.string(), err);
      if (!f.ok) {
        fmt::print(stderr, "{} failed:\n{}\n", progs[k].name, readText(err));
        std::exit(1);
      }
      progs[k].add(f);
      std::vector<std::string> files = published(inputs);
      const bool complete = std::none_of(files.begin(), files.end(), [](const std::string& s) { return s.empty(); });
      if (firstRun[k].empty()) {
        firstRun[k] = files;
      }
      sameAsFirst[k] = sameAsFirst[k] && complete && files == firstRun.front();
      steady[k] = steady[k] && complete && files == firstRun[k];
    }
    const finished s =
        inputs.size() == 1 ? runScript(inputs[0], (work / "script").string(), rate) : runScripts(inputs, work, rate);
    if (!s.ok) {
      fmt::print(stderr, "the script failed\n");
      std::exit(1);
    }
    script.add(s);
    if (!s.steps.empty()) {
      steps.push_back(fmt::format("{:.2f}", fmt::join(s.steps, " + ")));
    }
  }
  const double n = static_cast<double>(inputs.size());
  const double scriptWall = median(script.walls);
  fmt::print("\n{} ({} runs, load average before each: {})\n", title, o.runs, fmt::join(loads, " | "));
  fmt::print("  {:<46} {:>8} {:>9} {:>8} {:>9} {:>8}  {}\n", "", "wall s", "vs script", "CPU s", "CPU/file", "peak RSS",
             "all runs wall s");
  auto row = [&](const series& p) {
    fmt::print("  {:<46} {:>8.2f} {:>8.2f}x {:>8.1f} {:>9.1f} {:>5} MB  {:.2f}\n", p.name, median(p.walls),
               median(p.walls) / scriptWall, median(p.cpus), median(p.cpus) / n, p.maxrssKB / 1024,
               fmt::join(p.walls, " "));
  };
  for (const series& p : progs) {
    row(p);
  }
  row(script);
  if (!steps.empty()) {
    fmt::print("  script commands (filter chain + measure + apply): {}\n", fmt::join(steps, " | "));
  }
  for (const series& p : progs) {
    fmt::print("  {} by pass (medians; wall summed over files, CPU per file, busy cores = CPU / wall):\n", p.name);
    for (size_t k = 0; k < kPasses; ++k) {
      const double wall = median(p.passWalls[k]) / n;
      const double cpu = median(p.passCPUs[k]) / n;
      fmt::print("    pass {}: {:6.2f} s wall, {:6.2f} CPU s, {:4.1f} cores, {:4} MB resident at most\n", k + 1, wall,
                 cpu, wall > 0 ? cpu / wall : 0, p.passRSS[k] / 1024);
    }
  }
  if (progs.size() > 1) {
    for (size_t k = 1; k < progs.size(); ++k) {
      fmt::print("  {} against {}: {:.2f}x wall, {:.2f}x CPU\n", progs[k].name, progs.front().name,
                 median(progs[k].walls) / median(progs.front().walls),
                 median(progs[k].cpus) / median(progs.front().cpus));
    }
  }
  for (size_t k = 0; k < progs.size(); ++k) {
    fmt::print("  {}: published files the same in every run: {}; byte-identical to {}'s: {}\n", progs[k].name,
               steady[k] ? "yes" : "NO", progs.front().name, sameAsFirst[k] ? "yes" : "NO");
  }
}

std::vector<double> parseList(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    out.push_back(std::atof(item.c_str()));
  }
  return out;
}

// Pins this process (and so everything it starts) to the cores of a
// taskset-style list.
bool pin(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t dash = item.find('-');
    const int from = std::atoi(item.substr(0, dash).c_str());
    const int to = dash == std::string::npos ? from : std::atoi(item.substr(dash + 1).c_str());
    for (int c = from; c <= to; ++c) {
      CPU_SET(c, &set);
    }
  }
  return CPU_COUNT(&set) > 0 && sched_setaffinity(0, sizeof(set), &set) == 0;
}

// A voice-like file of the given length (syllable-rate bursts of a harmonic
// voice with pauses, over pink noise), made once in work.
fs::path voiceFile(const fs::path& work, double seconds, int rate) {
  const fs::path path = work / fmt::format("voice-{:.0f}s.wav", seconds);
  if (fs::exists(path)) {
    return path;
  }
  const std::string voice = fmt::format(
      "aevalsrc='0.3*gt(sin(2*PI*0.35*t),-0.6)*(0.6+0.4*sin(2*PI*3*t))*pow(sin(2*PI*4.7*t),2)*"
      "(sin(2*PI*170*t)+0.5*sin(2*PI*340*t)+0.25*sin(2*PI*510*t)+0.1*sin(2*PI*3100*t))':s={0}:d={1}[v];"
      "anoisesrc=a=0.004:c=pink:r={0}:d={1}[n];[v][n]amix=inputs=2:normalize=0",
      rate, seconds);
  if (murmel::testutil::RunFFmpeg({"-filter_complex", voice, "-c:a", "pcm_s24le", path}) != 0) {
    fmt::print(stderr, "cannot make the input\n");
    std::exit(1);
  }
  return path;
}

// A copy of source alone in a folder of its own, so that what is published
// beside it is its own.
std::string placed(const fs::path& source, const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const fs::path copy = dir / name;
  if (!fs::exists(copy)) {
    fs::copy_file(source, copy);
  }
  return copy.string();
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--lengths") {
      o.lengths = parseList(next());
    } else if (a == "--batch-seconds") {
      o.batchSeconds = std::atof(next().c_str());
    } else if (a == "--files") {
      o.files = std::atoi(next().c_str());
    } else if (a == "--runs") {
      o.runs = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--cores") {
      o.cores = next();
    } else if (a == "--single-only") {
      o.batch = false;
    } else if (a == "--batch-only") {
      o.single = false;
    } else if (a == "--keep") {
      o.keep = next();
    } else {
      o.programs.push_back(fs::absolute(a).string());
    }
  }
  if (o.programs.empty()) {
    o.programs.emplace_back(MURMEL_PROGRAM);
  }
  if (!o.cores.empty() && !pin(o.cores)) {
    fmt::print(stderr, "cannot pin to cores {}\n", o.cores);
    return 1;
  }
  murmel::testutil::TempDir scratch;
  const fs::path work = o.keep.empty() ? scratch.Path() : fs::path(o.keep);
  fs::create_directories(work);
  constexpr int kRate = 48000;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof(cpus), &cpus);
  fmt::print("inputs: mono, {} Hz, 24-bit voice-like; {} CPUs usable{}; ffmpeg {}\n", kRate, CPU_COUNT(&cpus),
             o.cores.empty() ? "" : " (pinned to " + o.cores + ")", murmel::testutil::FFmpegProgram());
  if (o.single) {
    for (const double length : o.lengths) {
      const fs::path source = voiceFile(work, length, kRate);
      const fs::path dir = work / fmt::format("single-{:.0f}s", length);
      const std::string input = placed(source, dir, "voice.wav");
      round(fmt::format("one file of {:.0f} s", length), o, {input}, dir, kRate);
    }
  }
  if (o.batch) {
    const fs::path source = voiceFile(work, o.batchSeconds, kRate);
    std::vector<std::string> batch;
    for (int i = 0; i < o.files; ++i) {
      batch.push_back(placed(source, work / fmt::format("batch{}", i), fmt::format("voice{}.wav", i)));
    }
    round(fmt::format("{} files of {:.0f} s at once", o.files, o.batchSeconds), o, batch, work, kRate);
  }
  return 0;
}
