// Voice-activity detection over pass 1's intervals: which intervals are
// speech, the input noise floor, the speech runs, the room-tone region and
// its profile, the speech election and the gate statistics. Levels are the
// intervals' momentary loudness, treated as dB.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "processor/filters.h"
#include "processor/measurements.h"
#include "processor/records.h"

namespace murmel::processor {

// A histogram of interval levels.
struct histogram {
  std::vector<int64_t> counts;
  double width = 0;
  double smallest = 0;
  double largest = 0;
  int64_t total = 0;

  double binCentre(size_t i) const { return smallest + (static_cast<double>(i) + 0.5) * width; }
};

// An interval's level: its momentary loudness.
inline double vadLevel(const IntervalSample& interval) { return interval.MomentaryLUFS; }

// Digital silence: a level not above -115.
bool isFlooredLevel(double level);
// Finite and above -115.
bool isValidLevel(double level);
// Centroid within [200, 6000] Hz and entropy below 0.7.
bool passesSpectralVeto(const IntervalSample& interval);
bool isSpeechInterval(const IntervalSample& interval, double split);

// d in whole intervals, rounded; 0 when the interval is not positive.
int64_t intervalsForDuration(Nanoseconds d, Nanoseconds interval);
// The element at int(p/100 * (n-1)) of an ascending list; 0 when empty.
double percentileOfSorted(std::span<const double> values, double p);

histogram buildLevelHistogram(std::span<const IntervalSample> intervals, double binWidth);
// The valid levels, ascending.
std::vector<double> vadLevels(std::span<const IntervalSample> intervals);
double otsuSplit(const histogram& h);
double clampSplit(double split, double lower, double upper);
double upperModeCentre(const histogram& h, double split);
double hysteresisMargin(double centre, double split);

// The tolerated gap between speech intervals inside a run, in intervals.
int64_t gapToleranceIntervals(const std::vector<bool>& speechFlags, Nanoseconds interval);

std::vector<SpeechRegion> buildSpeechRuns(std::span<const IntervalSample> intervals, int64_t gapTolerance,
                                          Nanoseconds interval, double split, double margin);

// The longest quiet stretch below the split, narrowed to its quietest 10 s.
std::optional<RoomToneRegion> pickLowClusterRegion(std::span<const IntervalSample> intervals, Nanoseconds interval,
                                                   double split);

std::optional<NoiseProfile> extractNoiseProfileFromIntervals(const std::optional<RoomToneRegion>& region,
                                                             std::span<const IntervalSample> intervals);

void setVADRoomToneSample(AudioMeasurements& measurements, const RoomToneRegion& region,
                          std::span<const IntervalSample> intervals);

struct electedSpeechProfile {
  std::optional<size_t> elected;  // index into candidates
  std::vector<SpeechCandidateMetrics> candidates;
};

electedSpeechProfile electSpeechProfile(std::span<const SpeechRegion> runs, std::span<const IntervalSample> intervals,
                                        const NoiseProfile* profile, const debugLogger& logger);

struct gateStatistics {
  double voicedLowPercentile = 0;
  double noiseHighPercentile = 0;
  double separation = 0;
};

gateStatistics deriveGateStatistics(std::span<const IntervalSample> intervals, const SpeechCandidateMetrics* elected,
                                    double split);

// Fills the noise floor, the speech runs and candidates, the room tone and
// the gate statistics of measurements from the intervals. Never fails.
void detectVoiceActivity(AudioMeasurements& measurements, std::span<const IntervalSample> intervals,
                         Nanoseconds intervalDuration, const debugLogger& logger, double floorPrescan);

}  // namespace murmel::processor
