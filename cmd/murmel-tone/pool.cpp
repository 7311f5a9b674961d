/*
 * Runs the processing mode: worker threads take files from a shared queue, put them through the
 * audio pipeline and write reports, records and images beside the results. runProcessing drives
 * it, with the pool on a thread of its own while the view runs on the caller's. For one file,
 * control goes from processingWorker through the pipeline, which reports back to a
 * progressHandler, and then to emitReportArtefacts, which leaves the images to render tasks. The
 * pool waits for those tasks before it returns, because they borrow its scheduler and its table of
 * output names. Warnings are queued and printed after the view has closed.
 */
#include "pool.h"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/files.h"
#include "cli/styles.h"
#include "debugsink.h"
#include "processor/pipeline.h"
#include "processor/scores.h"
#include "processor/sidecars.h"
#include "processor/spectrogram.h"
#include "term/profile.h"
#include "tui/program.h"
#include "ui/model.h"
#include "ui/view_util.h"

namespace murmel::cmd {

// ---------------------------------------------------------------------------
// Warnings

void sendWarning(const processor::debugLogger& logger, warningQueue& queue, std::string text) {
  // Logged first, because the next line moves the text into the queue and leaves nothing to log.
  logger.Logf("[POOL] {}", text);
  queue.Offer(std::move(text));
}

// Takes out what has been queued so far, so runProcessing calls it after the pool has ended and
// the queue is closed; an earlier call could miss a warning from a late render.
void printWarnings(warningQueue& queue, const std::function<void(std::string_view)>& warn) {
  for (const std::string& text : queue.Drain()) {
    warn(ui::UserErrorText(text));
  }
}

// ---------------------------------------------------------------------------
// The bounded pool

void runBoundedPool(const poolEnv& env, const std::function<void()>& finalStep, const poolWorker& worker) {
  // A closed queue holding every job: workers take from it until it is empty.
  std::vector<poolJob> queue;
  queue.reserve(env.files.size());
  for (size_t i = 0; i < env.files.size(); ++i) {
    queue.push_back(poolJob{static_cast<int64_t>(i), env.files[i]});
  }
  // Each index is handed out once, so two workers never take the same job, and the queue is only
  // read from here on. The counter runs past the end: with 3 files and 2 workers it stops at 5, as
  // each worker takes one index too many before it leaves.
  std::atomic<size_t> next{0};

  // No more workers than files: 2 files with 4 jobs start 2 threads. An empty list starts none,
  // and the final step and the closing message still follow.
  const int64_t workers = std::min<int64_t>(static_cast<int64_t>(queue.size()), env.jobs);
  {
    // The files running at once share the cores their passes borrow: each
    // worker holds a share, claimed before any of them starts, until it
    // finds the queue empty.
    std::vector<processor::workerBudget::claim> shares;
    // Kept at zero or above, since a negative count cast to size_t would ask for an enormous
    // reservation.
    shares.reserve(static_cast<size_t>(std::max<int64_t>(workers, 0)));
    for (int64_t w = 0; w < workers; ++w) {
      shares.push_back(processor::workerBudget::shared().claimShare());
    }
    // Leaving the enclosing block joins these threads, so whatever follows it runs after the last
    // worker has returned.
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<size_t>(std::max<int64_t>(workers, 0)));
    for (int64_t w = 0; w < workers; ++w) {
      threads.emplace_back([&, share = std::move(shares[static_cast<size_t>(w)])] {
        while (true) {
          const size_t taken = next.fetch_add(1);
          if (taken >= queue.size()) {
            return;
          }
          // Looked at between files; a file already running learns of the stop through the token
          // given to the pipeline. The job just taken is dropped without a message, which is how
          // completionLog later sees it as unfinished.
          if (env.stopToken.stop_requested()) {
            return;
          }
          const poolJob& job = queue[taken];
          worker(job.index, job.path, withFilePrefix(job.path, env.sharedLog));
        }
      });
    }
  }

  // Comes before the closing message, so the view hears that all is complete only after the final
  // step, in runWorkerPool the wait for the renders. It also runs after a stop.
  if (finalStep) {
    finalStep();
  }
  if (env.viewSender) {
    env.sharedLog.Logf("[POOL] Sending AllCompleteMsg");
    env.viewSender(ui::AllCompleteMsg{});
  }
}

