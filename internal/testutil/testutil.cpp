/*
 * Gives tests scratch directories, whole-file reads and writes, a thread-safe collector of log
 * lines, and audio inputs made by ffmpeg. MakeAudio hands its recipe to makeAudioCached, which
 * hashes the ffmpeg program and the arguments into an entry name, makes the entry once under a
 * file lock and copies it to the path the test asked for. A recipe that cannot be named or
 * repeated skips the cache and is written straight to that path. DamageCopy and TruncateCopy then
 * derive broken variants from such files. Most failures are reported as non-fatal gtest failures,
 * with a false return where the caller has to stop.
 */
#include "testutil/testutil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file_descriptor.h"
#include "base/temp_path.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace murmel::testutil {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  // create_directory returns false for a name that is already taken, so the loop draws another one
  // and never adopts a directory it did not create. If every attempt fails, path_ stays empty,
  // which the destructor takes as nothing to remove.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("murmel-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  ADD_FAILURE() << "could not create a scratch directory";
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order; sorting lets tests compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), std::streamsize(content.size()));
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // "a\n\nb\n" gives "a", "" and "b"; an empty text gives no lines.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::function<void(std::string_view)> LogLines::Sink() {
  // The lock is taken once per line, so lines from several threads mix but never split. The view
  // is copied into a string, as it need not outlive the call.
  return [this](std::string_view line) {
    const std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  };
}

std::vector<std::string> LogLines::Lines() const {
  const std::lock_guard lock(mu_);
  return lines_;
}

size_t LogLines::Size() const {
  const std::lock_guard lock(mu_);
  return lines_.size();
}

bool LogLines::Has(std::string_view line) const {
  const std::lock_guard lock(mu_);
  return std::ranges::find(lines_, line) != lines_.end();
}

// Takes no lock of its own: Find locks mu_, which is not recursive.
bool LogLines::HasPrefix(std::string_view prefix) const { return Find(prefix) >= 0; }

bool LogLines::Contains(std::string_view text) const {
  const std::lock_guard lock(mu_);
  return std::ranges::any_of(lines_, [text](const std::string& l) { return l.find(text) != std::string::npos; });
}

