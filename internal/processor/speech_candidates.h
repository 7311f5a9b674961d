// Speech candidates of pass 1: each speech run measured from its intervals,
// scored by its level above the room tone, its length and its steadiness,
// and one elected as the recording's representative speech; a long winner is
// narrowed to its most speech-like minute. Also the interval routines that
// the speech and room-tone elections share.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "processor/filters.h"
#include "processor/measurements.h"
#include "processor/records.h"

namespace murmel::processor {

// Sums over a list of intervals.
struct intervalAccumulatedMetrics {
  double rmsSum = 0;
  double peakMax = -120;
  double truePeakMax = -120;
  double samplePeakMax = -120;
  SpectralMetrics spectralSum;
  double momentarySum = 0;
  double shortTermSum = 0;
};

struct findBestSpeechRegionResult {
  std::optional<SpeechRegion> BestRegion;
  std::vector<SpeechCandidateMetrics> Candidates;  // in run order
};

// Scores a window of consecutive intervals.
using intervalWindowScore = std::function<double(std::span<const IntervalSample> window)>;
// Whether a window's score beats the best so far.
using intervalWindowBetter = std::function<bool(double score, double best)>;

// The intervals (in time order) whose Timestamp lies in [start, end), as a
// new list.
std::vector<IntervalSample> getIntervalsInRange(std::span<const IntervalSample> intervals, Nanoseconds start,
                                                Nanoseconds end);

intervalAccumulatedMetrics accumulateIntervalMetrics(std::span<const IntervalSample> intervals);

// The mean of n intervals from their sums; n must be positive.
RegionSample regionSampleFromAccumulator(int64_t n, const intervalAccumulatedMetrics& sums);

// The population variance of the intervals' momentary loudness; 0 for none.
double levelVariance(std::span<const IntervalSample> intervals);

// The start and duration of the best window of regionIntervals, or absent
// when the region cannot be narrowed (the window is not shorter than the
// region, or there are fewer intervals than the minimum asks for). Window
// and minimum count whole intervals of the given length; the window's
// duration runs from its first interval's start to its last one's end.
std::optional<std::pair<Nanoseconds, Nanoseconds>> bestSubregionWindow(Nanoseconds regionDuration,
                                                                       std::span<const IntervalSample> regionIntervals,
                                                                       Nanoseconds window, Nanoseconds minimum,
                                                                       const intervalWindowScore& score,
                                                                       const intervalWindowBetter& better,
                                                                       Nanoseconds interval = intervalClock::kInterval);

// Narrows region to its best window of the given length; the flag tells
// whether it was narrowed.
template <typename Region>
std::pair<Region, bool> refineToSubregionFromIntervals(const Region& region,
                                                       std::span<const IntervalSample> regionIntervals,
                                                       Nanoseconds window, Nanoseconds minimum,
                                                       const intervalWindowScore& score,
                                                       const intervalWindowBetter& better,
                                                       Nanoseconds interval = intervalClock::kInterval) {
  const auto best = bestSubregionWindow(region.Duration, regionIntervals, window, minimum, score, better, interval);
  if (!best) {
    return {region, false};
  }
  Region narrowed = region;
  narrowed.Start = best->first;
  narrowed.Duration = best->second;
  narrowed.End = best->first + best->second;
  return {narrowed, true};
}

// As refineToSubregionFromIntervals, on the region's own intervals.
template <typename Region>
std::pair<Region, bool> refineToSubregion(const Region& region, std::span<const IntervalSample> intervals,
                                          Nanoseconds window, Nanoseconds minimum, const intervalWindowScore& score,
                                          const intervalWindowBetter& better,
                                          Nanoseconds interval = intervalClock::kInterval) {
  if (window >= region.Duration) {
    return {region, false};
  }
  const std::vector<IntervalSample> inRegion = getIntervalsInRange(intervals, region.Start, region.End);
  if (inRegion.empty()) {
    return {region, false};
  }
  return refineToSubregionFromIntervals(region, inRegion, window, minimum, score, better, interval);
}

// The mean RMSLevel of a window (0 when empty); lower is quieter room tone.
double scoreIntervalWindow(std::span<const IntervalSample> window);

// The sub-scores of a window's speech-likeness, each in [0, 1].
double calculateFluxScore(double meanFlux);
double calculateRolloffScore(double meanRolloffHz);
double calculateVoicingScore(double voicedShare);

// Whether an interval's spectrum stands in peaks (flatness under 0.4): a
// voice's harmonics, clipped or band-limited, where broadband noise is flat
// (white noise reads 0.85, pink 0.7).
bool hasPeakedSpectrum(const IntervalSample& interval);

// Whether an interval sounds voiced: its spectrum stands in peaks, its
// kurtosis above 4.5 or its flatness below 0.4. The kurtosis reads the
// bandwidth as much as the voicing: telephone-band speech fills its few
// bins too evenly for it (3.3 where the same prompts at 48 kHz read 112),
// while its flatness stays well under noise's (0.3 against 0.7).
bool isVoicedInterval(const IntervalSample& interval);

// How speech-like a window is (0 when empty); higher is better.
double scoreSpeechIntervalWindow(std::span<const IntervalSample> window);

// The intervals that are not digital silence, or all of them when every one
// is. A speech region of a voice-activated recording bridges the silence
// between its phrases; its levels are those of the phrases.
std::vector<IntervalSample> soundingIntervals(std::span<const IntervalSample> intervals);

// A candidate measured from a region's sounding intervals; absent without
// intervals.
std::optional<SpeechCandidateMetrics> measureSpeechCandidateFromRegionIntervals(
    const SpeechRegion& region, std::span<const IntervalSample> intervals);

// The most speech-like 60 s of a long run, or the run itself.
SpeechRegion refineToGoldenSpeechSubregionFromIntervals(const SpeechRegion& region,
                                                        std::span<const IntervalSample> intervals,
                                                        Nanoseconds interval = intervalClock::kInterval);

// The parts of the grounded candidate score.
double groundedSNRScore(double marginDB);
double groundedDurationScore(Nanoseconds duration);
double groundedConsistencyTieBreak(double variance);

// The grounded score of a candidate (0 for none) against the room-tone floor
// and the loudness variance of its intervals.
double scoreSpeechCandidateGrounded(const SpeechCandidateMetrics* candidate, double noiseFloor,
                                    double loudnessVariance);

// Measures and scores every speech run and elects the best region. Without
// a room-tone profile the SNR part is measured against fallbackFloor, and
// without that too every candidate gets the full SNR part.
findBestSpeechRegionResult findBestSpeechRegion(std::span<const SpeechRegion> runs,
                                                std::span<const IntervalSample> intervals, const NoiseProfile* profile,
                                                const debugLogger& logger,
                                                Nanoseconds interval = intervalClock::kInterval,
                                                std::optional<double> fallbackFloor = std::nullopt);

}  // namespace murmel::processor
