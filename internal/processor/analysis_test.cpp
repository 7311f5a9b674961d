#include "processor/analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/cancel.h"
#include "testutil/loudness_meter.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

using testutil::MakeAudio;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class AnalysisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testutil::TempDir>();
    // 600 ms in 1024-sample FLAC frames.
    MakeAudio(dir_->File("short.flac"), "aevalsrc=0.3*sin(2*PI*440*t):s=44100:d=0.6",
              {"-c:a", "flac", "-frame_size", "1024"});
    MakeAudio(dir_->File("tone.wav"), "aevalsrc=0.1*sin(2*PI*1000*t)|0.1*sin(2*PI*1000*t):s=48000:d=6",
              {"-c:a", "pcm_s16le"});
    // EBU Tech 3341 cases 1 and 2: 1 kHz sines at -23 and -33 dBFS in both
    // channels read -23.0 and -33.0 LUFS.
    MakeAudio(dir_->File("tech3341-1.wav"), "aevalsrc=0.070795*sin(2*PI*1000*t)|0.070795*sin(2*PI*1000*t):s=48000:d=5",
              {"-c:a", "pcm_s24le"});
    MakeAudio(dir_->File("tech3341-2.wav"), "aevalsrc=0.022387*sin(2*PI*1000*t)|0.022387*sin(2*PI*1000*t):s=48000:d=5",
              {"-c:a", "pcm_s24le"});
    // 5.1 with every channel different: the LFE does not count, the
    // surrounds weigh 1.41.
    MakeAudio(dir_->File("surround.wav"),
              "aevalsrc=0.1*sin(2*PI*1000*t)|0.05*sin(2*PI*700*t)|0.08*sin(2*PI*1500*t)|0.3*sin(2*PI*60*t)|"
              "0.07*sin(2*PI*900*t)|0.04*sin(2*PI*1200*t):s=48000:d=5:c=5.1",
              {"-c:a", "pcm_s16le"});
    // Anti-phase stereo: its mono downmix is silent, the file is not.
    MakeAudio(dir_->File("antiphase.wav"), "aevalsrc=0.1*sin(2*PI*1000*t)|-0.1*sin(2*PI*1000*t):s=44100:d=6",
              {"-c:a", "pcm_s16le"});
    MakeAudio(dir_->File("mono.wav"), "aevalsrc=0.1*sin(2*PI*1000*t):s=44100:d=6", {"-c:a", "pcm_s16le"});
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::string path(const char* name) { return dir_->File(name).string(); }
  static std::unique_ptr<testutil::TempDir> dir_;
};

std::unique_ptr<testutil::TempDir> AnalysisTest::dir_;

TEST_F(AnalysisTest, IntervalsOf1024SampleFrames) {
  const std::expected<analysisFrameCollection, Error> c =
      collectAnalysisFrames(std::stop_token(), path("short.flac"), DefaultFilterConfig(), 1, nullptr);
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<int64_t> starts;
  for (const IntervalSample& s : c->intervals) {
    starts.push_back(s.Timestamp.count());
  }
  EXPECT_EQ(starts, (std::vector<int64_t>{0, 255'419'501, 510'839'002}));
  // Levels are taken about the interval's mean, which a part cycle of the
  // tone moves a little off zero.
  EXPECT_NEAR(c->intervals[0].PeakLevel, 20 * std::log10(0.3), 0.05);
  EXPECT_NEAR(c->intervals[0].RMSLevel, 20 * std::log10(0.3 / std::sqrt(2.0)), 0.05);
}

TEST_F(AnalysisTest, MeasuresAStereoTone) {
  std::vector<ProgressUpdate> reports;
  const std::expected<AudioMeasurements, Error> a =
      AnalyseAudio(std::stop_token(), path("tone.wav"), DefaultFilterConfig(),
                   [&](const ProgressUpdate& u) { reports.push_back(u); });
  ASSERT_TRUE(a) << a.error().Message();
  const AudioMeasurements& m = *a;
  // The input's own loudness: two channels of a 1 kHz sine read its peak.
  EXPECT_NEAR(m.Loudness.InputI, -20, 0.1);
  EXPECT_NEAR(m.Loudness.InputTP, -20, 0.1);
  EXPECT_NEAR(m.Loudness.InputThresh, m.Loudness.InputI - 10, 1e-9);
  EXPECT_NEAR(m.Loudness.TargetOffset, -16 - m.Loudness.InputI, 1e-9);
  // The mono downmix sums two equal channels at -3 dB each (+3 dB); a sine reads
  // 3 dB under its peak, and dual mono adds those 3 dB back.
  const double downmixPeak = 20 * std::log10(0.1 * std::sqrt(2.0));
  EXPECT_NEAR(m.DownmixLoudness.InputI, downmixPeak, 0.1);
  EXPECT_NEAR(m.DownmixLoudness.InputThresh, m.DownmixLoudness.InputI - 10, 1e-9);
  EXPECT_NEAR(m.Dynamics.PeakLevel, downmixPeak, 0.05);
  EXPECT_NEAR(m.Duration, 6, 0.01);
  EXPECT_EQ(m.Regions.IntervalSamples.size(), 24U);
  EXPECT_TRUE(m.Spectral.Found);
  ASSERT_FALSE(reports.empty());
  int bandReports = 0;
  for (const ProgressUpdate& u : reports) {
    EXPECT_EQ(u.Pass, 1);
    if (u.PassName == "Analysing") {
      EXPECT_LE(u.Progress, 0.95);
      EXPECT_TRUE(u.HasLevel);
    } else {
      EXPECT_EQ(u.PassName, "Analysing frequency bands");
      EXPECT_GT(u.Progress, 0.95);
      ++bandReports;
    }
  }
  EXPECT_EQ(bandReports, 17);  // 15 noise bands and 2 speech bands, measured or not
  EXPECT_EQ(reports.back().Progress, 1);
}