// ---------------------------------------------------------------------------
// Progress bridge

progressHandler::progressHandler(viewSend p, processor::debugLogger log, int64_t fileIndex, NowFunc now)
    : p_(std::move(p)), log_(std::move(log)), fileIndex_(fileIndex), now_(std::move(now)) {}

void progressHandler::callback(const processor::ProgressUpdate& update) {
  log_.Logf("[MAIN] Sending ProgressMsg: Pass {} ({}), Progress {:.1f}%, Level {:.1f} dB", update.Pass, update.PassName,
            100 * update.Progress, update.Level);

  // Band reports come from other threads than the worker's; one lock keeps
  // the pass clock, the summary and the order of the messages together.
  std::lock_guard lock(mu_);
  // Passes count from 1 and the arrays from 0. The first report of a pass starts its clock, and
  // each report at 0.999 or more sets its time again, so the last one counts. If pass 3 is first
  // heard of at 10 s and reaches 0.999 at 14 s, passTime_[2] is 4 s.
  if (update.Pass >= 1 && update.Pass <= 4) {
    const auto i = static_cast<size_t>(update.Pass - 1);
    const SteadyClock::time_point t = now();
    if (!passStart_[i]) {
      passStart_[i] = t;
    }
    if (update.Progress >= 0.999) {
      passTime_[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(t - *passStart_[i]);
    }
  }

  // Without a view the clock and the summary are still kept, since the report's timings are read
  // from them later.
  if (p_) {
    p_(ui::ProgressMsg{
        .FileIndex = fileIndex_,
        .Pass = update.Pass,
        .PassName = update.PassName,
        .Progress = update.Progress,
        .Level = update.Level,
        .HasLevel = update.HasLevel,
        .Duration = update.Duration,
        .Measurements = update.Measurements,
    });
  }
  // A report with a config replaces the summary, and one with limiter progress adds to the summary
  // there is. For a report that carries both, the config has to come first or the limiter's part
  // would be lost.
  if (update.Config) {
    summary_ = ui::NewAdaptedSummary(update.Config.get(), update.Diagnostics.get(), update.Measurements.get());
    if (p_) {
      p_(ui::AdaptedSummaryMsg{fileIndex_, summary_});
    }
  }
  if (update.Limiter) {
    summary_ = summary_.WithLimiterProgress(update.Limiter.get());
    if (p_) {
      p_(ui::AdaptedSummaryMsg{fileIndex_, summary_});
    }
  }
}

// The callback holds a bare pointer to this handler, so the handler must outlive its use;
// processingWorker keeps it on its stack until the file is done.
processor::ProgressCallback progressHandler::Callback() {
  return [this](const processor::ProgressUpdate& update) { callback(update); };
}

// The time of pass 2 comes from the caller, the other three from the handler's own clock.
report::Timings progressHandler::timings(std::chrono::nanoseconds pass2, SteadyClock::time_point start,
                                         const processor::ProcessingResult& result) const {
  report::Timings t;
  {
    std::lock_guard lock(mu_);
    t.Pass1 = passTime_[0];
    t.Pass3 = passTime_[2];
    t.Pass4 = passTime_[3];
  }
  t.Pass2 = pass2;
  const double duration = result.InputMetadata.DurationSecs;
  // The factor is audio time over elapsed time, so higher is faster: 600 s of audio done in 60 s
  // gives 10. With no known duration it keeps its default.
  if (duration > 0) {
    const auto audioNs = static_cast<int64_t>(duration * 1e9);
    const auto elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start).count();
    t.RealTimeFactor = static_cast<double>(audioNs) / static_cast<double>(elapsedNs);
  }
  return t;
}

// A pass outside 1 to 4 gives zero rather than reading past the array.
std::chrono::nanoseconds progressHandler::passTime(processor::PassNumber pass) const {
  if (pass < 1 || pass > 4) {
    return std::chrono::nanoseconds(0);
  }
  std::lock_guard lock(mu_);
  return passTime_[static_cast<size_t>(pass - 1)];
}

