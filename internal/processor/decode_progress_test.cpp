#include "processor/decode_progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace murmel::processor {
namespace {

// The periodic reports of a pass over 10 s at 44.1 kHz decoded in frames of
// one size: on which frames they fall and what they say. Progress is the
// share of the samples decoded, whatever the decoder's frame size.
TEST(DecodeProgressTest, PeriodicReportsFollowTheDecodedSamples) {
  constexpr int64_t kRate = 44100;
  constexpr double kSeconds = 10;
  constexpr double kSamples = 441000;
  const struct Case {
    const char* name;
    decodeProgress::rule rule;
    int64_t frameSize;
    std::vector<int64_t> reportedFrames;  // 1-based frames that carry a report
    std::vector<double> progress;
  } cases[] = {
      // MP3: 1152 samples a frame, 383 frames.
      {"pass 2, MP3",
       kProcessingProgress,
       1152,
       {100, 200, 300},
       {115200 / kSamples, 230400 / kSamples, 345600 / kSamples}},
      {"pass 1, MP3",
       kAnalysingProgress,
       1152,
       {1, 101, 201, 301},
       {0, 0.95 * 115200 / kSamples, 0.95 * 230400 / kSamples, 0.95 * 345600 / kSamples}},
      {"pass 3, MP3",
       kMeasuringProgress,
       1152,
       {100, 200, 300},
       {115200 / kSamples, 230400 / kSamples, 345600 / kSamples}},
      // 4608-sample frames: 96 frames, pass 1 reports only at the start.
      {"pass 1, large frames", kAnalysingProgress, 4608, {1}, {0}},
      // 1024-sample frames (AAC): 431 frames; the caps hold the reports back.
      {"pass 4, AAC",
       kNormalisingProgress,
       1024,
       {100, 200, 300, 400},
       {102400 / kSamples, 204800 / kSamples, 307200 / kSamples, 409600 / kSamples}},
  };
  for (const Case& c : cases) {
    decodeProgress counter(c.rule, kRate, kSeconds);
    std::vector<int64_t> frames;
    std::vector<double> progress;
    int64_t frame = 0;
    for (int64_t decoded = 0; decoded < static_cast<int64_t>(kSamples); decoded += c.frameSize) {
      ++frame;
      if (std::optional<ProgressUpdate> u = counter.count(c.frameSize)) {
        EXPECT_EQ(u->Pass, c.rule.pass) << c.name;
        EXPECT_EQ(u->PassName, c.rule.name) << c.name;
        EXPECT_LE(u->Progress, c.rule.cap) << c.name;
        frames.push_back(frame);
        progress.push_back(u->Progress);
      }
    }
    EXPECT_EQ(frames, c.reportedFrames) << c.name;
    ASSERT_EQ(progress.size(), c.progress.size()) << c.name;
    for (size_t i = 0; i < progress.size(); ++i) {
      EXPECT_DOUBLE_EQ(progress[i], c.progress[i]) << c.name << " report " << i;
    }
  }
}

TEST(DecodeProgressTest, CapsAndFilesOfUnknownLength) {
  const struct Case {
    const char* name;
    decodeProgress::rule rule;
    double seconds;
    std::optional<double> progress;  // of the report on the 100th frame
  } cases[] = {
      // Decoding twice as much as the container announced.
      {"pass 1 overrun", kAnalysingProgress, 1, 0.95},
      {"pass 2 overrun", kProcessingProgress, 1, 1.0},
      {"pass 3 overrun", kMeasuringProgress, 1, 0.99},
      {"pass 4 overrun", kNormalisingProgress, 1, 0.99},
      // No duration: passes 1 and 2 stay silent, passes 3 and 4 say 0.99.
      {"pass 1 unknown", kAnalysingProgress, 0, std::nullopt},
      {"pass 2 unknown", kProcessingProgress, 0, std::nullopt},
      {"pass 3 unknown", kMeasuringProgress, 0, 0.99},
      {"pass 4 unknown", kNormalisingProgress, 0, 0.99},
  };
  for (const Case& c : cases) {
    decodeProgress counter(c.rule, 1000, c.seconds);
    std::optional<ProgressUpdate> last;
    for (int i = 0; i < 201; ++i) {
      if (std::optional<ProgressUpdate> u = counter.count(10); u && i >= 100) {
        last = u;
      }
    }
    ASSERT_EQ(last.has_value(), c.progress.has_value()) << c.name;
    if (last) {
      EXPECT_EQ(last->Progress, *c.progress) << c.name;
    }
  }
}

// A due report carries the level, duration and measurements the pass hands
// over; without a receiver the frames are still counted.
TEST(DecodeProgressTest, ReportsCarryWhatThePassHandsOver) {
  const auto measurements = std::make_shared<const AudioMeasurements>();
  decodeProgress counter(kProcessingProgress, 1000, 10);
  std::vector<ProgressUpdate> got;
  const ProgressCallback receive = [&got](const ProgressUpdate& u) { got.push_back(u); };
  for (int i = 0; i < 100; ++i) {
    counter.countAndReport(10, nullptr, -3, true, 9);
  }
  for (int i = 0; i < 100; ++i) {
    counter.countAndReport(10, receive, -20.5, false, 12.5, measurements);
  }
  counter.countAndReport(10, receive, -1, true, 4);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(counter.samples(), 2010);
  EXPECT_EQ(got[0].Pass, 2);
  EXPECT_EQ(got[0].Progress, 0.2);
  EXPECT_EQ(got[0].Level, -20.5);
  EXPECT_FALSE(got[0].HasLevel);
  EXPECT_EQ(got[0].Duration, 12.5);
  EXPECT_EQ(got[0].Measurements, measurements);
}

}  // namespace
}  // namespace murmel::processor
