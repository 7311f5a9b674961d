// The verdicts that summarise a file: a quality score of the processed
// output, a recording score of the input as recorded, and advice on the
// recorder's input gain. Pure computation on finished results.
#pragma once

#include <cstdint>
#include <string>

#include "processor/processor.h"
#include "processor/records.h"

namespace murmel::processor {

struct QualityScore {
  double Score = 0;   // 0 to 100; NaN when a measured input was NaN
  int64_t Stars = 0;  // 1 to 5; 0 only for a null input
  std::string Label;
};

enum class GainAdviceKind : int64_t { GainWellSet = 0, GainQuiet = 1, GainHot = 2, GainClipping = 3 };

struct GainAdviceResult {
  GainAdviceKind Verdict = GainAdviceKind::GainWellSet;
  double PeakDBTP = 0;
  double ChangeDB = 0;  // whole dB: positive raise, negative lower

  std::string Message() const;
};

QualityScore ComputeQualityScore(const ProcessingResult* result);
QualityScore ComputeRecordingScore(const AudioMeasurements* measurements);
GainAdviceResult GainAdvice(double truePeak);

struct levelOrNone {
  double level = 0;
  bool ok = false;
};

// The input's noise floor as shown to the user: the room tone's level when
// one was elected, else the percentile floor of voice activity.
levelOrNone InputDisplayNoiseFloorDB(const AudioMeasurements* measurements);
// Whether that floor is the percentile floor, a momentary-loudness level.
bool InputDisplayNoiseFloorIsPercentile(const AudioMeasurements* measurements);
levelOrNone OutputNoiseFloor(const ProcessingResult& result);
levelOrNone InputNoiseFloor(const ProcessingResult& result);
double OutputTP(const ProcessingResult& result);
double OutputLRA(const ProcessingResult& result);

// Stars and label of a score: the first band whose minimum it reaches.
QualityScore starsForScore(double score);

}  // namespace murmel::processor
