// The per-file pipeline: pass 1 (measure), tuning, pass 2 (filter into a
// hidden temporary FLAC file), region re-measurement, passes 3 and 4
// (measure and normalise the loudness), and publication under a name that
// carries the loudness reached; and its analysis-only counterpart.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "processor/adaptive.h"
#include "processor/file_write.h"
#include "processor/filters.h"
#include "processor/measurements.h"
#include "processor/normalise.h"
#include "processor/records.h"

namespace murmel::processor {

// The input as opened for pass 2.
struct InputMetadata {
  int64_t SampleRate = 0;
  int64_t Channels = 0;
  double DurationSecs = 0;  // 0 when the container gives none
  // Damaged packets pass 2 skipped.
  int64_t SkippedPackets = 0;
  // What pass 2 decoded; the output holds silence where audio was missing.
  DecodedAudio Audio;
};

// Wall-clock time spent re-measuring the elected regions.
struct RegionMeasurementTimings {
  Nanoseconds FilteredOutput{0};
  Nanoseconds FinalOutput{0};
};

struct ProcessingResult {
  std::string InputPath;  // the file that was processed, as given
  std::string OutputPath;
  double InputLUFS = 0;
  double OutputLUFS = 0;
  std::shared_ptr<const AudioMeasurements> Measurements;
  std::shared_ptr<const EffectiveFilterConfig> Config;
  std::shared_ptr<const AdaptiveDiagnostics> Diagnostics;
  processor::InputMetadata InputMetadata;
  // The published file's duration in seconds; 0 when it could not be read.
  double PublishedDurationSecs = 0;
  RegionMeasurementTimings RegionTimings;
  std::optional<OutputMeasurements> FilteredMeasurements;  // absent when pass 2 measured nothing
  std::optional<NormalisationResult> NormResult;           // absent when passes 3 and 4 did not run
};

struct AnalysisResult {
  std::shared_ptr<const AudioMeasurements> Measurements;
  std::shared_ptr<const EffectiveFilterConfig> Config;  // absent when the tuning produced none
  std::shared_ptr<const AdaptiveDiagnostics> Diagnostics;
  Nanoseconds AnalysisDuration{0};
  Nanoseconds AdaptationDuration{0};
};

// How ProcessAudio names the file it publishes. The default is the input's
// own stem, with nothing refused.
struct OutputNaming {
  std::string Stem;  // the published name's stem; empty for the input's
  // Asked about the published path before anything is published; an error
  // fails the file. May be empty.
  std::function<Error(const std::string& publishedPath)> Guard;
};

// Runs the four passes on one file and publishes the result beside it. The
// folder must take a new file before pass 1 starts. Errors: "failed to create
// pass 2 temp output: <cause>", "pass 1 failed: <cause>" (also around
// DownmixCancellation's error when the mono downmix the later passes process
// is silent while the input is not), "adaptive config failed for <input
// path>: base filter config is nil or invalid", "pass 2 failed: <cause>"
// (also around "input file changed while it was processed:
// <input path> (<what changed>)" when the input is not the file pass 1 read),
// "pass 3 failed: <cause>", "failed to publish output: <cause>" (also around
// the guard's error), and the token's own error when it is cancelled between
// passes. No temporary file is left behind on any failure. The pass-2
// temporary output and the publication go through deps.
std::expected<ProcessingResult, Error> ProcessAudio(const std::stop_token& token, const std::string& inputPath,
                                                    const BaseFilterConfig& base, const ProgressCallback& progress,
                                                    const OutputNaming& naming = {}, const outputFileDeps& deps = {});

// Pass 1 and the tuning, timed, writing nothing. Error:
// "analysis failed: <cause>".
std::expected<AnalysisResult, Error> AnalyseOnlyDetailed(const std::stop_token& token, const std::string& inputPath,
                                                         const BaseFilterConfig& base,
                                                         const ProgressCallback& progress);

// Pass 2: the configuration's chain from the input into a FLAC file at
// outputPath; gives the input as it was opened. When slot is given it
// receives the output's measurements (absent when none arrived). The logger
// hears how the pass was cut into stages when it could not be as planned.
// When beside is given it receives pass 3's measurement of the written file
// without a prefix (absent when the measurement could not be taken).
std::expected<InputMetadata, Error> processWithFilters(
    const std::stop_token& token, const std::string& inputPath, const std::string& outputPath,
    const EffectiveFilterConfig& config, const ProgressCallback& progress,
    const std::shared_ptr<const AudioMeasurements>& measurements, std::optional<OutputMeasurements>* slot,
    const debugLogger& logger = debugLogger(), std::optional<pass3Measurement>* beside = nullptr);

// The published path: "<stem>-LUFS-<n>-processed.flac" beside the input, from
// the input's stem or, when given, from stem.
std::string generateLUFSOutputPath(const std::string& inputPath, int64_t lufs, std::string_view stem = {});

// The loudness without its sign, to the nearest whole number, halves away from zero.
int64_t lufsFilenameValue(double outputLUFS);

}  // namespace murmel::processor
