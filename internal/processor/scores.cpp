/*
 * Turns loudness, peak and noise measurements into two scores from 0 to 100, input gain advice and
 * the noise floors shown to the user. ComputeQualityScore rates the processed result and
 * ComputeRecordingScore the input; both clamp their parts to 0..1, weight them with factors that
 * add up to 1, and let starsForScore pick the band. Levels that may be absent travel as
 * levelOrNone, whose ok flag has to be tested before its level is used.
 */
#include "processor/scores.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace murmel::processor {

namespace {

// clamp01 keeps a NaN as it is.
double clamp01(double x) {
  // Without this test a NaN would turn into 0, because std::max(0.0, NaN) returns its first
  // argument.
  if (std::isnan(x)) {
    return x;
  }
  return std::min(1.0, std::max(0.0, x));
}

// Nearest whole number, halves away from zero.
double roundHalfAway(double x) { return std::round(x); }

struct starBand {
  double minimum;
  int64_t stars;
  const char* label;
};

// Must stay in descending order, because starsForScore takes the first band whose minimum is
// reached. A score of 74.9 misses 75 and lands in "Good".
constexpr std::array<starBand, 5> qualityStarBands = {{
    {90, 5, "Excellent"},
    {75, 4, "Great"},
    {60, 3, "Good"},
    {40, 2, "Fair"},
    {0, 1, "Poor"},
}};

// The level is passed on unfiltered, so negative infinity can arrive with ok set;
// scoreNoiseCleanliness handles that case.
levelOrNone finalRoomToneRMS(const ProcessingResult& r) {
  if (r.NormResult && r.NormResult->FinalMeasurements && r.NormResult->FinalMeasurements->RoomToneSample) {
    return {r.NormResult->FinalMeasurements->RoomToneSample->RMSLevel, true};
  }
  return {};
}

levelOrNone inputRoomToneRMS(const ProcessingResult& r) {
  if (r.Measurements && r.Measurements->Regions.ElectedRoomToneSample) {
    const double level = r.Measurements->Regions.ElectedRoomToneSample->RMSLevel;
    // Zero counts as not measured, as does any non-finite level.
    if (std::isfinite(level) && level != 0) {
      return {level, true};
    }
  }
  return {};
}

// Prefers the final room tone over the input one; with neither, the part earns nothing. The scale
// runs from 0 at -50 to 1 at -75, so a level of -60 gives 10 / 25 = 0.4.
double scoreNoiseCleanliness(const ProcessingResult& r) {
  levelOrNone room = finalRoomToneRMS(r);
  if (!room.ok) {
    room = inputRoomToneRMS(r);
  }
  if (!room.ok) {
    return 0;
  }
  // Negative infinity is the level of digital silence and earns full marks.
  if (std::isinf(room.level) && room.level < 0) {
    return 1;
  }
  return clamp01((-50 - room.level) / 25);
}

// The percentile floor of voice activity, when one was measured.
levelOrNone percentileFloor(const AudioMeasurements& m) {
  if (std::isfinite(m.Noise.Floor) && m.Noise.Floor != 0) {
    return {m.Noise.Floor, true};
  }
  return {};
}

// Blends how low the floor is with how far speech stands above it. For a floor of -60 and speech
// at -20, the parts are 15 / 30 = 0.5 and 24 / 29 = 0.83, giving about 0.73. Without a speech
// profile the floor part alone decides.
double recordingCleanliness(const AudioMeasurements& m) {
  const NoiseProfile* room = m.Regions.NoiseProfilePtr();
  // Without a room tone (no pause qualified) the percentile floor stands in.
  const levelOrNone fallback = percentileFloor(m);
  // With no floor at all, 0 is used, which clamps the floor part to 0.
  const double floor = room != nullptr ? room->MeasuredNoiseFloor : (fallback.ok ? fallback.level : 0);
  const double floorPart = clamp01((-45 - floor) / 30);
  const SpeechCandidateMetrics* speech = m.Regions.SpeechProfile();
  if (speech == nullptr) {
    return floorPart;
  }
  const double separationPart = clamp01((speech->MomentaryLUFS - floor - 16) / 29);
  return 0.3 * floorPart + 0.7 * separationPart;
}

// Input louder than -23 costs nothing. The level part stays at 1 down to -29 and reaches 0 at -41;
// the range part is 1 up to an LRA of 13 and 0 from 22.
double recordingLevel(const AudioMeasurements& m) {
  const double shortfall = std::max(0.0, -23 - m.Loudness.InputI);
  const double levelPart = clamp01((18 - shortfall) / 12);
  const double rangePart = clamp01((22 - m.Loudness.InputLRA) / 9);
  return 0.6 * levelPart + 0.4 * rangePart;
}

}  // namespace

QualityScore starsForScore(double score) {
  for (const starBand& band : qualityStarBands) {
    if (score >= band.minimum) {
      return {score, band.stars, band.label};
    }
  }
  // Reached by negative scores and by NaN, which fails every comparison above; the score itself is
  // kept as it is.
  return {score, 1, "Poor"};
}

