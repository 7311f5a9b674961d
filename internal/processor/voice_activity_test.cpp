#include "processor/voice_activity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace murmel::processor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Nanoseconds kStep = milliseconds(250);

// An interval at index i with the given momentary loudness that passes the
// spectral veto.
IntervalSample interval(int64_t i, double level, double rms = -40) {
  IntervalSample s;
  s.Timestamp = i * kStep;
  s.MomentaryLUFS = level;
  s.ShortTermLUFS = level;
  s.RMSLevel = rms;
  s.PeakLevel = rms + 12;
  s.TruePeak = rms + 13;
  s.SamplePeak = rms + 12;
  s.Spectral.Centroid = 1500;
  s.Spectral.Entropy = 0.3;
  s.Spectral.Kurtosis = 6;
  s.Spectral.Flux = 0.003;
  s.Spectral.Rolloff = 5000;
  return s;
}

// Appends count intervals at the given level.
void append(std::vector<IntervalSample>& ivs, int64_t count, double level, double rms = -40) {
  const auto first = static_cast<int64_t>(ivs.size());
  for (int64_t i = first; i < first + count; ++i) {
    ivs.push_back(interval(i, level, rms));
  }
}

struct logCapture {
  std::vector<std::string> lines;
  debugLogger logger() {
    return debugLogger([this](std::string_view line) { lines.emplace_back(line); });
  }
  std::string vadLine() const {
    for (const std::string& l : lines) {
      if (l.starts_with("VAD: ")) {
        return l;
      }
    }
    return "";
  }
};

std::string splitOf(const std::string& vadLine) {
  const auto from = vadLine.find("split=");
  return vadLine.substr(from + 6, vadLine.find(" dB", from) - from - 6);
}

TEST(VoiceActivityTest, DurationsInWholeIntervals) {
  struct tc {
    Nanoseconds d, interval;
    int64_t want;
  };
  const tc cases[] = {
      {seconds(2), kStep, 8},          {seconds(8), kStep, 32},          {seconds(10), kStep, 40},
      {milliseconds(2124), kStep, 8},  {milliseconds(2125), kStep, 9},  // halves round up
      {seconds(2), Nanoseconds(0), 0}, {seconds(2), Nanoseconds(-1), 0},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(intervalsForDuration(c.d, c.interval), c.want) << c.d.count();
  }
}

