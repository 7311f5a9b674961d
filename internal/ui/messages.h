// The records the orchestration and the views share: the messages sent to
// the processing and analysis-only views, the per-file state of the
// processing view, the digest of a file's tuned chain that its side boxes
// draw, and the outcome of one file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "processor/filters.h"
#include "processor/normalise.h"
#include "processor/processor.h"
#include "processor/records.h"
#include "processor/scores.h"
#include "tui/msg.h"

namespace murmel::ui {

// The state of one file in the processing view.
enum class FileStatus : int64_t {
  Queued = 0,
  Analysing = 1,
  Processing = 2,
  Normalising = 3,
  Complete = 4,
  Failed = 5,
};

// Active while a pass runs on the file (analysing, processing, normalising).
bool fileActive(FileStatus status);
// Settled (queued, complete, failed): its entry depends only on status and width.
bool stableFileEntryStatus(FileStatus status);

// A small digest of one file's tuned chain, key measurements and limiter
// state, drawn by the side boxes of its pass box. Compared field by field, so
// a digest holding a NaN never equals another.
struct AdaptedSummary {
  bool ChainReady = false;
  bool DownmixMono = false;
  int64_t SampleRate = 0;  // Hz
  double HighPassHz = 0;
  double LowPassHz = 0;
  bool DenoiseNLM = false;
  bool DenoiseFFT = false;
  double GateThreshDB = 0;
  double CompThreshDB = 0;
  bool DeesserOn = false;
  double DeesserI = 0;
  bool LimiterReady = false;
  bool LimiterEnabled = false;
  double LimiterCeiling = 0;  // dBTP
  bool HasSpeech = false;
  double VoiceAvgDB = 0;
  bool HasNoiseFloor = false;
  double NoiseFloorDB = 0;
  double SeparationDB = 0;
  double InputLRA = 0;
  double GateRatio = 0;
  double TruePeakDBTP = 0;
  bool HasSibilance = false;
  double SibilanceDB = 0;
  double GateDepthDB = 0;
  double InputLUFS = 0;

  // A copy with the limiter known; enabled flag and ceiling from the
  // result's limiter diagnostics when a result is given, else kept.
  AdaptedSummary WithLimiter(const processor::NormalisationResult* result) const;
  // The same from a limiter progress report.
  AdaptedSummary WithLimiterProgress(const processor::LimiterProgress* limiter) const;

