// Loudness normalisation of the filtered file of pass 2, in two passes behind
// the planned limiter: pass 3 ("Measuring") runs loudnorm in its measuring
// form and reads its statistics file; pass 4 ("Normalising") runs loudnorm in
// its linear two-pass form with those values, resamples, removes clicks,
// limits, measures and writes the result over the pass-2 file.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "audio/reader.h"
#include "base/error.h"
#include "ffmpeg/functions.h"
#include "processor/encoder.h"
#include "processor/file_write.h"
#include "processor/filters.h"
#include "processor/frame_processor.h"
#include "processor/limiter.h"
#include "processor/measurements.h"
#include "processor/records.h"

namespace murmel::processor {

// loudnorm's statistics file, every value as the text the filter wrote; a
// missing key leaves its field empty (the keys: kLoudnormStatsFields below).
struct LoudnormStats {
  std::string InputI;
  std::string InputTP;
  std::string InputLRA;
  std::string InputThresh;
  std::string OutputI;
  std::string OutputTP;
  std::string OutputLRA;
  std::string OutputThresh;
  std::string NormalizationType;
  std::string TargetOffset;
};

struct LoudnormValue {
  double Value = 0;
  bool OK = false;  // the text parsed as a number
};

// The statistics parsed.
struct LoudnormMeasured {
  LoudnormValue InputI;
  LoudnormValue InputTP;
  LoudnormValue InputLRA;
  LoudnormValue InputThresh;
  LoudnormValue OutputI;
  LoudnormValue OutputTP;
  LoudnormValue OutputLRA;
  LoudnormValue OutputThresh;
  LoudnormValue TargetOffset;
  LoudnormValue TargetDeviation;  // OutputI minus the effective target
  std::string NormalizationType;
};

// Each value of loudnorm's statistics: its key in the file, its text, for a
// number its parsed value, and for the input's four values what pass 3
// takes of it. The file's reader, parseLoudnormMeasured, pass 3's reader and
// the run record's reader walk this table.
struct loudnormStatsField {
  std::string_view key;
  std::string LoudnormStats::*text;
  LoudnormValue LoudnormMeasured::*value;  // nullptr for a text
  double LoudnormMeasurement::*pass3 = nullptr;
};

inline constexpr std::array<loudnormStatsField, 10> kLoudnormStatsFields{{
    {"input_i", &LoudnormStats::InputI, &LoudnormMeasured::InputI, &LoudnormMeasurement::InputI},
    {"input_tp", &LoudnormStats::InputTP, &LoudnormMeasured::InputTP, &LoudnormMeasurement::InputTP},
    {"input_lra", &LoudnormStats::InputLRA, &LoudnormMeasured::InputLRA, &LoudnormMeasurement::InputLRA},
    {"input_thresh", &LoudnormStats::InputThresh, &LoudnormMeasured::InputThresh, &LoudnormMeasurement::InputThresh},
    {"output_i", &LoudnormStats::OutputI, &LoudnormMeasured::OutputI},
    {"output_tp", &LoudnormStats::OutputTP, &LoudnormMeasured::OutputTP},
    {"output_lra", &LoudnormStats::OutputLRA, &LoudnormMeasured::OutputLRA},
    {"output_thresh", &LoudnormStats::OutputThresh, &LoudnormMeasured::OutputThresh},
    {"normalization_type", &LoudnormStats::NormalizationType, nullptr},
    {"target_offset", &LoudnormStats::TargetOffset, &LoudnormMeasured::TargetOffset},
}};

struct NormalisationResult : LimiterDiagnostics {
  double InputLUFS = 0;    // pass 3, behind the limiter prefix
  double InputTP = 0;      // dBTP, pass 3
  double OutputLUFS = 0;   // the last ebur128 value of the pass-4 output
  double OutputTP = 0;     // dBTP, likewise
  double GainApplied = 0;  // dB: effective target minus InputLUFS
  bool WithinTarget = false;
  bool Skipped = false;                                   // normalisation is disabled; nothing else is set
  std::optional<processor::LoudnormStats> LoudnormStats;  // pass 4's, absent when unreadable
  std::optional<LoudnormMeasured> LoudnormParsed;
  double RequestedTargetI = 0;
  double EffectiveTargetI = 0;
  bool LinearModeForced = false;
  bool ActualNormDynamic = false;
  std::string Pass3FilterPrefix;
  Nanoseconds RegionMeasurementTime{0};
  std::optional<OutputMeasurements> FinalMeasurements;
};

// ---------------------------------------------------------------------------
// The replaceable operations of the normalisation

using graphSetupFunc =
    std::function<std::expected<FilterGraphSetup, Error>(ffmpeg::AVCodecContext decoder, std::string_view chain)>;

using loudnormWriterFactory = std::function<std::expected<std::unique_ptr<flacFrameWriter>, Error>(
    const std::string& path, ffmpeg::AVFilterContext sink)>;

// createOutputEncoder, seen through the writer interface.
std::expected<std::unique_ptr<flacFrameWriter>, Error> createFlacFrameWriter(const std::string& path,
                                                                             ffmpeg::AVFilterContext sink);

// The operations the normalisation reaches outside itself; the default value
// holds the real ones. With neither a runner nor a set-up given, passes 3
// and 4 run as the pass pipeline; a replaced one of them makes each pass one
// graph set up and run by the two (the one not replaced taking
// setupFilterGraph or runFilterGraph).
struct normalisationDeps {
  oneGraphRunner runner{};
  graphSetupFunc setup{};
  loudnormWriterFactory newWriter = createFlacFrameWriter;
  RenameFunc rename = systemRename;
};

// ---------------------------------------------------------------------------
// Normalisation

// Why a recording cannot be normalised, from loudnorm's integrated loudness
// and the length in seconds (0 when unknown): below -70 LUFS (minus infinity
// when no block passed the gate) it is "audio too short for a loudness
// measurement (<s, two decimals> s; at least 0.4 s needed)" when shorter than
// one loudness measurement, else "cannot normalise silent audio (measured
// <level, one decimal> LUFS)". No error when it can be normalised. Pass 3
// asks it about the filtered file; analysis-only mode, through
// InputNormalisationRefusal, about the input as pass 1 measured it.
Error NormalisationRefusal(double integratedLUFS, double seconds);

// Why processing would refuse the input as pass 1 measured it: its
// DownmixCancellation, else NormalisationRefusal of its integrated loudness
// and duration, the meter's -70 read as loudnorm's minus infinity; no error
// for null measurements.
Error InputNormalisationRefusal(const AudioMeasurements* measurements);

// Whether the mono downmix that passes 2 to 4 process is silent while the
// input, in its own channels, measures well above silence: "cannot process
// audio that is silent in mono (the input measures <level, one decimal>
// LUFS): the channels cancel each other out in the mono downmix". No error
// otherwise, and for null measurements.
Error DownmixCancellation(const AudioMeasurements* measurements);

// Passes 3 and 4 over the pass-2 file at path, which afterwards holds the
// normalised audio. With normalisation disabled a Skipped result comes back and
// nothing is reported, measured or written. The configuration and the pass-2
// measurements are required; the pass-1 measurements give the report duration
// and the regions to re-measure. Errors: "normalisation config is nil",
// "normalisation output measurements are nil", "loudnorm measurement pass
// failed: <cause>", "cannot normalise silent audio (measured <level, one
// decimal> LUFS)", "loudnorm measured an unusable value (...)", "loudnorm
// application failed: <cause>". No temporary file remains on any path. The
// graphs, the writer and the rename of pass 4 come from deps.
// measuredBeside, when given, is pass 3's measurement of the file taken
// beside pass 2, which stands for pass 3 when the limiter plan has no prefix.
struct pass3Measurement;
std::expected<NormalisationResult, Error> ApplyNormalisation(
    const std::stop_token& token, const std::string& path, const EffectiveFilterConfig* config,
    const OutputMeasurements* outputMeasurements, const AudioMeasurements* measurements,
    const ProgressCallback& progress, const debugLogger& logger, const normalisationDeps& deps = {},
    const pass3Measurement* measuredBeside = nullptr);

// ---------------------------------------------------------------------------
// Pass 3

// What pass 3 gives.
struct pass3Measurement {
  LoudnormMeasurement measurement;
  double duration = 0;  // seconds, of the measured file as its container gives it
};

// Measures the pass-2 file with the prefix and loudnorm in its measuring form;
// uses the runner and the set-up of deps only (neither given: the pass
// pipeline, whose plan the logger hears about when it is given up). Errors: "failed to open input: <cause>",
// "failed to create loudnorm stats file: <cause>", "failed to create filter
// graph: <cause>", "loudnorm measurement loop failed: <cause>", "failed to read
// loudnorm stats file: <cause>", "invalid loudnorm <key> value <quoted text>:
// <cause>". The statistics file is removed on every path.
std::expected<pass3Measurement, Error> measureWithLoudnorm(const std::stop_token& token, const std::string& path,
                                                           const EffectiveFilterConfig& config,
                                                           const std::string& prefix, const ProgressCallback& progress,
                                                           const debugLogger& logger = debugLogger(),
                                                           const normalisationDeps& deps = {});

// Reads the statistics file of a pass-3 measurement; duration is the
// measured file's. Errors: "failed to read loudnorm stats file: <cause>",
// "invalid loudnorm <key> value <quoted text>: <cause>".
std::expected<pass3Measurement, Error> readPass3Statistics(const std::string& statsPath, double duration);

// The pass-3 chain: the prefix (when not empty) and the measuring loudnorm
// stage writing its statistics to statsPath.
std::string buildLoudnormMeasureFilterSpec(const EffectiveFilterConfig& config, const std::string& prefix,
                                           const std::string& statsPath);

// Reads the JSON object (from the first "{" to the last "}") of a statistics
// file. Errors: "no JSON found in loudnorm stats file <path>: <cause>"
// (unreadable), "no JSON found in loudnorm stats file <path> (read <n> bytes)",
// "failed to parse loudnorm JSON: <cause>".
std::expected<LoudnormStats, Error> parseLoudnormStatsFile(const std::string& path);

// The text, trimmed, as a 64-bit float ("inf", "-inf", "nan" in any case
// included); not OK (and 0) when it does not parse.
LoudnormValue parseLoudnormValue(std::string_view text);

// Absent for absent statistics.
std::optional<LoudnormMeasured> parseLoudnormMeasured(const LoudnormStats* stats, double effectiveTarget);

// Whether loudnorm reported its dynamic mode; logs a warning naming path when
// it did.
bool loudnormFellBackToDynamic(const LoudnormStats* stats, const std::string& path, const debugLogger& logger);

// ---------------------------------------------------------------------------
// Pass 4

// The pass-4 chain: prefix, linear loudnorm with the pass-3 values, resample
// to sampleRate, de-click, brick-wall limiter, the measuring stages and the
// output format. config carries the effective target. loudnorm's offset is
// written as 0: in linear mode loudnorm replaces it by the gain itself, and in
// its dynamic fall-back it would apply the whole gain a second time.
std::string buildLoudnormFilterSpec(const EffectiveFilterConfig& config, const LoudnormMeasurement& measurement,
                                    const limiterPlan& plan, int64_t sampleRate, const std::string& statsPath);

// The true-peak target of the pass-4 loudnorm stage: the projected peak plus
// 0.3 dB, within loudnorm's TP range (-9 to 0).
double loudnormInternalTP(double effectiveTarget, const LoudnormMeasurement& measurement);

}  // namespace murmel::processor
