// Processing mode: the full-screen view on the main thread, a coordinator
// that feeds the input files to a bounded set of workers, the bridge from
// the pipeline's progress reports to view messages, the emission of each
// processed file's report, run record, sidecars and spectrograms under a
// shared render limit, and the warnings printed after the view closes. The
// bounded pool and the artefact emission serve analysis-only mode too.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/styles.h"
#include "outputs.h"
#include "processor/filters.h"
#include "processor/processor.h"
#include "processor/records.h"
#include "processor/runrecord.h"
#include "processor/sidecars.h"
#include "report/report.h"
#include "sync.h"
#include "term/profile.h"
#include "tui/msg.h"
#include "tui/program.h"
#include "ui/messages.h"

namespace murmel::cmd {

using SteadyClock = std::chrono::steady_clock;
using NowFunc = std::function<SteadyClock::time_point()>;

// Delivers a message to the running view, or drops it once the view has
// ended; never blocks. Empty when there is no view.
using viewSend = std::function<void(tui::Msg)>;

// One queued file.
struct poolJob {
  int64_t index = 0;  // position in the input list, from 0
  std::string path;
};

// What all workers of one pool share.
struct poolEnv {
  std::stop_token stopToken;  // requested once the view has ended, by a quit or not
  viewSend viewSender;        // empty without a view
  std::vector<std::string> files;
  const processor::BaseFilterConfig* base = nullptr;
  processor::debugLogger sharedLog;
  int64_t jobs = 1;
};

using processAudioFunc = std::function<std::expected<processor::ProcessingResult, Error>(
    const std::stop_token&, const std::string&, const processor::BaseFilterConfig&, const processor::ProgressCallback&,
    const processor::OutputNaming&)>;

// The pipeline entry the processing workers call; the default value holds
// the real one.
struct workerPoolDeps {
  processAudioFunc processAudio = [](const auto&... args) { return processor::ProcessAudio(args...); };
};

// One per processing run, shared by all files: at most `jobs` renders at once.
struct processingRenderScheduler {
  explicit processingRenderScheduler(int64_t jobs) : sem(jobs) {}
  renderSemaphore sem;
  taskGroup wg;
};

// Logs "[POOL] <text>" through the file's logger and queues the text.
void sendWarning(const processor::debugLogger& logger, warningQueue& queue, std::string text);

// Prints every queued warning in order, as a person reads it (the log keeps
// the library's codes).
void printWarnings(warningQueue& queue, const std::function<void(std::string_view)>& warn);

using poolWorker = std::function<void(int64_t index, const std::string& path, const processor::debugLogger& logger)>;

// Queues every file in input order and runs min(files, jobs) workers; a
// worker stops when the queue is empty or when the token is cancelled right
// after it took a job (which is then not processed). Afterwards the final
// step, when given, then with a view "[POOL] Sending AllCompleteMsg" and
// AllCompleteMsg.
void runBoundedPool(const poolEnv& env, const std::function<void()>& finalStep, const poolWorker& worker);

// The bridge from one file's progress reports to view messages, and the pass
// clock behind its timings. Callbacks may come from any thread.
class progressHandler {
 public:
  progressHandler(viewSend p, processor::debugLogger log, int64_t fileIndex, NowFunc now = {});

  // The ProgressCallback handed to the pipeline.
  void callback(const processor::ProgressUpdate& update);
  processor::ProgressCallback Callback();

  // The timings of a finished file: passes 1, 3 and 4 from the pass clock,
  // pass 2 as given, and the real-time factor of the input's duration over
  // the time since start (0 without a duration).
  report::Timings timings(std::chrono::nanoseconds pass2, SteadyClock::time_point start,
                          const processor::ProcessingResult& result) const;

  // A pass's time: from its first report to its last one with progress of at
  // least 0.999; zero when it never got there.
  std::chrono::nanoseconds passTime(processor::PassNumber pass) const;
  ui::AdaptedSummary summary() const;

 private:
  SteadyClock::time_point now() const { return now_ ? now_() : SteadyClock::now(); }