int LogLines::Find(std::string_view prefix) const {
  const std::lock_guard lock(mu_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].starts_with(prefix)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string LogLines::First(std::string_view prefix) const {
  // Find gives up the lock before Lines takes it again. The index still names the same line, since
  // lines are only ever appended.
  const int at = Find(prefix);
  return at < 0 ? std::string() : Lines()[static_cast<size_t>(at)];
}

std::function<std::optional<std::string>(const std::string&)> FakeEnv(std::map<std::string, std::string> vars) {
  // The lookup owns its map. A variable set to an empty string comes back as an empty string, not
  // as nullopt.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

const std::string& FFmpegProgram() {
  static const std::string program = MURMEL_FFMPEG_PROGRAM;
  return program;
}

int RunFFmpeg(const std::vector<std::string>& args, std::string* errors) {
  // With -nostdin and -y ffmpeg neither waits for input nor asks before overwriting, and -loglevel
  // error leaves only errors in the captured text.
  std::vector<std::string> full = {FFmpegProgram(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of full, so full must not change from here until the spawn.
  argv.reserve(full.size() + 1);
  for (auto& a : full) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  TempDir scratch;
  // Errors go to a file rather than a pipe, so nothing has to be drained while waiting. The file
  // goes with scratch on return and is therefore read before that.
  const std::string errPath = scratch.File("stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (errors != nullptr) {
      *errors = "could not start " + FFmpegProgram();
    }
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (errors != nullptr) {
    std::ifstream in(errPath);
    std::ostringstream text;
    text << in.rdbuf();
    *errors = text.str();
  }
  // An ffmpeg ended by a signal gives -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const fs::path& InputCache() {
  static const fs::path cache = MURMEL_TEST_INPUT_CACHE;
  return cache;
}

namespace {

// FNV-1a over each part's length and bytes: stable from build to build and
// run to run, as std::hash need not be, and {"ab", "c"} differs from
// {"a", "bc"}.
class nameHash {
 public:
  void add(std::string_view part) {
    const uint64_t size = part.size();
    addBytes({reinterpret_cast<const char*>(&size), sizeof size});
    addBytes(part);
  }
  std::string hex() const { return fmt::format("{:016x}", hash_); }

 private:
  void addBytes(std::string_view bytes) {
    // Going through unsigned char matters: a negative plain char would be sign-extended and flip
    // the upper bits of the hash. The multiplication wraps modulo 2^64, which unsigned arithmetic
    // defines.
    for (const unsigned char c : bytes) {
      hash_ = (hash_ ^ c) * 1099511628211ULL;
    }
  }
  uint64_t hash_ = 14695981039346656037ULL;
};

// An exclusive lock on a file, held while the object lives, so that one
// process makes an input while the others that want it wait. Without the
// lock (the file cannot be opened) each makes its own; the rename into the
// cache keeps that safe.
class fileLock {
 public:
  // flock belongs to the open file description, and each fileLock opens the file anew, so threads
  // of one process exclude each other just as processes do. O_CLOEXEC keeps a spawned ffmpeg from
  // inheriting the descriptor and holding the lock longer than its owner.
  explicit fileLock(const fs::path& path) {
    if (std::expected<FileDescriptor, std::error_code> opened =
            FileDescriptor::Open(path.string(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
      file_ = std::move(*opened);
      RetryOnInterrupt([&] { return ::flock(file_.Get(), LOCK_EX); });
    }
  }

 private:
  FileDescriptor file_;  // closing it releases the lock
};

// Runs ffmpeg with args and then the output; what fails names shown, the
// file the test asked for.
bool runMaking(const std::vector<std::string>& args, const fs::path& output, const fs::path& shown) {
  std::vector<std::string> full = args;
  full.push_back(output.string());
  std::string errors;
  const int status = RunFFmpeg(full, &errors);
  EXPECT_EQ(status, 0) << "ffmpeg failed making " << shown << ": " << errors;
  return status == 0;
}

}  // namespace

std::string inputCacheName(const std::string& program, const std::vector<std::string>& args, const fs::path& output) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    return "";
  }
  // The program's path, size and time stand for the FFmpeg build: a rebuilt
  // FFmpeg makes its inputs anew.
  nameHash hash;
  hash.add(program);
  hash.add(std::to_string(st.st_size));
  hash.add(fmt::format("{}.{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  // The output's folder and stem stay out of the hash, so tests that ask for the same recipe under
  // different file names share one entry.
  for (const std::string& arg : args) {
    hash.add(arg);
  }
  // The extension, which chooses the container when no -f does, ends the
  // name.
  return hash.hex() + output.extension().string();
}

bool reproducible(const std::vector<std::string>& args) {
  constexpr std::string_view kNoise = "anoisesrc";
  for (const std::string& arg : args) {
    for (size_t at = arg.find(kNoise); at != std::string::npos; at = arg.find(kNoise, at + 1)) {
      // Its options run to the end of the filter: "anoisesrc=a=0.1:seed=7".
      const size_t from = at + kNoise.size();
      // A source without "=" has no options and so no seed, as in
      // "anoisesrc,atrim=end_sample=4000".
      if (from >= arg.size() || arg[from] != '=') {
        return false;
      }
      // For "anoisesrc=r=8000:d=0.5:s=3,volume=0.5" this is "r=8000:d=0.5:s=3". Without a closing
      // delimiter find_first_of returns npos, the count becomes huge and substr cuts it at the end
      // of the argument.
      const std::string_view options =
          std::string_view(arg).substr(from + 1, arg.find_first_of(",;[", from) - (from + 1));
      bool seeded = false;
      // The last option ends at size(), which sets start to size() + 1 and stops the loop. Empty
      // options still get one pass and count as unseeded.
      for (size_t start = 0; start <= options.size();) {
        const size_t end = std::min(options.find(':', start), options.size());
        const std::string_view option = options.substr(start, end - start);
        // Matched at the start of an option only, so "sample_rate=8000" is not taken for a seed.
        seeded = seeded || option.starts_with("seed=") || option.starts_with("s=");
        start = end + 1;
      }
      if (!seeded) {
        return false;
      }
    }
  }
  return true;
}

bool makeAudioCached(const fs::path& cache, const fs::path& path, const std::string& sourceGraph,
                     const std::vector<std::string>& outputArgs) {
  std::vector<std::string> args = {"-filter_complex", sourceGraph};
  args.insert(args.end(), outputArgs.begin(), outputArgs.end());
  // An empty name means "do not cache": no cache given, noise without a seed, or a program that
  // stat cannot find.
  const std::string name = cache.empty() || !reproducible(args) ? "" : inputCacheName(FFmpegProgram(), args, path);
  std::error_code ec;
  if (!name.empty()) {
    fs::create_directories(cache, ec);
  }
  // A cache folder that cannot be created costs only the reuse; the input is still made directly
  // at path.
  if (name.empty() || ec) {
    return runMaking(args, path, path);
  }
  const fs::path entry = cache / name;
  {
    // There is one lock per entry, so different inputs can be made at the same time. It is dropped
    // before the copy below, which needs no lock because an entry appears whole by rename.
    const fileLock lock(cache / (name + ".lock"));
    // Checked only under the lock: a process that waited here finds the entry its predecessor made
    // and skips ffmpeg.
    if (!fs::exists(entry, ec)) {
      // Made beside the entry under a name of its own and renamed into
      // place, so no process ever copies a half-made file.
      std::random_device rd;
      // The extension is kept because ffmpeg picks the container from it, and the cache folder
      // itself is used because rename cannot cross file systems.
      TempPath making((cache / fmt::format(".{}-{}-{}{}", fs::path(name).stem().string(), ::getpid(), rd(),
                                           path.extension().string()))
                          .string());
      if (!runMaking(args, making.path(), path)) {
        return false;
      }
      if (std::rename(making.path().c_str(), entry.c_str()) != 0) {
        ADD_FAILURE() << "cannot keep the input made for " << path << " in " << cache << ": " << std::strerror(errno);
        return false;
      }
      // After the rename nothing is left under the temporary name, so the guard gives it up.
      making.release();
    }
  }
  // The test's own copy: what it does to it reaches neither the cache nor
  // another test.
  if (!fs::copy_file(entry, path, fs::copy_options::overwrite_existing, ec)) {
    ADD_FAILURE() << "cannot copy the input made for " << path << " from " << entry << ": " << ec.message();
    return false;
  }
  return true;
}

bool MakeAudio(const fs::path& path, const std::string& sourceGraph, const std::vector<std::string>& outputArgs) {
  return makeAudioCached(InputCache(), path, sourceGraph, outputArgs);
}

namespace {

bool readBytes(const fs::path& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  *bytes = text.str();
  // Copying through rdbuf leaves in's state alone, so good() tells only whether the file opened.
  // The check for emptiness catches the rest, and makes an empty file count as unreadable.
  EXPECT_TRUE(in.good() && !bytes->empty()) << "cannot read " << path;
  return in.good() && !bytes->empty();
}

bool writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the buffer, so a write that fails only then still shows in good().
  out.close();
  EXPECT_TRUE(out.good()) << "cannot write " << path;
  return out.good();
}

}  // namespace

bool DamageCopy(const fs::path& from, const fs::path& to, const std::vector<double>& at, size_t count) {
  std::string bytes;
  if (!readBytes(from, &bytes)) {
    return false;
  }
  for (const double fraction : at) {
    // With 1000 bytes, a fraction of 0.5 and a count of 20, bytes 500 to 519 are overwritten. A
    // run that reaches the end is cut there, and the length never changes.
    const auto start = static_cast<size_t>(static_cast<double>(bytes.size()) * fraction);
    for (size_t i = 0; i < count && start + i < bytes.size(); ++i) {
      // Below 0x80, so no 0xff byte that a sync code starts with.
      bytes[start + i] = static_cast<char>((i * 37 + 11) & 0x7f);
    }
  }
  return writeBytes(to, bytes);
}

bool TruncateCopy(const fs::path& from, const fs::path& to, double fraction) {
  std::string bytes;
  if (!readBytes(from, &bytes)) {
    return false;
  }
  // Rounds down: half of 1001 bytes keeps 500. The fraction must lie between 0 and 1, as resize
  // would pad a longer result with zero bytes.
  bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * fraction));
  return writeBytes(to, bytes);
}

}  // namespace murmel::testutil
