#include "processor/voice_activity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testutil/testutil.h"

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
    testutil::LogLines log;
    detectVoiceActivity(m, ivs, kStep, debugLogger(log.Sink()), c.prescan);
    EXPECT_EQ(splitOf(log.First("VAD: ")), c.wantSplit) << c.name << ": " << log.First("VAD: ");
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
      // The floor is taken from the levels that are not speech: with pauses
      // a twentieth of the recording, P10 of all levels would be speech.
      {"few pauses", {{5, -60}, {95, -30}}, -80, -60, 0, false},
      // Pauses of digital silence give a digital-silence floor, not the
      // speech's level.
      {"30% silent", {{30, -120}, {70, -30}}, -80, -120, 0.3, true},
      {"exactly 20% silent", {{20, -120}, {80, -30}}, -80, -120, 0.2, true},
      {"19% silent", {{19, -120}, {81, -30}}, -80, -30, 0.19, false},
      {"nothing valid", {{10, -120}}, -115, -120, 1, true},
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

// Intervals with spectra as pass 1 reads them from a voice over pink noise:
// speech well below the veto's centroid limit, the room's spectrum above it
// and with no more than the room's magnitude.
constexpr double kRoomMean = 1e-6;
constexpr double kSpeechMean = 1e-4;

// Flatness between a voice's and noise's unless given.
IntervalSample withSpectrum(IntervalSample s, double centroid, double entropy, double mean, double flatness = 0.5) {
  s.Spectral.Found = true;
  s.Spectral.Centroid = centroid;
  s.Spectral.Entropy = entropy;
  s.Spectral.Mean = mean;
  s.Spectral.Flatness = flatness;
  return s;
}

IntervalSample speechAt(int64_t i) { return withSpectrum(interval(i, -25, -27), 1500, 0.15, kSpeechMean); }
IntervalSample roomAt(int64_t i, double level) { return withSpectrum(interval(i, level, -62), 7300, 0.02, kRoomMean); }

spectralJudge pinkRoomJudge() {
  spectralJudge j;
  j.room = {true, kRoomMean, 7300};
  return j;
}

// Phrases of 14 speech intervals; after each, the phrase's tail (its
// momentary loudness still above the split, its spectrum already the
// room's), pauseLength pause intervals and the next phrase's onset (level
// rising out of the pause, spectrum still the room's).
std::vector<IntervalSample> phrasesWithPauses(int phrases, int pauseLength) {
  std::vector<IntervalSample> ivs;
  auto next = [&ivs] { return static_cast<int64_t>(ivs.size()); };
  for (int p = 0; p < phrases; ++p) {
    if (p > 0) {
      ivs.push_back(roomAt(next(), -30));  // tail
      for (int k = 0; k < pauseLength; ++k) {
        ivs.push_back(roomAt(next(), -60));
      }
      ivs.push_back(roomAt(next(), -36));  // onset
    }
    for (int k = 0; k < 14; ++k) {
      ivs.push_back(speechAt(next()));
    }
  }
  return ivs;
}

