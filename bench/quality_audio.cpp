/*
 * Turns audio files into per-channel vectors of doubles and back into PCM bytes, and runs outside
 * programs under a deadline. ReadAudio fills an Audio that Mono averages and Quantise or WriteWav
 * rounds; those two use the same formula, so a quantised buffer equals what the written file
 * holds. Failures come back as return values, with the reason in *err or in RunOutcome. RunCommand
 * leaves a program's output in a log file, which FileHead can shorten for a message.
 */
#include "quality_audio.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <system_error>
#include <thread>

#include "audio/reader.h"
#include "processor/samples.h"

// POSIX leaves this declaration to the program. RunCommand passes it on so that the child inherits
// the environment.
extern char** environ;

namespace murmel::bench {

// Each pair of uniform draws yields two values: the cosine one is returned and the sine one kept
// for the next call, which then draws nothing. With u1 = 0.5 and u2 = 0.25, r is 1.177, so the
// call returns about 0 and the next one 1.177.
double Random::Gaussian() {
  if (haveSpare_) {
    haveSpare_ = false;
    return spare_;
  }
  double u1 = Uniform();
  // Uniform can return exactly 0, whose logarithm is minus infinity, so such a draw is repeated.
  while (u1 <= 0) {
    u1 = Uniform();
  }
  const double u2 = Uniform();
  const double r = std::sqrt(-2 * std::log(u1));
  const double a = 2 * std::numbers::pi * u2;
  spare_ = r * std::sin(a);
  haveSpare_ = true;
  return r * std::cos(a);
}

// The length comes from the first channel, so the other channels must be at least as long. Samples
// of 0.5 and -0.1 average to 0.2; no channels give an empty result.
std::vector<double> Audio::Mono() const {
  std::vector<double> out(Frames(), 0.0);
  if (channels.empty()) {
    return out;
  }
  for (const auto& ch : channels) {
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] += ch[i];
    }
  }
  const double n = static_cast<double>(channels.size());
  for (double& v : out) {
    v /= n;
  }
  return out;
}

// err must point to a string, as it is written without a check. A failure midway discards the
// samples read so far.
std::optional<Audio> ReadAudio(const std::string& path, std::string* err) {
  auto opened = audio::OpenAudioFile(path);
  if (!opened) {
    *err = opened.error().Message();
    return std::nullopt;
  }
  auto& [reader, meta] = *opened;
  Audio out;
  out.rate = static_cast<int>(meta.SampleRate);
  const auto channels = static_cast<size_t>(meta.Channels);
  out.channels.resize(channels);
  for (;;) {
    const auto r = reader->ReadFrame();
    if (!r) {
      *err = r.error().Message();
      return std::nullopt;
    }
    // A result that holds no frame marks the end of the file, unlike the error case above.
    if (!*r) {
      break;
    }
    const bool ok = processor::forEachSample(*r, [&out](int64_t ch, double v) {
      // The channel count is fixed when the file is opened; samples of a channel beyond it are
      // dropped.
      if (static_cast<size_t>(ch) < out.channels.size()) {
        out.channels[static_cast<size_t>(ch)].push_back(v);
      }
    });
    if (!ok) {
      *err = "a decoded frame in a sample format the reader cannot read";
      return std::nullopt;
    }
  }
  return out;
}

void Quantise(Audio& audio, int bits) {
  const double full = std::ldexp(1.0, bits - 1);
  for (auto& ch : audio.channels) {
    for (double& v : ch) {
      // The positive end is one step short of full scale. At 16 bits, 1.0 scales to 32768, is
      // clipped to 32767 and becomes 0.99997, while -1.0 stays exact.
      v = std::clamp(std::round(v * full), -full, full - 1) / full;
    }
  }
}

namespace {

// Lowest byte first; bits above the requested bytes are dropped. 0x1234 in two bytes is written as
// 34 12.
void putLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

}  // namespace

bool WriteWav(const std::string& path, const Audio& audio, int bits, std::string* err) {
  if (bits != 16 && bits != 24) {
    *err = "only 16- and 24-bit WAV files are written";
    return false;
  }
  const int bytes = bits / 8;
  const auto channels = static_cast<uint64_t>(audio.channels.size());
  const uint64_t frames = audio.Frames();
  const uint64_t dataBytes = frames * channels * static_cast<uint64_t>(bytes);
  std::string out;
  out.reserve(static_cast<size_t>(dataBytes + 44));
  out += "RIFF";
  // This size leaves out the first 8 bytes of the 44-byte header, hence 36 plus the samples.
  putLE(out, 36 + dataBytes, 4);
  out += "WAVEfmt ";
  putLE(out, 16, 4);
  putLE(out, 1, 2);  // integer PCM
  putLE(out, channels, 2);
  putLE(out, static_cast<uint64_t>(audio.rate), 4);
  // Bytes per second, then bytes per frame: 48000 Hz stereo at 24 bits gives 288000 and 6.
  putLE(out, static_cast<uint64_t>(audio.rate) * channels * static_cast<uint64_t>(bytes), 4);
  putLE(out, channels * static_cast<uint64_t>(bytes), 2);
  putLE(out, static_cast<uint64_t>(bits), 2);
  out += "data";
  putLE(out, dataBytes, 4);
  const double full = std::ldexp(1.0, bits - 1);
  for (uint64_t i = 0; i < frames; ++i) {
    for (const auto& ch : audio.channels) {
      const double q = std::clamp(std::round(ch[i] * full), -full, full - 1);
      // Going through a signed integer keeps negative samples in two's complement, so -1 becomes
      // ff ff ff at 24 bits. Converting a negative double straight to unsigned is undefined.
      putLE(out, static_cast<uint64_t>(static_cast<int64_t>(q)), bytes);
    }
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  // Closed before the check so that an error in writing out the last buffered bytes is noticed
  // too.
  file.close();
  if (!file) {
    *err = "cannot write " + path;
    return false;
  }
  return true;
}

RunOutcome RunCommand(const std::vector<std::string>& argv, const std::string& logPath, double timeoutSeconds) {
  RunOutcome out;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  // The spawn call finds the end of the arguments by this null pointer. The others point into
  // argv's strings.
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Actions run in the order added, so descriptor 1 is already the log here. Sharing one open file
  // keeps both streams from overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    out.err = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  int status = 0;
  for (;;) {
    // Returns 0 at once while the child still runs. Asking before looking at the deadline lets a
    // child that has just ended count as finished.
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      break;
    }
    if (w < 0) {
      out.err = "cannot wait for " + argv[0] + ": " + std::strerror(errno);
      return out;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child, which would otherwise stay behind as a zombie.
      waitpid(pid, &status, 0);
      out.timedOut = true;
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal leaves status at -1, with err empty and timedOut false.
  if (WIFEXITED(status)) {
    out.status = WEXITSTATUS(status);
  }
  return out;
}

// Cuts by bytes, not lines, and the dots come on top of maxBytes. A file that cannot be opened
// gives an empty string.
std::string FileHead(const std::string& path, size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > maxBytes) {
    text.resize(maxBytes);
    text += "...";
  }
  return text;
}

ScratchDir::ScratchDir() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    return;
  }
  std::string pattern = (base / "quality-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards. On
  // failure path_ stays empty and Ok() is false.
  if (mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  }
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

}  // namespace murmel::bench