// Returns a copy made under the lock, so the caller can go on using it while further reports come
// in.
ui::AdaptedSummary progressHandler::summary() const {
  std::lock_guard lock(mu_);
  return summary_;
}

// ---------------------------------------------------------------------------
// Artefacts

std::string trimExtension(const std::string& path) {
  // A dot counts only after the last slash: "/a.b/voice" comes back whole, and "/in/take.v2.flac"
  // becomes "/in/take.v2". A name whose only dot is its first character loses all of it, so
  // "/in/.take" becomes "/in/".
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return path;
  }
  return path.substr(0, dot);
}

// Starts a task for each image and returns without waiting. The semaphore is held by reference and
// must live until the caller has waited for the group; the callbacks run on the tasks' threads,
// possibly at the same time.
void launchSpectrogramRenders(const std::stop_token& token, const std::vector<processor::SpectrogramImage>& images,
                              renderSemaphore& sem, taskGroup& wg, const renderFunc& render,
                              const std::function<void(const processor::SpectrogramImage&, const Error&)>& onErr,
                              const std::function<void(size_t, bool)>& onSettled) {
  for (size_t i = 0; i < images.size(); ++i) {
    // The image is copied into the task, because the list it comes from can be changed by the time
    // the task runs.
    wg.Start([token, image = images[i], i, &sem, render, onErr, onSettled] {
      bool made = false;
      // Fails when the token is stopped before a slot is free. The image then counts as not made,
      // but no error is reported for it.
      if (sem.Acquire(token)) {
        struct releaseSlot {
          renderSemaphore& sem;
          ~releaseSlot() { sem.Release(); }
        } release{sem};
        if (Error err = render(token, image)) {
          onErr(image, err);
        } else {
          made = true;
        }
      }
      // Reached on each path, whether the image was made, failed or never got its turn, because
      // reportRewrite counts these calls and writes only after the last. The slot has been given
      // back by now, so a rewrite of the report does not hold up another render.
      if (onSettled) {
        onSettled(i, made);
      }
    });
  }
}

// The text depends on two facts, skipped packets and a measured gap. Neither gives an empty
// string, which the worker takes as nothing to warn of; a gap alone gives one sentence; packets
// with a gap give both parts joined by a semicolon; packets without one say that their audio is
// missing.
std::string damagedInputWarning(const std::string& inputPath, int64_t skipped, double missingSeconds,
                                double firstGapSeconds) {
  const bool missing = missingSeconds > 0;
  if (skipped <= 0) {
    return missing
               ? fmt::format("{} of audio is missing from {}, the first gap at {}",
                             processor::SecondsText(missingSeconds), inputPath, processor::SecondsText(firstGapSeconds))
               : std::string();
  }
  const std::string packets =
      skipped == 1 ? fmt::format("1 damaged packet of {} could not be decoded and was skipped", inputPath)
                   : fmt::format("{} damaged packets of {} could not be decoded and were skipped", skipped, inputPath);
  if (missing) {
    return packets + "; " + processor::MissingAudioText(missingSeconds, firstGapSeconds);
  }
  return packets + (skipped == 1 ? "; the audio it held is missing" : "; the audio they held is missing");
}

// The order is relied on by refuseArtefacts: the report is at 0, the record at 1, and the two
// sidecars at 2 and 3, present only with diagnostics.
std::vector<std::string> artefactPaths(const std::string& stem, bool diagnostics) {
  const std::string record = stem + ".json";
  std::vector<std::string> paths = {stem + ".md", record};
  if (diagnostics) {
    paths.push_back(processor::IntervalsSidecarPath(record));
    paths.push_back(processor::CandidatesSidecarPath(record));
  }
  return paths;
}

// Returns the first refusal and looks no further. An empty checkPath means there is nothing to
// guard, so each path is allowed.
Error checkArtefactPaths(const std::function<Error(const std::string&)>& checkPath,
                         const std::vector<std::string>& paths) {
  if (!checkPath) {
    return Error();
  }
  for (const std::string& path : paths) {
    if (Error err = checkPath(path)) {
      return err;
    }
  }
  return Error();
}