TEST(VoiceActivityTest, PhraseEdgesAreGapsAndALoudSoundStillEndsTheRun) {
  // Split -40, margin 2: enter at -38, exit at -42.
  const double split = -40, margin = 2;
  const spectralJudge judge = pinkRoomJudge();
  struct tc {
    const char* name;
    std::vector<IntervalSample> ivs;
    int64_t gapTolerance;
    std::vector<std::pair<int64_t, int64_t>> want;  // first and end interval index
  };
  std::vector<tc> cases;
  // Four phrases: 14 + 4 * (1 + 3 + 1 + 14) intervals; 56 of them speech.
  cases.push_back({"tails and onsets are bridged as gaps", phrasesWithPauses(4, 3), 8, {{0, 71}}});
  cases.push_back({"they count against the tolerance", phrasesWithPauses(4, 3), 4, {}});
  {
    tc c{"a sibilant inside a phrase is neither the room nor loud", phrasesWithPauses(4, 3), 8, {{0, 71}}};
    c.ivs[30] = withSpectrum(c.ivs[30], 6500, 0.1, 3e-5);
    cases.push_back(c);
  }
  {
    // A strong sibilant's spectral mean stands several times the voiced
    // speech's: no loudness of its own.
    tc c{"ten times the speech's spectral mean at no higher level is a gap", phrasesWithPauses(4, 3), 8, {{0, 71}}};
    c.ivs[52] = withSpectrum(c.ivs[52], 7000, 0.4, 10 * kSpeechMean);
    cases.push_back(c);
  }
  {
    tc c{"a broadband sound ends the run at once", phrasesWithPauses(4, 3), 8, {{0, 52}}};
    c.ivs[52] = withSpectrum(c.ivs[52], 3000, 0.9, kSpeechMean, 0.85);
    cases.push_back(c);
  }
  {
    // Clipped speech: its flat tops lift its entropy past the veto's limit,
    // its spectrum still stands in peaks.
    tc c{"clipped speech is speech", phrasesWithPauses(4, 3), 8, {{0, 71}}};
    for (int64_t i = 19; i < 33; ++i) {
      c.ivs[i] = withSpectrum(c.ivs[i], 2300, 1.1, kSpeechMean, 0.12);
    }
    cases.push_back(c);
  }
  // A 1.5 s 7 kHz tone after the third phrase: its power sits in one bin,
  // so its spectral mean is below the speech's and its entropy low.
  auto withTone = [](std::vector<IntervalSample> ivs, double level, double rms) {
    for (int64_t i = 52; i < 58; ++i) {
      ivs[i] = withSpectrum(interval(i, level, rms), 7000, 0.05, 0.2 * kSpeechMean);
    }
    return ivs;
  };
  cases.push_back(
      {"a lasting tone 15 dB over the speech ends it", withTone(phrasesWithPauses(4, 3), -10, -12), 8, {{0, 52}}});
  cases.push_back({"so does one over the speech by its RMS only (a low tone K-weighting takes down)",
                   withTone(phrasesWithPauses(4, 3), -26, -12),
                   8,
                   {{0, 52}}});
  cases.push_back(
      {"the tone at the speech's own level is a gap", withTone(phrasesWithPauses(4, 3), -25, -27), 8, {{0, 71}}});
  {
    // Speech intervals swing in RMS (a vowel, then a stop's silence), so
    // their mean RMS lies far under a sibilant's.
    tc c{"a sibilant over speech of swinging RMS is no sound of its own", phrasesWithPauses(4, 3), 8, {{0, 71}}};
    for (IntervalSample& s : c.ivs) {
      if (s.Spectral.Mean == kSpeechMean && s.Timestamp / kStep % 2 == 0) {
        s.RMSLevel = -50;
      }
    }
    c.ivs[30] = withSpectrum(interval(30, -25, -24), 8000, 0.03, 0.3 * kSpeechMean);
    c.ivs[31] = withSpectrum(interval(31, -25, -25), 7500, 0.03, 0.3 * kSpeechMean);
    cases.push_back(c);
  }
  {
    // The last two phrases are a speaker 8 dB louder whose turn opens on a
    // sibilant.
    tc c{"a louder speaker's opening sibilant is no sound of its own", phrasesWithPauses(4, 3), 8, {{0, 71}}};
    for (size_t i = 38; i < c.ivs.size(); ++i) {
      c.ivs[i].MomentaryLUFS += 8;
      c.ivs[i].RMSLevel += 8;
    }
    c.ivs[38] = withSpectrum(interval(38, -17, -19), 7000, 0.1, 0.5 * kSpeechMean);
    cases.push_back(c);
  }
  for (const tc& c : cases) {
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const SpeechRegion& r : buildSpeechRuns(c.ivs, c.gapTolerance, kStep, split, margin, judge)) {
      got.emplace_back(r.Start / kStep, r.End / kStep);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(VoiceActivityTest, SpeechWithPausesElectsASpeechRegion) {
  std::vector<IntervalSample> ivs;
  for (int64_t i = 0; i < 12; ++i) {
    ivs.push_back(roomAt(i, -60));
  }
  for (IntervalSample s : phrasesWithPauses(4, 4)) {
    s.Timestamp += 12 * kStep;
    ivs.push_back(s);
  }
  AudioMeasurements m;
  testutil::LogLines log;
  detectVoiceActivity(m, ivs, kStep, debugLogger(log.Sink()), -61);
  ASSERT_NE(m.Regions.SpeechProfile(), nullptr) << log.First("VAD: ");
  EXPECT_EQ(m.Regions.SpeechProfile()->Region.Start, 12 * kStep);
  EXPECT_EQ(m.Regions.SpeechProfile()->Region.End, static_cast<int64_t>(ivs.size()) * kStep);
}

TEST(VoiceActivityTest, SpeechInNoiseIsJudgedWithoutTheRoomsShare) {
  // Loud pink noise: the room's magnitude per bin is a tenth of the
  // speech's, and lifts the speech's centroid toward its own.
  spectralJudge j;
  j.room = {true, 1e-4, 7300};
  struct tc {
    const char* name;
    double centroid, entropy, mean;
    bool pass;
    // Without a room the judge is the plain veto, clipped speech aside.
    bool passWithoutRoom;
    double flatness = 0.5;
  };
  const tc cases[] = {
      {"speech the veto passes anyway", 3000, 0.2, 2e-4, true, true},
      // 6200 Hz measured; without the room's half of the magnitude 5100 Hz.
      {"speech lifted past the limit by the noise", 6200, 0.2, 2e-4, true, false},
      {"no more than the room", 6200, 0.2, 1.05e-4, false, false},
      {"a hiss above the limit even without the room", 7100, 0.2, 2e-4, false, false},
      {"broadband", 6200, 0.8, 2e-4, false, false},
      // Clipping lifts the entropy; the spectrum stays peaked, as noise's is not.
      {"clipped speech", 2300, 1.1, 2e-4, true, true, 0.12},
      {"a burst of white noise", 3000, 3.7, 2e-4, false, false, 0.85},
  };
  for (const tc& c : cases) {
    const IntervalSample s = withSpectrum(interval(0, -20), c.centroid, c.entropy, c.mean, c.flatness);
    EXPECT_EQ(j.passesVeto(s), c.pass) << c.name;
    EXPECT_EQ(spectralJudge{}.passesVeto(s), c.passWithoutRoom) << c.name;
  }
  const IntervalSample lifted = withSpectrum(interval(0, -20), 6200, 0.2, 2e-4);
  ASSERT_TRUE(j.noiseReducedCentroid(lifted).has_value());
  EXPECT_NEAR(*j.noiseReducedCentroid(lifted), 5100, 1e-6);
  EXPECT_FALSE(passesSpectralVeto(lifted));

  // A whole recording of such speech: measured against the room below the
  // split, it elects speech.
  std::vector<IntervalSample> ivs;
  auto add = [&ivs](double level, double centroid, double mean) {
    ivs.push_back(withSpectrum(interval(static_cast<int64_t>(ivs.size()), level), centroid, 0.15, mean));
  };
  for (int p = 0; p < 4; ++p) {
    for (int k = 0; k < 6; ++k) {
      add(-40, 7300, 1e-4);
    }
    for (int k = 0; k < 14; ++k) {
      add(-28, k % 3 == 0 ? 5600 : 6200, 2e-4);
    }
  }
  AudioMeasurements m;
  testutil::LogLines log;
  detectVoiceActivity(m, ivs, kStep, debugLogger(log.Sink()), -41);
  EXPECT_NE(m.Regions.SpeechProfile(), nullptr) << log.First("VAD: ");
}

TEST(VoiceActivityTest, RoomToneIsAPause) {
  // The longest stretch below the split ends in an interval whose own
  // samples hold the next phrase's onset (its momentary loudness has not
  // risen yet): the room tone stops before it. It starts an interval after
  // the phrase before, whose decay runs on under the noise.
  std::vector<IntervalSample> ivs;
  append(ivs, 50, -25, -27);
  append(ivs, 6, -60, -62);
  append(ivs, 50, -25, -27);
  append(ivs, 10, -60, -62);
  append(ivs, 1, -58, -30);
  ivs.back().PeakLevel = -12;
  append(ivs, 50, -25, -27);
  AudioMeasurements m;
  testutil::LogLines log;
  detectVoiceActivity(m, ivs, kStep, debugLogger(log.Sink()), -61);
  ASSERT_TRUE(m.Regions.Noise.has_value()) << log.First("VAD: ");
  EXPECT_EQ(m.Regions.Noise->Start, 107 * kStep);
  EXPECT_EQ(m.Regions.Noise->Duration, 9 * kStep);
  EXPECT_TRUE(m.Regions.NoRoomToneReason.empty());

  // Continuous speech whose quieter stretches are still speech (their own
  // RMS near the speech's): no room tone, and the record says why; the
  // percentile floor stands in for the speech election.
  std::vector<IntervalSample> talk;
  for (int k = 0; k < 6; ++k) {
    append(talk, 30, -25, -27);
    append(talk, 4, -45, -31);
  }
  AudioMeasurements t;
  testutil::LogLines talkLog;
  detectVoiceActivity(t, talk, kStep, debugLogger(talkLog.Sink()), -50);
  EXPECT_FALSE(t.Regions.Noise.has_value());
  EXPECT_FALSE(t.Regions.ElectedRoomToneSample.has_value());
  EXPECT_EQ(t.Regions.NoRoomToneReason,
            "every quieter stretch holds sound near the speech level or the edge of a phrase, none is a pause");
  EXPECT_EQ(t.Noise.Floor, -45);
  ASSERT_NE(t.Regions.SpeechProfile(), nullptr);
  EXPECT_TRUE(talkLog.Has("SNR margin against the percentile floor (-45.0 dB): no noise profile available"));

  AudioMeasurements loud;
  std::vector<IntervalSample> allSpeech;
  append(allSpeech, 60, -25, -27);
  detectVoiceActivity(loud, allSpeech, kStep, {}, -115);
  EXPECT_EQ(loud.Regions.NoRoomToneReason, "nothing in the recording is quieter than its speech");
}

TEST(VoiceActivityTest, RegionLengthsFollowTheIntervalsRealLength) {
  // 44.1 kHz in 4096-sample frames: three frames, 278.6 ms, per interval.
  const Nanoseconds step(278'639'455);
  auto at = [step](std::vector<IntervalSample> ivs) {
    for (size_t i = 0; i < ivs.size(); ++i) {
      ivs[i].Timestamp = static_cast<int64_t>(i) * step;
    }
    return ivs;
  };
  // A quiet stretch of 40 intervals (11.1 s) holds a 10 s window of 35.
  std::vector<IntervalSample> quiet;
  append(quiet, 40, -60, -62);
  append(quiet, 10, -20);
  quiet = at(quiet);
  const auto room = pickLowClusterRegion(quiet, step, -40);
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->Start, Nanoseconds(0));
  EXPECT_EQ(room->Duration, 35 * step);
  EXPECT_EQ(room->End, room->Start + room->Duration);

  // A 58.5 s run is no longer than a minute: it stays whole, not refined
  // to 210 nominal quarter seconds.
  std::vector<IntervalSample> talk;
  append(talk, 210, -25, -27);
  talk = at(talk);
  const electedSpeechProfile e =
      electSpeechProfile(std::vector<SpeechRegion>{{Nanoseconds(0), 210 * step, 210 * step}}, talk, nullptr, {}, step);
  ASSERT_TRUE(e.elected.has_value());
  const SpeechCandidateMetrics& c = e.candidates[*e.elected];
  EXPECT_FALSE(c.WasRefined);
  EXPECT_EQ(c.Region.Duration, 210 * step);

  // A 62.1 s run is narrowed to a minute of 215 intervals (59.9 s).
  std::vector<IntervalSample> longer;
  append(longer, 223, -25, -27);
  longer = at(longer);
  const electedSpeechProfile l = electSpeechProfile(std::vector<SpeechRegion>{{Nanoseconds(0), 223 * step, 223 * step}},
                                                    longer, nullptr, {}, step);
  ASSERT_TRUE(l.elected.has_value());
  EXPECT_TRUE(l.candidates[*l.elected].WasRefined);
  EXPECT_EQ(l.candidates[*l.elected].Region.Duration, 215 * step);
  EXPECT_EQ(l.candidates[*l.elected].OriginalDuration, 223 * step);
}

TEST(VoiceActivityTest, RoomToneRegion) {
  EXPECT_FALSE(pickLowClusterRegion(std::vector<IntervalSample>{interval(0, -20)}, kStep, -40).has_value());

  // Two 12 s quiet runs (each after a sound, so its first interval goes
  // as the sound's decay): the first is kept and narrowed to its quietest
  // 10 s.
  std::vector<IntervalSample> ivs;
  append(ivs, 10, -20);
  append(ivs, 49, -60, -68);
  append(ivs, 10, -20);
  append(ivs, 49, -60, -80);  // quieter, but not longer
  for (int64_t i = 19; i < 59; ++i) {
    ivs[i].RMSLevel = -70;
  }
  const auto region = pickLowClusterRegion(ivs, kStep, -40);
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->Start, 19 * kStep);
  EXPECT_EQ(region->Duration, seconds(10));
  EXPECT_EQ(region->End, 59 * kStep);

  // A short run is taken whole; a later run must be strictly longer.
  std::vector<IntervalSample> shortRuns;
  append(shortRuns, 4, -20);
  append(shortRuns, 25, -60);
  append(shortRuns, 4, -20);
  append(shortRuns, 25, -120);
  const auto shortRegion = pickLowClusterRegion(shortRuns, kStep, -40);
  ASSERT_TRUE(shortRegion.has_value());
  EXPECT_EQ(shortRegion->Start, 5 * kStep);
  EXPECT_EQ(shortRegion->Duration, seconds(6));

  const auto profile = extractNoiseProfileFromIntervals(shortRegion, shortRuns);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->ExtractionWarning, "using short room tone region (6.0s) - ideally need >=8s");
  EXPECT_EQ(profile->Start, 5 * kStep);
  EXPECT_EQ(profile->Duration, seconds(6));
  EXPECT_DOUBLE_EQ(profile->MeasuredNoiseFloor, -40);
  EXPECT_DOUBLE_EQ(profile->PeakLevel, -28);
  EXPECT_DOUBLE_EQ(profile->CrestFactor, 12);
  EXPECT_DOUBLE_EQ(profile->Entropy, 0.3);
  EXPECT_DOUBLE_EQ(profile->Spectral.Centroid, 1500);
}

