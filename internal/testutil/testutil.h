// Test helpers: scratch directories that are removed with everything in them,
// whole-file reads and writes, a collector of log lines, a made-up
// environment, and audio inputs made by the ffmpeg program.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmel::testutil {

// A fresh directory under the system's temporary directory, removed (with its
// contents) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path File(const std::string& name) const { return path_ / name; }

  // The names of the entries in the directory, sorted.
  std::vector<std::string> Entries() const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Creates or truncates the file and writes content to it.
void WriteFile(const std::filesystem::path& path, std::string_view content);

// The lines of a text without their line feeds; a last line feed ends the
// last line rather than starting an empty one.
std::vector<std::string> LinesOf(const std::string& text);

// Keeps every line logged to its sink, from any thread. A logger takes the
// sink: processor::debugLogger(lines.Sink()).
class LogLines {
 public:
  LogLines() = default;
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Appends each line it is given; the collector must outlive it.
  std::function<void(std::string_view)> Sink();

  std::vector<std::string> Lines() const;
  size_t Size() const;
  // Whether a line is exactly line.
  bool Has(std::string_view line) const;
  // Whether a line starts with prefix.
  bool HasPrefix(std::string_view prefix) const;
  // Whether a line contains text.
  bool Contains(std::string_view text) const;
  // The index of the first line that starts with prefix, or -1.
  int Find(std::string_view prefix) const;
  // The first line that starts with prefix; empty when there is none.
  std::string First(std::string_view prefix) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// An environment lookup that sees only vars (as term::EnvLookup expects it).
std::function<std::optional<std::string>(const std::string&)> FakeEnv(std::map<std::string, std::string> vars);

// The ffmpeg program of the FFmpeg build the project is linked against.
const std::string& FFmpegProgram();

// Runs the ffmpeg program with these arguments (after "-hide_banner
// -loglevel error -nostdin -y"), without a shell. Returns its exit status;
// its error output is kept in *errors when given.
int RunFFmpeg(const std::vector<std::string>& args, std::string* errors = nullptr);

// Makes an audio file from a lavfi source graph, e.g.
//   MakeAudio(path, "sine=frequency=1000:sample_rate=44100:duration=2", {"-c:a", "flac"})
// Fails the current test (and returns false) when ffmpeg fails.
//
// Each input is made once per build: ffmpeg's file is kept in InputCache()
// under what made it, and path gets a copy of it, so a test may change its
// copy. A graph with a noise source that names no seed is made afresh every
// time, as its noise differs from run to run.
bool MakeAudio(const std::filesystem::path& path, const std::string& sourceGraph,
               const std::vector<std::string>& outputArgs = {});

// The build tree's folder of made inputs, shared by the test processes.
const std::filesystem::path& InputCache();

// MakeAudio with the made inputs kept in cache; with an empty cache every
// input is made afresh.
bool makeAudioCached(const std::filesystem::path& cache, const std::filesystem::path& path,
                     const std::string& sourceGraph, const std::vector<std::string>& outputArgs = {});

// The name of a made input in a cache: a hash of the program that makes it
// (its path, size and modification time) and of every argument before the
// output's, then the output's extension. Empty when the program cannot be
// looked at.
std::string inputCacheName(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& output);

// Whether running these arguments makes the same file every time: every
// noise source in them names its seed.
bool reproducible(const std::vector<std::string>& args);

// Copies from to to, overwriting count bytes at each given fraction of the
// file's length (0.5 is the middle) with a pattern that holds no MPEG or
// FLAC sync code, as a bad sector or a botched copy would. Fails the current
// test (and returns false) when a file cannot be read or written.
bool DamageCopy(const std::filesystem::path& from, const std::filesystem::path& to, const std::vector<double>& at,
                size_t count);

// Copies the first fraction of from's bytes to to, as a recorder that died
// mid-take leaves its file. Fails the current test as DamageCopy does.
bool TruncateCopy(const std::filesystem::path& from, const std::filesystem::path& to, double fraction);

// The error an outcome holds; an empty one when it holds a value.
template <typename T, typename E>
E ErrorOf(const std::expected<T, E>& outcome) {
  return outcome ? E() : outcome.error();
}

}  // namespace murmel::testutil