namespace {

// Reports each of the file's artefacts that must not be written, in its own
// format; true when there was one.
bool refuseArtefacts(const reportArtefacts& a) {
  const reportErrorMessages& msgs = a.errMsgs;
  const std::vector<std::string> paths = artefactPaths(a.stem, a.diagnostics);
  bool refused = false;
  const auto refuse = [&](std::string_view format, const std::vector<std::string>& which) {
    if (Error err = checkArtefactPaths(a.checkPath, which)) {
      a.reportErr(fmt::format(fmt::runtime(format), msgs.inputPath, err));
      refused = true;
      return true;
    }
    return false;
  };
  // The kinds are checked one after another without stopping at the first refusal, so each refused
  // kind gets its own message. onReportFail follows only a refusal of the report.
  if (refuse(msgs.report, {paths[0]}) && a.onReportFail) {
    a.onReportFail();
  }
  refuse(msgs.record, {paths[1]});
  // Positions 2 and 3 exist only with diagnostics. The two sidecars share one check, so they give
  // one message even when both are refused.
  if (a.diagnostics) {
    refuse(msgs.sidecars, {paths[2], paths[3]});
  }
  return refused;
}

// The settling of one file's renders: each notes whether its image was
// made, and the last one writes the report again, linking the images that
// are there and saying of the others that they could not be made.
std::function<void(size_t, bool)> reportRewrite(const reportArtefacts& a) {
  struct tally {
    std::mutex mu;
    size_t left = 0;
    // A vector of bool packs its values into shared words, so writes to different images could
    // still clash; that is why it is written under the lock too.
    std::vector<bool> made;
  };
  // Shared by the copies of the callback that the render tasks hold, and freed with the last of
  // them.
  auto t = std::make_shared<tally>();
  t->left = a.rec->Spectrograms.size();
  t->made.assign(t->left, false);
  return [t, rec = a.rec, write = a.writeMarkdown, timings = a.timings, path = a.stem + ".md", reportErr = a.reportErr,
          inputPath = a.errMsgs.inputPath, format = a.errMsgs.report](size_t index, bool made) {
    {
      std::lock_guard lock(t->mu);
      t->made[index] = made;
      // Counting down under the lock lets exactly one caller see zero. With two images the first
      // to settle brings left to 1 and returns, and the second brings it to 0 and writes.
      if (--t->left > 0) {
        return;
      }
    }
    // Every render of the file is over: nothing else reads the list now.
    for (size_t i = 0; i < rec->Spectrograms.size(); ++i) {
      rec->Spectrograms[i].File =
          t->made[i] ? processor::SpectrogramFile::Written : processor::SpectrogramFile::NotMade;
    }
    if (Error err = write(rec.get(), timings, path)) {
      reportErr(fmt::format(fmt::runtime(format), inputPath, err));
    }
  };
}

}  // namespace

// False means that a path was refused and nothing was written. A write that merely fails is
// reported, the remaining artefacts are still attempted, and the result is true.
bool emitReportArtefacts(const reportArtefacts& a) {
  const reportErrorMessages& msgs = a.errMsgs;
  // A file whose artefacts would replace one of the run's inputs gets none,
  // rather than a report without its record.
  if (refuseArtefacts(a)) {
    return false;
  }
  if (a.diagnostics) {
    // Listed before anything is written, so the report and the record name
    // the images about to be rendered; the report links none of them yet.
    a.rec->Spectrograms = processor::DeriveSpectrogramImages(a.rec.get(), a.stem, a.stages);
    for (processor::SpectrogramImage& image : a.rec->Spectrograms) {
      image.File = processor::SpectrogramFile::Pending;
    }
  }
  // Remembered because a report that could not be written the first time is not written again
  // after the renders.
  bool reportWritten = true;
  if (Error err = a.writeMarkdown(a.rec.get(), a.timings, a.stem + ".md")) {
    reportWritten = false;
    a.reportErr(fmt::format(fmt::runtime(msgs.report), msgs.inputPath, err));
    if (a.onReportFail) {
      a.onReportFail();
    }
  }
  if (Error err = a.writeRecord(a.rec.get(), a.stem + ".json")) {
    a.reportErr(fmt::format(fmt::runtime(msgs.record), msgs.inputPath, err));
  }
  if (a.diagnostics) {
    if (Error err = a.writeSidecars(a.sidecarMeas.get(), a.stem + ".json")) {
      a.reportErr(fmt::format(fmt::runtime(msgs.sidecars), msgs.inputPath, err));
    }
  }
  renderFunc render = a.render;
  if (a.checkPath) {
    // Checked before the render starts: a failed render removes its image.
    render = [render, check = a.checkPath, dir = DirName(a.stem)](const std::stop_token& token,
                                                                  const processor::SpectrogramImage& image) {
      if (Error err = check(dir + "/" + image.Path)) {
        return err;
      }
      return render(token, image);
    };
  }
  // Copied out of the arguments, because the renders can outlast this call and the struct the
  // caller built for it.
  auto reportErr = a.reportErr;
  const std::string inputPath = msgs.inputPath;
  const std::string_view format = msgs.spectrogram;
  std::function<void(size_t, bool)> onSettled;
  if (reportWritten && !a.rec->Spectrograms.empty()) {
    onSettled = reportRewrite(a);
  }
  launchSpectrogramRenders(
      a.renderToken, a.rec->Spectrograms, *a.renderSem, *a.renderWG, render,
      [reportErr, inputPath, format](const processor::SpectrogramImage& image, const Error& err) {
        reportErr(fmt::format(fmt::runtime(format), image.Path, inputPath, err));
      },
      onSettled);
  return true;
}