TEST_F(AnalysisTest, InputLoudnessIsTheFilesOwnInItsChannelLayout) {
  const struct {
    const char* file;
    double want;  // LUFS; NaN: only as the independent meter reads it
  } cases[] = {
      {"tech3341-1.wav", -23}, {"tech3341-2.wav", -33}, {"surround.wav", kNaN},
      {"antiphase.wav", -20},  {"mono.wav", -20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::expected<analysisFrameCollection, Error> collected =
        collectAnalysisFrames(std::stop_token(), path(c.file), DefaultFilterConfig(), 1, nullptr);
    ASSERT_TRUE(collected) << collected.error().Message();
    const std::expected<AudioMeasurements, Error> built =
        buildInputMeasurements(path(c.file), *collected, DefaultFilterConfig());
    ASSERT_TRUE(built) << built.error().Message();
    const InputLoudnessMetrics& l = built->Loudness;
    const testutil::MeteredLoudness meter = testutil::MeterFileLoudness(path(c.file));
    ASSERT_TRUE(meter.ok) << meter.err;
    EXPECT_NEAR(l.InputI, meter.integratedLufs, 0.1);
    // ebur128 hands its peaks on as linear values with three decimals.
    EXPECT_NEAR(DbToLinear(l.InputTP), DbToLinear(meter.truePeakDbtp), 0.0006);
    if (!std::isnan(c.want)) {
      EXPECT_NEAR(l.InputI, c.want, 0.1);
    }
    EXPECT_NEAR(l.TargetOffset, -16 - l.InputI, 1e-9);
  }
}

TEST_F(AnalysisTest, TheDownmixLoudnessStaysForTheRulesOfTheMonoPasses) {
  const std::expected<AudioMeasurements, Error> mono =
      AnalyseAudio(std::stop_token(), path("mono.wav"), DefaultFilterConfig(), nullptr);
  ASSERT_TRUE(mono) << mono.error().Message();
  EXPECT_EQ(mono->DownmixLoudness.InputI, mono->Loudness.InputI);
  EXPECT_EQ(mono->DownmixLoudness.InputLRA, mono->Loudness.InputLRA);

  const std::expected<analysisFrameCollection, Error> collected =
      collectAnalysisFrames(std::stop_token(), path("tech3341-1.wav"), DefaultFilterConfig(), 1, nullptr);
  ASSERT_TRUE(collected) << collected.error().Message();
  const std::expected<AudioMeasurements, Error> stereo =
      buildInputMeasurements(path("tech3341-1.wav"), *collected, DefaultFilterConfig());
  ASSERT_TRUE(stereo) << stereo.error().Message();
  // Two equal channels downmixed at 0.707 each and measured as dual mono.
  EXPECT_NEAR(stereo->DownmixLoudness.InputI, -20, 0.1);
}

TEST_F(AnalysisTest, FailsWithoutLoudnessMetadata) {
  BaseFilterConfig config = DefaultFilterConfig();
  config.Analysis.Enabled = false;  // the graph then carries no ebur128
  const std::expected<AudioMeasurements, Error> a = AnalyseAudio(std::stop_token(), path("tone.wav"), config, nullptr);
  EXPECT_EQ(testutil::ErrorOf(a).Message(), "ebur128 measurements not found in metadata for file: " + path("tone.wav"));
}

TEST_F(AnalysisTest, OpenFailureAndCancellation) {
  const std::expected<AudioMeasurements, Error> missing =
      AnalyseAudio(std::stop_token(), path("missing.wav"), DefaultFilterConfig(), nullptr);
  EXPECT_EQ(
      testutil::ErrorOf(missing).Message().rfind("failed to open audio file: failed to open input file: averror -2", 0),
      0U);
  std::stop_source stop;
  stop.request_stop();
  const std::expected<AudioMeasurements, Error> cancelled =
      AnalyseAudio(stop.get_token(), path("tone.wav"), DefaultFilterConfig(), nullptr);
  EXPECT_TRUE(IsCancelled(testutil::ErrorOf(cancelled)));
}

std::vector<IntervalSample> intervalsWithLevels(const std::vector<double>& levels) {
  std::vector<IntervalSample> out;
  for (size_t i = 0; i < levels.size(); ++i) {
    IntervalSample s;
    s.Timestamp = Nanoseconds(static_cast<int64_t>(i) * 250'000'000);
    s.MomentaryLUFS = levels[i];
    s.Spectral.Flux = 0.01;
    out.push_back(s);
  }
  return out;
}

TEST(PrescanTest, FloorIsALowPercentileOfTheBestScoredIntervals) {
  // Levels -60, -59, ... rising: the quietest n/5 (at least 8) score best,
  // and the floor is the level a quarter of them lie at or below.
  auto rising = [](size_t n) {
    std::vector<double> levels;
    for (size_t i = 0; i < n; ++i) {
      levels.push_back(-60 + static_cast<double>(i));
    }
    return levels;
  };
  const struct {
    size_t n;
    bool found;
    double floor;
  } cases[] = {{9, false, 0}, {10, true, -59}, {20, true, -59}, {50, true, -58}};
  for (const auto& c : cases) {
    const auto intervals = intervalsWithLevels(rising(c.n));
    const silenceMedians med = computeSilenceMedians(intervals);
    const noiseFloorEstimate e = estimateNoiseFloorAndThreshold(intervals, med.levelP50, med.fluxP50);
    EXPECT_EQ(e.found, c.found) << c.n;
    if (c.found) {
      EXPECT_EQ(e.floor, c.floor) << c.n;
      EXPECT_EQ(e.detectLevel, c.floor + 1) << c.n;
    }
  }
  // Digital silence and no-value intervals never make the floor.
  const auto silent = intervalsWithLevels(std::vector<double>(12, -120));
  EXPECT_FALSE(estimateNoiseFloorAndThreshold(silent, -120, 0.01).found);
}

TEST(PrescanTest, FewPausesDoNotLiftTheFloorToTheSpeech) {
  // Pauses are a tenth of the recording: the best-scored fifth also holds
  // the quietest speech, and the floor must still be the pauses' level.
  std::vector<double> levels;
  for (int i = 0; i < 100; ++i) {
    levels.push_back(i % 10 == 0 ? -55.5 : -35 + static_cast<double>(i % 10));
  }
  const auto intervals = intervalsWithLevels(levels);
  const silenceMedians med = computeSilenceMedians(intervals);
  const noiseFloorEstimate e = estimateNoiseFloorAndThreshold(intervals, med.levelP50, med.fluxP50);
  ASSERT_TRUE(e.found);
  EXPECT_EQ(e.floor, -55.5);
}

TEST(PrescanTest, MediansTakeTheUpperMiddle) {
  const auto intervals = intervalsWithLevels({-30, -10, -20, -40});
  EXPECT_EQ(computeSilenceMedians(intervals).levelP50, -20);
  EXPECT_EQ(computeSilenceMedians({}).levelP50, 0);
}

TEST(AstatsTest, TheWholeFileRMSLeavesOutTheDCOffset) {
  const struct {
    double rms, dc, want;
  } cases[] = {
      {20 * std::log10(0.2), 0.2, -120},                      // nothing but the offset
      {10 * std::log10(0.2 * 0.2 + 0.01 * 0.01), 0.2, -40},   // a -40 dBFS signal on it
      {10 * std::log10(0.2 * 0.2 + 0.01 * 0.01), -0.2, -40},  // either sign
      {-30, 0, -30},                                          // no offset: as astats says
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(rmsAboutTheMean(c.rms, c.dc), c.want, 1e-9) << c.rms << " " << c.dc;
  }
  EXPECT_TRUE(std::isinf(rmsAboutTheMean(-std::numeric_limits<double>::infinity(), 0.1)));

  metadataAccumulators acc;
  acc.astatsFound = true;
  acc.astatsRMSLevel = 10 * std::log10(0.2 * 0.2 + 0.01 * 0.01);
  acc.astatsDCOffset = 0.2;
  AudioMeasurements m;
  assignAstatsMeasurements(m, acc);
  EXPECT_NEAR(m.Dynamics.RMSLevel, -40, 1e-9);
  EXPECT_EQ(m.Dynamics.DCOffset, 0.2);
}

TEST(HeadroomTest, FromLevelsOrFromTheLoudnessTier) {
  const struct {
    double rms;
    double floor;
    double inputI;
    double want;
  } cases[] = {
      {-20, -90, -20, 60}, {-50, -45, -20, 0}, {-20, -50, -20, 30},
      {0, -50, -25, 25},   {0, -50, -19, 40},  {-20, 0, -35, 15},
  };
  for (const auto& c : cases) {
    AudioMeasurements m;
    m.Dynamics.RMSLevel = c.rms;
    m.Noise.Floor = c.floor;
    m.Loudness.InputI = c.inputI;
    assignInputMeasurementSuggestions(m);
    EXPECT_EQ(m.Noise.ReductionHeadroom, c.want) << c.rms << " " << c.floor << " " << c.inputI;
  }
}

}  // namespace
}  // namespace murmel::processor
