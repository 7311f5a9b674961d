/*
 * Checks the band phase from its edge formula and progress arithmetic, through the slot-limited
 * tasks, up to the two families that store speech and noise levels. The measuring tests run on
 * synthetic files made once for the suite, and where a tone's level matters they compare it with
 * the value bandLevel computes from the filters' response. A rule that runs through the tests is
 * that a family reports its full number of bands, 2 or 15, whether it measures, fails, is
 * ineligible or is cancelled. Tests of the tasks alone replace the measurement with a small lambda
 * and need no audio.
 */
#include "processor/bands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "processor/adaptive.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

using namespace std::chrono_literals;
using testutil::MakeAudio;

// A token whose stop has been requested; it keeps the stop state alive.
std::stop_token cancelledToken() {
  std::stop_source stop;
  stop.request_stop();
  return stop.get_token();
}

// Counts reporter calls from any thread.
struct Reports {
  // Atomic because the band tasks call the reporter concurrently.
  std::atomic<int> n{0};
  bandProgressReporter reporter() {
    // Holds a pointer to this object, which must therefore outlive the run it is passed to.
    return [this] { ++n; };
  }
};

// The level of a sine of amplitude a through the two-pole Butterworth
// high-pass at lo and low-pass at hi (bilinear, pre-warped), in dBFS.
double bandLevel(double amplitude, double f, double lo, double hi, double rate) {
  // The bilinear transform maps a frequency x to tan(pi * x / rate), so ratios of these values,
  // not of the plain frequencies, give the digital filter's exact response.
  const auto w = [rate](double x) { return std::tan(std::numbers::pi * x / rate); };
  const double hp = std::pow(w(lo) / w(f), 4);
  const double lp = std::pow(w(f) / w(hi), 4);
  // A two-pole Butterworth stage divides the power by 1 + (ratio)^4, and a sine's RMS is its
  // amplitude over the square root of 2. For 0.1 at 2 kHz through 1000-3000 Hz at 44100 Hz: -23.01
  // dB for the sine, -0.26 for the high-pass and -0.76 for the low-pass, about -24.03 dBFS.
  return 20 * std::log10(amplitude / std::sqrt(2)) - 10 * std::log10(1 + hp) - 10 * std::log10(1 + lp);
}

// The audio files are shared by the suite and only read by its tests; the measurement records are
// built anew by each test, so changes to them do not leak into the next.
class BandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ffmpeg::AVLogSetLevel(16);  // errors only, as the program runs
    dir_ = std::make_unique<testutil::TempDir>();
    // 0-4 s a 2 kHz sine, 4-8 s a 7.5 kHz sine, 8-12 s both, each at 0.1.
    MakeAudio(dir_->File("bands.wav"),
              "aevalsrc=0.1*(lt(t\\,4)+gte(t\\,8))*sin(2*PI*2000*t)+0.1*gte(t\\,4)*sin(2*PI*7500*t):s=44100:d=12",
              {"-c:a", "pcm_s16le"});
    // Steady white and pink noise, as a room tone.
    MakeAudio(dir_->File("white.wav"), "anoisesrc=c=white:a=0.05:r=44100:d=3:s=11", {"-c:a", "pcm_s16le"});
    MakeAudio(dir_->File("pink.wav"), "anoisesrc=c=pink:a=0.05:r=44100:d=3:s=11", {"-c:a", "pcm_s16le"});
    // The same white noise 40 dB down: its bands lie near the 16-bit step.
    MakeAudio(dir_->File("quiet-white.wav"), "anoisesrc=c=white:a=0.0005:r=44100:d=3:s=11", {"-c:a", "pcm_s16le"});
    // Narrow-band inputs whose Nyquist frequency cuts the upper bands off.
    for (const int rate : {8000, 5000}) {
      // Despite the name these hold two steady tones, not noise. Both lie below the lower Nyquist
      // frequency, 2500 Hz, so neither file is silent.
      MakeAudio(dir_->File("noise" + std::to_string(rate) + ".wav"),
                "aevalsrc=0.1*sin(2*PI*700*t)+0.05*sin(2*PI*1900*t):s=" + std::to_string(rate) + ":d=3",
                {"-c:a", "pcm_s16le"});
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string path(const std::string& name) { return dir_->File(name).string(); }

  // Measurements with an elected speech candidate over [start, start+dur).
  static AudioMeasurements withSpeech(Nanoseconds start, Nanoseconds dur) {
    // Two candidates with the second elected: code that took the first one regardless of the index
    // would write to the wrong record, which the tests can see.
    AudioMeasurements m;
    m.Regions.SpeechCandidates.resize(2);
    // The fields are start, end and duration; the end has to agree with the other two.
    m.Regions.SpeechCandidates[1].Region = {start, start + dur, dur};
    m.Regions.SpeechProfileIndex = 1;
    return m;
  }

  // Measurements with an elected room tone and a floor.
  static AudioMeasurements withRoomTone(Nanoseconds start, Nanoseconds dur) {
    // Eligible as it stands: a positive duration, a non-zero floor and no voice activation. The
    // gate separation and flatness have no say in that, which the eligibility table shows by
    // changing them.
    AudioMeasurements m;
    m.Noise.Floor = -70;
    m.Regions.GateSeparationDB = 12;
    NoiseProfile p;
    p.Start = start;
    p.Duration = dur;
    p.Spectral.Flatness = 0.45;
    m.Regions.Noise = p;
    return m;
  }

  static std::unique_ptr<testutil::TempDir> dir_;
};

