#include "testutil/testutil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace murmel::testutil {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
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
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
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
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::function<void(std::string_view)> LogLines::Sink() {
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
  const int at = Find(prefix);
  return at < 0 ? std::string() : Lines()[static_cast<size_t>(at)];
}

std::function<std::optional<std::string>(const std::string&)> FakeEnv(std::map<std::string, std::string> vars) {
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
  std::vector<std::string> full = {FFmpegProgram(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(full.size() + 1);
  for (auto& a : full) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  TempDir scratch;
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
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MakeAudio(const fs::path& path, const std::string& sourceGraph, const std::vector<std::string>& outputArgs) {
  std::vector<std::string> args = {"-filter_complex", sourceGraph};
  args.insert(args.end(), outputArgs.begin(), outputArgs.end());
  args.push_back(path.string());
  std::string errors;
  const int status = RunFFmpeg(args, &errors);
  EXPECT_EQ(status, 0) << "ffmpeg failed making " << path << ": " << errors;
  return status == 0;
}

namespace {

bool readBytes(const fs::path& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  *bytes = text.str();
  EXPECT_TRUE(in.good() && !bytes->empty()) << "cannot read " << path;
  return in.good() && !bytes->empty();
}

bool writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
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
  bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * fraction));
  return writeBytes(to, bytes);
}

}  // namespace murmel::testutil
