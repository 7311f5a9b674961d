// Voice-activity detection over pass 1's intervals: which intervals are
// speech, the input noise floor, the speech runs, the room-tone region and
// its profile, the speech election and the gate statistics. Levels are the
// intervals' momentary loudness, treated as dB.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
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

// The room's own spectrum: medians over the intervals below the split
// (digital silence included).
struct roomSpectrum {
  bool found = false;
  double mean = 0;  // spectral mean: the average magnitude per bin
  double centroid = 0;
};

roomSpectrum measureRoomSpectrum(std::span<const IntervalSample> intervals, double split);

// What an interval at or above the split is, inside a speech run.
enum class runIntervalKind {
  speech,
  // The spectrum is still (or already) the room's while the momentary
  // loudness, whose 400 ms window straddles a phrase's edge, still carries
  // the phrase: the tail of one phrase or the onset of the next.
  transition,
  // Neither speech nor the room nor broadband (a sibilant, a tone): a gap,
  // unless it lasts markedly louder than the run's speech.
  otherNonSpeech,
  // A broadband sound of its own: it ends the run.
  broadbandNonSpeech,
};

// Judges intervals' spectra against the room's own. Noise lifts an
// interval's centroid toward the room's; the veto is then judged on the
// interval's spectrum with the room's share taken out. An interval whose
// spectrum stands in peaks (flatness under 0.4) passes the entropy limit:
// clipped speech. A judge without a room is otherwise the plain veto.
struct spectralJudge {
  roomSpectrum room;

  // The interval's spectrum carries no more than the room's.
  bool roomLike(const IntervalSample& interval) const;
  // The interval's centroid with the room's share of its spectrum taken
  // out; absent when the interval carries no more than the room.
  std::optional<double> noiseReducedCentroid(const IntervalSample& interval) const;
  bool passesVeto(const IntervalSample& interval) const;
  bool isSpeech(const IntervalSample& interval, double split) const;
  runIntervalKind classify(const IntervalSample& interval) const;
};

// The judge of the room spectrum below the split.
spectralJudge makeSpectralJudge(std::span<const IntervalSample> intervals, double split);

// The own-level ceilings of a pause interval: a room-tone region is made of
// intervals whose RMS and peak stay close to the room's, well below the
// speech.
struct pauseLimits {
  double rmsCeiling = std::numeric_limits<double>::infinity();
  double peakCeiling = std::numeric_limits<double>::infinity();
};

pauseLimits derivePauseLimits(std::span<const IntervalSample> intervals, double split,
                              const std::vector<bool>& speechFlags);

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
                                          Nanoseconds interval, double split, double margin,
                                          const spectralJudge& judge = {});

// A stretch of pause intervals [first, last] with the edges that still carry
// the sound beside them trimmed off: at an edge beside other intervals,
// those whose momentary loudness or RMS stands more than 3 dB over the
// stretch's median, and after a sound one interval more for its decay under
// the noise. Absent when nothing is left.
std::optional<std::pair<size_t, size_t>> trimPauseEdges(std::span<const IntervalSample> intervals, size_t first,
                                                        size_t last);

// The longest stretch of pause intervals (below the split and within the
// limits) once its edges are trimmed to the pause, narrowed to its quietest
// 10 s.
std::optional<RoomToneRegion> pickLowClusterRegion(std::span<const IntervalSample> intervals, Nanoseconds interval,
                                                   double split, const pauseLimits& limits = {});

std::optional<NoiseProfile> extractNoiseProfileFromIntervals(const std::optional<RoomToneRegion>& region,
                                                             std::span<const IntervalSample> intervals);

void setVADRoomToneSample(AudioMeasurements& measurements, const RoomToneRegion& region,
                          std::span<const IntervalSample> intervals);

struct electedSpeechProfile {
  std::optional<size_t> elected;  // index into candidates
  std::vector<SpeechCandidateMetrics> candidates;
};

// Without a room-tone profile the candidates are judged against
// fallbackFloor when there is one.
electedSpeechProfile electSpeechProfile(std::span<const SpeechRegion> runs, std::span<const IntervalSample> intervals,
                                        const NoiseProfile* profile, const debugLogger& logger,
                                        Nanoseconds interval = intervalClock::kInterval,
                                        std::optional<double> fallbackFloor = std::nullopt);

struct gateStatistics {
  double voicedLowPercentile = 0;
  double noiseHighPercentile = 0;
  double separation = 0;
};

gateStatistics deriveGateStatistics(std::span<const IntervalSample> intervals, const SpeechCandidateMetrics* elected,
                                    double split, const spectralJudge& judge = {});

// The quiet intervals deep inside pauses (they and both neighbours below the
// split, none digital silence) and those among them that hold a click: a
// peak at least 20 dB over the interval's RMS, where noise alone reaches
// some 13 dB and a tone less.
struct pauseClicks {
  int64_t judged = 0;
  int64_t clicky = 0;
};
pauseClicks countClickyPauseIntervals(std::span<const IntervalSample> intervals, double split);

// Fills the noise floor, the speech runs and candidates, the room tone and
// the gate statistics of measurements from the intervals. Never fails.
void detectVoiceActivity(AudioMeasurements& measurements, std::span<const IntervalSample> intervals,
                         Nanoseconds intervalDuration, const debugLogger& logger, double floorPrescan);

}  // namespace murmel::processor