std::unique_ptr<testutil::TempDir> BandsTest::dir_;

TEST(BandLayoutTest, EdgesAreGeometricMeansOfNeighbouringCentres) {
  struct Case {
    size_t band;
    double low;
    double high;
  };
  // Band 1 runs from sqrt(80 * 120) = 97.98 to sqrt(120 * 180) = 146.97. The ends have a single
  // neighbour, so its ratio is mirrored: 80 / sqrt(1.5) = 65.32 below band 0 and 24000 * sqrt(1.5)
  // = 29393.88 above band 14.
  const Case cases[] = {
      {0, 65.32, 97.98}, {1, 97.98, 146.97}, {6, 759.34, 1141.05}, {13, 13084.34, 19595.92}, {14, 19595.92, 29393.88},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.band);
    const bandRange r = afftdnBandEdgesHz(c.band);
    EXPECT_NEAR(r.lowHz, c.low, 0.01);
    EXPECT_NEAR(r.highHz, c.high, 0.01);
  }
  for (size_t i = 0; i + 1 < afftdnBandCentresHz.size(); ++i) {
    // Adjacent bands share an edge, so the layout has neither gaps nor overlaps.
    EXPECT_DOUBLE_EQ(afftdnBandEdgesHz(i).highHz, afftdnBandEdgesHz(i + 1).lowHz);
  }
}

TEST(BandProgressTest, SeventeenReportsRiseFromAboveTheAnalysisPhaseToOne) {
  std::vector<ProgressUpdate> got;
  // Rises above 1 if two callbacks run at once. The vector got has no lock of its own and relies
  // on the tracker calling back one at a time.
  std::atomic<int> inside{0};
  bool overlapped = false;
  auto tracker = newBandProgressTracker(
      [&](const ProgressUpdate& u) {
        if (++inside > 1) {
          overlapped = true;
        }
        got.push_back(u);
        --inside;
      },
      42.5, 17);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 17; ++i) {
    threads.emplace_back(tracker->reporter());
  }
  // Destroying the jthreads joins them, so the results below are read after the last report.
  threads.clear();

  ASSERT_EQ(got.size(), 17u);
  EXPECT_FALSE(overlapped);
  // The first report counts one finished band: 0.95 + 0.05 / 17 is about 0.9529.
  EXPECT_DOUBLE_EQ(got.front().Progress, 0.95 + 0.05 / 17);
  EXPECT_EQ(got.back().Progress, 1.0);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Pass, 1);
    EXPECT_EQ(got[i].PassName, "Analysing frequency bands");
    EXPECT_FALSE(got[i].HasLevel);
    EXPECT_EQ(got[i].Level, 0);
    EXPECT_EQ(got[i].Duration, 42.5);
    EXPECT_FALSE(got[i].Measurements);
    if (i > 0) {
      // Strictly rising because the tracker counts and calls back under the same lock; counting
      // outside it could deliver 5 of 17 after 6 of 17.
      EXPECT_GT(got[i].Progress, got[i - 1].Progress);
    }
  }
  // Uncapped this would be 0.95 + 0.05 * 40 / 17, about 1.068.
  EXPECT_EQ(bandPhaseProgress(40, 17), 1.0);  // capped
  EXPECT_EQ(bandPhaseProgress(-3, 17), 0.95);
}

