/*
 * Elects the stretch of speech that stands for a recording. findBestSpeechRegion cuts the interval
 * samples to each run, averages the ones that are not digital silence, and scores the run by its
 * margin over the noise floor and its length. An elected run longer than a minute is then narrowed
 * to its best window, which is chosen by a second, spectral score and measured again like a run.
 * The functions keep no state between calls, but the samples must be sorted by Timestamp, because
 * ranges are found by binary search.
 */
#include "processor/speech_candidates.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace murmel::processor {
namespace {

// Both the longest run that is kept whole and the length of the window that a longer one is
// narrowed to.
constexpr Nanoseconds kGoldenWindow = std::chrono::seconds(60);
// The least material a region must have before a window is sought in it. With intervals of 250 ms
// that is 120 samples.
constexpr Nanoseconds kGoldenMinimum = std::chrono::seconds(30);
// Used for scoring only. It equals kGoldenMinimum in value, but neither depends on the other.
constexpr Nanoseconds kFullDurationCredit = std::chrono::seconds(30);

// Spectral kurtosis above this, or a peaked spectrum, marks a voiced
// interval.
constexpr double kVoicedKurtosis = 4.5;
// Flatness under this is a spectrum that stands in peaks.
constexpr double kPeakedFlatness = 0.4;
// A preference, not a barrier: with no run at this score the best one is still elected. A run of
// 30 s or more reaches 0.4 by its length alone.
constexpr double kQualifyingScore = 0.3;
// Momentary loudness not above this is digital silence.
constexpr double kDigitalSilence = -115;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

double seconds(Nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Copies the samples whose Timestamp lies in [start, end). Only the start of an interval counts:
// with steps of 250 ms, 1 s to 2 s gives the samples at 1.00, 1.25, 1.50 and 1.75 s. The input
// must be sorted by Timestamp.
std::vector<IntervalSample> getIntervalsInRange(std::span<const IntervalSample> intervals, Nanoseconds start,
                                                Nanoseconds end) {
  auto it = std::lower_bound(intervals.begin(), intervals.end(), start,
                             [](const IntervalSample& s, Nanoseconds t) { return s.Timestamp < t; });
  std::vector<IntervalSample> out;
  for (; it != intervals.end() && it->Timestamp < end; ++it) {
    out.push_back(*it);
  }
  return out;
}

// Levels are summed for a later mean, while peaks keep the highest value. Nothing is divided here,
// so the number of samples has to be passed on separately.
intervalAccumulatedMetrics accumulateIntervalMetrics(std::span<const IntervalSample> intervals) {
  intervalAccumulatedMetrics acc;
  for (const IntervalSample& s : intervals) {
    acc.rmsSum += s.RMSLevel;
    acc.peakMax = std::max(acc.peakMax, s.PeakLevel);
    acc.truePeakMax = std::max(acc.truePeakMax, s.TruePeak);
    acc.samplePeakMax = std::max(acc.samplePeakMax, s.SamplePeak);
    acc.spectralSum.add(s.Spectral);
    acc.momentarySum += s.MomentaryLUFS;
    acc.shortTermSum += s.ShortTermLUFS;
  }
  return acc;
}

// n must be the number of samples that went into sums and must not be zero, since it is the
// divisor. The means are taken over the decibel values themselves, not over power.
RegionSample regionSampleFromAccumulator(int64_t n, const intervalAccumulatedMetrics& sums) {
  const double count = static_cast<double>(n);
  RegionSample r;
  r.RMSLevel = sums.rmsSum / count;
  r.PeakLevel = sums.peakMax;
  // A difference of levels is a ratio: a peak of -6 over a mean RMS level of -24 gives a crest
  // factor of 18.
  r.CrestFactor = sums.peakMax - r.RMSLevel;
  r.Spectral = sums.spectralSum.average(n);
  r.MomentaryLUFS = sums.momentarySum / count;
  r.ShortTermLUFS = sums.shortTermSum / count;
  r.TruePeak = sums.truePeakMax;
  r.SamplePeak = sums.samplePeakMax;
  return r;
}

// Divides by n, not n - 1, so a single sample gives 0. Momentary values of -20 and -24 have the
// mean -22 and the variance 4.
double levelVariance(std::span<const IntervalSample> intervals) {
  if (intervals.empty()) {
    return 0;
  }
  const double n = static_cast<double>(intervals.size());
  double sum = 0;
  for (const IntervalSample& s : intervals) {
    sum += s.MomentaryLUFS;
  }
  const double mean = sum / n;
  double sq = 0;
  for (const IntervalSample& s : intervals) {
    sq += (s.MomentaryLUFS - mean) * (s.MomentaryLUFS - mean);
  }
  return sq / n;
}

// Tries every run of w consecutive intervals and returns the start and length of the best one. No
// value means that there is no narrower window to offer.
std::optional<std::pair<Nanoseconds, Nanoseconds>> bestSubregionWindow(
    Nanoseconds regionDuration, std::span<const IntervalSample> regionIntervals, Nanoseconds window,
    Nanoseconds minimum, const intervalWindowScore& score, const intervalWindowBetter& better, Nanoseconds interval) {
  // The interval check must come before the divisions below, which use it as divisor.
  if (window >= regionDuration || regionIntervals.empty() || interval <= Nanoseconds::zero()) {
    return std::nullopt;
  }
  const auto n = static_cast<int64_t>(regionIntervals.size());
  if (n < minimum / interval) {
    return std::nullopt;
  }
  // Dividing durations gives a whole count: 60 s by 250 ms is 240. If the region has only 200
  // samples, the width becomes 200 and the first window is the only one.
  const int64_t w = std::min(n, window / interval);
  // A window shorter than one interval holds nothing to score.
  if (w <= 0) {
    return std::nullopt;
  }
  const auto width = static_cast<size_t>(w);
  size_t bestIdx = 0;
  double best = score(regionIntervals.subspan(0, width));
  for (size_t i = 1; i + width <= regionIntervals.size(); ++i) {
    const double s = score(regionIntervals.subspan(i, width));
    // The first window is the starting best, so with a strict comparison the earliest of equal
    // windows wins.
    if (better(s, best)) {
      best = s;
      bestIdx = i;
    }
  }
  // The window's length from the intervals' own times: they last as long as
  // the decoder's frames make them, not a nominal quarter second.
  const Nanoseconds start = regionIntervals[bestIdx].Timestamp;
  // The last interval's start plus one interval. For 240 samples from 10 s in steps of 0.25 s the
  // last starts at 69.75 s, so the window ends at 70 s and is 60 s long.
  const Nanoseconds end = regionIntervals[bestIdx + width - 1].Timestamp + interval;
  return std::pair{start, end - start};
}

// Mean RMS level of a window. Whether a high or a low mean wins is decided by the comparison
// passed along with it.
double scoreIntervalWindow(std::span<const IntervalSample> window) {
  if (window.empty()) {
    return 0;
  }
  double sum = 0;
  for (const IntervalSample& s : window) {
    sum += s.RMSLevel;
  }
  return sum / static_cast<double>(window.size());
}

// Falls in straight pieces that meet at their ends: 1 up to 0.004, 0.7 at 0.01, 0.4 at 0.02, then
// 0.2 from 0.03 on. A flux of 0.007 gives 0.85.
double calculateFluxScore(double f) {
  if (f <= 0.004) {
    return 1;
  }
  if (f <= 0.01) {
    return 1 - 0.3 * (f - 0.004) / 0.006;
  }
  if (f <= 0.02) {
    return 0.7 - 0.3 * (f - 0.01) / 0.01;
  }
  if (f <= 0.03) {
    return 0.4 - 0.2 * (f - 0.02) / 0.01;
  }
  return 0.2;
}

// Full score from 4000 to 8000, sloping to 0.5 at 2500 and at 10000, and 0 beyond. The outer edges
// are steps: 2500 gives 0.5, 2499 gives 0. Both 3250 and 9000 give 0.75.
double calculateRolloffScore(double r) {
  if (r >= 4000 && r <= 8000) {
    return 1;
  }
  if (r >= 2500 && r < 4000) {
    return 0.5 + 0.5 * (r - 2500) / 1500;
  }
  if (r > 8000 && r <= 10000) {
    return 0.5 + 0.5 * (10000 - r) / 2000;
  }
  return 0;
}

// Full credit from a voiced share of 60 percent, so a share of 0.3 gives 0.5.
double calculateVoicingScore(double voicedShare) { return clamp01(voicedShare / 0.6); }

// Rates how speech-like a window is, from 0 to 1. Apart from the voiced share and the kurtosis
// variance, each part is scored from the window's mean, not per interval.
double scoreSpeechIntervalWindow(std::span<const IntervalSample> window) {
  if (window.empty()) {
    return 0;
  }
  const double n = static_cast<double>(window.size());
  double flux = 0, rolloff = 0, rms = 0, centroid = 0, flatness = 0, kurtosis = 0;
  int64_t voiced = 0;
  for (const IntervalSample& s : window) {
    flux += s.Spectral.Flux;
    rolloff += s.Spectral.Rolloff;
    rms += s.RMSLevel;
    centroid += s.Spectral.Centroid;
    flatness += s.Spectral.Flatness;
    kurtosis += s.Spectral.Kurtosis;
    if (isVoicedInterval(s)) {
      ++voiced;
    }
  }
  flux /= n;
  rolloff /= n;
  rms /= n;
  centroid /= n;
  flatness /= n;
  kurtosis /= n;
  // Needs a second pass, because the mean kurtosis is known only after the first.
  double kurtosisVariance = 0;
  for (const IntervalSample& s : window) {
    kurtosisVariance += (s.Spectral.Kurtosis - kurtosis) * (s.Spectral.Kurtosis - kurtosis);
  }
  kurtosisVariance /= n;

  const double fluxScore = calculateFluxScore(flux);
  const double rolloffScore = calculateRolloffScore(rolloff);
  const double kurtosisScore = clamp01(kurtosis / 7.5);
  const double voicingScore = calculateVoicingScore(static_cast<double>(voiced) / n);
  const double flatnessScore = clamp01(1 - flatness);
  // Highest at 3100, the middle of the accepted range, and 0.5 at its edges 200 and 6000. Outside
  // it drops to 0.
  const double centroidScore = centroid >= 200 && centroid <= 6000 ? 1 - 0.5 * std::abs(centroid - 3100) / 2900 : 0;
  const double steadinessScore = clamp01(1 - kurtosisVariance / 100);
  // Rises from 0 at -30 to 1 at -12, so a mean level of -21 gives 0.5.
  const double levelScore = rms > -30 ? clamp01((rms + 30) / 18) : 0;

  // Four weights of 0.15 and four of 0.10 add up to 1. Changing one means adjusting another to
  // keep the range.
  return 0.15 * fluxScore + 0.15 * rolloffScore + 0.15 * kurtosisScore + 0.15 * voicingScore + 0.10 * flatnessScore +
         0.10 * centroidScore + 0.10 * steadinessScore + 0.10 * levelScore;
}

bool hasPeakedSpectrum(const IntervalSample& interval) {
  return interval.Spectral.Found && interval.Spectral.Flatness < kPeakedFlatness;
}

// Either sign is enough. The kurtosis comparison is strict and does not look at Found, whereas the
// flatness counts only when Found is set.
bool isVoicedInterval(const IntervalSample& interval) {
  return interval.Spectral.Kurtosis > kVoicedKurtosis || hasPeakedSpectrum(interval);
}

std::vector<IntervalSample> soundingIntervals(std::span<const IntervalSample> intervals) {
  std::vector<IntervalSample> out;
  for (const IntervalSample& s : intervals) {
    if (s.MomentaryLUFS > kDigitalSilence) {
      out.push_back(s);
    }
  }
  // When everything is silent all samples are kept, so the result is empty only for empty input.
  // The callers rely on that when they divide by its size.
  if (out.empty()) {
    out.assign(intervals.begin(), intervals.end());
  }
  return out;
}

std::optional<SpeechCandidateMetrics> measureSpeechCandidateFromRegionIntervals(
    const SpeechRegion& region, std::span<const IntervalSample> regionIntervals) {
  if (regionIntervals.empty()) {
    return std::nullopt;
  }
  const std::vector<IntervalSample> intervals = soundingIntervals(regionIntervals);
  const auto n = static_cast<int64_t>(intervals.size());
  SpeechCandidateMetrics c;
  // Fills only the RegionSample part of the candidate. Region and VoicingDensity are set
  // separately below.
  static_cast<RegionSample&>(c) = regionSampleFromAccumulator(n, accumulateIntervalMetrics(intervals));
  // Region keeps its full extent, including silent intervals that were left out of the means.
  c.Region = region;
  const auto voiced = std::count_if(intervals.begin(), intervals.end(), isVoicedInterval);
  c.VoicingDensity = static_cast<double>(voiced) / static_cast<double>(n);
  return c;
}

SpeechRegion refineToGoldenSpeechSubregionFromIntervals(const SpeechRegion& region,
                                                        std::span<const IntervalSample> intervals,
                                                        Nanoseconds interval) {
  return refineToSubregionFromIntervals(
             region, intervals, kGoldenWindow, kGoldenMinimum, scoreSpeechIntervalWindow,
             [](double score, double best) { return score > best; }, interval)
      .first;
}

// 0 at no margin, 0.5 at 20 dB and 1 from 40 dB on. An infinite margin also gives 1, which
// findBestSpeechRegion uses when it has no floor.
double groundedSNRScore(double m) {
  if (m <= 0) {
    return 0;
  }
  if (m < 20) {
    return 0.5 * m / 20;
  }
  if (m >= 40) {
    return 1;
  }
  return 0.5 + 0.5 * (m - 20) / 20;
}

double groundedDurationScore(Nanoseconds duration) {
  if (duration >= kFullDurationCredit) {
    return 1;
  }
  return clamp01(seconds(duration) / seconds(kFullDurationCredit));
}

double groundedConsistencyTieBreak(double variance) { return clamp01(1 - variance / 25); }

// RMS -24 over a floor of -60 is a margin of 36 and scores 0.9; 15 s scores 0.5; a variance of 5
// scores 0.8. Together that is 0.54 + 0.2 + 0.016 = 0.756. Steadiness adds at most 0.02, so it
// decides only between nearly equal runs.
double scoreSpeechCandidateGrounded(const SpeechCandidateMetrics* candidate, double noiseFloor,
                                    double loudnessVariance) {
  if (candidate == nullptr) {
    return 0;
  }
  return 0.6 * groundedSNRScore(candidate->RMSLevel - noiseFloor) +
         0.4 * groundedDurationScore(candidate->Region.Duration) + 0.02 * groundedConsistencyTieBreak(loudnessVariance);
}

findBestSpeechRegionResult findBestSpeechRegion(std::span<const SpeechRegion> runs,
                                                std::span<const IntervalSample> intervals, const NoiseProfile* profile,
                                                const debugLogger& logger, Nanoseconds interval,
                                                std::optional<double> fallbackFloor) {
  findBestSpeechRegionResult result;
  if (runs.empty()) {
    return result;
  }

  // With this floor every finite level has an infinite margin and gets the full 0.6, so length and
  // steadiness alone rank the runs.
  double floor = -std::numeric_limits<double>::infinity();
  if (profile != nullptr) {
    floor = profile->MeasuredNoiseFloor;
  } else if (fallbackFloor) {
    floor = *fallbackFloor;
    logger.Logf("SNR margin against the percentile floor ({:.1f} dB): no noise profile available", floor);
  } else {
    logger.Logf("SNR margin folded as neutral: no noise profile available");
  }

  // Indices, not pointers, because Candidates grows in the loop and may move its elements.
  std::optional<size_t> best;
  std::optional<size_t> bestQualifying;
  for (const SpeechRegion& run : runs) {
    const std::vector<IntervalSample> inRun = getIntervalsInRange(intervals, run.Start, run.End);
    std::optional<SpeechCandidateMetrics> candidate = measureSpeechCandidateFromRegionIntervals(run, inRun);
    if (!candidate) {
      continue;
    }
    // The variance is taken over the same sounding intervals as the means, so pauses of digital
    // silence do not make a run look unsteady.
    candidate->Score = scoreSpeechCandidateGrounded(&*candidate, floor, levelVariance(soundingIntervals(inRun)));
    const size_t idx = result.Candidates.size();
    result.Candidates.push_back(*candidate);
    const double score = candidate->Score;
    if (!best || score > result.Candidates[*best].Score) {
      best = idx;
    }
    if (score >= kQualifyingScore && (!bestQualifying || score > result.Candidates[*bestQualifying].Score)) {
      bestQualifying = idx;
    }
  }

  // Empty only when no run contained a sample. BestRegion then keeps its default value.
  const std::optional<size_t> elected = bestQualifying ? bestQualifying : best;
  if (!elected) {
    return result;
  }
  // A copy, because the candidate it comes from may be overwritten further down.
  const SpeechRegion run = result.Candidates[*elected].Region;
  if (run.Duration <= kGoldenWindow) {
    result.BestRegion = run;
    return result;
  }

  const std::vector<IntervalSample> inRun = getIntervalsInRange(intervals, run.Start, run.End);
  const SpeechRegion golden = refineToGoldenSpeechSubregionFromIntervals(run, inRun, interval);
  // Set before the refinement, so that each early return below still reports the whole run.
  result.BestRegion = run;
  if (golden.Start == run.Start && golden.Duration == run.Duration) {
    return result;
  }
  const std::vector<IntervalSample> inGolden = getIntervalsInRange(inRun, golden.Start, golden.End);
  std::optional<SpeechCandidateMetrics> refined = measureSpeechCandidateFromRegionIntervals(golden, inGolden);
  if (!refined) {
    return result;
  }
  // The new score replaces the old one but does not reopen the election. A window of 60 s still
  // earns full credit for its length.
  refined->Score = scoreSpeechCandidateGrounded(&*refined, floor, levelVariance(soundingIntervals(inGolden)));
  refined->WasRefined = true;
  refined->OriginalStart = run.Start;
  refined->OriginalDuration = run.Duration;
  for (SpeechCandidateMetrics& c : result.Candidates) {
    // The run is recognised by its start alone. Replacing the entry in place keeps the order and
    // number of candidates, and the original extent remains in OriginalStart and OriginalDuration.
    if (c.Region.Start == run.Start) {
      c = *refined;
      break;
    }
  }
  result.BestRegion = golden;
  return result;
}

}  // namespace murmel::processor