// Runs on the worker's thread after the file has been published: it writes the artefacts, then
// tells the view of the final limiter summary and of the completion, in that order. The images may
// still be rendering when it returns.
void emitProcessingReport(const poolEnv& env, const processingReportArgs& args) {
  const int64_t index = args.index;
  const std::string& inputPath = args.inputPath;
  const processor::ProcessingResult& result = args.result;
  const processor::debugLogger& logger = args.logger;
  const progressHandler& handler = args.handler;
  warningQueue& warnings = args.warnings;
  const runOutputs* outputs = args.outputs;
  // Shared, as the render tasks and the rewrite of the report use the record after this function
  // has returned.
  auto rec = std::make_shared<processor::RunRecord>(processor::NewRunRecord(result));
  const std::string outputPath = result.OutputPath;
  const std::string dir = DirName(outputPath);

  reportArtefacts a;
  a.rec = rec;
  // Taken from the path really published, so the artefacts carry the loudness the file reached
  // even where that differs from the requested one: "voice-LUFS-16-processed.flac" leads to
  // "voice-LUFS-16-processed.md".
  a.stem = trimExtension(outputPath);
  a.stages = {"before", "after"};
  a.sidecarMeas = result.Measurements;
  a.timings = handler.timings(args.pass2, args.start, result);
  a.diagnostics = args.diagnostics;
  a.renderToken = env.stopToken;
  a.renderSem = &args.scheduler.sem;
  a.renderWG = &args.scheduler.wg;
  a.render = [rec, inputPath, outputPath, dir](const std::stop_token& token, const processor::SpectrogramImage& image) {
    return processor::RenderSpectrogramImage(token, image, rec.get(), inputPath, outputPath, dir);
  };
  // The queue is captured by reference and used by late renders as well, so it has to outlive the
  // pool's wait for them; runProcessing owns it and gets the pool's result first.
  a.reportErr = [logger, &warnings](std::string text) { sendWarning(logger, warnings, std::move(text)); };
  a.errMsgs = reportErrorMessages{inputPath, kProcessingReportFormat, kProcessingRecordFormat,
                                  kProcessingSidecarsFormat, kProcessingSpectrogramFormat};
  if (outputs != nullptr) {
    a.checkPath = [outputs](const std::string& path) { return outputs->Check(path); };
  }
  emitReportArtefacts(a);

  // Null when the result holds no normalisation; the checks below then leave the target fields
  // alone.
  const processor::NormalisationResult* norm = result.NormResult ? &*result.NormResult : nullptr;
  if (env.viewSender) {
    env.viewSender(ui::AdaptedSummaryMsg{index, handler.summary().WithLimiter(norm)});
  }

  logger.Logf("[POOL] Sending FileCompleteMsg for file {}", index);
  ui::FileCompleteMsg done;
  done.FileIndex = index;
  done.InputLUFS = result.InputLUFS;
  done.OutputLUFS = result.OutputLUFS;
  const processor::levelOrNone finalFloor = processor::OutputNoiseFloor(result);
  done.FinalNoiseFloor = finalFloor.level;
  done.HaveFinalNoiseFloor = finalFloor.ok;
  const processor::levelOrNone inputFloor = processor::InputNoiseFloor(result);
  done.InputNoiseFloor = inputFloor.level;
  done.HaveInputNoiseFloor = inputFloor.ok;
  done.OutputTP = processor::OutputTP(result);
  done.OutputLRA = processor::OutputLRA(result);
  done.OutputPath = result.OutputPath;
  done.Quality = processor::ComputeQualityScore(&result);
  done.RecordingQuality = processor::ComputeRecordingScore(result.Measurements.get());
  // Counted from the start of the work on the file and including the writing of its reports, but
  // not the renders still under way.
  done.ProcessingTime = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - args.start);
  // Published under the loudness it reached, and shown as a warning.
  if (norm != nullptr && !norm->Skipped && !norm->WithinTarget) {
    done.TargetMissed = true;
    done.TargetLUFS = norm->EffectiveTargetI;
  }
  if (env.viewSender) {
    env.viewSender(std::move(done));
  }
}