TEST(VoiceActivityTest, PercentileAndPredicates) {
  const std::vector<double> v = {1, 2, 3, 4, 5};
  EXPECT_EQ(percentileOfSorted(v, 75), 4);
  EXPECT_EQ(percentileOfSorted(v, 10), 1);
  EXPECT_EQ(percentileOfSorted(v, 95), 4);  // truncated index 3.8
  EXPECT_EQ(percentileOfSorted(v, 150), 5);
  EXPECT_EQ(percentileOfSorted(v, -5), 1);
  EXPECT_EQ(percentileOfSorted({}, 50), 0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(isFlooredLevel(-115));
  EXPECT_TRUE(isFlooredLevel(-120));
  EXPECT_TRUE(isFlooredLevel(nan));
  EXPECT_FALSE(isFlooredLevel(-114.9));
  EXPECT_FALSE(isValidLevel(-115));
  EXPECT_FALSE(isValidLevel(nan));
  EXPECT_FALSE(isValidLevel(inf));
  EXPECT_TRUE(isValidLevel(-114.9));

  struct vc {
    double centroid, entropy;
    bool pass;
  };
  const vc veto[] = {{200, 0.3, true},   {6000, 0.3, true},  {199, 0.3, false},
                     {6001, 0.3, false}, {1000, 0.69, true}, {1000, 0.7, false}};
  for (const vc& c : veto) {
    IntervalSample s = interval(0, -20);
    s.Spectral.Centroid = c.centroid;
    s.Spectral.Entropy = c.entropy;
    EXPECT_EQ(passesSpectralVeto(s), c.pass) << c.centroid << " " << c.entropy;
    EXPECT_EQ(isSpeechInterval(s, -20), c.pass);
    EXPECT_FALSE(isSpeechInterval(s, -19.9));
  }
}

TEST(VoiceActivityTest, HistogramAndOtsuSplit) {
  std::vector<IntervalSample> one;
  for (double l : {-40.2, -40.5, -40.9, -120.0, -115.0}) {
    one.push_back(interval(0, l));
  }
  const histogram single = buildLevelHistogram(one, 1);
  ASSERT_EQ(single.counts.size(), 1u);
  EXPECT_EQ(single.total, 3);
  EXPECT_DOUBLE_EQ(otsuSplit(single), (-40.9 + -40.2) / 2);

  EXPECT_TRUE(buildLevelHistogram(one, 0).counts.empty());
  EXPECT_EQ(buildLevelHistogram(one, 0).total, 0);
  const histogram none = buildLevelHistogram(std::vector<IntervalSample>{interval(0, -120)}, 1);
  EXPECT_TRUE(none.counts.empty());
  EXPECT_EQ(otsuSplit(none), 0);

  // Two clusters: the largest level lands in the last bin and the split
  // sits at the upper edge of the lower cluster's bin.
  std::vector<IntervalSample> two;
  append(two, 20, -70);
  append(two, 20, -20);
  const histogram h = buildLevelHistogram(two, 1);
  ASSERT_EQ(h.counts.size(), 51u);
  EXPECT_EQ(h.counts.front(), 20);
  EXPECT_EQ(h.counts.back(), 20);
  EXPECT_DOUBLE_EQ(h.binCentre(0), -69.5);
  EXPECT_DOUBLE_EQ(otsuSplit(h), -69);
  EXPECT_DOUBLE_EQ(upperModeCentre(h, -69), -19.5);
  EXPECT_DOUBLE_EQ(upperModeCentre(h, 0), 0);  // nothing above: the split itself
  EXPECT_DOUBLE_EQ(hysteresisMargin(-19.5, -69), 0.25 * 49.5);
  EXPECT_DOUBLE_EQ(hysteresisMargin(-69, -69), 1);

  const std::vector<double> levels = vadLevels(one);
  EXPECT_EQ(levels, (std::vector<double>{-40.9, -40.5, -40.2}));
}

TEST(VoiceActivityTest, SplitIsBoundedByThePrescanFloorAndP75) {
  struct tc {
    const char* name;
    std::vector<std::pair<int64_t, double>> levels;  // count, level
    double prescan;
    std::string wantSplit;
  };
  const tc cases[] = {
      {"lower bound above P75", {{40, -70}, {40, -65}}, -60, "-58.0"},
      {"Otsu between clusters", {{40, -70}, {40, -20}}, -80, "-69.0"},
      {"Otsu raised to the lower bound", {{40, -70}, {40, -20}}, -70, "-68.0"},
      {"no valid level", {{40, -120}}, -115, "0.0"},
      {"no valid level, high prescan", {{40, -120}}, 5, "7.0"},
  };
  for (const tc& c : cases) {
    std::vector<IntervalSample> ivs;
    for (const auto& [count, level] : c.levels) {
      append(ivs, count, level);
    }
    AudioMeasurements m;
    logCapture log;
    detectVoiceActivity(m, ivs, kStep, log.logger(), c.prescan);
    EXPECT_EQ(splitOf(log.vadLine()), c.wantSplit) << c.name << ": " << log.vadLine();
  }
}

TEST(VoiceActivityTest, FloorAndFlooredFraction) {
  struct tc {
    const char* name;
    std::vector<std::pair<int64_t, double>> levels;
    double prescan;
    double wantFloor, wantFraction;
    bool wantVoiceActivated;
  };
  const tc cases[] = {
      {"P10 above the bound", {{10, -72}, {90, -30}}, -80, -72, 0, false},
      {"P10 below the bound", {{10, -85}, {90, -30}}, -80, -78, 0, false},
      {"30% silent", {{30, -120}, {70, -30}}, -80, -30, 0.3, true},
      {"exactly 20% silent", {{20, -120}, {80, -30}}, -80, -30, 0.2, true},
      {"19% silent", {{19, -120}, {81, -30}}, -80, -30, 0.19, false},
      {"nothing valid", {{10, -120}}, -115, 0, 1, true},
      {"no intervals", {}, -90, 0, 0, false},
  };
  for (const tc& c : cases) {
    std::vector<IntervalSample> ivs;
    for (const auto& [count, level] : c.levels) {
      append(ivs, count, level);
    }
    AudioMeasurements m;
    detectVoiceActivity(m, ivs, kStep, {}, c.prescan);
    EXPECT_DOUBLE_EQ(m.Noise.Floor, c.wantFloor) << c.name;
    EXPECT_DOUBLE_EQ(m.Noise.FlooredFraction, c.wantFraction) << c.name;
    EXPECT_EQ(m.Noise.VoiceActivated, c.wantVoiceActivated) << c.name;
    EXPECT_EQ(m.Noise.FloorSource, "vad_percentile") << c.name;
  }
}

// Flags from a pattern: 'S' speech, '.' not.
std::vector<bool> flags(const std::string& pattern) {
  std::vector<bool> out;
  for (char ch : pattern) {
    out.push_back(ch == 'S');
  }
  return out;
}

TEST(VoiceActivityTest, GapTolerance) {
  const auto gap = [](int n) { return std::string(static_cast<size_t>(n), '.'); };
  struct tc {
    const char* name;
    std::string pattern;
    int64_t want;
  };
  const tc cases[] = {
      {"P75 of 4, 4, 12, 60", "S" + gap(4) + "S" + gap(60) + "S" + gap(12) + "S" + gap(4) + "S", 12},
      {"a long gap is capped", "S" + gap(100) + "S", 40},
      {"a short gap is raised", "SS" + gap(3) + "SS", 8},
      {"no speech", gap(20), 8},
      {"no gap", "SSSS", 8},
      {"edges are not gaps", gap(50) + "SS" + gap(50), 8},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(gapToleranceIntervals(flags(c.pattern), kStep), c.want) << c.name;
  }
  EXPECT_EQ(gapToleranceIntervals(flags("S" + gap(20) + "S"), Nanoseconds(0)), 0);
}

TEST(VoiceActivityTest, SpeechRuns) {
  // Split -40, margin 2: enter at -38, exit at -42.
  const double split = -40, margin = 2;
  struct tc {
    const char* name;
    std::vector<IntervalSample> ivs;
    int64_t gapTolerance;
    std::vector<std::pair<int64_t, int64_t>> want;  // first and end interval index
  };
  std::vector<tc> cases;
  {
    tc c{"39 speech intervals are too few", {}, 8, {}};
    append(c.ivs, 5, -60);
    append(c.ivs, 39, -30);
    append(c.ivs, 5, -60);
    cases.push_back(c);
  }
  {
    tc c{"40 are enough; the trailing gap is not part of it", {}, 8, {{5, 45}}};
    append(c.ivs, 5, -60);
    append(c.ivs, 40, -30);
    append(c.ivs, 5, -60);
    cases.push_back(c);
  }
  {
    tc c{"a run starts only above the enter level", {}, 8, {{3, 43}}};
    append(c.ivs, 3, -39);  // above the split, below the enter level
    append(c.ivs, 40, -37);
    cases.push_back(c);
  }
  {
    tc c{"a vetoed loud interval ends the run at once", {}, 8, {{0, 40}}};
    append(c.ivs, 40, -30);
    append(c.ivs, 1, -30);
    c.ivs.back().Spectral.Entropy = 0.9;
    append(c.ivs, 39, -30);  // restarts, but 39 are too few
    cases.push_back(c);
  }
  {
    tc c{"gaps within tolerance are bridged", {}, 3, {{0, 83}}};
    append(c.ivs, 20, -30);
    append(c.ivs, 3, -60);
    append(c.ivs, 20, -30);
    append(c.ivs, 20, -41);  // between exit and split: no gap counted
    append(c.ivs, 20, -30);
    cases.push_back(c);
  }
  {
    tc c{"a gap past tolerance ends the run", {}, 3, {{24, 64}}};
    append(c.ivs, 20, -30);
    append(c.ivs, 4, -60);
    append(c.ivs, 40, -30);
    cases.push_back(c);
  }
  {
    tc c{"fewer intervals than a run needs", {}, 8, {}};
    append(c.ivs, 39, -30);
    cases.push_back(c);
  }
  for (const tc& c : cases) {
    const std::vector<SpeechRegion> runs = buildSpeechRuns(c.ivs, c.gapTolerance, kStep, split, margin);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const SpeechRegion& r : runs) {
      got.emplace_back(r.Start / kStep, r.End / kStep);
      EXPECT_EQ(r.Duration, r.End - r.Start) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  std::vector<IntervalSample> many;
  append(many, 50, -30);
  EXPECT_TRUE(buildSpeechRuns(many, 8, Nanoseconds(0), split, margin).empty());
}

TEST(VoiceActivityTest, RoomToneRegion) {
  EXPECT_FALSE(pickLowClusterRegion(std::vector<IntervalSample>{interval(0, -20)}, kStep, -40).has_value());

  // Two 12 s quiet runs: the first is kept and narrowed to its quietest 10 s.
  std::vector<IntervalSample> ivs;
  append(ivs, 10, -20);
  append(ivs, 48, -60, -50);
  append(ivs, 10, -20);
  append(ivs, 48, -60, -80);  // quieter, but not longer
  for (int64_t i = 18; i < 58; ++i) {
    ivs[i].RMSLevel = -70;
  }
  const auto region = pickLowClusterRegion(ivs, kStep, -40);
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->Start, 18 * kStep);
  EXPECT_EQ(region->Duration, seconds(10));
  EXPECT_EQ(region->End, 58 * kStep);

  // A short run is taken whole; a later run must be strictly longer.
  std::vector<IntervalSample> shortRuns;
  append(shortRuns, 4, -20);
  append(shortRuns, 24, -60);
  append(shortRuns, 4, -20);
  append(shortRuns, 24, -120);
  const auto shortRegion = pickLowClusterRegion(shortRuns, kStep, -40);
  ASSERT_TRUE(shortRegion.has_value());
  EXPECT_EQ(shortRegion->Start, 4 * kStep);
  EXPECT_EQ(shortRegion->Duration, seconds(6));

  const auto profile = extractNoiseProfileFromIntervals(shortRegion, shortRuns);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->ExtractionWarning, "using short room tone region (6.0s) - ideally need >=8s");
  EXPECT_EQ(profile->Start, 4 * kStep);
  EXPECT_EQ(profile->Duration, seconds(6));
  EXPECT_DOUBLE_EQ(profile->MeasuredNoiseFloor, -40);
  EXPECT_DOUBLE_EQ(profile->PeakLevel, -28);
  EXPECT_DOUBLE_EQ(profile->CrestFactor, 12);
  EXPECT_DOUBLE_EQ(profile->Entropy, 0.3);
  EXPECT_DOUBLE_EQ(profile->Spectral.Centroid, 1500);
}