// The room tone keeps to the pause: the intervals at its edges that still
// carry the phrase beside it (the momentary loudness's 400 ms window, a
// phrase's decay under the noise, the next one's onset in the samples) are
// left out.
TEST(VoiceActivityTest, PauseEdgesAreTrimmedToThePause) {
  auto speech = [](std::vector<IntervalSample>& ivs, int64_t n) { append(ivs, n, -25, -27); };
  auto room = [](std::vector<IntervalSample>& ivs, int64_t n) { append(ivs, n, -60, -62); };
  struct tc {
    const char* name;
    std::vector<IntervalSample> ivs;
    std::optional<std::pair<int64_t, int64_t>> want;  // first and end interval index
  };
  std::vector<tc> cases;
  {
    tc c{"after a phrase: its loudness's lag and its decay", {}, std::pair<int64_t, int64_t>{13, 21}};
    speech(c.ivs, 10);
    append(c.ivs, 1, -35, -62);  // above the split: no pause
    append(c.ivs, 1, -45, -62);  // the 400 ms window still holds the phrase
    room(c.ivs, 9);
    speech(c.ivs, 10);
    cases.push_back(c);
  }
  {
    tc c{"before a phrase: its onset in the samples", {}, std::pair<int64_t, int64_t>{11, 18}};
    speech(c.ivs, 10);
    room(c.ivs, 8);
    append(c.ivs, 1, -58, -40);
    speech(c.ivs, 10);
    cases.push_back(c);
  }
  {
    tc c{"the file's own start and end are no sound", {}, std::pair<int64_t, int64_t>{0, 8}};
    room(c.ivs, 8);
    speech(c.ivs, 10);
    cases.push_back(c);
  }
  {
    tc c{"a pause of one interval after a phrase is its decay", {}, std::nullopt};
    speech(c.ivs, 10);
    room(c.ivs, 1);
    speech(c.ivs, 10);
    cases.push_back(c);
  }
  for (const tc& c : cases) {
    const std::optional<RoomToneRegion> got = pickLowClusterRegion(c.ivs, kStep, -40);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->Start / kStep, c.want->first) << c.name;
      EXPECT_EQ(got->End / kStep, c.want->second) << c.name;
    }
  }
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
  testutil::LogLines log;
  detectVoiceActivity(m, ivs, kStep, debugLogger(log.Sink()), m.Noise.FloorPrescan);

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

  const std::string line = log.First("VAD: ");
  EXPECT_TRUE(line.starts_with("VAD: split=-61.0 dB, floor=-62.0 dB, margin=9.7")) << line;
  EXPECT_TRUE(line.ends_with(" dB, gapTol=40, runs=2, speechElected=true, noiseRegion=true")) << line;
}