Error fileNameFits(const std::string& path) {
  const std::string name = BaseName(path);
  const std::string dir = DirName(path);
  // The folder's own limit where it tells one; 255 bytes is the usual one.
  long max = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 both when it fails, as for a folder that does not exist, and when there is
  // no fixed limit. The size compared with it is in bytes, so a letter outside ASCII counts for
  // more than one.
  if (max <= 0) {
    max = 255;
  }
  if (name.size() <= static_cast<size_t>(max)) {
    return Error();
  }
  return Errorf("the output's name would be {} bytes long, more than the {} its folder allows: {}", name.size(), max,
                name);
}

// An empty error lets the work start; any other becomes the file's outcome in processingWorker, so
// a name that is refused costs no pass.
Error checkNamesBeforeWork(const std::string& inputPath, const processor::BaseFilterConfig& base,
                           const processor::OutputNaming& naming) {
  // Named after the requested target, which the reached loudness equals
  // unless loudnorm falls back; the guard runs again at publication.
  const std::string published =
      processor::generateLUFSOutputPath(inputPath, processor::lufsFilenameValue(base.Loudnorm.TargetI), naming.Stem);
  if (Error err = fileNameFits(published)) {
    return err;
  }
  return naming.Guard ? naming.Guard(published) : Error();
}