TEST(VoiceActivityTest, NoiseProfileWarnings) {
  std::vector<IntervalSample> ivs;
  append(ivs, 120, -60);
  struct tc {
    Nanoseconds duration;
    std::string want;
  };
  const tc cases[] = {
      {seconds(10), ""},
      {seconds(8), ""},
      {seconds(18), ""},
      {milliseconds(7750), "using short room tone region (7.8s) - ideally need >=8s"},
      {seconds(20), "using long room tone region (20.0s) - ideally <=18s"},
  };
  for (const tc& c : cases) {
    const RoomToneRegion region{Nanoseconds(0), c.duration, c.duration};
    const auto p = extractNoiseProfileFromIntervals(region, ivs);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->ExtractionWarning, c.want) << c.duration.count();
  }
  EXPECT_FALSE(extractNoiseProfileFromIntervals(std::nullopt, ivs).has_value());
  EXPECT_FALSE(
      extractNoiseProfileFromIntervals(RoomToneRegion{seconds(100), seconds(110), seconds(10)}, ivs).has_value());

  AudioMeasurements m;
  setVADRoomToneSample(m, RoomToneRegion{seconds(100), seconds(110), seconds(10)}, ivs);
  EXPECT_FALSE(m.Regions.ElectedRoomToneSample.has_value());
  setVADRoomToneSample(m, RoomToneRegion{Nanoseconds(0), seconds(2), seconds(2)}, ivs);
  ASSERT_TRUE(m.Regions.ElectedRoomToneSample.has_value());
  EXPECT_DOUBLE_EQ(m.Regions.ElectedRoomToneSample->RMSLevel, -40);
  EXPECT_DOUBLE_EQ(m.Regions.ElectedRoomToneSample->MomentaryLUFS, -60);
}

