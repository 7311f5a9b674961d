/*
 * Measures the input files in a bounded pool, then writes each file's report in input order from a
 * single loop. A worker leaves its result in the slot of its file's index and, when a view runs,
 * also sends it there as messages. With a terminal the view holds the calling thread and the pool
 * gets one of its own; without one the pool runs on the calling thread. The slots are read once
 * the pool has ended, so they carry no lock. Renders may still be running when a file's report
 * step returns, so what they use must outlive them.
 */
#include "analysispool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/files.h"
#include "cli/styles.h"
#include "debugsink.h"
#include "processor/normalise.h"
#include "processor/scores.h"
#include "processor/sidecars.h"
#include "processor/spectrogram.h"
#include "report/report.h"
#include "tui/program.h"
#include "ui/analysis_model.h"
#include "ui/donebox.h"
#include "ui/view_util.h"
#include "ui/views.h"

namespace murmel::cmd {

// A pipe or regular file on standard output gives false, and so does a failed fstat, as on a
// closed descriptor.
bool isTTY() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) {
    return false;
  }
  return S_ISCHR(st.st_mode);
}

// The reader is closed before the return, so the caller gets the metadata without holding the file
// open. The analysis is later given the path, not this reader.
std::expected<audio::Metadata, Error> openAudioMetadata(const std::string& path) {
  auto opened = audio::OpenAudioFile(path);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  opened->reader->Close();
  return opened->metadata;
}

// An unset TERM reads as empty, which is not "dumb", so the terminal check alone decides then.
bool canDrawInlineView() {
  // A dumb terminal cannot move its cursor: it gets the plain lines.
  return isTTY() && term::ProcessEnvironment()("TERM").value_or("") != "dumb";
}

namespace {

// Ends with either slot.err or slot.result set; slot.meta may stand beside an error when the file
// opened but its analysis failed. A slot with neither belongs to a file no worker took up, and
// analyseInputs relies on that to tell the two apart. Once the start message is sent, both the
// failing and the succeeding path send a complete message.
void analysisWorker(const poolEnv& env, analysisSlot& slot, const analysisPoolDeps& deps, int64_t index,
                    const std::string& path, const processor::debugLogger& logger) {
  if (env.viewSender) {
    logger.Logf("[ANALYSIS-POOL] Sending AnalysisStartMsg for file {}: {}", index, path);
    env.viewSender(ui::AnalysisStartMsg{index, path, path});
  }

  const std::expected<audio::Metadata, Error> opened = deps.openMetadata(path);
  if (!opened) {
    logger.Logf("[ANALYSIS-POOL] openMetadata failed: {}", opened.error());
    slot.err = opened.error();
    if (env.viewSender) {
      env.viewSender(ui::AnalysisCompleteMsg{index, std::nullopt, opened.error()});
    }
    return;
  }
  slot.meta = *opened;

  // The base configuration is shared by the workers through a pointer, so each file is analysed
  // with a clone that carries this worker's logger.
  const processor::BaseFilterConfig clone = env.base->CloneForWorker(logger);
  processor::ProgressCallback progress;
  if (env.viewSender) {
    // The sender, logger and index are captured by value, so the callback does not lean on the
    // worker's parameters. Progress is a fraction: 0.25 is logged as 25.0%, but goes to the view
    // as 0.25.
    progress = [send = env.viewSender, logger, index](const processor::ProgressUpdate& update) {
      logger.Logf("[ANALYSIS-POOL] Progress: Pass {} ({}), {:.1f}%, Level {:.1f} dB", update.Pass, update.PassName,
                  100 * update.Progress, update.Level);
      send(ui::AnalysisProgressMsg{index, update.Progress, update.Level, update.HasLevel});
    };
  }

  logger.Logf("[ANALYSIS-POOL] Starting AnalyseOnlyDetailed for {}", path);
  std::expected<processor::AnalysisResult, Error> outcome = deps.analyse(env.stopToken, path, clone, progress);
  if (outcome) {
    // Copied, not moved: the same outcome is moved into the view's message below, and the report
    // loop still needs the slot's result afterwards.
    slot.result = *outcome;
  } else {
    slot.err = outcome.error();
  }

  if (env.viewSender) {
    logger.Logf("[ANALYSIS-POOL] Sending AnalysisCompleteMsg for file {}", index);
    env.viewSender(outcome ? ui::AnalysisCompleteMsg{index, std::move(*outcome), Error()}
                           : ui::AnalysisCompleteMsg{index, std::nullopt, outcome.error()});
  }
}

}  // namespace