// Takes one file from its start message to its completion message on a single worker thread. A
// failure ends here, with its error in the completion message, and does not hold back the other
// files.
void processingWorker(const poolEnv& env, int64_t index, const std::string& path, const processor::debugLogger& logger,
                      bool diagnostics, warningQueue& warnings, processingRenderScheduler& scheduler,
                      std::atomic<int64_t>& failures, const workerPoolDeps& deps, const runOutputs* outputs) {
  const SteadyClock::time_point start = SteadyClock::now();
  logger.Logf("[POOL] Sending FileStartMsg for file {}: {}", index, path);
  if (env.viewSender) {
    env.viewSender(ui::FileStartMsg{index, path});
  }

  progressHandler handler(env.viewSender, logger, index);
  // Each file works on its own copy of the config, so the workers do not share one that a pass
  // might adapt.
  const processor::BaseFilterConfig clone = env.base->CloneForWorker(logger);
  processor::OutputNaming naming;
  if (outputs != nullptr) {
    naming.Stem = outputs->Stem(static_cast<size_t>(index));
    // Nothing is published when the file or any artefact beside it would
    // replace one of the run's inputs.
    naming.Guard = [outputs, diagnostics](const std::string& published) {
      if (Error err = outputs->Check(published)) {
        return err;
      }
      return checkArtefactPaths([outputs](const std::string& artefact) { return outputs->Check(artefact); },
                                artefactPaths(trimExtension(published), diagnostics));
    };
  }
  // A name that cannot be written is refused before the work, not after it.
  std::expected<processor::ProcessingResult, Error> outcome =
      std::unexpected(checkNamesBeforeWork(path, clone, naming));
  // Until here outcome holds the result of the name check in its error slot. An empty error there
  // means that the names are fine, not that the file is done, and the pipeline's result then
  // replaces it.
  if (!outcome.error()) {
    logger.Logf("[POOL] Starting ProcessAudio for {}", path);
    outcome = deps.processAudio(env.stopToken, path, clone, handler.Callback(), naming);
  }

  if (!outcome) {
    // A cancelled file is no failure and is not counted, but its completion is still sent with the
    // error, so that completionLog can tell it was not finished.
    if (!IsCancelled(outcome.error())) {
      failures.fetch_add(1);
    }
    logger.Logf("[POOL] ProcessAudio failed: {}", outcome.error());
    if (env.viewSender) {
      ui::FileCompleteMsg failed;
      failed.FileIndex = index;
      failed.Error = outcome.error();
      env.viewSender(std::move(failed));
    }
    return;
  }
  const processor::InputMetadata& input = outcome->InputMetadata;
  if (std::string damage =
          damagedInputWarning(path, input.SkippedPackets, input.Audio.MissingSeconds, input.Audio.FirstGapSeconds);
      !damage.empty()) {
    sendWarning(logger, warnings, std::move(damage));
  }
  emitProcessingReport(env, {.index = index,
                             .inputPath = path,
                             .result = *outcome,
                             .logger = logger,
                             .handler = handler,
                             .start = start,
                             .pass2 = handler.passTime(2),
                             .diagnostics = diagnostics,
                             .warnings = warnings,
                             .scheduler = scheduler,
                             .outputs = outputs});
}

int64_t runWorkerPool(const poolEnv& env, bool diagnostics, warningQueue& warnings, const workerPoolDeps& deps) {
  // Named before any worker starts, so which input keeps its usual names does
  // not depend on which one finishes first. Declared first, it outlives the
  // renders that check their images against it.
  const runOutputs outputs(env.files, outputMode::processing);
  processingRenderScheduler scheduler(env.jobs);
  std::atomic<int64_t> failures{0};
  // The final step waits for the renders, so none of them still uses the scheduler, the names or
  // the caller's queue when this function returns.
  runBoundedPool(
      env, [&scheduler] { scheduler.wg.Wait(); },
      [&](int64_t index, const std::string& path, const processor::debugLogger& logger) {
        processingWorker(env, index, path, logger, diagnostics, warnings, scheduler, failures, deps, &outputs);
      });
  return failures.load();
}

// The async policy starts a thread at once instead of at get(), which leaves the caller free to
// run the view. The config behind env.base and the warning queue are only borrowed, so both must
// live until the future is ready.
std::future<int64_t> launchWorkerPool(poolEnv env, bool diagnostics, warningQueue& warnings, workerPoolDeps deps) {
  return std::async(std::launch::async, [env = std::move(env), diagnostics, &warnings, deps = std::move(deps)] {
    return runWorkerPool(env, diagnostics, warnings, deps);
  });
}

// ---------------------------------------------------------------------------
// The processing run

namespace {

// The last completion the workers reported for each file, also those the
// view never saw because it had already closed.
class completionLog {
 public:
  // One empty slot for each file; a slot still empty at the end means that the file was never
  // finished or never begun.
  explicit completionLog(size_t files) : done_(files) {}

  // Called from the workers' threads by way of the send function. An index outside the list is
  // ignored, and a later message for a file replaces the earlier one.
  void note(const ui::FileCompleteMsg& msg) {
    std::lock_guard lock(mu_);
    if (msg.FileIndex >= 0 && static_cast<size_t>(msg.FileIndex) < done_.size()) {
      done_[static_cast<size_t>(msg.FileIndex)] = msg;
    }
  }

