// The whole program against the three-command FFmpeg script a podcaster
// would write with the same FFmpeg build: the compiled-in pass-2 chain into
// FLAC, loudnorm measuring, loudnorm applying in its linear form. Times one
// generated voice-like file and a batch of such files processed at once
// (the program given them all; the script run once per file, all at once),
// alternating program and script, and prints the medians, the ratios and
// each run's peak memory (the largest resident size of one process). Runs by
// hand, never as a test.
//
//   run_bench [--minutes M] [--files N] [--runs R] [--single-only] [--batch-only] [--keep DIR] [PROGRAM ...]
//
// Each PROGRAM is a murmel-tone binary (default: the one built beside this
// benchmark); with several, e.g. a build of an earlier commit, each is timed
// in the same rounds and its published files are compared with the first's.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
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

struct process {
  pid_t pid = 0;
  clock_type::time_point started;
};

struct finished {
  double wall = 0;
  long maxrssKB = 0;
  bool ok = false;
  std::vector<double> steps;  // the script's commands
};

// Starts argv with its output going to the given files (or nowhere).
process start(const std::vector<std::string>& args, const std::string& out = "/dev/null",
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
  process p;
  p.started = clock_type::now();
  if (posix_spawn(&p.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    fmt::print(stderr, "cannot start {}\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return p;
}

finished wait(const process& p) {
  int status = 0;
  rusage ru{};
  if (wait4(p.pid, &status, 0, &ru) != p.pid) {
    return {};
  }
  finished f;
  f.wall = std::chrono::duration<double>(clock_type::now() - p.started).count();
  f.maxrssKB = ru.ru_maxrss;
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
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
    const finished f = wait(start(args, "/dev/null", err));
    total.wall += f.wall;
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
      // The child's largest resident size goes back through its exit status.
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
    // A forked child's maximum includes its largest waited-for descendant.
    all.maxrssKB = std::max(all.maxrssKB, ru.ru_maxrss);
    all.ok = all.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  all.wall = std::chrono::duration<double>(clock_type::now() - t0).count();
  return all;
}

// ---------------------------------------------------------------------------
// The program

finished runProgram(const std::string& program, const std::vector<std::string>& inputs, const std::string& errPath) {
  std::vector<std::string> args = {program};
  args.insert(args.end(), inputs.begin(), inputs.end());
  return wait(start(args, "/dev/null", errPath));
}

// The published files of a run (one per input), read whole.
std::vector<std::string> published(const std::vector<std::string>& inputs) {
  std::vector<std::string> out;
  for (const std::string& input : inputs) {
    const fs::path in(input);
    std::string found;
    for (const auto& e : fs::directory_iterator(in.parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(in.stem().string() + "-LUFS-") && name.ends_with("-processed.flac")) {
        found = readText(e.path().string());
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
  long maxrssKB = 0;
  void add(const finished& f) {
    walls.push_back(f.wall);
    maxrssKB = std::max(maxrssKB, f.maxrssKB);
  }
};

struct options {
  double minutes = 5;
  int files = 8;
  int runs = 3;
  bool single = true;
  bool batch = true;
  std::string keep;
  std::vector<std::string> programs;
};

// Times every program and the script on inputs, alternating, runs times.
void round(const std::string& title, const options& o, const std::vector<std::string>& inputs, const fs::path& work,
           int rate) {
  std::vector<series> progs;
  for (const std::string& p : o.programs) {
    progs.push_back({p, {}, 0});
  }
  series script{"script", {}, 0};
  std::vector<std::string> steps;
  std::vector<std::string> loads;
  std::vector<std::string> reference;
  bool same = true;
  for (int r = 0; r < o.runs; ++r) {
    loads.push_back(loadAverage());
    for (size_t k = 0; k < progs.size(); ++k) {
      removePublished(inputs);
      const std::string err = (work / "program.err").string();
      const finished f = runProgram(progs[k].name, inputs, err);
      if (!f.ok) {
        fmt::print(stderr, "{} failed:\n{}\n", progs[k].name, readText(err));
        std::exit(1);
      }
      progs[k].add(f);
      std::vector<std::string> files = published(inputs);
      if (reference.empty()) {
        reference = files;
      }
      same = same && files == reference &&
             std::none_of(files.begin(), files.end(), [](const std::string& s) { return s.empty(); });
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
  const double scriptWall = median(script.walls);
  fmt::print("\n{} ({} runs, load average before each: {})\n", title, o.runs, fmt::join(loads, " | "));
  fmt::print("  {:<54} {:>8} {:>10} {:>10}  {}\n", "", "median s", "vs script", "peak RSS", "all runs s");
  for (const series& p : progs) {
    fmt::print("  {:<54} {:>8.2f} {:>9.2f}x {:>7} MB  {:.2f}\n", p.name, median(p.walls), median(p.walls) / scriptWall,
               p.maxrssKB / 1024, fmt::join(p.walls, " "));
  }
  fmt::print("  {:<54} {:>8.2f} {:>9.2f}x {:>7} MB  {:.2f}\n", "three-command FFmpeg script", scriptWall, 1.0,
             script.maxrssKB / 1024, fmt::join(script.walls, " "));
  if (!steps.empty()) {
    fmt::print("  script commands (filter chain + measure + apply): {}\n", fmt::join(steps, " | "));
  }
  if (progs.size() > 1) {
    fmt::print("  {} against the first: {:.2f}x\n", progs.back().name,
               median(progs.back().walls) / median(progs.front().walls));
  }
  fmt::print("  published files of every program and run {}\n", same ? "identical" : "DIFFER");
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--minutes") {
      o.minutes = std::atof(next().c_str());
    } else if (a == "--files") {
      o.files = std::atoi(next().c_str());
    } else if (a == "--runs") {
      o.runs = std::max(1, std::atoi(next().c_str()));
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
  murmel::testutil::TempDir scratch;
  const fs::path work = o.keep.empty() ? scratch.Path() : fs::path(o.keep);
  fs::create_directories(work);
  constexpr int kRate = 48000;
  const double seconds = o.minutes * 60;
  // Syllable-rate bursts of a harmonic voice with pauses, over pink noise.
  const std::string voice = fmt::format(
      "aevalsrc='0.3*gt(sin(2*PI*0.35*t),-0.6)*(0.6+0.4*sin(2*PI*3*t))*pow(sin(2*PI*4.7*t),2)*"
      "(sin(2*PI*170*t)+0.5*sin(2*PI*340*t)+0.25*sin(2*PI*510*t)+0.1*sin(2*PI*3100*t))':s={0}:d={1}[v];"
      "anoisesrc=a=0.004:c=pink:r={0}:d={1}[n];[v][n]amix=inputs=2:normalize=0",
      kRate, seconds);
  const fs::path first = work / "voice0.wav";
  if (!fs::exists(first) && murmel::testutil::RunFFmpeg({"-filter_complex", voice, "-c:a", "pcm_s24le", first}) != 0) {
    fmt::print(stderr, "cannot make the input\n");
    return 1;
  }
  std::vector<std::string> batch;
  for (int i = 0; i < o.files; ++i) {
    const fs::path dir = work / fmt::format("batch{}", i);
    fs::create_directories(dir);
    const fs::path copy = dir / fmt::format("voice{}.wav", i);
    if (!fs::exists(copy)) {
      fs::copy_file(first, copy);
    }
    batch.push_back(copy.string());
  }
  const fs::path singleDir = work / "single";
  fs::create_directories(singleDir);
  const fs::path single = singleDir / "voice.wav";
  if (!fs::exists(single)) {
    fs::copy_file(first, single);
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof(cpus), &cpus);
  fmt::print("input: {:.1f} min, mono, {} Hz, 24-bit; {} CPUs usable; ffmpeg {}\n", o.minutes, kRate, CPU_COUNT(&cpus),
             murmel::testutil::FFmpegProgram());
  if (o.single) {
    round("one file", o, {single.string()}, singleDir, kRate);
  }
  if (o.batch) {
    round(fmt::format("{} files at once", o.files), o, batch, work, kRate);
  }
  return 0;
}
