// The periodic progress reports a pass makes while it decodes a file: on
// every 100th decoded frame, the share of the file's samples decoded so far.
//
// Progress is counted in samples, not frames: decoders deliver frames of
// very different sizes (1152 samples for MP3, 1024 for AAC, 4096 or more for
// FLAC and PCM), so a frame count says nothing about how far a pass is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "processor/records.h"

namespace murmel::processor {

class decodeProgress {
 public:
  // Every this many decoded frames a report is due.
  static constexpr int64_t kEveryFrames = 100;

  struct rule {
    PassNumber pass = 0;
    std::string_view name;
    // The share of the pass's bar the decoding fills (pass 1 keeps the last
    // part for its band phase).
    double scale = 1;
    // No periodic report goes past this; the pass's closing report is the
    // one that reaches 1.
    double cap = 1;
    // Reports fall on the first frame of each hundred (counting what was
    // decoded before it) rather than on the last.
    bool firstFrame = false;
    // Reports are still made, at the cap, when the file's length is unknown;
    // otherwise such a file gets no periodic reports.
    bool withoutLength = false;
  };

  // The file's decoded samples per channel are its sample rate times its
  // duration, cut to a whole number; 0 when either is unknown.
  decodeProgress(rule r, int64_t sampleRate, double durationSeconds)
      : rule_(r), expected_(expectedSamples(sampleRate, durationSeconds)) {}

  static int64_t expectedSamples(int64_t sampleRate, double durationSeconds) {
    const double n = static_cast<double>(sampleRate) * durationSeconds;
    return n > 0 ? static_cast<int64_t>(n) : 0;
  }

  // Counts one decoded frame of the given samples per channel. When a report
  // is due with it, the report with Pass, PassName and Progress filled (the
  // caller adds level and duration); otherwise nothing.
  std::optional<ProgressUpdate> count(int64_t samples) {
    std::optional<ProgressUpdate> due;
    if (rule_.firstFrame && frames_ % kEveryFrames == 0) {
      due = report();
    }
    samples_ += std::max<int64_t>(samples, 0);
    ++frames_;
    if (!rule_.firstFrame && frames_ % kEveryFrames == 0) {
      due = report();
    }
    return due;
  }

  // Counts one decoded frame and, when a report is due with it, sends it to
  // progress (if any) with the latest level, the file's duration and the
  // measurements the pass has to show.
  void countAndReport(int64_t samples, const ProgressCallback& progress, double level, bool hasLevel, double duration,
                      const std::shared_ptr<const AudioMeasurements>& measurements = nullptr) {
    if (std::optional<ProgressUpdate> u = count(samples); u && progress) {
      u->Level = level;
      u->HasLevel = hasLevel;
      u->Duration = duration;
      u->Measurements = measurements;
      progress(*u);
    }
  }

  int64_t samples() const { return samples_; }
  int64_t expected() const { return expected_; }

 private:
  std::optional<ProgressUpdate> report() const {
    if (expected_ <= 0 && !rule_.withoutLength) {
      return std::nullopt;
    }
    ProgressUpdate u;
    u.Pass = rule_.pass;
    u.PassName = std::string(rule_.name);
    u.Progress = expected_ > 0
                     ? std::min(rule_.scale * static_cast<double>(samples_) / static_cast<double>(expected_), rule_.cap)
                     : rule_.cap;
    return u;
  }

  rule rule_;
  int64_t expected_ = 0;
  int64_t samples_ = 0;
  int64_t frames_ = 0;
};

// The periodic reports of the four passes. Pass 1 fills 95% of its bar while
// it decodes and reports from its first frame on; pass 2 may reach 1 on its
// last hundred frames; passes 3 and 4 stop at 0.99 and report even for a file
// of unknown length.
inline constexpr decodeProgress::rule kAnalysingProgress{
    .pass = 1, .name = "Analysing", .scale = 0.95, .cap = 0.95, .firstFrame = true};
inline constexpr decodeProgress::rule kProcessingProgress{.pass = 2, .name = "Processing"};
inline constexpr decodeProgress::rule kMeasuringProgress{
    .pass = 3, .name = "Measuring", .cap = 0.99, .withoutLength = true};
inline constexpr decodeProgress::rule kNormalisingProgress{
    .pass = 4, .name = "Normalising", .cap = 0.99, .withoutLength = true};

}  // namespace murmel::processor