TEST(VoiceActivityTest, NothingToElect) {
  std::vector<IntervalSample> ivs;
  append(ivs, 30, -120, -120);
  AudioMeasurements m;
  testutil::LogLines log;
  detectVoiceActivity(m, ivs, kStep, debugLogger(log.Sink()), -115);
  EXPECT_TRUE(m.Regions.SpeechRegions.empty());
  EXPECT_TRUE(m.Regions.SpeechCandidates.empty());
  EXPECT_EQ(m.Regions.SpeechProfile(), nullptr);
  EXPECT_EQ(m.Regions.VoicedLowPercentile, 0);
  EXPECT_EQ(m.Regions.NoiseHighPercentile, 0);
  EXPECT_EQ(m.Regions.GateSeparationDB, 0);
  // Digital silence below the split still makes a (short) room-tone region.
  ASSERT_TRUE(m.Regions.Noise.has_value());
  EXPECT_EQ(m.Regions.Noise->Duration, milliseconds(7500));
  EXPECT_EQ(log.First("VAD: "),
            "VAD: split=0.0 dB, floor=-120.0 dB, margin=1.00 dB, gapTol=8, runs=0, speechElected=false, "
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
  testutil::LogLines log;
  const electedSpeechProfile e = electSpeechProfile(std::vector<SpeechRegion>{{seconds(10), seconds(100), seconds(90)}},
                                                    ivs, nullptr, debugLogger(log.Sink()));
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