  viewSend p_;
  processor::debugLogger log_;
  int64_t fileIndex_;
  NowFunc now_;
  mutable std::mutex mu_;
  std::array<std::optional<SteadyClock::time_point>, 4> passStart_{};
  std::array<std::chrono::nanoseconds, 4> passTime_{};
  ui::AdaptedSummary summary_;
};

// The four failure formats of one mode, each with "{}" placeholders.
struct reportErrorMessages {
  std::string inputPath;
  std::string_view report;       // input path, error
  std::string_view record;       // input path, error
  std::string_view sidecars;     // input path, error
  std::string_view spectrogram;  // bare image name, input path, error
};

inline constexpr std::string_view kProcessingReportFormat = "Report was not written for {}: {}";
inline constexpr std::string_view kProcessingRecordFormat = "Run record was not written for {}: {}";
inline constexpr std::string_view kProcessingSidecarsFormat = "Run record sidecars were not written for {}: {}";
inline constexpr std::string_view kProcessingSpectrogramFormat = "Spectrogram {} was not written for {}: {}";

using renderFunc = std::function<Error(const std::stop_token&, const processor::SpectrogramImage&)>;
using markdownWriterFunc = std::function<Error(const processor::RunRecord*, report::Timings, const std::string&)>;
using recordWriterFunc = std::function<Error(const processor::RunRecord*, const std::string&)>;
using sidecarWriterFunc = std::function<Error(const processor::AudioMeasurements*, const std::string&)>;

// Everything needed to emit one file's artefacts. The writers default to the
// real ones; the renderer, bound to the file, has no default.
struct reportArtefacts {
  // Shared with the render tasks, which only read it.
  std::shared_ptr<processor::RunRecord> rec;
  std::string stem;  // the artefact path without extension
  std::vector<std::string> stages;
  std::shared_ptr<const processor::AudioMeasurements> sidecarMeas;
  report::Timings timings;
  bool diagnostics = false;
  std::stop_token renderToken;
  renderSemaphore* renderSem = nullptr;
  taskGroup* renderWG = nullptr;
  renderFunc render;
  markdownWriterFunc writeMarkdown = report::WriteMarkdownReport;
  recordWriterFunc writeRecord = processor::WriteRunRecord;
  sidecarWriterFunc writeSidecars = processor::WriteRunRecordSidecars;
  std::function<void()> onReportFail;  // may be empty
  std::function<void(std::string)> reportErr;
  reportErrorMessages errMsgs;
  // Refuses a path that must not be written (one of the run's inputs); may
  // be empty.
  std::function<Error(const std::string& path)> checkPath;
};

// The files written beside a stem: the report, the record and, with
// diagnostics, the two sidecars.
std::vector<std::string> artefactPaths(const std::string& stem, bool diagnostics);

// Refuses the first of the paths that checkPath refuses; nothing without a
// checkPath.
Error checkArtefactPaths(const std::function<Error(const std::string&)>& checkPath,
                         const std::vector<std::string>& paths);

// With diagnostics lists the spectrograms in the record first, as pending;
// then writes the report, the record and (with diagnostics) the sidecars,
// each tried whatever happened to the one before; then starts the renders.
// When the last render of the file has ended (made, failed or called off),
// the report is written again with each image linked or marked as not made,
// unless its first write failed. Every failure goes to reportErr. When
// checkPath refuses one of the report, record or sidecars, that is reported
// in its own format, none of them is written, no render starts, and the
// answer is false; an image it refuses is reported as a failed render.
bool emitReportArtefacts(const reportArtefacts& a);

// One task per image, in list order; each waits for a slot or for
// cancellation (then it renders nothing and reports nothing), renders,
// reports a failure to onErr and frees its slot. Every task ends by calling
// onSettled, when given, with the image's index and whether it was made.
void launchSpectrogramRenders(const std::stop_token& token, const std::vector<processor::SpectrogramImage>& images,
                              renderSemaphore& sem, taskGroup& wg, const renderFunc& render,
                              const std::function<void(const processor::SpectrogramImage&, const Error&)>& onErr,
                              const std::function<void(size_t, bool)>& onSettled = {});

// The warning of a file whose decoder rejected some damaged packets, which
// were skipped, or that lacked some audio: "<n> damaged packets of <path>
// could not be decoded and were skipped; <seconds> of audio is missing, the
// first gap at <seconds>" (singular for one; "the audio they held is
// missing" when no time went missing with them), or "<seconds> of audio is
// missing from <path>, the first gap at <seconds>"; empty when nothing is
// to be said.
std::string damagedInputWarning(const std::string& inputPath, int64_t skipped, double missingSeconds,
                                double firstGapSeconds);

// The artefact path without its extension: from the last "." after the last
// "/"; a path without one is used whole.
std::string trimExtension(const std::string& path);

// One processed file as its report needs it, and the run's shares in it.
struct processingReportArgs {
  int64_t index = 0;
  const std::string& inputPath;
  const processor::ProcessingResult& result;
  const processor::debugLogger& logger;  // the file's
  const progressHandler& handler;
  SteadyClock::time_point start;  // when the file started
  std::chrono::nanoseconds pass2{0};
  bool diagnostics = false;
  warningQueue& warnings;
  processingRenderScheduler& scheduler;
  const runOutputs* outputs = nullptr;  // the run's artefact names, when it has them
};

// Everything after a successful pipeline: artefacts, the last summary and
// the file-complete message. Does not wait for the renders. With the run's
// outputs no artefact replaces one of its inputs.
void emitProcessingReport(const poolEnv& env, const processingReportArgs& args);

// An error naming the file when its base name is longer than its folder
// allows (255 bytes where the folder does not say).
Error fileNameFits(const std::string& path);

// What is checked of one input's published name before pass 1: that it fits
// its folder and that the guard of the naming (no input replaced) lets it
// through. The name carries the requested target, the loudness a file
// reaches unless loudnorm falls back (the guard then runs again at
// publication).
Error checkNamesBeforeWork(const std::string& inputPath, const processor::BaseFilterConfig& base,
                           const processor::OutputNaming& naming);

// The processing worker for one job. With the run's outputs the file is
// published under the stem chosen for it, and not at all when it or an
// artefact beside it would replace one of the run's inputs.
void processingWorker(const poolEnv& env, int64_t index, const std::string& path, const processor::debugLogger& logger,
                      bool diagnostics, warningQueue& warnings, processingRenderScheduler& scheduler,
                      std::atomic<int64_t>& failures, const workerPoolDeps& deps, const runOutputs* outputs = nullptr);

// Names every file's artefacts, then runs the bounded pool with the
// processing worker, then waits for every render; returns the number of
// failed files (cancellation not counted).
int64_t runWorkerPool(const poolEnv& env, bool diagnostics, warningQueue& warnings, const workerPoolDeps& deps);

// Starts the coordinator and returns at once; the future yields
// runWorkerPool's answer.
std::future<int64_t> launchWorkerPool(poolEnv env, bool diagnostics, warningQueue& warnings, workerPoolDeps deps);

struct processingRunOutcome {
  int64_t failures = 0;
  Error uiErr;  // the view ended with an error (already printed)
  // The user quit the view ("q", ctrl+c, SIGINT) before every file had
  // finished; files that finished anyway do not count as stopped.
  bool stoppedByUser = false;
  int stopSignal = 0;  // the signal (SIGTERM, SIGHUP, SIGQUIT) that ended the view; 0 for none
};

// What the processing run reaches outside itself; the default value holds
// the real things: the pipeline, the terminal, standard output, and the
// labelled lines on standard error.
struct processingRunDeps {
  processAudioFunc processAudio = workerPoolDeps().processAudio;
  tui::Options view;                    // keys and frames of the view
  term::Writer* out = &term::Stdout();  // the summary after the view
  std::function<void(std::string_view)> printWarning = cli::PrintWarning;
  std::function<void(std::string_view)> printError = cli::PrintError;
};

// The processing run of the main thread: view, pool, then what happened to
// every file (RunSummary) and the warnings. A view error prints
// "UI error: <its message>" and nothing else.
processingRunOutcome runProcessing(const std::vector<std::string>& files, const processor::BaseFilterConfig& base,
                                   const processor::debugLogger& sharedLog, int64_t jobs, bool diagnostics,
                                   const processingRunDeps& deps = {});

}  // namespace murmel::cmd