// The index picks the slot unchecked, so slots must hold one element per file of env and must not
// be resized while the pool runs. Different files write different elements.
void runAnalysisPool(const poolEnv& env, std::vector<analysisSlot>& slots, const analysisPoolDeps& deps) {
  runBoundedPool(env, nullptr, [&](int64_t index, const std::string& path, const processor::debugLogger& logger) {
    analysisWorker(env, slots[static_cast<size_t>(index)], deps, index, path, logger);
  });
}

// Prints one of three forms: a red cross with the reason when processing would refuse the input,
// the name line alone when there are no measurements, or the name line followed by the rating and
// the gain advice.
void printAnalysisConfirmation(term::Writer& w, const std::string& inputPath, const std::string& reportPath,
                               const processor::AudioMeasurements* measurements) {
  term::ProfileWriter out = term::NewProfileWriter(w);
  const term::Style green = term::Style().Foreground(cli::ColourGreen);
  if (const Error refused = processor::InputNormalisationRefusal(measurements)) {
    // Analysed, but processing would refuse it: that, and no rating.
    const term::Style red = term::Style().Foreground(cli::ColourRed);
    out.Write(fmt::format("{} {} → {}\n   {}{}\n", red.Render("✗"), BaseName(inputPath), BaseName(reportPath),
                          ui::kProcessingWouldFail, ui::UserErrorText(refused.Message())));
    return;
  }
  out.Write(fmt::format("{} {} → {}\n", green.Render("🗸"), BaseName(inputPath), BaseName(reportPath)));
  if (measurements == nullptr) {
    return;
  }
  const processor::QualityScore score = processor::ComputeRecordingScore(measurements);
  const double truePeak = measurements->Loudness.InputTP;
  const processor::GainAdviceResult advice = processor::GainAdvice(truePeak);
  const term::Style grey = term::Style().Foreground(cli::ColourGrey);
  const term::Style orange = term::Style().Foreground(cli::ColourOrange);
  out.Write(fmt::format("   {}  {}  {}\n", grey.Render("Recording"), orange.Render(ui::QualityStars(score.Stars)),
                        score.Label));
  // "Gain" is padded to nine characters, the width of "Recording", so the bar starts in the same
  // column as the stars.
  out.Write(fmt::format("   {}  {}  {}\n", grey.Render("Gain     "), ui::GainBar(truePeak), advice.Message()));
}

// Fills a run record and passes it, with this mode's writers and messages, to emitReportArtefacts,
// whose result it returns. Without outputs the report path is derived from the input path and no
// path check is set.
bool emitAnalysisReport(const std::string& inputPath, const processor::AnalysisResult& result,
                        const std::optional<audio::Metadata>& meta, bool diagnostics, bool printConfirmation,
                        const analysisOnlyDeps& deps, const std::stop_token& renderToken, renderSemaphore& renderSem,
                        taskGroup& renderWG, const std::function<void(std::string_view)>& lockedPrintError,
                        const runOutputs* outputs, size_t index) {
  const std::string reportPath =
      outputs != nullptr ? outputs->AnalysisReportPath(index) : report::AnalysisReportPath(inputPath);
  const std::string stem = trimExtension(reportPath);

  // Shared ownership, because the render closure below keeps the record and may run after this
  // function has returned.
  auto rec =
      std::make_shared<processor::RunRecord>(processor::NewAnalysisRunRecord(inputPath, result.Measurements.get()));
  if (meta) {
    rec->Run.SampleRateHz = meta->SampleRate;
    rec->Run.Channels = meta->Channels;
    // The duration of the audio pass 1 read stays, the container's beside it
    // when the two differ; the container's stands in when pass 1 gave none.
    if (meta->Duration > 0) {
      const processor::AudioMeasurements* m = result.Measurements.get();
      processor::setRunDuration(rec->Run, m != nullptr ? m->Audio.Seconds : 0, meta->Duration);
    }
  }

  bool reportWritten = true;
  reportArtefacts a;
  a.rec = rec;
  a.stem = stem;
  a.stages = {"input"};
  a.sidecarMeas = result.Measurements;
  a.timings.Analysis = result.AnalysisDuration;
  a.timings.Adaptation = result.AdaptationDuration;
  a.diagnostics = diagnostics;
  a.renderToken = renderToken;
  a.renderSem = &renderSem;
  a.renderWG = &renderWG;
  a.render = [rec, inputPath, dir = DirName(reportPath), render = deps.renderSpectrogram](
                 const std::stop_token& token, const processor::SpectrogramImage& image) {
    return render(token, image, rec.get(), inputPath, std::string(), dir);
  };
  a.writeMarkdown = deps.writeMarkdownReport;
  a.writeRecord = deps.writeRunRecord;
  a.writeSidecars = deps.writeSidecars;
  // Captures a local by reference, so it may be called only before this function returns, never
  // from a render task. The error printer below is captured by value instead.
  a.onReportFail = [&reportWritten] { reportWritten = false; };
  a.reportErr = [lockedPrintError](std::string text) { lockedPrintError(text); };
  a.errMsgs = reportErrorMessages{inputPath, kAnalysisReportFormat, kAnalysisRecordFormat, kAnalysisSidecarsFormat,
                                  kAnalysisSpectrogramFormat};
  if (outputs != nullptr) {
    // The raw pointer is kept in the closure, so outputs must outlive the renders; analyseInputs
    // declares it ahead of its render group for that.
    a.checkPath = [outputs](const std::string& path) { return outputs->Check(path); };
  }
  const bool emitted = emitReportArtefacts(a);

  if (printConfirmation && emitted && reportWritten) {
    printAnalysisConfirmation(*deps.stdout, inputPath, reportPath, result.Measurements.get());
  }
  return emitted;
}