TEST(VoiceActivityTest, GateStatistics) {
  std::vector<IntervalSample> ivs;
  for (int i = 0; i < 20; ++i) {
    ivs.push_back(interval(i, -70 + i));  // noise -70 .. -51
  }
  for (int i = 0; i < 20; ++i) {
    ivs.push_back(interval(20 + i, -30 + i));  // speech -30 .. -11
  }
  ivs.push_back(interval(40, -120));  // not valid: not noise
  ivs[25].Spectral.Entropy = 0.9;     // vetoed: not voiced

  const gateStatistics none = deriveGateStatistics(ivs, nullptr, -40);
  EXPECT_EQ(none.voicedLowPercentile, 0);
  EXPECT_EQ(none.noiseHighPercentile, -52);  // index int(0.95 * 19) = 18
  EXPECT_EQ(none.separation, 52);

  SpeechCandidateMetrics elected;
  elected.Region = {20 * kStep, 40 * kStep, 20 * kStep};
  const gateStatistics g = deriveGateStatistics(ivs, &elected, -40);
  EXPECT_EQ(g.voicedLowPercentile, -29);  // 19 voiced levels, index 1
  EXPECT_EQ(g.noiseHighPercentile, -52);
  EXPECT_EQ(g.separation, 23);
}

TEST(VoiceActivityTest, WholeRecording) {
  // 15 s room tone, 30 s speech, 12 s digital silence, 20 s speech, 2 s
  // digital silence.
  std::vector<IntervalSample> ivs;
  append(ivs, 60, -62, -65);
  append(ivs, 120, -22, -24);
  append(ivs, 48, -120, -120);
  append(ivs, 80, -24, -26);
  append(ivs, 8, -120, -120);
  for (int64_t i = 140; i < 180; ++i) {
    ivs[i].MomentaryLUFS = -20;  // a louder stretch inside the first run
  }

  AudioMeasurements m;
  m.Noise.FloorPrescan = -64;
  logCapture log;
  detectVoiceActivity(m, ivs, kStep, log.logger(), m.Noise.FloorPrescan);

  // The 48-interval gap sets the tolerance to its cap (40) and, being
  // longer, splits the speech into two runs.
  const RegionMetrics& r = m.Regions;
  ASSERT_EQ(r.SpeechRegions.size(), 2u);
  EXPECT_EQ(r.SpeechRegions[0].Start, seconds(15));
  EXPECT_EQ(r.SpeechRegions[0].End, seconds(45));
  EXPECT_EQ(r.SpeechRegions[1].Start, seconds(57));
  EXPECT_EQ(r.SpeechRegions[1].End, seconds(77));

  // The longest quiet stretch is the first, narrowed to 10 s; its floor is
  // the detected one, not its RMS.
  ASSERT_TRUE(r.Noise.has_value());
  EXPECT_EQ(r.Noise->Start, Nanoseconds(0));
  EXPECT_EQ(r.Noise->Duration, seconds(10));
  EXPECT_DOUBLE_EQ(m.Noise.Floor, -62);
  EXPECT_DOUBLE_EQ(r.Noise->MeasuredNoiseFloor, -62);
  EXPECT_TRUE(r.Noise->ExtractionWarning.empty());
  ASSERT_TRUE(r.ElectedRoomToneSample.has_value());
  EXPECT_DOUBLE_EQ(r.ElectedRoomToneSample->RMSLevel, -65);

  // The 30 s run wins; the elected profile is its element in the list.
  ASSERT_EQ(r.SpeechCandidates.size(), 2u);
  ASSERT_NE(r.SpeechProfile(), nullptr);
  EXPECT_EQ(r.SpeechProfile(), &r.SpeechCandidates[0]);
  EXPECT_GT(r.SpeechCandidates[0].Score, r.SpeechCandidates[1].Score);

  EXPECT_DOUBLE_EQ(r.VoicedLowPercentile, -22);
  EXPECT_DOUBLE_EQ(r.NoiseHighPercentile, -62);
  EXPECT_DOUBLE_EQ(r.GateSeparationDB, 40);
  EXPECT_DOUBLE_EQ(m.Noise.FlooredFraction, 56.0 / 316.0);
  EXPECT_FALSE(m.Noise.VoiceActivated);

  const std::string line = log.vadLine();
  EXPECT_TRUE(line.starts_with("VAD: split=-61.0 dB, floor=-62.0 dB, margin=9.7")) << line;
  EXPECT_TRUE(line.ends_with(" dB, gapTol=40, runs=2, speechElected=true, noiseRegion=true")) << line;
}

