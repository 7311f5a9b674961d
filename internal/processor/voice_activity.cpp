#include "processor/voice_activity.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "processor/speech_candidates.h"

namespace murmel::processor {
namespace {

constexpr double kSilenceLevel = -115;
constexpr double kHistogramBinWidth = 1;
// The split never sits closer than this above the prescan floor.
constexpr double kSplitAbovePrescan = 2;

constexpr Nanoseconds kMinSpeechRun = std::chrono::seconds(10);
constexpr Nanoseconds kMinGapTolerance = std::chrono::seconds(2);
constexpr Nanoseconds kMaxGapTolerance = std::chrono::seconds(10);

constexpr Nanoseconds kRoomToneWindow = std::chrono::seconds(10);
constexpr Nanoseconds kRoomToneMinimum = std::chrono::seconds(8);
constexpr int kShortRoomToneSeconds = 8;
constexpr int kLongRoomToneSeconds = 18;

// A fifth or more of the intervals at digital silence means the recorder
// only ran while someone spoke.
constexpr double kVoiceActivatedFraction = 0.2;

double seconds(Nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

bool isFlooredLevel(double level) { return !(level > kSilenceLevel); }

bool isValidLevel(double level) { return std::isfinite(level) && level > kSilenceLevel; }

bool passesSpectralVeto(const IntervalSample& interval) {
  const double c = interval.Spectral.Centroid;
  return c >= 200 && c <= 6000 && interval.Spectral.Entropy < 0.7;
}

bool isSpeechInterval(const IntervalSample& interval, double split) {
  return vadLevel(interval) >= split && passesSpectralVeto(interval);
}

int64_t intervalsForDuration(Nanoseconds d, Nanoseconds interval) {
  if (interval <= Nanoseconds::zero()) {
    return 0;
  }
  return (interval / 2 + d) / interval;
}

double percentileOfSorted(std::span<const double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  p = std::clamp(p, 0.0, 100.0);
  const auto idx = static_cast<size_t>(p / 100 * static_cast<double>(values.size() - 1));
  return values[idx];
}

histogram buildLevelHistogram(std::span<const IntervalSample> intervals, double binWidth) {
  histogram h;
  if (!(binWidth > 0)) {
    return h;
  }
  bool any = false;
  for (const IntervalSample& s : intervals) {
    const double level = vadLevel(s);
    if (!isValidLevel(level)) {
      continue;
    }
    h.smallest = any ? std::min(h.smallest, level) : level;
    h.largest = any ? std::max(h.largest, level) : level;
    any = true;
  }
  if (!any) {
    return h;
  }
  h.width = binWidth;
  const auto bins = static_cast<size_t>((h.largest - h.smallest) / binWidth) + 1;
  h.counts.assign(bins, 0);
  for (const IntervalSample& s : intervals) {
    const double level = vadLevel(s);
    if (!isValidLevel(level)) {
      continue;
    }
    const auto idx = std::min(static_cast<size_t>((level - h.smallest) / binWidth), bins - 1);
    ++h.counts[idx];
    ++h.total;
  }
  return h;
}

std::vector<double> vadLevels(std::span<const IntervalSample> intervals) {
  std::vector<double> levels;
  for (const IntervalSample& s : intervals) {
    if (isValidLevel(vadLevel(s))) {
      levels.push_back(vadLevel(s));
    }
  }
  std::sort(levels.begin(), levels.end());
  return levels;
}

double otsuSplit(const histogram& h) {
  const double middle = (h.smallest + h.largest) / 2;
  if (h.total == 0 || h.counts.size() < 2) {
    return middle;
  }
  double grandSum = 0;
  for (size_t i = 0; i < h.counts.size(); ++i) {
    grandSum += static_cast<double>(h.counts[i]) * h.binCentre(i);
  }
  const double total = static_cast<double>(h.total);
  double w0 = 0, s0 = 0, bestVariance = 0;
  std::optional<size_t> best;
  for (size_t j = 0; j + 1 < h.counts.size(); ++j) {
    w0 += static_cast<double>(h.counts[j]);
    s0 += static_cast<double>(h.counts[j]) * h.binCentre(j);
    if (w0 == 0) {
      continue;
    }
    const double w1 = total - w0;
    if (w1 == 0) {
      continue;
    }
    const double d = s0 / w0 - (grandSum - s0) / w1;
    const double variance = w0 * w1 * d * d;
    if (variance > bestVariance) {
      bestVariance = variance;
      best = j;
    }
  }
  if (!best) {
    return middle;
  }
  return h.smallest + static_cast<double>(*best + 1) * h.width;
}

double clampSplit(double split, double lower, double upper) { return std::min(std::max(split, lower), upper); }

double upperModeCentre(const histogram& h, double split) {
  double weighted = 0;
  int64_t count = 0;
  for (size_t i = 0; i < h.counts.size(); ++i) {
    if (h.binCentre(i) >= split) {
      weighted += static_cast<double>(h.counts[i]) * h.binCentre(i);
      count += h.counts[i];
    }
  }
  return count > 0 ? weighted / static_cast<double>(count) : split;
}

double hysteresisMargin(double centre, double split) {
  const double d = centre - split;
  return d > 0 ? 0.25 * d : 1;
}

int64_t gapToleranceIntervals(const std::vector<bool>& speechFlags, Nanoseconds interval) {
  const int64_t lower = intervalsForDuration(kMinGapTolerance, interval);
  const int64_t upper = intervalsForDuration(kMaxGapTolerance, interval);
  const auto first = std::find(speechFlags.begin(), speechFlags.end(), true);
  if (first == speechFlags.end()) {
    return lower;
  }
  const auto last = std::find(speechFlags.rbegin(), speechFlags.rend(), true).base();
  std::vector<int64_t> gaps;
  int64_t gap = 0;
  for (auto it = first; it != last; ++it) {
    if (!*it) {
      ++gap;
    } else if (gap > 0) {
      gaps.push_back(gap);
      gap = 0;
    }
  }
  if (gaps.empty()) {
    return lower;
  }
  std::sort(gaps.begin(), gaps.end());
  const auto idx = static_cast<size_t>(0.75 * static_cast<double>(gaps.size() - 1));
  return std::clamp(gaps[idx], lower, upper);
}

std::vector<SpeechRegion> buildSpeechRuns(std::span<const IntervalSample> intervals, int64_t gapTolerance,
                                          Nanoseconds interval, double split, double margin) {
  std::vector<SpeechRegion> runs;
  const int64_t minimum = intervalsForDuration(kMinSpeechRun, interval);
  if (interval <= Nanoseconds::zero() || static_cast<int64_t>(intervals.size()) < minimum) {
    return runs;
  }
  const double enter = split + margin;
  const double exit = split - margin;

  struct openRun {
    Nanoseconds start;
    Nanoseconds lastSpeech;
    int64_t speechCount;
    int64_t gap;
  };
  std::optional<openRun> run;
  auto close = [&] {
    if (run->speechCount >= minimum) {
      const Nanoseconds end = run->lastSpeech + interval;
      runs.push_back({run->start, end, end - run->start});
    }
    run.reset();
  };

  for (const IntervalSample& s : intervals) {
    const double level = vadLevel(s);
    if (!run) {
      if (level >= enter && passesSpectralVeto(s)) {
        run = openRun{s.Timestamp, s.Timestamp, 1, 0};
      }
      continue;
    }
    if (level >= split) {
      if (passesSpectralVeto(s)) {
        run->lastSpeech = s.Timestamp;
        ++run->speechCount;
        run->gap = 0;
      } else {
        close();
      }
      continue;
    }
    if (level >= exit) {
      continue;
    }
    ++run->gap;
    if (run->gap > gapTolerance) {
      close();
    }
  }
  if (run) {
    close();
  }
  return runs;
}

std::optional<RoomToneRegion> pickLowClusterRegion(std::span<const IntervalSample> intervals, Nanoseconds interval,
                                                   double split) {
  std::optional<RoomToneRegion> longest;
  size_t i = 0;
  while (i < intervals.size()) {
    if (!(vadLevel(intervals[i]) < split)) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j + 1 < intervals.size() && vadLevel(intervals[j + 1]) < split) {
      ++j;
    }
    const Nanoseconds start = intervals[i].Timestamp;
    const Nanoseconds end = intervals[j].Timestamp + interval;
    if (!longest || end - start > longest->Duration) {
      longest = RoomToneRegion{start, end, end - start};
    }
    i = j + 1;
  }
  if (!longest) {
    return std::nullopt;
  }
  return refineToSubregion(*longest, intervals, kRoomToneWindow, kRoomToneMinimum, scoreIntervalWindow,
                           [](double score, double best) { return score < best; })
      .first;
}

std::optional<NoiseProfile> extractNoiseProfileFromIntervals(const std::optional<RoomToneRegion>& region,
                                                             std::span<const IntervalSample> intervals) {
  if (!region) {
    return std::nullopt;
  }
  const std::vector<IntervalSample> inRegion =
      getIntervalsInRange(intervals, region->Start, region->Start + region->Duration);
  if (inRegion.empty()) {
    return std::nullopt;
  }
  const intervalAccumulatedMetrics sums = accumulateIntervalMetrics(inRegion);
  const auto n = static_cast<int64_t>(inRegion.size());
  const double meanRMS = sums.rmsSum / static_cast<double>(n);

  NoiseProfile p;
  p.Start = region->Start;
  p.Duration = region->Duration;
  p.MeasuredNoiseFloor = meanRMS;
  p.PeakLevel = sums.peakMax;
  p.CrestFactor = p.PeakLevel - meanRMS;
  p.Spectral = sums.spectralSum.average(n);
  p.Entropy = p.Spectral.Entropy;

  const double length = seconds(region->Duration);
  if (length < kShortRoomToneSeconds) {
    p.ExtractionWarning =
        fmt::format("using short room tone region ({:.1f}s) - ideally need >={}s", length, kShortRoomToneSeconds);
  } else if (length > kLongRoomToneSeconds) {
    p.ExtractionWarning =
        fmt::format("using long room tone region ({:.1f}s) - ideally <={}s", length, kLongRoomToneSeconds);
  }
  return p;
}

void setVADRoomToneSample(AudioMeasurements& measurements, const RoomToneRegion& region,
                          std::span<const IntervalSample> intervals) {
  const std::vector<IntervalSample> inRegion =
      getIntervalsInRange(intervals, region.Start, region.Start + region.Duration);
  if (inRegion.empty()) {
    return;
  }
  measurements.Regions.ElectedRoomToneSample =
      regionSampleFromAccumulator(static_cast<int64_t>(inRegion.size()), accumulateIntervalMetrics(inRegion));
}

electedSpeechProfile electSpeechProfile(std::span<const SpeechRegion> runs, std::span<const IntervalSample> intervals,
                                        const NoiseProfile* profile, const debugLogger& logger) {
  findBestSpeechRegionResult best = findBestSpeechRegion(runs, intervals, profile, logger);
  electedSpeechProfile out;
  out.candidates = std::move(best.Candidates);
  if (!best.BestRegion) {
    return out;
  }
  for (size_t i = 0; i < out.candidates.size(); ++i) {
    if (out.candidates[i].Region.Start == best.BestRegion->Start) {
      out.elected = i;
      break;
    }
  }
  return out;
}

gateStatistics deriveGateStatistics(std::span<const IntervalSample> intervals, const SpeechCandidateMetrics* elected,
                                    double split) {
  std::vector<double> noise;
  for (const IntervalSample& s : intervals) {
    const double level = vadLevel(s);
    if (isValidLevel(level) && level < split) {
      noise.push_back(level);
    }
  }
  std::vector<double> voiced;
  if (elected != nullptr) {
    for (const IntervalSample& s : getIntervalsInRange(intervals, elected->Region.Start, elected->Region.End)) {
      if (isSpeechInterval(s, split)) {
        voiced.push_back(vadLevel(s));
      }
    }
  }
  std::sort(noise.begin(), noise.end());
  std::sort(voiced.begin(), voiced.end());
  gateStatistics g;
  g.voicedLowPercentile = percentileOfSorted(voiced, 10);
  g.noiseHighPercentile = percentileOfSorted(noise, 95);
  g.separation = g.voicedLowPercentile - g.noiseHighPercentile;
  return g;
}

void detectVoiceActivity(AudioMeasurements& measurements, std::span<const IntervalSample> intervals,
                         Nanoseconds intervalDuration, const debugLogger& logger, double floorPrescan) {
  const histogram h = buildLevelHistogram(intervals, kHistogramBinWidth);
  const std::vector<double> levels = vadLevels(intervals);
  const double p75 = percentileOfSorted(levels, 75);

  const double lower = floorPrescan + kSplitAbovePrescan;
  const double split = lower > p75 ? lower : clampSplit(otsuSplit(h), lower, p75);
  const double floor = std::max(percentileOfSorted(levels, 10), lower);

  std::vector<bool> speechFlags(intervals.size());
  for (size_t i = 0; i < intervals.size(); ++i) {
    speechFlags[i] = isSpeechInterval(intervals[i], split);
  }
  const double margin = hysteresisMargin(upperModeCentre(h, split), split);

  const int64_t gapTolerance = gapToleranceIntervals(speechFlags, intervalDuration);
  std::vector<SpeechRegion> runs = buildSpeechRuns(intervals, gapTolerance, intervalDuration, split, margin);

  RegionMetrics& regions = measurements.Regions;
  const std::optional<RoomToneRegion> roomTone = pickLowClusterRegion(intervals, intervalDuration, split);
  std::optional<NoiseProfile> profile = extractNoiseProfileFromIntervals(roomTone, intervals);
  regions.Noise.reset();
  regions.ElectedRoomToneSample.reset();
  if (profile) {
    profile->MeasuredNoiseFloor = floor;
    regions.Noise = std::move(profile);
    setVADRoomToneSample(measurements, *roomTone, intervals);
  }

  electedSpeechProfile election = electSpeechProfile(runs, intervals, regions.NoiseProfilePtr(), logger);
  regions.SpeechRegions = std::move(runs);
  regions.SpeechCandidates = std::move(election.candidates);
  regions.SpeechProfileIndex = election.elected;

  const gateStatistics gate = deriveGateStatistics(intervals, regions.SpeechProfile(), split);
  regions.VoicedLowPercentile = gate.voicedLowPercentile;
  regions.NoiseHighPercentile = gate.noiseHighPercentile;
  regions.GateSeparationDB = gate.separation;

  measurements.Noise.Floor = floor;
  measurements.Noise.FloorSource = "vad_percentile";
  const auto floored = std::count_if(intervals.begin(), intervals.end(),
                                     [](const IntervalSample& s) { return isFlooredLevel(vadLevel(s)); });
  measurements.Noise.FlooredFraction =
      intervals.empty() ? 0 : static_cast<double>(floored) / static_cast<double>(intervals.size());
  measurements.Noise.VoiceActivated = measurements.Noise.FlooredFraction >= kVoiceActivatedFraction;

  logger.Logf(
      "VAD: split={:.1f} dB, floor={:.1f} dB, margin={:.2f} dB, gapTol={}, runs={}, speechElected={}, "
      "noiseRegion={}",
      split, floor, margin, gapTolerance, regions.SpeechRegions.size(), regions.SpeechProfile() != nullptr,
      roomTone.has_value());
}

}  // namespace murmel::processor
