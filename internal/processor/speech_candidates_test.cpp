/*
 * Checks the speech election against intervals built by hand, so that each expected score can be
 * worked out on paper. The helpers make intervals 250 ms apart and regions on the same grid, and
 * the tests change just the fields that matter to them. The cases climb from the interval routines
 * through the sub-scores and the grounded score to whole elections, so a failure low down tends to
 * explain those after it. The tests share no state and can run in any order. Expected values
 * repeat the weights and limits of the scoring, so a change to one of those has to be carried into
 * the numbers here.
 */
#include "processor/speech_candidates.h"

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

// The refinement and election calls below leave the interval length at its default, so their
// expected durations hold only while this step equals intervalClock::kInterval.
constexpr Nanoseconds kStep = milliseconds(250);

// A speech-like interval at index i of the input.
IntervalSample speechInterval(int64_t i) {
  // Several tests rest on these values: RMS -30 with peak -20 gives a crest factor of 10, and
  // identical intervals have a loudness variance of 0, which earns the whole 0.02 tie-break.
  // Changing one shifts expected scores far below.
  IntervalSample s;
  s.Timestamp = i * kStep;
  s.RMSLevel = -30;
  s.PeakLevel = -20;
  s.TruePeak = -19;
  s.SamplePeak = -20;
  s.MomentaryLUFS = -22;
  s.ShortTermLUFS = -23;
  s.Spectral.Centroid = 3100;
  s.Spectral.Rolloff = 5000;
  s.Spectral.Flux = 0.003;
  s.Spectral.Kurtosis = 6;
  s.Spectral.Flatness = 0.1;
  s.Spectral.Entropy = 0.3;
  return s;
}

// An interval that looks like anything but speech.
IntervalSample poorInterval(int64_t i) {
  // The levels stay those of speechInterval, so a window of these can lose to speech by its
  // spectrum alone: flux 0.05 scores 0.2, and a centroid of 100 Hz lies under the 200 Hz limit and
  // scores nothing.
  IntervalSample s = speechInterval(i);
  s.Spectral.Centroid = 100;
  s.Spectral.Rolloff = 0;
  s.Spectral.Flux = 0.05;
  s.Spectral.Kurtosis = 1;
  s.Spectral.Flatness = 0.9;
  return s;
}

// Timestamps follow the absolute index, not the position in the list: speechIntervals(8, 4) starts
// at 2 s. That keeps the list aligned with regionOf(8, 4).
std::vector<IntervalSample> speechIntervals(int64_t first, int64_t count) {
  std::vector<IntervalSample> out;
  for (int64_t i = first; i < first + count; ++i) {
    out.push_back(speechInterval(i));
  }
  return out;
}

// The fields are filled in the order Start, End, Duration, with End exclusive. For example
// regionOf(20, 240) runs from 5 s to 65 s and lasts 60 s.
SpeechRegion regionOf(int64_t firstIdx, int64_t count) {
  return {firstIdx * kStep, (firstIdx + count) * kStep, count * kStep};
}

