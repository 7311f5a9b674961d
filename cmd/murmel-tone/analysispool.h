// Analysis-only mode: pass 1 and the tuning for each input, with the inline
// view when standard output is a terminal and plain text otherwise, then an
// analysis report and run record beside each input (with --diagnostics also
// the sidecars and the "input" spectrograms).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/reader.h"
#include "base/error.h"
#include "cli/styles.h"
#include "pool.h"
#include "processor/filters.h"
#include "processor/processor.h"
#include "processor/records.h"
#include "processor/runrecord.h"
#include "processor/sidecars.h"
#include "processor/spectrogram.h"
#include "report/report.h"
#include "term/profile.h"
#include "tui/program.h"

namespace murmel::cmd {

using openMetadataFunc = std::function<std::expected<audio::Metadata, Error>(const std::string& path)>;
using analyseFunc = std::function<std::expected<processor::AnalysisResult, Error>(
    const std::stop_token&, const std::string&, const processor::BaseFilterConfig&,
    const processor::ProgressCallback&)>;
// Renders one image: token, image, record, input path, output path (empty
// here) and the directory the image goes to.
using analysisRenderFunc =
    std::function<Error(const std::stop_token&, const processor::SpectrogramImage&, const processor::RunRecord*,
                        const std::string&, const std::string&, const std::string&)>;

// Opens the input and closes it at once; its error unchanged.
std::expected<audio::Metadata, Error> openAudioMetadata(const std::string& path);

// Whether the inline view can be drawn: standard output is a terminal that
// can move its cursor (a dumb one gets the plain lines).
bool canDrawInlineView();

// What the pool workers call; the default value holds the real operations.
struct analysisPoolDeps {
  analyseFunc analyse = processor::AnalyseOnlyDetailed;
  openMetadataFunc openMetadata = openAudioMetadata;
};

// The replaceable dependencies of the mode; the default value holds the real
// ones: standard output, canDrawInlineView, openAudioMetadata,
// AnalyseOnlyDetailed, PrintError, PrintWarning, the report, record and
// sidecar writers and RenderSpectrogramImage.
struct analysisOnlyDeps {
  term::Writer* stdout = &term::Stdout();
  std::function<bool()> hasTTY = canDrawInlineView;
  openMetadataFunc openMetadata = openAudioMetadata;
  analyseFunc analyse = processor::AnalyseOnlyDetailed;
  std::function<void(std::string_view)> printError = cli::PrintError;
  std::function<void(std::string_view)> printWarning = cli::PrintWarning;  // may be empty: no warnings printed
  markdownWriterFunc writeMarkdownReport = report::WriteMarkdownReport;
  recordWriterFunc writeRunRecord = processor::WriteRunRecord;
  sidecarWriterFunc writeSidecars = processor::WriteRunRecordSidecars;
  analysisRenderFunc renderSpectrogram = processor::RenderSpectrogramImage;
  // How the inline view meets the terminal (standard input and output).
  tui::Options viewOptions;
};

// One per input, written only by its worker and read after the pool ended.
// A slot holds a result or an error once its file ran, neither when it never
// started.
struct analysisSlot {
  std::optional<processor::AnalysisResult> result;
  std::optional<audio::Metadata> meta;
  Error err;
};

inline constexpr std::string_view kAnalysisReportFormat = "Failed to write analysis report for {}: {}";
inline constexpr std::string_view kAnalysisRecordFormat = "Failed to write analysis run record for {}: {}";
inline constexpr std::string_view kAnalysisSidecarsFormat = "Failed to write analysis run record sidecars for {}: {}";
inline constexpr std::string_view kAnalysisSpectrogramFormat = "Failed to render analysis spectrogram {} for {}: {}";

// How an analysis-only run ended.
struct analysisRunOutcome {
  // Files whose analysis failed; cancelled ones are not counted.
  int64_t failures = 0;
  // The user quit the view ("q", ctrl+c) before every file was done.
  bool stoppedByUser = false;
  // The inputs that were cancelled or never started, in input order.
  std::vector<std::string> notAnalysed;
  // The error the view ended with, when it did (already printed).
  Error viewErr;
};

analysisRunOutcome runAnalysisOnly(const std::vector<std::string>& files, const processor::BaseFilterConfig& base,
                                   const processor::debugLogger& sharedLog, int64_t jobs, bool diagnostics,
                                   const analysisOnlyDeps& deps = {});

// The bounded pool with the analysis worker; fills one slot per file.
void runAnalysisPool(const poolEnv& env, std::vector<analysisSlot>& slots, const analysisPoolDeps& deps);

// Writes one file's analysis artefacts and, when asked and the report was
// written, the confirmation lines. With the run's outputs the artefacts take
// the names chosen for the input at index, and none is written when one
// would replace an input: the answer is then false, the file failed. No
// other failure here counts.
bool emitAnalysisReport(const std::string& inputPath, const processor::AnalysisResult& result,
                        const std::optional<audio::Metadata>& meta, bool diagnostics, bool printConfirmation,
                        const analysisOnlyDeps& deps, const std::stop_token& renderToken, renderSemaphore& renderSem,
                        taskGroup& renderWG, const std::function<void(std::string_view)>& lockedPrintError,
                        const runOutputs* outputs = nullptr, size_t index = 0);

// "🗸 <input> → <report>" and, with measurements, the recording and gain
// lines; colours adapted to the writer.
void printAnalysisConfirmation(term::Writer& w, const std::string& inputPath, const std::string& reportPath,
                               const processor::AudioMeasurements* measurements);

// Whether standard output is a character device; false when it cannot be
// examined.
bool isTTY();

}  // namespace murmel::cmd
