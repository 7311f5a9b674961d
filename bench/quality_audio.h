// Plumbing of the quality benchmark: reproducible random numbers, sample
// buffers, reading audio through the project's reader, writing PCM WAV files,
// running helper programs and a scratch directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace murmel::bench {

// Random numbers that are the same on every machine: the 64-bit Mersenne
// twister is fixed by the standard, the distributions are written here
// (the standard library's are not).
class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  // Standard normal (Box-Muller).
  double Gaussian();

 private:
  std::mt19937_64 engine_;
  bool haveSpare_ = false;
  double spare_ = 0;
};

// Samples on the full-scale-1 scale, one vector per channel.
struct Audio {
  int rate = 0;
  std::vector<std::vector<double>> channels;

  size_t Frames() const { return channels.empty() ? 0 : channels[0].size(); }
  // The mean of the channels.
  std::vector<double> Mono() const;
};

// Decodes a whole file with the project's reader. Absent on failure, with the
// reason in *err.
std::optional<Audio> ReadAudio(const std::string& path, std::string* err);

// Writes integer PCM (16 or 24 bits), each sample rounded and clipped to the
// format's range.
bool WriteWav(const std::string& path, const Audio& audio, int bits, std::string* err);

// The values a WAV file of that depth holds for these samples.
void Quantise(Audio& audio, int bits);

struct RunOutcome {
  int status = -1;  // exit status; -1 when it did not exit normally
  bool timedOut = false;
  std::string err;  // set when the program could not be started or waited for
};

// Runs argv[0] (searched in PATH when it has no slash) without a shell,
// standard input from /dev/null, standard output and error into logPath;
// killed after timeoutSeconds.
RunOutcome RunCommand(const std::vector<std::string>& argv, const std::string& logPath, double timeoutSeconds);

// The first lines of a text file, for error messages.
std::string FileHead(const std::string& path, size_t maxBytes = 600);

// A fresh directory under the system's temporary directory, removed with
// everything in it unless kept.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  bool Ok() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

}  // namespace murmel::bench