TEST(BandProgressTest, ReportsNothingWithoutCallbackOrTotal) {
  int calls = 0;
  // Calling an empty std::function throws, so report has to return before it gets that far.
  newBandProgressTracker(nullptr, 1, 17)->report();
  newBandProgressTracker([&](const ProgressUpdate&) { ++calls; }, 1, 0)->report();
  EXPECT_EQ(calls, 0);
  drainBandProgress(nullptr, 5);  // no reporter: nothing to call
}

TEST(BandTasksTest, RunsEveryBandOnceWithinTheSlotLimit) {
  for (const int64_t limit : {1, 3}) {
    SCOPED_TRACE(limit);
    bandSlots slots(limit);
    std::mutex mu;
    // A multiset, so a band measured twice shows as a count of 2 instead of vanishing.
    std::multiset<int64_t> measured;
    std::atomic<int64_t> running{0};
    std::atomic<int64_t> most{0};
    Reports reports;
    runBandMeasurements(
        std::stop_token(), 17, reports.reporter(),
        [&](int64_t i) {
          const int64_t now = ++running;
          int64_t seen = most.load();
          // Raises most to now unless another task has already stored more. A failed exchange
          // reloads seen, so the comparison is made again with the current value.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          {
            const std::lock_guard<std::mutex> lock(mu);
            measured.insert(i);
          }
          std::this_thread::yield();
          --running;
        },
        slots);
    EXPECT_EQ(reports.n, 17);
    ASSERT_EQ(measured.size(), 17u);
    for (int64_t i = 0; i < 17; ++i) {
      EXPECT_EQ(measured.count(i), 1u) << i;
    }
    EXPECT_LE(most, limit);
    // Only 1 can be demanded here: the scheduler may run the tasks one after another even when
    // three slots are free.
    EXPECT_GE(most, 1);
  }
}

TEST(BandTasksTest, GivesTheSlotBackBeforeReporting) {
  bandSlots slots(1);
  const std::stop_token stopped = cancelledToken();
  bool freeAtReport = false;
  runBandMeasurements(
      std::stop_token(), 1,
      [&] {
        // With a stopped token acquire only takes a slot that is free now.
        freeAtReport = slots.acquire(stopped);
        if (freeAtReport) {
          slots.release();
        }
      },
      [](int64_t) {}, slots);
  EXPECT_TRUE(freeAtReport);
}

TEST(BandTasksTest, CancellationSkipsBandsButReportsEachOne) {
  // Cancelled before the start.
  {
    Reports reports;
    std::atomic<int> measured{0};
    // This overload uses the process-wide semaphore. Bands that find the token stopped do not ask
    // for a slot, so it is left as it was.
    runBandMeasurements(cancelledToken(), 15, reports.reporter(), [&](int64_t) { ++measured; });
    EXPECT_EQ(measured, 0);
    EXPECT_EQ(reports.n, 15);
  }
  // Cancelled while every band waits for the one slot, which is held here.
  {
    bandSlots slots(1);
    // With the only slot taken here, no band can be measured, whether the stop arrives before the
    // tasks start waiting or after.
    ASSERT_TRUE(slots.acquire(std::stop_token()));
    std::stop_source stop;
    Reports reports;
    std::atomic<int> measured{0};
    // Needs a thread of its own, because the call returns only when its bands have ended, and they
    // wait until the stop below wakes them.
    std::jthread run([&] {
      runBandMeasurements(
          stop.get_token(), 15, reports.reporter(), [&](int64_t) { ++measured; }, slots);
    });
    stop.request_stop();
    run.join();
    EXPECT_EQ(measured, 0);
    EXPECT_EQ(reports.n, 15);
    slots.release();
    EXPECT_TRUE(slots.acquire(std::stop_token()));  // no slot was lost or gained
    // Exactly one slot may exist now, and the line above took it. Had a skipped band released a
    // slot it never held, this would succeed.
    EXPECT_FALSE(slots.acquire(cancelledToken()));
  }
}