  bool operator==(const AdaptedSummary&) const = default;
};

// The digest of a tuned configuration, its diagnostics and the pass-1
// measurements; all zero (not ready) without a configuration or measurements.
AdaptedSummary NewAdaptedSummary(const processor::EffectiveFilterConfig* config,
                                 const processor::AdaptiveDiagnostics* diagnostics,
                                 const processor::AudioMeasurements* measurements);

// The outcome of one file. When Error is set every other field is zero.
struct CompletionResult {
  double InputLUFS = 0;
  double OutputLUFS = 0;
  double FinalNoiseFloor = 0;  // dBFS, room tone re-measured in the output
  double InputNoiseFloor = 0;  // dBFS, as shown to the user
  bool HaveFinalNoiseFloor = false;
  bool HaveInputNoiseFloor = false;
  double OutputTP = 0;   // dBTP, 0 without normalisation
  double OutputLRA = 0;  // LU, 0 without final measurements
  std::string OutputPath;
  processor::QualityScore Quality;
  processor::QualityScore RecordingQuality;
  std::chrono::nanoseconds ProcessingTime{0};
  // The normalisation did not reach its target (loudnorm fell back to its
  // dynamic mode and landed off it): the file is published at OutputLUFS,
  // TargetLUFS is where it was meant to be.
  bool TargetMissed = false;
  double TargetLUFS = 0;  // LUFS
  ::murmel::Error Error;
};

// ---------------------------------------------------------------------------
// Messages to the processing view. FileIndex is the file's position in the
// input list, from 0.

// A worker took the file; FileName holds its input path.
struct FileStartMsg {
  int64_t FileIndex = 0;
  std::string FileName;
};

// One progress report of a pass.
struct ProgressMsg {
  int64_t FileIndex = 0;
  processor::PassNumber Pass = 0;
  std::string PassName;
  double Progress = 0;  // 0 to 1 within the pass
  double Level = 0;     // dB
  bool HasLevel = false;
  double Duration = 0;  // seconds of input audio, 0 when unknown
  std::shared_ptr<const processor::AudioMeasurements> Measurements;
};

// The file's tuned chain, analysis digest and limiter state, as far as known.
struct AdaptedSummaryMsg {
  int64_t FileIndex = 0;
  AdaptedSummary Summary;
};

// The file finished; it failed when Error is set. The result's fields are the
// message's own: FileCompleteMsg{result, index}.
struct FileCompleteMsg : CompletionResult {
  int64_t FileIndex = 0;
};

// Every file and every image render is done.
struct AllCompleteMsg {};

// The processing view's own animation tick; sent by nothing else.
struct meterTickMsg {};

// ---------------------------------------------------------------------------
// Messages to the analysis-only view.

// The workers put the input path in both FileName and FilePath.
struct AnalysisStartMsg {
  int64_t FileIndex = 0;
  std::string FileName;
  std::string FilePath;
};

struct AnalysisProgressMsg {
  int64_t FileIndex = 0;
  double Progress = 0;  // 0 to 1
  double Level = 0;     // dB
  bool HasLevel = false;
};

struct AnalysisCompleteMsg {
  int64_t FileIndex = 0;
  std::optional<processor::AnalysisResult> Result;
  ::murmel::Error Error;
};

// ---------------------------------------------------------------------------
// Per-file state of the processing view.

// The side boxes as last drawn, with the digest and height they were drawn for.
struct statusBoxCache {
  bool valid = false;
  AdaptedSummary summary;
  int joinHeight = 0;
  std::string chain;
  std::string analysis;
};

// One input file; the embedded CompletionResult is copied from its complete
// message.
struct FileProgress : CompletionResult {
  std::string InputPath;
  FileStatus Status = FileStatus::Queued;
  processor::PassNumber CurrentPass = 0;
  std::string PassName;
  double Progress = 0;
  std::chrono::steady_clock::time_point StartTime{};  // start of the current pass
  std::chrono::nanoseconds ElapsedTime{0};            // StartTime to the last progress message
  double Duration = 0;                                // seconds; the first positive one reported
  std::shared_ptr<const processor::AudioMeasurements> Measurements;
  AdaptedSummary Summary;
  ui::statusBoxCache statusBoxCache;
  double CurrentLevel = 0;
  bool HasLevel = false;
  double PeakLevel = -70;  // highest level so far over all passes
};

// The spring state of a file's animated level, progress and peak.
struct meterState {
  double pos = -70;
  double vel = 0;
  double progPos = 0;
  double progVel = 0;
  double peakPos = -70;
  double peakVel = 0;
};

// The rendering of a settled entry and what it was rendered for.
struct fileEntryCache {
  bool valid = false;
  FileStatus status = FileStatus::Queued;
  int termWidth = 0;
  std::string rendered;
};

// The last rendering of a file's active entry put into the viewport (empty
// when the file was not active then).
struct activeFileEntryCache {
  std::string rendered;
};

struct Model;

// What is printed once the processing view has closed: the completion
// summary (every complete and failed file; without its title and box, only
// the entries not printed yet, when the model printed them as the files
// finished), then each file that was not processed because the run was
// stopped, a line counting them, and a line counting the files that missed
// their loudness target. It ends with the counts and the failed files with
// their reasons, so that a long batch shows them last: always when the
// entries were printed as they finished (with the failed files when there
// was more than one), and on a terminal when the summary is taller than it.
// The skipped entries, when given, follow the files that were not processed.
std::string RunSummary(const Model& model, std::string_view skipped = {});

}  // namespace murmel::ui
