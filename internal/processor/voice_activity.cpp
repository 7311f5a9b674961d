#include "processor/voice_activity.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "processor/speech_candidates.h"

namespace murmel::processor {
namespace {

constexpr double kSilenceLevel = -115;
// The level of digital silence, and so the floor of a recording whose
// pauses are digital silence.
constexpr double kSilenceFloor = -120;

// Why no room tone was elected.
constexpr const char* kNothingQuieterReason = "nothing in the recording is quieter than its speech";
constexpr const char* kNoPauseReason =
    "every quieter stretch holds sound near the speech level or the edge of a phrase, none is a pause";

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

// An interval whose spectral mean is at most this factor above the room's
// (about 1 dB) carries nothing but the room.
constexpr double kRoomLikeFactor = 1.12;
constexpr double kVetoMaxEntropy = 0.7;
// A sound this far over the recording's loud speech (the 90th percentile of
// its speech intervals' momentary loudness or RMS) is a sound of its own,
// whatever its spectrum, and ends a run once it lasts this many intervals.
// The percentile holds a louder speaker's level as soon as they speak a
// tenth of the time; one interval may still be a lone sibilant opening a
// turn. (Speech intervals swing by 30 dB in RMS, so the mean would put
// every sibilant over it.)
constexpr double kLoudSpeechPercentile = 90;
constexpr double kLouderThanSpeechDB = 6;
constexpr int64_t kLoudSoundIntervals = 2;

// A click's peak over the RMS of the quarter second around it; noise alone
// peaks some 13 dB over its RMS in as many samples.
constexpr double kClickCrestDB = 20;

// A pause interval's RMS and peak stay within this of the room's (the
// quieter quarter of the intervals below the split).
constexpr double kPauseLevelAllowance = 6;
constexpr double kPauseReferencePercentile = 25;
// ... and its RMS at least this far below the speech intervals' median RMS.
constexpr double kPauseBelowSpeech = 6;
// A pause's edge interval whose momentary loudness or RMS stands this far
// over the pause's median still carries the sound beside it: the momentary
// loudness's 400 ms window, a phrase's decay or its onset.
constexpr double kPauseEdgeAboveRoomDB = 3;
// A phrase decays on under the noise for about a quarter second after its
// level has reached the room's: this many intervals more after a sound.
constexpr int64_t kPauseIntervalsAfterSound = 1;

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds(Nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

bool isFlooredLevel(double level) { return !(level > kSilenceLevel); }

bool isValidLevel(double level) { return std::isfinite(level) && level > kSilenceLevel; }

namespace {

bool centroidPassesVeto(double c) { return c >= 200 && c <= 6000; }

// Clipping spreads a voice's harmonics over the spectrum and lifts its
// entropy past the veto's limit, but the spectrum still stands in peaks.
bool entropyPassesVeto(const IntervalSample& s) { return s.Spectral.Entropy < kVetoMaxEntropy || hasPeakedSpectrum(s); }

}  // namespace

bool passesSpectralVeto(const IntervalSample& interval) {
  return centroidPassesVeto(interval.Spectral.Centroid) && interval.Spectral.Entropy < kVetoMaxEntropy;
}

bool isSpeechInterval(const IntervalSample& interval, double split) {
  return vadLevel(interval) >= split && passesSpectralVeto(interval);
}

roomSpectrum measureRoomSpectrum(std::span<const IntervalSample> intervals, double split) {
  std::vector<double> means, centroids;
  for (const IntervalSample& s : intervals) {
    if (vadLevel(s) < split && s.Spectral.Found) {
      means.push_back(s.Spectral.Mean);
      centroids.push_back(s.Spectral.Centroid);
    }
  }
  roomSpectrum room;
  if (means.empty()) {
    return room;
  }
  room.found = true;
  room.mean = median(std::move(means));
  room.centroid = median(std::move(centroids));
  return room;
}

bool spectralJudge::roomLike(const IntervalSample& interval) const {
  return room.found && interval.Spectral.Mean <= room.mean * kRoomLikeFactor;
}

std::optional<double> spectralJudge::noiseReducedCentroid(const IntervalSample& interval) const {
  if (!room.found || roomLike(interval)) {
    return std::nullopt;
  }
  // The centroid is a magnitude-weighted mean frequency and the spectral
  // mean the magnitude per bin, so the room's part of the interval's
  // centroid is its centroid weighted by its share of the magnitude.
  const double d = interval.Spectral.Mean;
  return (interval.Spectral.Centroid * d - room.centroid * room.mean) / (d - room.mean);
}

bool spectralJudge::passesVeto(const IntervalSample& interval) const {
  if (passesSpectralVeto(interval)) {
    return true;
  }
  if (!entropyPassesVeto(interval)) {
    return false;
  }
  if (centroidPassesVeto(interval.Spectral.Centroid)) {
    return true;  // clipped speech
  }
  const std::optional<double> centroid = noiseReducedCentroid(interval);
  return centroid && centroidPassesVeto(*centroid);
}

bool spectralJudge::isSpeech(const IntervalSample& interval, double split) const {
  return vadLevel(interval) >= split && passesVeto(interval);
}

runIntervalKind spectralJudge::classify(const IntervalSample& interval) const {
  if (passesVeto(interval)) {
    return runIntervalKind::speech;
  }
  const bool ofTheRoom = roomLike(interval);
  if (!ofTheRoom && !entropyPassesVeto(interval)) {
    return runIntervalKind::broadbandNonSpeech;
  }
  if (ofTheRoom) {
    return runIntervalKind::transition;
  }
  // No spectral value tells loudness: a sibilant's spectral mean stands
  // several times the voiced speech's, a loud tone's below it. The run
  // judges this by level.
  return runIntervalKind::otherNonSpeech;
}

spectralJudge makeSpectralJudge(std::span<const IntervalSample> intervals, double split) {
  spectralJudge judge;
  judge.room = measureRoomSpectrum(intervals, split);
  return judge;
}

pauseLimits derivePauseLimits(std::span<const IntervalSample> intervals, double split,
                              const std::vector<bool>& speechFlags) {
  // The room's own levels come from the quiet intervals that are not
  // digital silence (silence itself stays under any ceiling).
  std::vector<double> rms, peaks, speechRMS;
  for (size_t i = 0; i < intervals.size(); ++i) {
    const IntervalSample& s = intervals[i];
    if (vadLevel(s) < split && isValidLevel(vadLevel(s))) {
      rms.push_back(s.RMSLevel);
      peaks.push_back(s.PeakLevel);
    } else if (i < speechFlags.size() && speechFlags[i]) {
      speechRMS.push_back(s.RMSLevel);
    }
  }
  pauseLimits limits;
  if (rms.empty()) {
    return limits;
  }
  std::sort(rms.begin(), rms.end());
  std::sort(peaks.begin(), peaks.end());
  limits.rmsCeiling = percentileOfSorted(rms, kPauseReferencePercentile) + kPauseLevelAllowance;
  limits.peakCeiling = percentileOfSorted(peaks, kPauseReferencePercentile) + kPauseLevelAllowance;
  // A pause sits well below the speech's typical level.
  if (!speechRMS.empty()) {
    limits.rmsCeiling = std::min(limits.rmsCeiling, median(std::move(speechRMS)) - kPauseBelowSpeech);
  }
  return limits;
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
                                          Nanoseconds interval, double split, double margin,
                                          const spectralJudge& judge) {
  std::vector<SpeechRegion> runs;
  const int64_t minimum = intervalsForDuration(kMinSpeechRun, interval);
  if (interval <= Nanoseconds::zero() || static_cast<int64_t>(intervals.size()) < minimum) {
    return runs;
  }
  const double enter = split + margin;
  const double exit = split - margin;

  // A tone may read as speech in some of its intervals (its one bin weighs
  // little in the centroid): loudness is judged whatever the spectrum says.
  std::vector<double> speechLevels, speechRMS;
  for (const IntervalSample& s : intervals) {
    if (judge.isSpeech(s, split)) {
      speechLevels.push_back(vadLevel(s));
      speechRMS.push_back(s.RMSLevel);
    }
  }
  std::sort(speechLevels.begin(), speechLevels.end());
  std::sort(speechRMS.begin(), speechRMS.end());
  const double loudLevel = speechLevels.empty() ? std::numeric_limits<double>::infinity()
                                                : percentileOfSorted(speechLevels, kLoudSpeechPercentile);
  const double loudRMS = speechRMS.empty() ? std::numeric_limits<double>::infinity()
                                           : percentileOfSorted(speechRMS, kLoudSpeechPercentile);
  auto markedlyLouder = [&](const IntervalSample& s) {
    return vadLevel(s) >= loudLevel + kLouderThanSpeechDB || s.RMSLevel >= loudRMS + kLouderThanSpeechDB;
  };

  struct openRun {
    Nanoseconds start;
    Nanoseconds lastSpeech;
    int64_t speechCount;
    int64_t gap;
    int64_t loudInARow;  // markedly louder intervals in a row
  };
  std::optional<openRun> run;
  auto close = [&] {
    if (run->speechCount >= minimum) {
      const Nanoseconds end = run->lastSpeech + interval;
      runs.push_back({run->start, end, end - run->start});
    }
    run.reset();
  };
  // An interval that is not speech but does not end the run counts as gap.
  auto widenGap = [&] {
    ++run->gap;
    if (run->gap > gapTolerance) {
      close();
    }
  };

  for (const IntervalSample& s : intervals) {
    const double level = vadLevel(s);
    if (!run) {
      if (level >= enter && judge.passesVeto(s) && !markedlyLouder(s)) {
        run = openRun{s.Timestamp, s.Timestamp, 1, 0, 0};
      }
      continue;
    }
    const bool louder = markedlyLouder(s);
    if (level >= split || louder) {
      const runIntervalKind kind = judge.classify(s);
      if (kind == runIntervalKind::broadbandNonSpeech && level >= split) {
        close();
        continue;
      }
      if (louder) {
        if (++run->loudInARow >= kLoudSoundIntervals) {
          close();
        } else {
          widenGap();
        }
        continue;
      }
      run->loudInARow = 0;
      switch (kind) {
        case runIntervalKind::speech:
          run->lastSpeech = s.Timestamp;
          ++run->speechCount;
          run->gap = 0;
          break;
        case runIntervalKind::broadbandNonSpeech:
          close();
          break;
        case runIntervalKind::transition:
        case runIntervalKind::otherNonSpeech:
          widenGap();
          break;
      }
      continue;
    }
    run->loudInARow = 0;
    if (level >= exit) {
      continue;
    }
    widenGap();
  }
  if (run) {
    close();
  }
  return runs;
}

std::optional<std::pair<size_t, size_t>> trimPauseEdges(std::span<const IntervalSample> intervals, size_t first,
                                                        size_t last) {
  std::vector<double> levels, rms;
  for (size_t k = first; k <= last; ++k) {
    levels.push_back(vadLevel(intervals[k]));
    rms.push_back(intervals[k].RMSLevel);
  }
  const double level = median(std::move(levels));
  const double room = median(std::move(rms));
  auto carriesMore = [&](size_t k) {
    return vadLevel(intervals[k]) > level + kPauseEdgeAboveRoomDB ||
           intervals[k].RMSLevel > room + kPauseEdgeAboveRoomDB;
  };
  // Signed, so that an edge may pass the other.
  auto lo = static_cast<int64_t>(first);
  auto hi = static_cast<int64_t>(last);
  if (first > 0) {
    while (lo <= hi && carriesMore(static_cast<size_t>(lo))) {
      ++lo;
    }
    lo += kPauseIntervalsAfterSound;
  }
  if (last + 1 < intervals.size()) {
    while (hi >= lo && carriesMore(static_cast<size_t>(hi))) {
      --hi;
    }
  }
  if (lo > hi) {
    return std::nullopt;
  }
  return std::pair{static_cast<size_t>(lo), static_cast<size_t>(hi)};
}

std::optional<RoomToneRegion> pickLowClusterRegion(std::span<const IntervalSample> intervals, Nanoseconds interval,
                                                   double split, const pauseLimits& limits) {
  auto isPause = [&](const IntervalSample& s) {
    return vadLevel(s) < split && s.RMSLevel <= limits.rmsCeiling && s.PeakLevel <= limits.peakCeiling;
  };
  std::optional<RoomToneRegion> longest;
  size_t i = 0;
  while (i < intervals.size()) {
    if (!isPause(intervals[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j + 1 < intervals.size() && isPause(intervals[j + 1])) {
      ++j;
    }
    const std::optional<std::pair<size_t, size_t>> kept = trimPauseEdges(intervals, i, j);
    i = j + 1;
    if (!kept) {
      continue;
    }
    const Nanoseconds start = intervals[kept->first].Timestamp;
    const Nanoseconds end = intervals[kept->second].Timestamp + interval;
    if (!longest || end - start > longest->Duration) {
      longest = RoomToneRegion{start, end, end - start};
    }
  }
  if (!longest) {
    return std::nullopt;
  }
  return refineToSubregion(
             *longest, intervals, kRoomToneWindow, kRoomToneMinimum, scoreIntervalWindow,
             [](double score, double best) { return score < best; }, interval)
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
                                        const NoiseProfile* profile, const debugLogger& logger, Nanoseconds interval,
                                        std::optional<double> fallbackFloor) {
  findBestSpeechRegionResult best = findBestSpeechRegion(runs, intervals, profile, logger, interval, fallbackFloor);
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
                                    double split, const spectralJudge& judge) {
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
      if (judge.isSpeech(s, split)) {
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

pauseClicks countClickyPauseIntervals(std::span<const IntervalSample> intervals, double split) {
  auto quiet = [split](const IntervalSample& s) {
    return isValidLevel(vadLevel(s)) && vadLevel(s) < split && s.RMSLevel > kSilenceFloor;
  };
  pauseClicks out;
  for (size_t i = 1; i + 1 < intervals.size(); ++i) {
    // A quiet interval beside a loud one may hold the edge of a phrase.
    if (!quiet(intervals[i - 1]) || !quiet(intervals[i]) || !quiet(intervals[i + 1])) {
      continue;
    }
    ++out.judged;
    if (intervals[i].PeakLevel - intervals[i].RMSLevel >= kClickCrestDB) {
      ++out.clicky;
    }
  }
  return out;
}

void detectVoiceActivity(AudioMeasurements& measurements, std::span<const IntervalSample> intervals,
                         Nanoseconds intervalDuration, const debugLogger& logger, double floorPrescan) {
  const histogram h = buildLevelHistogram(intervals, kHistogramBinWidth);
  const std::vector<double> levels = vadLevels(intervals);
  const double p75 = percentileOfSorted(levels, 75);

  const double lower = floorPrescan + kSplitAbovePrescan;
  const double split = lower > p75 ? lower : clampSplit(otsuSplit(h), lower, p75);

  const auto floored = std::count_if(intervals.begin(), intervals.end(),
                                     [](const IntervalSample& s) { return isFlooredLevel(vadLevel(s)); });
  const double flooredFraction =
      intervals.empty() ? 0 : static_cast<double>(floored) / static_cast<double>(intervals.size());
  const bool voiceActivated = flooredFraction >= kVoiceActivatedFraction;

  // Speech is judged against the room's own spectrum, so that noise lifting
  // the spectrum toward the veto's limits does not veto plain speech.
  const spectralJudge judge = makeSpectralJudge(intervals, split);
  std::vector<bool> speechFlags(intervals.size());
  for (size_t i = 0; i < intervals.size(); ++i) {
    speechFlags[i] = judge.isSpeech(intervals[i], split);
  }

  // The floor is a low percentile of the levels that are not speech: of all
  // levels it reads the speech itself when pauses are few. Between phrases
  // that the recorder cut to digital silence the room is that silence.
  double floor = 0;
  if (voiceActivated) {
    floor = kSilenceFloor;
  } else {
    std::vector<double> quiet;
    for (size_t i = 0; i < intervals.size(); ++i) {
      if (!speechFlags[i] && isValidLevel(vadLevel(intervals[i]))) {
        quiet.push_back(vadLevel(intervals[i]));
      }
    }
    std::sort(quiet.begin(), quiet.end());
    floor = std::max(percentileOfSorted(quiet.empty() ? levels : quiet, 10), lower);
  }

  const double margin = hysteresisMargin(upperModeCentre(h, split), split);

  const int64_t gapTolerance = gapToleranceIntervals(speechFlags, intervalDuration);
  std::vector<SpeechRegion> runs = buildSpeechRuns(intervals, gapTolerance, intervalDuration, split, margin, judge);

  RegionMetrics& regions = measurements.Regions;
  const pauseLimits limits = derivePauseLimits(intervals, split, speechFlags);
  const std::optional<RoomToneRegion> roomTone = pickLowClusterRegion(intervals, intervalDuration, split, limits);
  std::optional<NoiseProfile> profile = extractNoiseProfileFromIntervals(roomTone, intervals);
  regions.Noise.reset();
  regions.ElectedRoomToneSample.reset();
  regions.NoRoomToneReason.clear();
  if (profile) {
    profile->MeasuredNoiseFloor = floor;
    regions.Noise = std::move(profile);
    setVADRoomToneSample(measurements, *roomTone, intervals);
  } else {
    const bool anyQuiet = std::any_of(intervals.begin(), intervals.end(),
                                      [split](const IntervalSample& s) { return vadLevel(s) < split; });
    regions.NoRoomToneReason = anyQuiet ? kNoPauseReason : kNothingQuieterReason;
  }

  // Without a room tone the speech is judged against the percentile floor.
  electedSpeechProfile election =
      electSpeechProfile(runs, intervals, regions.NoiseProfilePtr(), logger, intervalDuration, floor);
  regions.SpeechRegions = std::move(runs);
  regions.SpeechCandidates = std::move(election.candidates);
  regions.SpeechProfileIndex = election.elected;

  const gateStatistics gate = deriveGateStatistics(intervals, regions.SpeechProfile(), split, judge);
  regions.VoicedLowPercentile = gate.voicedLowPercentile;
  regions.NoiseHighPercentile = gate.noiseHighPercentile;
  regions.GateSeparationDB = gate.separation;

  const pauseClicks clicks = countClickyPauseIntervals(intervals, split);
  measurements.Noise.PauseIntervalsJudged = clicks.judged;
  measurements.Noise.ClickyPauseIntervals = clicks.clicky;

  measurements.Noise.Floor = floor;
  measurements.Noise.FloorSource = "vad_percentile";
  measurements.Noise.FlooredFraction = flooredFraction;
  measurements.Noise.VoiceActivated = voiceActivated;

  logger.Logf(
      "VAD: split={:.1f} dB, floor={:.1f} dB, margin={:.2f} dB, gapTol={}, runs={}, speechElected={}, "
      "noiseRegion={}",
      split, floor, margin, gapTolerance, regions.SpeechRegions.size(), regions.SpeechProfile() != nullptr,
      roomTone.has_value());
}

}  // namespace murmel::processor
