// Test helpers: scratch directories that are removed with everything in them,
// and audio inputs made by the ffmpeg program.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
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

// The ffmpeg program of the FFmpeg build the project is linked against.
const std::string& FFmpegProgram();

// Runs the ffmpeg program with these arguments (after "-hide_banner
// -loglevel error -nostdin -y"), without a shell. Returns its exit status;
// its error output is kept in *errors when given.
int RunFFmpeg(const std::vector<std::string>& args, std::string* errors = nullptr);

// Makes an audio file from a lavfi source graph, e.g.
//   MakeAudio(path, "sine=frequency=1000:sample_rate=44100:duration=2", {"-c:a", "flac"})
// Fails the current test (and returns false) when ffmpeg fails.
bool MakeAudio(const std::filesystem::path& path, const std::string& sourceGraph,
               const std::vector<std::string>& outputArgs = {});

// Copies from to to, overwriting count bytes at each given fraction of the
// file's length (0.5 is the middle) with a pattern that holds no MPEG or
// FLAC sync code, as a bad sector or a botched copy would. Fails the current
// test (and returns false) when a file cannot be read or written.
bool DamageCopy(const std::filesystem::path& from, const std::filesystem::path& to, const std::vector<double>& at,
                size_t count);

// Copies the first fraction of from's bytes to to, as a recorder that died
// mid-take leaves its file. Fails the current test as DamageCopy does.
bool TruncateCopy(const std::filesystem::path& from, const std::filesystem::path& to, double fraction);

}  // namespace murmel::testutil