TEST(VoiceActivityTest, NothingToElect) {
  std::vector<IntervalSample> ivs;
  append(ivs, 30, -120, -120);
  AudioMeasurements m;
  logCapture log;
  detectVoiceActivity(m, ivs, kStep, log.logger(), -115);
  EXPECT_TRUE(m.Regions.SpeechRegions.empty());
  EXPECT_TRUE(m.Regions.SpeechCandidates.empty());
  EXPECT_EQ(m.Regions.SpeechProfile(), nullptr);
  EXPECT_EQ(m.Regions.VoicedLowPercentile, 0);
  EXPECT_EQ(m.Regions.NoiseHighPercentile, 0);
  EXPECT_EQ(m.Regions.GateSeparationDB, 0);
  // Digital silence below the split still makes a (short) room-tone region.
  ASSERT_TRUE(m.Regions.Noise.has_value());
  EXPECT_EQ(m.Regions.Noise->Duration, milliseconds(7500));
  EXPECT_EQ(log.vadLine(),
            "VAD: split=0.0 dB, floor=0.0 dB, margin=1.00 dB, gapTol=8, runs=0, speechElected=false, "
            "noiseRegion=true");
}

TEST(VoiceActivityTest, ElectedCandidateFollowsARefinedRun) {
  // One 90 s run: the elected candidate is the refined one in the run's place.
  std::vector<IntervalSample> ivs;
  append(ivs, 40, -60, -62);
  append(ivs, 360, -20, -22);
  for (int64_t i = 40; i < 100; ++i) {
    ivs[i].Spectral.Kurtosis = 1;  // less speech-like opening
  }
  append(ivs, 40, -60, -62);
  logCapture log;
  const electedSpeechProfile e = electSpeechProfile(std::vector<SpeechRegion>{{seconds(10), seconds(100), seconds(90)}},
                                                    ivs, nullptr, log.logger());
  ASSERT_TRUE(e.elected.has_value());
  ASSERT_EQ(e.candidates.size(), 1u);
  const SpeechCandidateMetrics& c = e.candidates[*e.elected];
  EXPECT_TRUE(c.WasRefined);
  EXPECT_EQ(c.Region.Start, seconds(25));
  EXPECT_EQ(c.Region.Duration, seconds(60));
  EXPECT_EQ(c.OriginalStart, seconds(10));
  EXPECT_EQ(c.OriginalDuration, seconds(90));

  const electedSpeechProfile empty = electSpeechProfile({}, ivs, nullptr, {});
  EXPECT_FALSE(empty.elected.has_value());
  EXPECT_TRUE(empty.candidates.empty());
}

}  // namespace
}  // namespace murmel::processor