TEST_F(BandsTest, BandLevelOfATimeRegion) {
  struct Case {
    const char* name;
    Nanoseconds start;
    bandRange band;
    double want;  // dBFS
  };
  // The regions keep clear of the switches at 4 s and 8 s: 0.5-3.5, 4.5-7.5 and 9-12 s. The third
  // case tests the slope outside the band: 2 kHz lies far below 6 kHz, and the high-pass takes off
  // about 20 dB, which leaves about -43 dBFS.
  const Case cases[] = {
      {"body on 2 kHz", 500ms, speechBandRanges[0], bandLevel(0.1, 2000, 1000, 3000, 44100)},
      {"sibilance on 7.5 kHz", 4500ms, speechBandRanges[1], bandLevel(0.1, 7500, 6000, 9000, 44100)},
      {"sibilance on 2 kHz", 500ms, speechBandRanges[1], bandLevel(0.1, 2000, 6000, 9000, 44100)},
      {"noise band 8 on 2 kHz, after a seek", 9s, afftdnBandEdgesHz(8),
       bandLevel(0.1, 2000, afftdnBandEdgesHz(8).lowHz, afftdnBandEdgesHz(8).highHz, 44100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = audio::OpenAudioFile(path("bands.wav"));
    ASSERT_TRUE(opened) << opened.error().Message();
    auto& [reader, meta] = *opened;
    const std::expected<std::optional<double>, Error> r =
        measureSpeechBandRMS(std::stop_token(), *reader, c.start, 3s, debugLogger(), c.band.lowHz, c.band.highHz);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->has_value());
    // The last region's 7.5 kHz tone adds a little to band 8.
    EXPECT_NEAR(**r, c.want, 0.25);
  }
}

TEST_F(BandsTest, BandRunFailuresAndAMissingRegion) {
  struct Case {
    const char* name;
    std::string file;
    Nanoseconds start;
    Nanoseconds duration;
    bandRange band;
    const char* error;  // empty: succeeds without a level
  };
  const Case cases[] = {
      {"negative start", "bands.wav", -1s, 1s, speechBandRanges[0], "invalid region: negative start time"},
      {"zero duration", "bands.wav", 1s, 0s, speechBandRanges[0], "invalid region: non-positive duration"},
      {"above Nyquist", "noise8000.wav", 0s, 1s, speechBandRanges[1],
       "band 6000-9000 Hz lies above the Nyquist frequency of 4000 Hz"},
      {"past the end", "bands.wav", 30s, 1s, speechBandRanges[0], ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = audio::OpenAudioFile(path(c.file));
    ASSERT_TRUE(opened) << opened.error().Message();
    auto& [reader, meta] = *opened;
    const std::expected<std::optional<double>, Error> r = measureSpeechBandRMS(
        std::stop_token(), *reader, c.start, c.duration, debugLogger(), c.band.lowHz, c.band.highHz);
    // An empty message stands for success here, so the region past the end must give a result
    // without an error and, by the next check, without a level.
    EXPECT_EQ(testutil::ErrorOf(r).Message(), c.error);
    EXPECT_FALSE(r && r->has_value());  // no level either way
  }
  auto opened = audio::OpenAudioFile(path("bands.wav"));
  ASSERT_TRUE(opened);
  auto& [reader, meta] = *opened;
  // Cancellation comes back as an error the caller can recognise, not as an absent level.
  EXPECT_TRUE(IsCancelled(
      testutil::ErrorOf(measureSpeechBandRMS(cancelledToken(), *reader, 1s, 1s, debugLogger(), 1000, 3000))));
}

TEST_F(BandsTest, SpeechBandsOfTheElectedCandidate) {
  AudioMeasurements m = withSpeech(8s, 4s);
  Reports reports;
  testutil::LogLines log;
  measureSpeechBands(std::stop_token(), path("bands.wav"), &m, reports.reporter(), debugLogger(log.Sink()));
  const SpeechCandidateMetrics& elected = m.Regions.SpeechCandidates[1];
  EXPECT_NEAR(elected.BodyBandRMS, bandLevel(0.1, 2000, 1000, 3000, 44100), 0.25);
  EXPECT_NEAR(elected.SibBandRMS, bandLevel(0.1, 7500, 6000, 9000, 44100), 0.25);
  EXPECT_TRUE(elected.BandsMeasured);
  EXPECT_EQ(m.Regions.SpeechCandidates[0].BodyBandRMS, 0);  // only the elected one
  EXPECT_EQ(reports.n, 2);
  // Only the first digit is fixed: the expected level is about -24 dBFS.
  EXPECT_TRUE(log.HasPrefix("Speech band RMS: body=-2"));
}

TEST_F(BandsTest, SpeechBandsThatCannotBeMeasured) {
  struct Case {
    const char* name;
    std::string file;
    bool elect;
    Nanoseconds duration;
    bool bodySet;
    const char* warning;  // empty: none
  };
  // The first two cases name a file that does not exist and expect an empty log. An attempt to
  // open it would log a warning, so they show that the function returns before touching the file.
  const Case cases[] = {
      {"no candidate", "missing.wav", false, 1s, false, ""},
      {"empty region", "missing.wav", true, 0s, false, ""},
      {"missing file", "missing.wav", true, 1s, false, "Warning: failed to open file for speech band 1 measurement: "},
      {"sibilance above Nyquist", "noise8000.wav", true, 2s, true, "Warning: speech band 1 RMS measurement failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioMeasurements m = withSpeech(0s, c.duration);
    if (!c.elect) {
      m.Regions.SpeechProfileIndex.reset();
    }
    Reports reports;
    testutil::LogLines log;
    measureSpeechBands(std::stop_token(), path(c.file), &m, reports.reporter(), debugLogger(log.Sink()));
    const SpeechCandidateMetrics& cand = m.Regions.SpeechCandidates[1];
    EXPECT_EQ(reports.n, 2);
    // 0 is the untouched default. In the 8000 Hz file the body band is stored although sibilance
    // fails, but BandsMeasured needs both and stays false.
    EXPECT_EQ(cand.BodyBandRMS != 0, c.bodySet);
    EXPECT_EQ(cand.SibBandRMS, 0);
    EXPECT_FALSE(cand.BandsMeasured);
    if (*c.warning != '\0') {
      EXPECT_TRUE(log.HasPrefix(c.warning));
    } else {
      EXPECT_EQ(log.Size(), 0u);
    }
  }
  Reports reports;
  measureSpeechBands(std::stop_token(), path("bands.wav"), nullptr, reports.reporter(), debugLogger());
  // Null measurements still drain both reports, or the shared progress would never reach its
  // total.
  EXPECT_EQ(reports.n, 2);
}

TEST_F(BandsTest, NoiseBandEligibility) {
  struct Case {
    const char* name;
    void (*change)(AudioMeasurements&);
    bool eligible;
  };
  const Case cases[] = {
      {"at the limits", [](AudioMeasurements&) {}, true},
      {"voice activated", [](AudioMeasurements& m) { m.Noise.VoiceActivated = true; }, false},
      {"no floor", [](AudioMeasurements& m) { m.Noise.Floor = 0; }, false},
      // A room tone is a pause, so loud or coloured noise is still the room's.
      {"loud noise", [](AudioMeasurements& m) { m.Regions.GateSeparationDB = 3; }, true},
      {"coloured noise", [](AudioMeasurements& m) { m.Regions.Noise->Spectral.Flatness = 0.1; }, true},
      {"zero duration", [](AudioMeasurements& m) { m.Regions.Noise->Duration = 0s; }, false},
      {"no profile", [](AudioMeasurements& m) { m.Regions.Noise.reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioMeasurements m = withRoomTone(0s, 1s);
    c.change(m);
    EXPECT_EQ(noiseBandProfileEligibleForCustomAfftdn(&m), c.eligible);
    // Measuring is tried only for ineligible profiles: the file named below does not exist, and an
    // eligible one would log a failure for each band.
    if (c.eligible) {
      continue;
    }
    // An ineligible profile loses earlier band values and measures nothing.
    if (m.Regions.Noise) {
      // Stale values from an earlier measurement, which must be cleared so that they are not taken
      // for this input's.
      m.Regions.Noise->BandNoise = {1, 2, 3};
      m.Regions.Noise->BandsMeasured = true;
    }
    Reports reports;
    testutil::LogLines log;
    measureNoiseBands(std::stop_token(), path("missing.wav"), &m, reports.reporter(), debugLogger(log.Sink()));
    EXPECT_EQ(reports.n, 15);
    EXPECT_EQ(log.Size(), 0u);
    if (m.Regions.Noise) {
      EXPECT_TRUE(m.Regions.Noise->BandNoise.empty());
      EXPECT_FALSE(m.Regions.Noise->BandsMeasured);
    }
  }
  EXPECT_FALSE(noiseBandProfileEligibleForCustomAfftdn(nullptr));
}

TEST_F(BandsTest, NoiseBandsOfTheElectedRoomTone) {
  AudioMeasurements m = withRoomTone(500ms, 3s);
  Reports reports;
  testutil::LogLines log;
  measureNoiseBands(std::stop_token(), path("bands.wav"), &m, reports.reporter(), debugLogger(log.Sink()));
  const NoiseProfile& p = *m.Regions.Noise;
  ASSERT_EQ(p.BandNoise.size(), 15u);
  EXPECT_TRUE(p.BandsMeasured);
  EXPECT_EQ(reports.n, 15);
  for (const double v : p.BandNoise) {
    EXPECT_TRUE(std::isfinite(v)) << v;
  }
  // The 2 kHz tone of the region sits in band 8, and falls off either side.
  const auto loudest = std::max_element(p.BandNoise.begin(), p.BandNoise.end()) - p.BandNoise.begin();
  // 2000 Hz lies between band 8's edges, sqrt(1400 * 2100) = 1714.6 and sqrt(2100 * 3150) =
  // 2572.0.
  EXPECT_EQ(loudest, 8);
  const bandRange b8 = afftdnBandEdgesHz(8);
  EXPECT_NEAR(p.BandNoise[8], bandLevel(0.1, 2000, b8.lowHz, b8.highHz, 44100), 0.25);
  EXPECT_LT(p.BandNoise[0], p.BandNoise[4]);
  EXPECT_LT(p.BandNoise[12], p.BandNoise[10]);
  EXPECT_TRUE(log.HasPrefix("Noise band RMS: ["));
  EXPECT_FALSE(log.HasPrefix("Warning"));
}

// What afftdn is told of a measured room tone: white noise is flat, pink
// noise falls by about 1.8 dB a band, as the noise's bins do; also in a
// 16-bit file whose noise is a few steps of its samples.
TEST_F(BandsTest, AMeasuredRoomToneTellsAfftdnItsShape) {
  struct Case {
    const char* file;
    double slope;  // dB per band
  };
  // Pink noise's power per hertz falls as 1/f, and the centres lie about 1.5 apart, hence 10 *
  // log10(1.5) = 1.76 dB a band. The bands widen by the same factor, so white noise measures
  // higher from band to band; a slope of 0 requires the text to have that widening taken out.
  for (const Case c : {Case{"white.wav", 0}, Case{"pink.wav", -10 * std::log10(1.5)}, Case{"quiet-white.wav", 0}}) {
    SCOPED_TRACE(c.file);
    AudioMeasurements m = withRoomTone(0s, 3s);
    Reports reports;
    measureNoiseBands(std::stop_token(), path(c.file), &m, reports.reporter(), debugLogger());
    ASSERT_TRUE(m.Regions.Noise->BandsMeasured);
    const std::string text = buildAfftdnBandNoise(m.Regions.Noise->BandNoise);
    std::vector<double> offsets;
    for (size_t at = 0; at < text.size();) {
      // After the last value find returns npos, which min cuts to the text's length, and at then
      // steps past the end. For "0|-2" that gives 0 with at = 2, then -2 with at = 5, which ends
      // the loop.
      const size_t bar = std::min(text.find('|', at), text.size());
      offsets.push_back(std::stod(text.substr(at, bar - at)));
      at = bar + 1;
    }
    ASSERT_EQ(offsets.size(), 15u) << text;
    // The least-squares line through bands 0-13; the top band is cut to a
    // quarter of its width by the Nyquist frequency and reads low.
    constexpr size_t n = 14;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto x = static_cast<double>(i);
      sx += x;
      sy += offsets[i];
      sxx += x * x;
      sxy += x * offsets[i];
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double intercept = (sy - slope * sx) / n;
    EXPECT_NEAR(slope, c.slope, 0.25) << text;
    for (size_t i = 0; i < n; ++i) {
      // The slope alone could hide errors that cancel out, so each band also has to lie near the
      // line.
      EXPECT_NEAR(offsets[i], intercept + slope * static_cast<double>(i), 1.2) << i << ": " << text;
    }
  }
}

TEST_F(BandsTest, NoiseBandsNeedTenLevels) {
  struct Case {
    std::string file;
    int found;  // bands below the Nyquist frequency
  };
  // A band counts while its lower edge is below the Nyquist frequency. At 8000 Hz band 10 starts
  // at 3868 Hz, under 4000, and band 11 at 5807, which gives 11 bands; at 5000 Hz band 9 starts at
  // 2572, over 2500, which gives 9.
  const Case cases[] = {{"noise8000.wav", 11}, {"noise5000.wav", 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    AudioMeasurements m = withRoomTone(0s, 2s);
    Reports reports;
    testutil::LogLines log;
    measureNoiseBands(std::stop_token(), path(c.file), &m, reports.reporter(), debugLogger(log.Sink()));
    const NoiseProfile& p = *m.Regions.Noise;
    ASSERT_EQ(p.BandNoise.size(), 15u);
    EXPECT_EQ(p.BandsMeasured, c.found >= 10);
    for (int i = 0; i < 15; ++i) {
      // A band without a level is NaN, which the custom profile leaves out.
      EXPECT_EQ(std::isfinite(p.BandNoise[static_cast<size_t>(i)]), i < c.found) << i;
    }
    EXPECT_TRUE(log.Contains(fmt::format(" NaN] dBFS, finite={}/15, measured={}", c.found, c.found >= 10)));
    // Bands count from 0 and fail from the top down, so the number found is also the index of the
    // lowest band that failed.
    EXPECT_TRUE(log.HasPrefix(fmt::format("Warning: noise band {} RMS measurement failed: band ", c.found)));
    EXPECT_EQ(reports.n, 15);
  }
}

TEST_F(BandsTest, CancelledFamiliesReportEveryBandAndMeasureNothing) {
  const std::stop_token stop = cancelledToken();
  AudioMeasurements m = withRoomTone(500ms, 3s);
  m.Regions.SpeechCandidates.resize(1);
  m.Regions.SpeechCandidates[0].Region = {8s, 12s, 4s};
  m.Regions.SpeechProfileIndex = 0;
  std::atomic<int> calls{0};
  // Atomic, as the callback runs on whichever band task reports.
  std::atomic<double> last{0};
  auto tracker = newBandProgressTracker(
      [&](const ProgressUpdate& u) {
        ++calls;
        last = u.Progress;
      },
      12, 17);
  std::jthread speechTask([&] { measureSpeechBands(stop, path("bands.wav"), &m, tracker->reporter(), debugLogger()); });
  // Both tasks work on m without a lock: one writes to the speech candidate, the other to the
  // noise profile.
  std::jthread noiseTask([&] { measureNoiseBands(stop, path("bands.wav"), &m, tracker->reporter(), debugLogger()); });
  speechTask.join();
  noiseTask.join();
  EXPECT_EQ(calls, 17);
  EXPECT_EQ(last, 1.0);
  EXPECT_FALSE(m.Regions.SpeechCandidates[0].BandsMeasured);
  EXPECT_FALSE(m.Regions.Noise->BandsMeasured);
  // An eligible profile that was cancelled still gets its 15 entries, without levels, whereas an
  // ineligible one is left empty.
  EXPECT_EQ(m.Regions.Noise->BandNoise.size(), 15u);
}

}  // namespace
}  // namespace murmel::processor