TEST(SpeechCandidatesTest, IntervalsInRangeIsHalfOpen) {
  const std::vector<IntervalSample> ivs = speechIntervals(0, 4);  // 0, 250, 500, 750 ms
  struct tc {
    const char* name;
    Nanoseconds start, end;
    std::vector<int64_t> want;  // ms
  };
  // Both bounds are tried on and between the starts. An interval belongs to the range by its start
  // alone, so from 100 to 750 ms the one at 0 is left out although it reaches 250 ms, and the one
  // at 750 is left out as well.
  const tc cases[] = {
      {"start between starts begins at the next", milliseconds(100), milliseconds(750), {250, 500}},
      {"end on a start excludes it", milliseconds(0), milliseconds(250), {0}},
      {"start before the first", milliseconds(-500), milliseconds(600), {0, 250, 500}},
      {"past the end", milliseconds(1000), milliseconds(2000), {}},
      {"empty range", milliseconds(500), milliseconds(500), {}},
      {"whole list", milliseconds(0), seconds(10), {0, 250, 500, 750}},
  };
  for (const tc& c : cases) {
    std::vector<int64_t> got;
    for (const IntervalSample& s : getIntervalsInRange(ivs, c.start, c.end)) {
      got.push_back(std::chrono::duration_cast<milliseconds>(s.Timestamp).count());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_TRUE(getIntervalsInRange({}, milliseconds(0), seconds(1)).empty());
}

TEST(SpeechCandidatesTest, AccumulatedIntervalsAverageIntoARegionSample) {
  std::vector<IntervalSample> ivs = speechIntervals(0, 3);
  ivs[0].RMSLevel = -30;
  ivs[1].RMSLevel = -40;
  ivs[2].RMSLevel = -50;
  ivs[0].PeakLevel = -25;
  ivs[1].PeakLevel = -10;
  ivs[2].PeakLevel = -12;
  ivs[2].TruePeak = -3;
  ivs[1].SamplePeak = -4;
  ivs[0].MomentaryLUFS = -120;  // no value: still averaged in
  ivs[1].MomentaryLUFS = -30;
  ivs[2].MomentaryLUFS = -30;
  ivs[0].Spectral.Centroid = 1000;
  ivs[1].Spectral.Centroid = 2000;
  ivs[2].Spectral.Centroid = 6000;

  const intervalAccumulatedMetrics sums = accumulateIntervalMetrics(ivs);
  const RegionSample r = regionSampleFromAccumulator(3, sums);
  // Levels are averaged as decibel values, not as energy: (-30 - 40 - 50) / 3 = -40.
  EXPECT_DOUBLE_EQ(r.RMSLevel, -40);
  EXPECT_DOUBLE_EQ(r.PeakLevel, -10);
  // The crest factor is the highest peak less the mean RMS, -10 - (-40) = 30. Averaging the
  // intervals' own crest factors of 5, 30 and 38 would give about 24.3 instead.
  EXPECT_DOUBLE_EQ(r.CrestFactor, 30);
  EXPECT_DOUBLE_EQ(r.TruePeak, -3);
  EXPECT_DOUBLE_EQ(r.SamplePeak, -4);
  // (-120 - 30 - 30) / 3 = -60: one interval at the bottom value pulls the mean down by 30.
  EXPECT_DOUBLE_EQ(r.MomentaryLUFS, -60);
  EXPECT_DOUBLE_EQ(r.ShortTermLUFS, -23);
  EXPECT_DOUBLE_EQ(r.Spectral.Centroid, 3000);
  EXPECT_DOUBLE_EQ(r.Spectral.Kurtosis, 6);

  // Peaks below the starting maximum leave it at -120.
  std::vector<IntervalSample> quiet = speechIntervals(0, 2);
  for (IntervalSample& s : quiet) {
    s.PeakLevel = s.TruePeak = s.SamplePeak = -130;
  }
  const intervalAccumulatedMetrics q = accumulateIntervalMetrics(quiet);
  EXPECT_EQ(q.peakMax, -120);
  EXPECT_EQ(q.truePeakMax, -120);
  EXPECT_EQ(q.samplePeakMax, -120);
  EXPECT_EQ(accumulateIntervalMetrics({}).rmsSum, 0);
}

TEST(SpeechCandidatesTest, RefinementPicksTheEarliestBestWindow) {
  // 20 s of intervals; two equally quiet stretches, the earlier must win.
  std::vector<IntervalSample> ivs = speechIntervals(0, 80);
  // With the next loop, everything from 10 to 79 is quiet, so each 40-interval window starting at
  // 10 to 40 has a mean of exactly -70. Only the order of the search decides between them.
  for (int64_t i = 10; i < 50; ++i) {
    ivs[i].RMSLevel = -70;
  }
  for (int64_t i = 40; i < 80; ++i) {
    ivs[i].RMSLevel = -70;  // a second full quiet window starting at 40
  }
  const RoomToneRegion whole{Nanoseconds(0), 80 * kStep, 80 * kStep};
  // The comparison has to be strict: with <= a later window of equal score would replace the
  // earlier one.
  const auto lower = [](double s, double best) { return s < best; };

  struct tc {
    const char* name;
    RoomToneRegion region;
    Nanoseconds window, minimum;
    bool narrowed;
    Nanoseconds start, duration;
  };
  // At 250 ms an interval, the 10 s window is 40 intervals and the 21 s minimum is 84, more than
  // the 80 there are. A window of 100 ms holds no whole interval, so there is nothing to score and
  // the region comes back as it was.
  const tc cases[] = {
      {"quietest window, earliest of equals", whole, seconds(10), seconds(8), true, 10 * kStep, seconds(10)},
      {"window not shorter than region", whole, seconds(20), seconds(8), false, Nanoseconds(0), 80 * kStep},
      {"fewer intervals than the minimum", whole, seconds(10), seconds(21), false, Nanoseconds(0), 80 * kStep},
      {"window of one interval", whole, kStep, Nanoseconds(0), true, 10 * kStep, kStep},
      {"window shorter than an interval", whole, milliseconds(100), Nanoseconds(0), false, Nanoseconds(0), 80 * kStep},
  };
  for (const tc& c : cases) {
    const auto [got, narrowed] =
        refineToSubregionFromIntervals(c.region, ivs, c.window, c.minimum, scoreIntervalWindow, lower);
    EXPECT_EQ(narrowed, c.narrowed) << c.name;
    EXPECT_EQ(got.Start, c.start) << c.name;
    EXPECT_EQ(got.Duration, c.duration) << c.name;
    EXPECT_EQ(got.End, got.Start + got.Duration) << c.name;
  }

  // The window is capped at the number of intervals the region holds.
  const RoomToneRegion wide{Nanoseconds(0), seconds(40), seconds(40)};
  // The region claims 40 s, so a 30 s window passes the check against its duration. That window
  // asks for 120 intervals where the list has 80, and the result covers those 80, or 20 s, and
  // still counts as narrowed.
  const auto [capped, cappedNarrowed] =
      refineToSubregionFromIntervals(wide, ivs, seconds(30), seconds(1), scoreIntervalWindow, lower);
  EXPECT_TRUE(cappedNarrowed);
  EXPECT_EQ(capped.Start, Nanoseconds(0));
  EXPECT_EQ(capped.Duration, 80 * kStep);

  // refineToSubregion selects the region's own intervals first.
  const RoomToneRegion tail{40 * kStep, 80 * kStep, 40 * kStep + Nanoseconds(1)};
  // The extra nanosecond in the tail's duration matters: at exactly 10 s the window would not be
  // shorter than the region, and refineToSubregion would return before selecting any intervals.
  // Its 40 intervals then fit one window only, the one starting at 40.
  const auto [inTail, tailNarrowed] = refineToSubregion(tail, ivs, seconds(10), seconds(8), scoreIntervalWindow, lower);
  EXPECT_TRUE(tailNarrowed);
  EXPECT_EQ(inTail.Start, 40 * kStep);
  const RoomToneRegion beyond{seconds(100), seconds(120), seconds(20)};
  const auto [none, noneNarrowed] = refineToSubregion(beyond, ivs, seconds(10), seconds(8), scoreIntervalWindow, lower);
  // The region is longer than the window, so it passes the duration check and is turned back for
  // having no intervals in its range. The caller gets its own region unchanged.
  EXPECT_FALSE(noneNarrowed);
  EXPECT_EQ(none.Start, seconds(100));
}

TEST(SpeechCandidatesTest, WindowSubScores) {
  struct tc {
    const char* name;
    double (*fn)(double);
    double in, want;
  };
  // The points sit on the slopes and at both ends, to catch a changed breakpoint. Rolloff still
  // earns 0.5 at 2500 and 10000 Hz but nothing at 2000 or 12000. Voicing grows as the share over
  // 0.6 and stops at 1, so 0.3 gives 0.5 and 0.9 gives 1.
  const tc cases[] = {
      {"flux low", calculateFluxScore, 0.004, 1},           {"flux 0.007", calculateFluxScore, 0.007, 0.85},
      {"flux 0.01", calculateFluxScore, 0.01, 0.7},         {"flux 0.015", calculateFluxScore, 0.015, 0.55},
      {"flux 0.025", calculateFluxScore, 0.025, 0.3},       {"flux high", calculateFluxScore, 0.05, 0.2},
      {"rolloff 3250", calculateRolloffScore, 3250, 0.75},  {"rolloff 2500", calculateRolloffScore, 2500, 0.5},
      {"rolloff band", calculateRolloffScore, 6000, 1},     {"rolloff 9000", calculateRolloffScore, 9000, 0.75},
      {"rolloff 10000", calculateRolloffScore, 10000, 0.5}, {"rolloff low", calculateRolloffScore, 2000, 0},
      {"rolloff high", calculateRolloffScore, 12000, 0},    {"voicing 0.3", calculateVoicingScore, 0.3, 0.5},
      {"voicing full", calculateVoicingScore, 0.9, 1},
  };
  for (const tc& c : cases) {
    EXPECT_NEAR(c.fn(c.in), c.want, 1e-12) << c.name;
  }
}

TEST(SpeechCandidatesTest, SpeechWindowScore) {
  EXPECT_EQ(scoreSpeechIntervalWindow({}), 0);

  // flux 0.85, rolloff 0.75, kurtosis 0.8, voicing 1, flatness 0.8,
  // centroid 0.75, steadiness 1, level 0.5.
  std::vector<IntervalSample> steady = speechIntervals(0, 4);
  for (IntervalSample& s : steady) {
    s.Spectral.Flux = 0.007;
    s.Spectral.Rolloff = 3250;
    s.Spectral.Kurtosis = 6;
    s.Spectral.Flatness = 0.2;
    s.Spectral.Centroid = 4550;
    s.RMSLevel = -21;
  }
  // The first four parts weigh 0.15 each and the other four 0.10: 0.15 * (0.85 + 0.75 + 0.8 + 1) =
  // 0.51 and 0.10 * (0.8 + 0.75 + 1 + 0.5) = 0.305. The kurtosis part is 6 / 7.5 = 0.8.
  EXPECT_NEAR(scoreSpeechIntervalWindow(steady), 0.815, 1e-12);

  // Kurtosis 2 and 8 alternating: mean 5 (0.6667), population variance 9
  // (0.91), half the intervals voiced (0.8333); level at -30 gives 0.
  std::vector<IntervalSample> mixed = steady;
  for (size_t i = 0; i < mixed.size(); ++i) {
    mixed[i].Spectral.Kurtosis = i % 2 == 0 ? 2 : 8;
    mixed[i].RMSLevel = -30;
  }
  const double want = 0.15 * (0.85 + 0.75 + 5.0 / 7.5 + 0.5 / 0.6) + 0.10 * (0.8 + 0.75 + 0.91 + 0);
  EXPECT_NEAR(scoreSpeechIntervalWindow(mixed), want, 1e-12);

  // A centroid outside [200, 6000] Hz scores nothing.
  std::vector<IntervalSample> dull = steady;
  for (IntervalSample& s : dull) {
    s.Spectral.Centroid = 6500;
  }
  // Only the centroid's part is lost, 0.10 * 0.75 = 0.075, which leaves 0.74. The limit is no veto
  // on the whole window.
  EXPECT_NEAR(scoreSpeechIntervalWindow(dull), 0.815 - 0.075, 1e-12);
}

TEST(SpeechCandidatesTest, MeasuredCandidate) {
  // The region lasts a second, but without intervals there is nothing to average, so the result is
  // absent rather than a candidate full of zeros.
  EXPECT_FALSE(measureSpeechCandidateFromRegionIntervals(regionOf(0, 4), {}).has_value());

  std::vector<IntervalSample> ivs = speechIntervals(8, 4);
  ivs[0].Spectral.Kurtosis = 4.5;  // not above the voiced threshold
  ivs[1].Spectral.Kurtosis = 3;
  const auto c = measureSpeechCandidateFromRegionIntervals(regionOf(8, 4), ivs);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Region.Start, seconds(2));
  EXPECT_EQ(c->Region.Duration, seconds(1));
  EXPECT_DOUBLE_EQ(c->VoicingDensity, 0.5);
  EXPECT_DOUBLE_EQ(c->RMSLevel, -30);
  EXPECT_DOUBLE_EQ(c->CrestFactor, 10);
  // Measuring never narrows a region; the flag is expected to be set only after an election has
  // shortened a long run.
  EXPECT_FALSE(c->WasRefined);
}

TEST(SpeechCandidatesTest, GroundedScore) {
  struct tc {
    double margin, want;
  };
  // The margin counts linearly up to 40 dB, so 25 dB gives 25 / 40 = 0.625. It is held at 0 below
  // the floor and at 1 above 40 dB.
  const tc snr[] = {{-5, 0}, {0, 0}, {10, 0.25}, {20, 0.5}, {25, 0.625}, {30, 0.75}, {40, 1}, {55, 1}};
  for (const tc& c : snr) {
    EXPECT_DOUBLE_EQ(groundedSNRScore(c.margin), c.want) << c.margin;
  }
  EXPECT_DOUBLE_EQ(groundedDurationScore(seconds(15)), 0.5);
  EXPECT_DOUBLE_EQ(groundedDurationScore(seconds(30)), 1);
  EXPECT_DOUBLE_EQ(groundedDurationScore(seconds(45)), 1);
  // The tie-break falls linearly and reaches 0 at a variance of 25: 1 - 5 / 25 = 0.8, while 40
  // would go negative and is held at 0.
  EXPECT_DOUBLE_EQ(groundedConsistencyTieBreak(5), 0.8);
  EXPECT_DOUBLE_EQ(groundedConsistencyTieBreak(40), 0);

  // 20 s, 25 dB above the floor, loudness variance 5.
  SpeechCandidateMetrics c;
  c.Region = regionOf(0, 80);
  c.RMSLevel = -35;
  // The weights are 0.6 for SNR, 0.4 for duration and 0.02 for steadiness: 0.6 * 0.625 = 0.375,
  // 0.4 * 20 / 30 = 0.267 and 0.02 * 0.8 = 0.016. A full score is therefore 1.02, not 1.
  EXPECT_NEAR(scoreSpeechCandidateGrounded(&c, -60, 5), 0.375 + 0.4 * 2.0 / 3.0 + 0.016, 1e-12);
  EXPECT_NEAR(scoreSpeechCandidateGrounded(&c, -60, 5), 0.6577, 1e-4);
  EXPECT_EQ(scoreSpeechCandidateGrounded(nullptr, -60, 5), 0);

  std::vector<IntervalSample> ivs = speechIntervals(0, 4);
  ivs[0].MomentaryLUFS = -20;
  ivs[1].MomentaryLUFS = -24;
  ivs[2].MomentaryLUFS = -20;
  ivs[3].MomentaryLUFS = -24;
  // The mean is -22 and each value lies 2 away, so the population variance is 4. Dividing by n - 1
  // would give 5.33.
  EXPECT_DOUBLE_EQ(levelVariance(ivs), 4);
  EXPECT_EQ(levelVariance({}), 0);
}

TEST(SpeechCandidatesTest, NoRunsElectNothing) {
  testutil::LogLines log;
  const findBestSpeechRegionResult r =
      findBestSpeechRegion({}, speechIntervals(0, 10), nullptr, debugLogger(log.Sink()));
  EXPECT_FALSE(r.BestRegion.has_value());
  EXPECT_TRUE(r.Candidates.empty());
  // Even with no profile the neutral SNR message is not logged, since there was no candidate to
  // score.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(SpeechCandidatesTest, WithoutRoomToneEveryCandidateGetsTheFullSNRPart) {
  const std::vector<IntervalSample> ivs = speechIntervals(0, 200);
  const std::vector<SpeechRegion> runs = {regionOf(0, 40), regionOf(100, 80)};
  testutil::LogLines log;
  const findBestSpeechRegionResult r = findBestSpeechRegion(runs, ivs, nullptr, debugLogger(log.Sink()));
  ASSERT_EQ(r.Candidates.size(), 2u);
  // Variance 0: 0.6 + 0.4 * duration part + 0.02.
  EXPECT_NEAR(r.Candidates[0].Score, 0.6 + 0.4 * 10.0 / 30.0 + 0.02, 1e-12);
  // The scores are about 0.753 for the 10 s run and 0.887 for the 20 s run. With equal levels and
  // variance, length alone decides.
  EXPECT_NEAR(r.Candidates[1].Score, 0.6 + 0.4 * 20.0 / 30.0 + 0.02, 1e-12);
  ASSERT_TRUE(r.BestRegion.has_value());
  EXPECT_EQ(r.BestRegion->Start, 100 * kStep);
  // The message comes once for the election, not once for each of the two candidates.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"SNR margin folded as neutral: no noise profile available"});
}

TEST(SpeechCandidatesTest, ElectionAmongWeakAndEqualRuns) {
  const std::vector<IntervalSample> ivs = speechIntervals(0, 400);
  NoiseProfile loudRoom;
  // The runs' RMS of -30 lies 30 dB under this floor. What remains is duration and tie-break: 0.4
  // * 5 / 30 + 0.02 = 0.087 for 20 intervals and 0.153 for 40.
  loudRoom.MeasuredNoiseFloor = 0;  // every run sits below it: SNR part 0
  struct tc {
    const char* name;
    std::vector<SpeechRegion> runs;
    Nanoseconds wantStart;
  };
  const tc cases[] = {
      {"both below 0.3: the higher one", {regionOf(0, 20), regionOf(100, 40)}, 100 * kStep},
      {"equal scores: the earlier one", {regionOf(0, 40), regionOf(100, 40)}, Nanoseconds(0)},
      {"a run without intervals is skipped", {regionOf(1000, 40), regionOf(100, 20)}, 100 * kStep},
  };
  for (const tc& c : cases) {
    testutil::LogLines log;
    const findBestSpeechRegionResult r = findBestSpeechRegion(c.runs, ivs, &loudRoom, debugLogger(log.Sink()));
    // A low score does not bar a run: as long as one candidate could be measured, the best of them
    // is elected.
    ASSERT_TRUE(r.BestRegion.has_value()) << c.name;
    EXPECT_EQ(r.BestRegion->Start, c.wantStart) << c.name;
    for (const SpeechCandidateMetrics& cand : r.Candidates) {
      EXPECT_LT(cand.Score, 0.3) << c.name;
    }
    EXPECT_TRUE(log.Lines().empty()) << c.name;
  }
  const findBestSpeechRegionResult skipped =
      findBestSpeechRegion(std::vector<SpeechRegion>{regionOf(1000, 40)}, ivs, &loudRoom, {});
  // The skipped run leaves no placeholder, so an index into Candidates need not match the index
  // into the runs.
  EXPECT_TRUE(skipped.Candidates.empty());
  EXPECT_FALSE(skipped.BestRegion.has_value());
}

TEST(SpeechCandidatesTest, DigitalSilenceInARunIsNotPartOfItsLevels) {
  // A voice-activated recorder leaves digital silence between phrases; the
  // run bridges it, but its levels are those of the phrases.
  std::vector<IntervalSample> ivs = speechIntervals(0, 60);
  for (int64_t i = 20; i < 30; ++i) {
    ivs[i].RMSLevel = -120;
    // Negative infinity is the hard case: one such value in the sums would make the mean infinite
    // and the variance NaN, and a NaN score compares false with everything in the election.
    ivs[i].MomentaryLUFS = -std::numeric_limits<double>::infinity();
    ivs[i].Spectral = SpectralMetrics{};
  }
  const auto c = measureSpeechCandidateFromRegionIntervals(regionOf(0, 60), ivs);
  ASSERT_TRUE(c.has_value());
  // Counting the ten silent intervals would give (50 * -30 + 10 * -120) / 60 = -45, and the run
  // would look 15 dB quieter than its phrases.
  EXPECT_EQ(c->RMSLevel, -30);
  EXPECT_EQ(c->MomentaryLUFS, -22);
  EXPECT_EQ(c->Spectral.Centroid, 3100);
  NoiseProfile room;
  room.MeasuredNoiseFloor = -120;
  const findBestSpeechRegionResult r = findBestSpeechRegion(std::vector<SpeechRegion>{regionOf(0, 60)}, ivs, &room, {});
  ASSERT_EQ(r.Candidates.size(), 1u);
  EXPECT_TRUE(std::isfinite(r.Candidates[0].Score));
  EXPECT_EQ(r.Candidates[0].Region.Duration, 60 * kStep);  // the region itself is whole

  // A region of nothing but silence keeps its own values.
  const std::vector<IntervalSample> silent(ivs.begin() + 20, ivs.begin() + 30);
  // With no sounding interval to measure, all of them are used, so the candidate exists and reads
  // -120 instead of being absent.
  EXPECT_EQ(measureSpeechCandidateFromRegionIntervals(regionOf(20, 10), silent)->RMSLevel, -120);
}

TEST(SpeechCandidatesTest, SixtySecondRunIsNotNarrowed) {
  const std::vector<IntervalSample> ivs = speechIntervals(0, 300);
  NoiseProfile room;
  room.MeasuredNoiseFloor = -60;
  const std::vector<SpeechRegion> runs = {regionOf(20, 240)};
  const findBestSpeechRegionResult r = findBestSpeechRegion(runs, ivs, &room, {});
  ASSERT_TRUE(r.BestRegion.has_value());
  EXPECT_EQ(r.BestRegion->Start, 20 * kStep);
  // 240 intervals are exactly the 60 s window. Narrowing needs a window shorter than the region,
  // so the run keeps its bounds and is not marked as refined.
  EXPECT_EQ(r.BestRegion->Duration, seconds(60));
  ASSERT_EQ(r.Candidates.size(), 1u);
  EXPECT_FALSE(r.Candidates[0].WasRefined);
}

TEST(SpeechCandidatesTest, LongRunIsNarrowedToItsMostSpeechLikeMinute) {
  // A 90 s run from 5 s whose speech-like minute starts 25 s into it.
  const int64_t first = 20, length = 360, goodFrom = 100;
  std::vector<IntervalSample> ivs;
  // The 40 intervals past the long run give the third run, at 400 to 409, something to be measured
  // from; without them it would be skipped and the count of three candidates would fail.
  for (int64_t i = 0; i < first + length + 40; ++i) {
    const int64_t rel = i - first;
    // Speech-like intervals fill the indices 120 to 359, exactly one 240-interval window. Moving
    // the window one step either way takes in a poor interval, so the best start is unique.
    IntervalSample s = rel >= goodFrom && rel < goodFrom + 240 ? speechInterval(i) : poorInterval(i);
    if (rel >= goodFrom && rel < goodFrom + 240) {
      s.MomentaryLUFS = rel % 2 == 0 ? -20 : -24;  // variance 4 within the minute
    }
    ivs.push_back(s);
  }
  NoiseProfile room;
  room.MeasuredNoiseFloor = -60;
  const std::vector<SpeechRegion> runs = {regionOf(0, 10), regionOf(first, length), regionOf(400, 10)};
  const findBestSpeechRegionResult r = findBestSpeechRegion(runs, ivs, &room, {});

  ASSERT_TRUE(r.BestRegion.has_value());
  EXPECT_EQ(r.BestRegion->Start, (first + goodFrom) * kStep);
  EXPECT_EQ(r.BestRegion->Duration, seconds(60));
  EXPECT_EQ(r.BestRegion->End, (first + goodFrom) * kStep + seconds(60));

  ASSERT_EQ(r.Candidates.size(), 3u);
  EXPECT_EQ(r.Candidates[0].Region.Start, Nanoseconds(0));
  EXPECT_EQ(r.Candidates[2].Region.Start, 400 * kStep);
  // The narrowed candidate keeps its run's place in the list, between the two short runs, whatever
  // its score.
  const SpeechCandidateMetrics& refined = r.Candidates[1];
  EXPECT_TRUE(refined.WasRefined);
  // electSpeechProfile finds the elected candidate by comparing its Region.Start with that of
  // BestRegion. If the two differed after narrowing, no candidate would be marked as elected.
  EXPECT_EQ(refined.Region.Start, r.BestRegion->Start);
  EXPECT_EQ(refined.Region.Duration, seconds(60));
  EXPECT_EQ(refined.OriginalStart, first * kStep);
  EXPECT_EQ(refined.OriginalDuration, seconds(90));
  // The measurements are taken again over the chosen minute. Over the whole run 120 of the 360
  // intervals are poor, and the density would be about 0.67.
  EXPECT_DOUBLE_EQ(refined.VoicingDensity, 1);
  EXPECT_DOUBLE_EQ(refined.MomentaryLUFS, -22);
  // SNR 30 dB (0.75), a full minute (1), variance 4 (0.84).
  EXPECT_NEAR(refined.Score, 0.45 + 0.4 + 0.02 * 0.84, 1e-12);
}

}  // namespace
}  // namespace murmel::processor
