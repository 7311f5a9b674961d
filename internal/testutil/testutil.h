// Test helpers: scratch directories that are removed with everything in them,
// and audio inputs made by the ffmpeg program.
#pragma once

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

}  // namespace murmel::testutil