  // Gives the model the completions it missed, so that what is printed
  // after the view is what happened; a cancelled file stays unprocessed.
  // Returns whether every file finished (complete or failed).
  bool settle(ui::Model& model) {
    std::lock_guard lock(mu_);
    // The view has closed: what it hears of now it no longer prints, the
    // summary does.
    const bool printFinished = std::exchange(model.printFinished, false);
    // Puts the flag back on leaving, also if an update throws.
    struct restore {
      ui::Model& model;
      bool value;
      ~restore() { model.printFinished = value; }
    } restorePrinting{model, printFinished};
    bool all = true;
    for (size_t i = 0; i < done_.size(); ++i) {
      const std::optional<ui::FileCompleteMsg>& msg = done_[i];
      if (!msg || IsCancelled(msg->Error)) {
        all = false;
        continue;
      }
      // A file the model already shows as finished is left alone, so that its completion is not
      // applied twice.
      const ui::FileStatus status = model.Files[i].Status;
      if (status != ui::FileStatus::Complete && status != ui::FileStatus::Failed) {
        model.Update(*msg);
      }
    }
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::optional<ui::FileCompleteMsg>> done_;
};

}  // namespace

// The order at the end matters: the view returns, the workers are told to stop, their result is
// awaited, and only then are the queue closed, the model settled and the summary printed. The
// worker threads borrow locals of this function, so it must not return before that wait.
processingRunOutcome runProcessing(const std::vector<std::string>& inputs, const processor::BaseFilterConfig& base,
                                   const processor::debugLogger& sharedLog, int64_t jobs, bool diagnostics,
                                   const processingRunDeps& deps) {
  // What an earlier run published here is not processed again.
  const sortedInputs sorted = leaveOutEarlierArtefacts(inputs);
  const std::vector<std::string>& files = sorted.run;
  // With nothing left to run, neither a view nor a pool is started: the skipped inputs are printed
  // and the default outcome is returned.
  if (files.empty()) {
    term::ProfileWriter out = term::NewProfileWriter(*deps.out);
    out.Write(renderSkippedInputs(sorted.skipped, ui::entryWidth(deps.out->Columns())));
    return {};
  }
  ui::Model model = ui::NewModel(files);
  // Without frames (a file, a pipe, a dumb terminal) each file's entry is
  // printed as it finishes, rather than all of them at the end.
  model.printFinished = !tui::DrawsFrames(deps.view);
  tui::Program<ui::Model> program(std::move(model), deps.view);
  warningQueue warnings;
  std::stop_source stop;
  completionLog completions(files.size());

  const tui::Sender sender = program.GetSender();
  const viewSend send = [sender, &completions](tui::Msg msg) {
    // Noted before the message goes to the view, which may have closed already and would then
    // never show it.
    if (const auto* complete = msg.As<ui::FileCompleteMsg>()) {
      completions.note(*complete);
    }
    sender.Send(std::move(msg));
  };
  poolEnv env{stop.get_token(), send, files, &base, sharedLog, jobs};
  std::future<int64_t> done = launchWorkerPool(std::move(env), diagnostics, warnings, {deps.processAudio});

  tui::RunResult<ui::Model> view = program.Run();
  // After a quit the workers take no further files and the renders stop.
  stop.request_stop();
  // Waits for the workers and the renders. After this no completion or warning can arrive, so the
  // queue can be closed and the completions are final.
  const int64_t failures = done.get();
  warnings.Close();

  // A signal is how the run was stopped, not a fault of the view.
  const int signal = tui::StoppedBySignal(view.Err);
  // A real fault of the view ends the run here, with the failures counted so far, and no summary
  // is printed from its model.
  if (view.Err && signal == 0) {
    deps.printError(fmt::format("UI error: {}", view.Err));
    return {failures, view.Err};
  }
  // Has to come before the summary, which is made from the model brought up to date here.
  const bool allFinished = completions.settle(view.Model);
  {
    term::ProfileWriter out = term::NewProfileWriter(*deps.out);
    out.Write(ui::RunSummary(view.Model, renderSkippedInputs(sorted.skipped, ui::entryWidth(view.Model.Width))) + "\n");
  }
  printWarnings(warnings, deps.printWarning);
  // A run counts as stopped by the user when some file was left unfinished and no signal was the
  // cause. Quitting after the last file has finished is an ordinary end, and a signal is told
  // through stopSignal instead.
  return processingRunOutcome{
      .failures = failures, .uiErr = Error(), .stoppedByUser = signal == 0 && !allFinished, .stopSignal = signal};
}

}  // namespace murmel::cmd