QualityScore ComputeQualityScore(const ProcessingResult* result) {
  if (result == nullptr) {
    // Zero stars mark a missing result, since starsForScore never gives fewer than one.
    return {0, 0, "Poor"};
  }
  const ProcessingResult& r = *result;
  double target = -16;
  // A requested target of 0 counts as unset and leaves the default of -16.
  if (r.NormResult && r.NormResult->RequestedTargetI != 0) {
    target = r.NormResult->RequestedTargetI;
  }
  // Full marks within 0.5 of the target, none from 3 away; a miss of 1.75 gives 0.5.
  const double loudnessPart = clamp01((3 - std::fabs(r.OutputLUFS - target)) / 2.5);
  double truePeak = 0;
  // A skipped normalisation has no output peak to rate, so the filtered measurements are used. If
  // those are absent too, the peak stays 0 and earns nothing.
  if (r.NormResult && !r.NormResult->Skipped) {
    truePeak = r.NormResult->OutputTP;
  } else if (r.FilteredMeasurements) {
    truePeak = r.FilteredMeasurements->Loudness.OutputTP;
  }
  const double peakPart = clamp01(-truePeak);
  const double cleanliness = scoreNoiseCleanliness(r);
  // Parts of 1, 1 and 0.4 give 0.5 + 0.3 + 0.08, a score of 88 and four stars.
  return starsForScore(((0.5 * loudnessPart + 0.3 * peakPart) + 0.2 * cleanliness) * 100);
}

QualityScore ComputeRecordingScore(const AudioMeasurements* measurements) {
  if (measurements == nullptr) {
    return {0, 0, "Poor"};
  }
  const AudioMeasurements& m = *measurements;
  const double cleanliness = recordingCleanliness(m);
  // Peaks at -6 or lower earn full marks, and peaks at -1 or higher none.
  const double peakPart = clamp01((-1 - m.Loudness.InputTP) / 5);
  const double levelPart = recordingLevel(m);
  return starsForScore(((0.5 * cleanliness + 0.3 * peakPart) + 0.2 * levelPart) * 100);
}

// Suggests a whole-number change that brings peaks near -6: a peak of +2.3 gives -8, and one of
// -20 gives +14. Peaks from -12 to -1, both ends included, keep the default verdict and change.
GainAdviceResult GainAdvice(double truePeak) {
  GainAdviceResult a;
  a.PeakDBTP = truePeak;
  if (truePeak >= 0) {
    a.Verdict = GainAdviceKind::GainClipping;
    a.ChangeDB = -roundHalfAway(truePeak + 6);
  } else if (truePeak > -1) {
    a.Verdict = GainAdviceKind::GainHot;
    a.ChangeDB = -roundHalfAway(truePeak + 6);
  } else if (truePeak < -12) {
    a.Verdict = GainAdviceKind::GainQuiet;
    a.ChangeDB = roundHalfAway(-6 - truePeak);
  }
  return a;
}

std::string GainAdviceResult::Message() const {
  // The sign is dropped because the words "Raise" and "Lower" already give the direction.
  const double change = std::fabs(ChangeDB);
  switch (Verdict) {
    case GainAdviceKind::GainQuiet:
      return fmt::format("Quiet. Peaks at {:+.1f} \u33c8TP. Raise input gain ~{:.0f} \u33c8.", PeakDBTP, change);
    case GainAdviceKind::GainHot:
      return fmt::format("Hot. Peaks at {:+.1f} \u33c8TP. Lower input gain ~{:.0f} \u33c8.", PeakDBTP, change);
    case GainAdviceKind::GainClipping:
      return fmt::format("Clipping. Peaks at {:+.1f} \u33c8TP. Lower input gain ~{:.0f} \u33c8.", PeakDBTP, change);
    default:
      return fmt::format("Level well set. Peaks at {:+.1f} \u33c8TP. No action required.", PeakDBTP);
  }
}

namespace {

// The input floor shown to the user, and whether it is the percentile floor
// (on the momentary-loudness axis) that stands in without a room tone.
struct displayFloor {
  levelOrNone floor;
  bool percentile = false;
};

// Tries the sources in a fixed order: the room tone profile, only for voice-activated noise, then
// the elected sample's RMS level, then the percentile floor. Zero or non-finite values fall
// through to the next source.
displayFloor inputDisplayFloor(const AudioMeasurements& m) {
  const NoiseProfile* room = m.Regions.NoiseProfilePtr();
  if (m.Noise.VoiceActivated && room != nullptr && std::isfinite(room->MeasuredNoiseFloor) &&
      room->MeasuredNoiseFloor != 0) {
    return {{room->MeasuredNoiseFloor, true}};
  }
  if (m.Regions.ElectedRoomToneSample) {
    const double level = m.Regions.ElectedRoomToneSample->RMSLevel;
    if (std::isfinite(level) && level != 0) {
      return {{level, true}};
    }
  }
  // As for the recording score: the report's noise floor, which exists
  // whenever voice activity found one.
  const levelOrNone percentile = percentileFloor(m);
  // The flag follows ok, so an absent floor is never reported as a percentile one.
  return {percentile, percentile.ok};
}

}  // namespace

levelOrNone InputDisplayNoiseFloorDB(const AudioMeasurements* m) {
  return m == nullptr ? levelOrNone{} : inputDisplayFloor(*m).floor;
}

// Repeats the same selection as InputDisplayNoiseFloorDB, so the flag always describes the floor
// shown there.
bool InputDisplayNoiseFloorIsPercentile(const AudioMeasurements* m) {
  return m != nullptr && inputDisplayFloor(*m).percentile;
}

levelOrNone OutputNoiseFloor(const ProcessingResult& r) { return finalRoomToneRMS(r); }

levelOrNone InputNoiseFloor(const ProcessingResult& r) { return InputDisplayNoiseFloorDB(r.Measurements.get()); }

// Returns 0 without a normalisation result, which a caller cannot tell from a measured peak of 0.
double OutputTP(const ProcessingResult& r) { return r.NormResult ? r.NormResult->OutputTP : 0; }

double OutputLRA(const ProcessingResult& r) {
  return r.NormResult && r.NormResult->FinalMeasurements ? r.NormResult->FinalMeasurements->Loudness.OutputLRA : 0;
}

}  // namespace murmel::processor