namespace {

// The error printer shared by the artefact loop and the render tasks.
class lockedPrinter {
 public:
  explicit lockedPrinter(std::function<void(std::string_view)> print) : print_(std::move(print)) {}
  // The print function runs with the lock held and the mutex is not recursive, so it must not call
  // back into this printer.
  void operator()(std::string_view message) {
    std::lock_guard lock(mu_);
    print_(message);
  }
  // Another kind of line on the same terminal, under the same lock.
  void with(const std::function<void(std::string_view)>& print, std::string_view message) {
    std::lock_guard lock(mu_);
    print(message);
  }

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> print_;
};

}  // namespace

namespace {

// Runs the pool to its end first, then turns the slots into warnings, reports and counts.
analysisRunOutcome analyseInputs(const std::vector<std::string>& files, const processor::BaseFilterConfig& base,
                                 const processor::debugLogger& sharedLog, int64_t jobs, bool diagnostics,
                                 const analysisOnlyDeps& deps) {
  analysisRunOutcome outcome;
  // Sized before the pool starts, so no element moves while workers hold references to theirs.
  std::vector<analysisSlot> slots(files.size());
  // Named before any worker starts, like processing mode's.
  const runOutputs outputs(files, outputMode::analysis);
  // Separate from renderStop, so that closing the view stops the analyses still running without
  // cancelling the renders of files already analysed.
  std::stop_source poolStop;
  auto printer = std::make_shared<lockedPrinter>(deps.printError);
  renderSemaphore renderSem(jobs);
  std::stop_source renderStop;
  // Declared last, so it is the first thing undone: every render has
  // finished before the render token is cancelled and the rest goes.
  struct waitThenCancel {
    taskGroup wg;
    std::stop_source& stop;
    ~waitThenCancel() {
      wg.Wait();
      stop.request_stop();
    }
  } renders{{}, renderStop};

  const analysisPoolDeps poolDeps{deps.analyse, deps.openMetadata};
  const bool tty = deps.hasTTY();
  // The files whose verdict the view printed; the others get their
  // confirmation lines after it (all of them without a view).
  std::vector<bool> shownByView(files.size(), false);
  if (tty) {
    ui::AnalysisModel model = ui::NewAnalysisModel(files);
    for (size_t i = 0; i < files.size(); ++i) {
      model.Files[i].ReportName = BaseName(outputs.AnalysisReportPath(i));
    }
    tui::Program<ui::AnalysisModel> program(std::move(model), deps.viewOptions);
    const tui::Sender sender = program.GetSender();
    poolEnv env{
        poolStop.get_token(), [sender](tui::Msg msg) { sender.Send(std::move(msg)); }, files, &base, sharedLog, jobs};
    // program.Run holds this thread until the view closes, so the pool needs its own. It borrows
    // env, slots and poolDeps, which stay alive until the join below.
    std::thread pool([&env, &slots, &poolDeps] { runAnalysisPool(env, slots, poolDeps); });
    tui::RunResult<ui::AnalysisModel> view = program.Run();
    for (size_t i = 0; i < files.size() && i < view.Model.Files.size(); ++i) {
      // A file whose analysis finishes after the view has closed is not marked here though its
      // slot is filled, so it gets its confirmation lines from the loop below.
      shownByView[i] = view.Model.Files[i].Done;
    }
    if (view.Err) {
      // A stop by signal is no view error: the caller turns it into 128 + signal.
      if (tui::StoppedBySignal(view.Err) == 0) {
        (*printer)(fmt::format("UI error: {}", view.Err));
      }
      outcome.viewErr = view.Err;
    }
    // Requested before the join: after an early quit the join would otherwise wait for the
    // remaining files to be analysed in full.
    poolStop.request_stop();
    pool.join();
  } else {
    sharedLog.Logf("[ANALYSIS] No TTY available, running without progress UI");
    deps.stdout->Write(fmt::format("Analysing {} files…\n", files.size()));
    // With a null sender the workers send no messages and pass an empty progress callback.
    poolEnv env{poolStop.get_token(), nullptr, files, &base, sharedLog, jobs};
    runAnalysisPool(env, slots, poolDeps);
    poolStop.request_stop();
  }

  // Holds the printer by shared pointer, so copies kept by render tasks keep it and its mutex
  // alive.
  const std::function<void(std::string_view)> printError = [printer](std::string_view message) { (*printer)(message); };
  // Goes by input order, whichever worker finished first. With three files, one analysed, one
  // unreadable and one cancelled, failures becomes 1 and notAnalysed holds the third.
  for (size_t i = 0; i < files.size(); ++i) {
    const analysisSlot& slot = slots[i];
    if (slot.err) {
      if (!IsCancelled(slot.err)) {
        printError(fmt::format("Analysis failed for {}: {}", files[i], ui::UserErrorText(slot.err.Message())));
        ++outcome.failures;
      } else {
        outcome.notAnalysed.push_back(files[i]);
      }
    } else if (slot.result) {
      const processor::AudioMeasurements* m = slot.result->Measurements.get();
      if (m != nullptr && deps.printWarning) {
        if (std::string damage =
                damagedInputWarning(files[i], m->SkippedPackets, m->Audio.MissingSeconds, m->Audio.FirstGapSeconds);
            !damage.empty()) {
          printer->with(deps.printWarning, damage);
        }
      }
      if (!emitAnalysisReport(files[i], *slot.result, slot.meta, diagnostics, !shownByView[i], deps,
                              renderStop.get_token(), renderSem, renders.wg, printError, &outputs, i)) {
        // A report that could not be emitted counts as a failure although the analysis succeeded;
        // a file adds at most one.
        ++outcome.failures;
      }
    } else {
      outcome.notAnalysed.push_back(files[i]);
    }
  }
  // Files are left undone only when the view closed first: by the user's
  // quit unless it ended with an error.
  outcome.stoppedByUser = tty && !outcome.notAnalysed.empty() && !outcome.viewErr;
  // The renders are waited for as the locals are destroyed, after the counting is done, so an
  // error printed by a late render does not change failures.
  return outcome;
}

}  // namespace

// Skipped inputs count neither as failures nor as not analysed. They are listed last, after the
// renders have ended, and when nothing else was given no pool or view is started.
analysisRunOutcome runAnalysisOnly(const std::vector<std::string>& inputs, const processor::BaseFilterConfig& base,
                                   const processor::debugLogger& sharedLog, int64_t jobs, bool diagnostics,
                                   const analysisOnlyDeps& deps) {
  // The reports and records an earlier run wrote beside their audio are no
  // audio to analyse.
  const sortedInputs sorted = leaveOutEarlierArtefacts(inputs);
  analysisRunOutcome outcome;
  if (!sorted.run.empty()) {
    outcome = analyseInputs(sorted.run, base, sharedLog, jobs, diagnostics, deps);
  }
  if (!sorted.skipped.empty()) {
    term::ProfileWriter out = term::NewProfileWriter(*deps.stdout);
    out.Write(renderSkippedInputs(sorted.skipped, deps.stdout->Columns()));
  }
  return outcome;
}

}  // namespace murmel::cmd
