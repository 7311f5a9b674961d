/*
 * Checks how a batch of input files becomes processed output, from the worker loop up to the
 * artefacts on disk. The lower layers come first: the bounded pool, the warning queue, the
 * progress bridge that turns engine reports into view messages and pass times, and the emission of
 * reports, records and spectrograms. The last part runs the whole worker pool with an injected
 * processing function, so no audio is decoded there. Results are observed through a captured view,
 * a log sink and recording callbacks. Where work runs on other threads, the results are read after
 * the pool call has returned or the task group has been waited for, which is why the final checks
 * take no lock.
 */
#include "pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>

#include "base/cancel.h"
#include "debugsink.h"
#include "processor/spectrogram.h"
#include "test_helpers.h"
#include "testutil/testutil.h"

namespace murmel::cmd {
namespace {

using namespace std::chrono_literals;
using processor::SpectrogramImage;

// Builds the environment a pool run needs, with defaults for what a test leaves out: a token that
// cannot be stopped, no view and an empty logger.
poolEnv envFor(std::vector<std::string> files, int64_t jobs, std::stop_token token = {}, viewSend sender = nullptr,
               processor::debugLogger log = {}) {
  // The environment keeps a pointer to this configuration, so it has to outlive the call. Being
  // static and const, it can be shared by the tests, including those whose workers read it from
  // several threads.
  static const processor::BaseFilterConfig base = processor::DefaultFilterConfig();
  return poolEnv{token, std::move(sender), std::move(files), &base, std::move(log), jobs};
}

// ---------------------------------------------------------------------------
// The bounded pool

TEST(BoundedPoolTest, OneWorkerTakesTheFilesInInputOrderWithTheirPrefixedLoggers) {
  // With one job a single worker takes the files, so the order is fixed and `seen` needs no lock.
  capturedView view;
  testutil::LogLines log;
  std::vector<int64_t> seen;
  bool finalRan = false;
  runBoundedPool(
      envFor({"/a/one.wav", "/b/two.wav", "/c/three.wav"}, 1, {}, view.send(), processor::debugLogger(log.Sink())),
      [&] {
        // Looking at the view from inside the final step pins the order: a coordinator that
        // announced completion first would already have left one message here.
        finalRan = true;
        EXPECT_EQ(view.msgs().size(), 0U) << "the final step comes before AllCompleteMsg";
      },
      [&](int64_t index, const std::string& path, const processor::debugLogger& logger) {
        seen.push_back(index);
        logger.Logf("worker {}", path);
      });

  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_TRUE(finalRan);
  // File loggers carry the base name of the path as their prefix, while the pool's own closing
  // line carries none, because it belongs to no file.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"[one.wav] worker /a/one.wav", "[two.wav] worker /b/two.wav",
                                      "[three.wav] worker /c/three.wav", "[POOL] Sending AllCompleteMsg"}));
  const std::vector<tui::Msg> msgs = view.msgs();
  ASSERT_EQ(msgs.size(), 1U);
  EXPECT_TRUE(msgs[0].Is<ui::AllCompleteMsg>());
}

TEST(BoundedPoolTest, SeveralWorkersProcessEveryFileOnceAndNeverMoreAtOnceThanJobs) {
  std::vector<std::string> files;
  for (int i = 0; i < 24; ++i) {
    files.push_back("/in/f" + std::to_string(i) + ".wav");
  }
  // Three workers run the callback at once, so the shared set is guarded by this mutex. A multiset
  // is used because a plain set would hide a file that was processed twice.
  std::mutex mu;
  std::multiset<int64_t> seen;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  runBoundedPool(envFor(files, 3), nullptr, [&](int64_t index, const std::string& path, const processor::debugLogger&) {
    const int now = ++running;
    int prev = most.load();
    // Raises the maximum without a lock. A failed exchange reloads `prev`, so the loop either
    // retries or finds that another worker has stored a value at least as high. With now = 3 and
    // prev = 1, a rival storing 2 makes the exchange fail, prev becomes 2, and the next try stores
    // 3.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    EXPECT_EQ(path, files[static_cast<size_t>(index)]);
    // Gives other workers a chance to enter while this one is still counted as running, which
    // makes an exceeded limit more likely to show.
    std::this_thread::yield();
    {
      std::lock_guard lock(mu);
      seen.insert(index);
    }
    --running;
  });
  // The size and the counts work together: 24 entries in total and one for each index from 0 to 23
  // leave no room for a repeated or foreign index.
  ASSERT_EQ(seen.size(), files.size());
  for (int64_t i = 0; i < static_cast<int64_t>(files.size()); ++i) {
    EXPECT_EQ(seen.count(i), 1U) << i;
  }
  // Checked as an upper bound, since the scheduler may let fewer than three workers overlap.
  EXPECT_LE(most.load(), 3);
}

TEST(BoundedPoolTest, FewerFilesThanJobsStartOneWorkerPerFile) {
  // All workers must be inside at once for the latch to open: with more
  // workers than files some would wait for a job that never comes.
  std::latch inside(2);
  std::set<std::thread::id> threads;
  std::mutex mu;
  runBoundedPool(envFor({"/a.wav", "/b.wav"}, 8), nullptr,
                 [&](int64_t, const std::string&, const processor::debugLogger&) {
                   // A single worker handling both files one after the other would block here for
                   // good, so passing this point proves that two workers are inside together.
                   inside.arrive_and_wait();
                   std::lock_guard lock(mu);
                   threads.insert(std::this_thread::get_id());
                 });
  // The two ids are sure to differ because both threads are alive at the latch. An id may be
  // reused once its thread has ended, so without the overlap the count would prove less.
  EXPECT_EQ(threads.size(), 2U);
}

// One worker makes the moment of the stop exact: it is requested while file 0 is being processed,
// before the same worker can come back for file 1. File 0 still runs to its end.
TEST(BoundedPoolTest, CancellationStopsTakingJobsAndTheJobTakenAfterItIsNotProcessed) {
  std::stop_source stop;
  capturedView view;
  std::vector<int64_t> seen;
  runBoundedPool(envFor({"/a.wav", "/b.wav", "/c.wav"}, 1, stop.get_token(), view.send()), nullptr,
                 [&](int64_t index, const std::string&, const processor::debugLogger&) {
                   seen.push_back(index);
                   stop.request_stop();  // as the view's quit does while a file runs
                 });
  EXPECT_EQ(seen, (std::vector<int64_t>{0}));
  // The coordinator still answers the view.
  ASSERT_EQ(view.msgs().size(), 1U);
  EXPECT_TRUE(view.msgs()[0].Is<ui::AllCompleteMsg>());
}

// An empty list with four jobs must neither call the worker nor block, and the final step still
// runs once there is nothing to wait for.
TEST(BoundedPoolTest, WithoutAViewNothingIsSentAndNoFilesMeansNoWorker) {
  testutil::LogLines log;
  bool called = false;
  bool finalRan = false;
  runBoundedPool(
      envFor({}, 4, {}, nullptr, processor::debugLogger(log.Sink())), [&] { finalRan = true; },
      [&](int64_t, const std::string&, const processor::debugLogger&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_TRUE(finalRan);
  EXPECT_TRUE(log.Lines().empty()) << "AllCompleteMsg is only logged when there is a view";
}

// ---------------------------------------------------------------------------
// Warnings

TEST(WarningsTest, EveryWarningIsLoggedKeptAndPrintedInOrder) {
  testutil::LogLines log;
  warningQueue queue;
  // Prefixes nest from the outside in: the file's name is added by this logger and `[POOL]` by
  // sendWarning, which gives `[ep 1.wav] [POOL] first`. The queue receives the bare text, as the
  // printed list below shows.
  const processor::debugLogger fileLog = withFilePrefix("/in/ep 1.wav", processor::debugLogger(log.Sink()));
  for (const char* text : {"first", "second", "third", "fourth"}) {
    sendWarning(fileLog, queue, text);
  }
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[ep 1.wav] [POOL] first", "[ep 1.wav] [POOL] second",
                                                   "[ep 1.wav] [POOL] third", "[ep 1.wav] [POOL] fourth"}));
  std::vector<std::string> printed;
  printWarnings(queue, [&](std::string_view w) { printed.emplace_back(w); });
  EXPECT_EQ(printed, (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

// The `averror -28: ` part is dropped when the warning is printed, not when it is queued or
// logged, so the numeric code stays available for diagnosis in the log.
TEST(WarningsTest, PrintedAsAPersonReadsThemWhileTheLogKeepsTheLibrarysCode) {
  testutil::LogLines log;
  warningQueue queue;
  sendWarning(processor::debugLogger(log.Sink()), queue,
              "Spectrogram a.png was not written for /in/a.wav: failed to write image: averror -28: No space left on "
              "device");
  std::vector<std::string> printed;
  printWarnings(queue, [&](std::string_view w) { printed.emplace_back(w); });
  EXPECT_EQ(printed,
            (std::vector<std::string>{
                "Spectrogram a.png was not written for /in/a.wav: failed to write image: No space left on device"}));
  EXPECT_TRUE(
      log.Has("[POOL] Spectrogram a.png was not written for /in/a.wav: failed to write image: averror -28: No "
              "space left on device"));
}

TEST(WarningsTest, ManyProducersLoseNoWarning) {
  warningQueue queue;
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them, so the
    // producers have finished before the queue is closed. Closing earlier would turn late offers
    // away and lose warnings.
    std::vector<std::jthread> producers;
    for (int t = 0; t < 8; ++t) {
      producers.emplace_back([&queue, t] {
        for (int i = 0; i < 50; ++i) {
          // Thread and loop number make each text unique, such as `w3-17`, so 8 threads with 50
          // warnings give 400 distinct strings and a single lost one lowers the size of the set.
          sendWarning({}, queue, "w" + std::to_string(t) + "-" + std::to_string(i));
        }
      });
    }
  }
  queue.Close();
  const std::vector<std::string> all = queue.Drain();
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 400U);
  EXPECT_FALSE(queue.Offer("late")) << "nothing is kept after the close";
}

// ---------------------------------------------------------------------------
// Progress bridge

// A clock the test moves by hand.
struct fakeClock {
  SteadyClock::time_point t{std::chrono::seconds(1000)};
  NowFunc fn() {
    return [this] { return t; };
  }
};

// Builds a bare report with no level, measurements, configuration or limiter, which tests add as
// they need them. Numbers other than 1 to 3 get the last name, so the out-of-range passes 0 and 5
// are still well-formed reports.
processor::ProgressUpdate update(processor::PassNumber pass, double progress) {
  processor::ProgressUpdate u;
  u.Pass = pass;
  u.PassName = pass == 1 ? "Analysing" : pass == 2 ? "Processing" : pass == 3 ? "Measuring" : "Normalising";
  u.Progress = progress;
  return u;
}

// A pass is timed from its first report, whatever progress that shows, to its latest report with
// progress of 0.999 or more. In the first case pass 1 is reported at 0, 400 and 1000 ms, giving
// 1000 ms; pass 2 runs from 1100 to 3100 ms, giving 2000 ms; pass 3 starts at progress 0.2 and
// ends 300 ms later.
TEST(ProgressBridgeTest, PassTimeRunsFromTheFirstReportToTheLastOneAtLeast0999) {
  struct Step {
    processor::PassNumber pass;
    double progress;
    std::chrono::milliseconds advance;  // clock moved before this report
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    // Indexed by pass number minus one, so the first entry belongs to pass 1.
    std::array<std::chrono::milliseconds, 4> want;
  };
  const std::vector<Case> cases = {
      {"each pass to completion",
       {{1, 0, 0ms}, {1, 0.5, 400ms}, {1, 1, 600ms}, {2, 0, 100ms}, {2, 1, 2000ms}, {3, 0.2, 0ms}, {3, 0.999, 300ms}},
       {1000ms, 2000ms, 300ms, 0ms}},
      {"a pass that never reaches 0.999 keeps zero", {{1, 0.1, 0ms}, {1, 0.998, 5000ms}}, {0ms, 0ms, 0ms, 0ms}},
      {"the last completion report counts", {{4, 0, 0ms}, {4, 1, 100ms}, {4, 1, 250ms}}, {0ms, 0ms, 0ms, 350ms}},
      {"a single completion report is time zero", {{2, 1, 700ms}}, {0ms, 0ms, 0ms, 0ms}},
      {"other pass numbers change nothing", {{0, 0, 0ms}, {5, 1, 100ms}, {1, 1, 100ms}}, {0ms, 0ms, 0ms, 0ms}},
  };
  for (const Case& c : cases) {
    // The handler remembers start and end times per pass, so a case needs its own handler and
    // clock; otherwise times from an earlier case would leak into the next.
    fakeClock clock;
    progressHandler handler(nullptr, {}, 0, clock.fn());
    for (const Step& s : c.steps) {
      // The clock moves before the report is delivered, so a step's advance counts towards the
      // span that ends with that step.
      clock.t += s.advance;
      handler.callback(update(s.pass, s.progress));
    }
    for (int pass = 1; pass <= 4; ++pass) {
      EXPECT_EQ(handler.passTime(pass), c.want[static_cast<size_t>(pass - 1)]) << c.name << ", pass " << pass;
    }
  }
}

// Passes 1, 3 and 4 are taken from the reports, while pass 2 comes from the caller: the reports
// alone would give it 200 ms, yet 1234 ms is expected.
TEST(ProgressBridgeTest, TimingsTakePassesOneThreeFourAndTheRealTimeFactor) {
  fakeClock clock;
  progressHandler handler(nullptr, {}, 0, clock.fn());
  const SteadyClock::time_point start = clock.t;
  for (processor::PassNumber pass : {1, 2, 3, 4}) {
    handler.callback(update(pass, 0));
    clock.t += std::chrono::milliseconds(100 * pass);
    handler.callback(update(pass, 1));
  }
  // The four passes moved the clock by 1000 ms in total. Setting it to four seconds after the
  // start shows that the factor uses the whole elapsed time and not the sum of the passes: 10 s of
  // audio in 4 s gives 2.5.
  clock.t = start + 4s;  // when the pipeline returned

  processor::ProcessingResult result;
  result.InputMetadata.DurationSecs = 10;
  report::Timings t = handler.timings(1234ms, start, result);
  EXPECT_EQ(t.Pass1, 100ms);
  EXPECT_EQ(t.Pass2, 1234ms) << "pass 2 is the time handed in";
  EXPECT_EQ(t.Pass3, 300ms);
  EXPECT_EQ(t.Pass4, 400ms);
  EXPECT_EQ(t.Analysis, 0ns);
  EXPECT_EQ(t.Adaptation, 0ns);
  EXPECT_DOUBLE_EQ(t.RealTimeFactor, 2.5);

  // A missing duration must give a factor of exactly 0.
  result.InputMetadata.DurationSecs = 0;
  EXPECT_EQ(handler.timings(0ns, start, result).RealTimeFactor, 0) << "no duration, no factor";
}

TEST(ProgressBridgeTest, SendsProgressThenSummariesAndLogsEachReport) {
  capturedView view;
  testutil::LogLines log;
  progressHandler handler(view.send(), processor::debugLogger(log.Sink()), 3);

  auto measurements = std::make_shared<processor::AudioMeasurements>();
  measurements->Loudness.InputI = -23.5;
  auto config = std::make_shared<processor::EffectiveFilterConfig>(processor::DefaultFilterConfig());
  auto diagnostics = std::make_shared<processor::AdaptiveDiagnostics>();

  processor::ProgressUpdate first = update(1, 0.25);
  first.Level = -20.46;
  first.HasLevel = true;
  first.Duration = 61.5;
  first.Measurements = measurements;
  handler.callback(first);

  // A report that carries the tuned configuration and diagnostics yields a second message: the
  // progress message goes first, then a summary built from these objects.
  processor::ProgressUpdate tuned = update(2, 0);
  tuned.Config = config;
  tuned.Diagnostics = diagnostics;
  tuned.Measurements = measurements;
  handler.callback(tuned);

  processor::ProgressUpdate limiter = update(3, 1);
  // The limiter arrives in a later report that has no configuration, so the handler must keep the
  // earlier summary and add to it. Building a new one here would lose ChainReady.
  limiter.Limiter = std::make_shared<processor::LimiterProgress>(processor::LimiterProgress{true, -1.5});
  handler.callback(limiter);

  const std::vector<tui::Msg> msgs = view.msgs();
  // Three reports give three progress messages, and the second and third add one summary apiece.
  // The first has measurements but no configuration or limiter, so it yields no summary.
  ASSERT_EQ(msgs.size(), 5U);
  const auto* p = msgs[0].As<ui::ProgressMsg>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->FileIndex, 3);
  EXPECT_EQ(p->Pass, 1);
  EXPECT_EQ(p->PassName, "Analysing");
  EXPECT_EQ(p->Progress, 0.25);
  EXPECT_EQ(p->Level, -20.46);
  EXPECT_TRUE(p->HasLevel);
  EXPECT_EQ(p->Duration, 61.5);
  // Compares pointers: the message shares the measurements object with the report instead of
  // holding a copy of its values.
  EXPECT_EQ(p->Measurements, measurements);

  ASSERT_TRUE(msgs[1].Is<ui::ProgressMsg>());
  const auto* chain = msgs[2].As<ui::AdaptedSummaryMsg>();
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->FileIndex, 3);
  EXPECT_EQ(chain->Summary, ui::NewAdaptedSummary(config.get(), diagnostics.get(), measurements.get()));
  EXPECT_TRUE(chain->Summary.ChainReady);
  EXPECT_FALSE(chain->Summary.LimiterReady);

  ASSERT_TRUE(msgs[3].Is<ui::ProgressMsg>());
  const auto* lim = msgs[4].As<ui::AdaptedSummaryMsg>();
  ASSERT_NE(lim, nullptr);
  EXPECT_TRUE(lim->Summary.ChainReady) << "the limiter is added to the tuned summary";
  EXPECT_TRUE(lim->Summary.LimiterReady);
  EXPECT_TRUE(lim->Summary.LimiterEnabled);
  EXPECT_EQ(lim->Summary.LimiterCeiling, -1.5);
  EXPECT_EQ(handler.summary(), lim->Summary);

  // The log rounds to one decimal, turning -20.46 into -20.5 and 0.25 into 25.0%, while the
  // message above keeps the exact values.
  EXPECT_EQ(log.Lines().front(), "[MAIN] Sending ProgressMsg: Pass 1 (Analysing), Progress 25.0%, Level -20.5 dB");
  // One line is logged for each report. The two summary messages add no line of their own.
  EXPECT_EQ(log.Lines().size(), 3U);
}

// ---------------------------------------------------------------------------
// Artefact emission

struct artefactCalls {
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::string> errors;
  std::vector<std::string> rendered;
  int reportFails = 0;
  std::vector<std::vector<SpectrogramImage>> listedAtReports;  // at each write of the report
  // Takes `mu` itself. A caller that already holds it would deadlock, since std::mutex is not
  // recursive, so the writers call this before they lock.
  void note(std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  }
};

// Assembles a complete set of artefact callbacks that write no files. They refer to `calls`, `sem`
// and `wg`, so these must live until the group has been waited for. With `writersFail` set, the
// three writers record the call and then return an error.
reportArtefacts fakeArtefacts(artefactCalls& calls, renderSemaphore& sem, taskGroup& wg, bool diagnostics,
                              bool writersFail) {
  auto rec = std::make_shared<processor::RunRecord>();
  rec->Regions = processor::RegionsBlock{};
  // An elected room tone region is what brings the roomtone images into the derived list. With the
  // two stages below, that list has four entries.
  rec->Regions->RoomTone.Elected = processor::noiseProfileRecord(processor::NoiseProfile{});
  reportArtefacts a;
  a.rec = rec;
  a.stem = "/out/show-LUFS-16-processed";
  a.stages = {"before", "after"};
  a.diagnostics = diagnostics;
  a.renderSem = &sem;
  a.renderWG = &wg;
  const Error failure = Error::New("disk full");
  a.render = [&calls](const std::stop_token&, const SpectrogramImage& image) {
    std::lock_guard lock(calls.mu);
    calls.rendered.push_back(image.Path);
    // One chosen image fails whatever `writersFail` says, so a run with diagnostics shows how a
    // failed render and successful ones are told apart.
    return image.Kind == "roomtone" && image.Stage == "after" ? Error::New("no region") : Error();
  };
  a.writeMarkdown = [&calls, writersFail, failure](const processor::RunRecord* r, report::Timings,
                                                   const std::string& path) {
    calls.note("md " + path);
    std::lock_guard lock(calls.mu);
    // Copies the list as it stands at this write. The record is changed later, when the renders
    // have ended, so a pointer or reference would show the final state for both writes.
    calls.listedAtReports.push_back(r->Spectrograms);
    return writersFail ? failure : Error();
  };
  a.writeRecord = [&calls, writersFail, failure](const processor::RunRecord*, const std::string& path) {
    calls.note("json " + path);
    return writersFail ? failure : Error();
  };
  a.writeSidecars = [&calls, writersFail, failure](const processor::AudioMeasurements*, const std::string& path) {
    calls.note("sidecars " + path);
    return writersFail ? failure : Error();
  };
  a.onReportFail = [&calls] { ++calls.reportFails; };
  a.reportErr = [&calls](std::string text) {
    std::lock_guard lock(calls.mu);
    calls.errors.push_back(std::move(text));
  };
  a.errMsgs = reportErrorMessages{"/in/show.wav", kProcessingReportFormat, kProcessingRecordFormat,
                                  kProcessingSidecarsFormat, kProcessingSpectrogramFormat};
  return a;
}

TEST(EmitReportArtefactsTest, EveryStepIsTriedAfterAnEarlierFailure) {
  artefactCalls calls;
  renderSemaphore sem(2);
  taskGroup wg;
  emitReportArtefacts(fakeArtefacts(calls, sem, wg, true, true));
  wg.Wait();

  // The report appears once here, whereas a successful run writes it again after the renders. A
  // report whose first write failed is thus not tried a second time, and onReportFail fires once.
  EXPECT_EQ(calls.order,
            (std::vector<std::string>{"md /out/show-LUFS-16-processed.md", "json /out/show-LUFS-16-processed.json",
                                      "sidecars /out/show-LUFS-16-processed.json"}));
  EXPECT_EQ(calls.reportFails, 1);
  ASSERT_GE(calls.errors.size(), 3U);
  // The first three messages have a fixed order because the writers run one after another. The
  // render failure comes after them.
  EXPECT_EQ(calls.errors[0], "Report was not written for /in/show.wav: disk full");
  EXPECT_EQ(calls.errors[1], "Run record was not written for /in/show.wav: disk full");
  EXPECT_EQ(calls.errors[2], "Run record sidecars were not written for /in/show.wav: disk full");
  // The renders still ran; the one that failed is reported by its bare name.
  EXPECT_EQ(calls.rendered.size(), 4U);
  ASSERT_EQ(calls.errors.size(), 4U);
  EXPECT_EQ(calls.errors[3],
            "Spectrogram show-LUFS-16-processed.spectrogram-roomtone-after.png was not written for /in/show.wav: "
            "no region");
}

TEST(EmitReportArtefactsTest, TheSpectrogramListIsInTheRecordBeforeTheReportIsWritten) {
  artefactCalls calls;
  renderSemaphore sem(1);
  taskGroup wg;
  reportArtefacts a = fakeArtefacts(calls, sem, wg, true, false);
  // Derived from the same record, stem and stages before emission starts, so it is an independent
  // expectation for both the listed and the rendered images.
  const std::vector<SpectrogramImage> want =
      processor::DeriveSpectrogramImages(a.rec.get(), "/out/show-LUFS-16-processed", {"before", "after"});
  ASSERT_EQ(want.size(), 4U);
  emitReportArtefacts(a);
  wg.Wait();

  // Written first with every image pending, then again once all renders
  // have ended, linking those that were made.
  ASSERT_EQ(calls.listedAtReports.size(), 2U);
  std::vector<SpectrogramImage> pending = want;
  for (SpectrogramImage& image : pending) {
    image.File = processor::SpectrogramFile::Pending;
  }
  EXPECT_EQ(calls.listedAtReports[0], pending);
  std::vector<SpectrogramImage> settled = want;
  for (SpectrogramImage& image : settled) {
    const bool failed = image.Kind == "roomtone" && image.Stage == "after";
    image.File = failed ? processor::SpectrogramFile::NotMade : processor::SpectrogramFile::Written;
  }
  EXPECT_EQ(calls.listedAtReports[1], settled);
  // The outcome is stored in the shared record itself, not just in what the report writer was
  // handed.
  EXPECT_EQ(a.rec->Spectrograms, settled);
  EXPECT_EQ(calls.order.back(), "md /out/show-LUFS-16-processed.md");
  // Renders may finish in any order, so the paths are compared as multisets, which still notice an
  // image rendered twice or left out.
  std::multiset<std::string> rendered(calls.rendered.begin(), calls.rendered.end());
  std::multiset<std::string> listed;
  for (const SpectrogramImage& image : want) {
    listed.insert(image.Path);
  }
  EXPECT_EQ(rendered, listed);
  // A failed render is reported as a warning text but does not count as a failed report.
  EXPECT_EQ(calls.reportFails, 0);
}

TEST(EmitReportArtefactsTest, RendersCalledOffLeaveAReportThatLinksNoImage) {
  artefactCalls calls;
  std::stop_source stop;
  renderSemaphore sem(0);  // no slot frees: the renders wait until the quit
  taskGroup wg;
  reportArtefacts a = fakeArtefacts(calls, sem, wg, true, false);
  a.renderToken = stop.get_token();
  emitReportArtefacts(a);
  // Must come before the wait: with no slot to be had, the stop is the one thing that lets the
  // render tasks end.
  stop.request_stop();
  wg.Wait();

  EXPECT_TRUE(calls.rendered.empty());
  // The report is written a second time even though no render ran. Without that write it would
  // keep showing the images as pending.
  ASSERT_EQ(calls.listedAtReports.size(), 2U);
  ASSERT_EQ(calls.listedAtReports[1].size(), 4U);
  for (const SpectrogramImage& image : calls.listedAtReports[1]) {
    EXPECT_EQ(image.File, processor::SpectrogramFile::NotMade) << image.Path;
  }
  EXPECT_TRUE(calls.errors.empty()) << "a called-off render is no failure";
}

TEST(EmitReportArtefactsTest, WithoutDiagnosticsNoSidecarsNoListAndNoRenders) {
  artefactCalls calls;
  renderSemaphore sem(1);
  taskGroup wg;
  reportArtefacts a = fakeArtefacts(calls, sem, wg, false, false);
  emitReportArtefacts(a);
  wg.Wait();
  // With diagnostics off the report is written once, as there are no renders whose outcome could
  // change it.
  EXPECT_EQ(calls.order,
            (std::vector<std::string>{"md /out/show-LUFS-16-processed.md", "json /out/show-LUFS-16-processed.json"}));
  EXPECT_TRUE(a.rec->Spectrograms.empty());
  EXPECT_TRUE(calls.rendered.empty());
  EXPECT_TRUE(calls.errors.empty());
}

TEST(SpectrogramRendersTest, CancelledTasksEndWithoutRenderingOrMessage) {
  std::stop_source stop;
  renderSemaphore sem(0);  // no slot ever frees: only cancellation ends the wait
  taskGroup wg;
  std::atomic<int> renders{0};
  std::atomic<int> errors{0};
  // Calls the launcher directly with a hand-made list, so the outcome depends on the semaphore and
  // token alone and not on the emission steps.
  const std::vector<SpectrogramImage> images = {{"whole", "before", "a.png"}, {"whole", "after", "b.png"}};
  launchSpectrogramRenders(
      stop.get_token(), images, sem, wg,
      [&](const std::stop_token&, const SpectrogramImage&) {
        ++renders;
        return Error();
      },
      [&](const SpectrogramImage&, const Error&) { ++errors; });
  stop.request_stop();
  wg.Wait();
  EXPECT_EQ(renders.load(), 0);
  EXPECT_EQ(errors.load(), 0);
}

TEST(SpectrogramRendersTest, AtMostTheCapacityRenderAtOnceAndEverySlotIsFreed) {
  constexpr int kCapacity = 2;
  renderSemaphore sem(kCapacity);
  taskGroup wg;
  // A lost slot would leave later tasks waiting for ever; the token ends
  // that wait, and the count below shows it.
  std::stop_source stop;
  // Waits for at most ten seconds on a predicate that stays false, so it ends by timeout or by its
  // own stop token. Either way it then stops the renders, which does no harm once they are done.
  // `stop` is declared before this thread and so is destroyed after it has been joined.
  std::jthread watchdog([&stop](std::stop_token own) {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any().wait_for(lock, own, 10s, [] { return false; });
    stop.request_stop();
  });

  std::mutex mu;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  std::atomic<int> done{0};
  const std::vector<SpectrogramImage> images(8, SpectrogramImage{"whole", "input", "x.png"});
  // Each render holds its slot until one render too many has come in, or
  // for a short while: without the limit every task is inside at once and
  // the first renders see it at once.
  launchSpectrogramRenders(
      stop.get_token(), images, sem, wg,
      [&](const std::stop_token&, const SpectrogramImage&) {
        std::unique_lock lock(mu);
        most = std::max(most, ++running);
        changed.notify_all();
        // Waiting releases `mu`, so other renders can enter and be counted. Within the limit the
        // predicate stays false and a render holds its slot for 50 ms; eight renders over two
        // slots take about four such rounds, or 200 ms.
        changed.wait_for(lock, 50ms, [&] { return running > kCapacity; });
        --running;
        ++done;
        // Returning an error checks that a slot is given back on the failure path as well as on
        // success.
        return Error::New("fails, and still frees its slot");
      },
      [](const SpectrogramImage&, const Error&) {});
  wg.Wait();
  // An exact comparison: a third render inside breaks the limit, while a maximum of one would mean
  // the capacity was not used.
  EXPECT_EQ(most, kCapacity);

  // A second round needs every slot back.
  launchSpectrogramRenders(
      stop.get_token(), std::vector<SpectrogramImage>(kCapacity, images[0]), sem, wg,
      [&](const std::stop_token&, const SpectrogramImage&) {
        ++done;
        return Error();
      },
      [](const SpectrogramImage&, const Error&) {});
  wg.Wait();
  watchdog.request_stop();
  // Eight renders of the first round and two of the second. A lost slot would leave a task waiting
  // until the watchdog's stop ends it unrendered, and the sum would fall short of 10.
  EXPECT_EQ(done.load(), 8 + kCapacity);
}

// The last dot of the final path component starts the extension. A dot in a directory name is left
// alone, `archive.tar.gz` loses just `.gz`, and a leading dot counts too, so `.hidden` is removed
// whole and leaves `/out/`.
TEST(ArtefactPathsTest, TrimExtension) {
  struct Case {
    std::string path, stem;
  };
  const std::vector<Case> cases = {
      {"/out/show-LUFS-16-processed.flac", "/out/show-LUFS-16-processed"},
      {"/out.d/show", "/out.d/show"},
      {"/out/archive.tar.gz", "/out/archive.tar"},
      {"/out/.hidden", "/out/"},
      {"show.wav", "show"},
      {"/show.wav", "/show"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimExtension(c.path), c.stem) << c.path;
  }
}

// ---------------------------------------------------------------------------
// The processing worker

TEST(WorkerPoolTest, FailuresAreCountedExceptCancellationAndReportedToTheView) {
  capturedView view;
  testutil::LogLines log;
  warningQueue warnings;
  workerPoolDeps deps{[](const std::stop_token&, const std::string& path, const processor::BaseFilterConfig&,
                         const processor::ProgressCallback&, const processor::OutputNaming&) {
    if (path == "/in/cancelled.wav") {
      // The cancellation is wrapped in another message, as a failing pass would do it, so the pool
      // has to recognise it through the wrapping and not by comparing the outer text.
      return std::expected<processor::ProcessingResult, Error>(
          std::unexpected(Errorf("pass 2 failed: {}", ErrCancelled())));
    }
    return std::expected<processor::ProcessingResult, Error>(std::unexpected(Error::New("pass 1 failed: boom")));
  }};
  const int64_t failures = runWorkerPool(envFor({"/in/bad.wav", "/in/cancelled.wav", "/in/worse.wav"}, 2, {},
                                                view.send(), processor::debugLogger(log.Sink())),
                                         false, warnings, deps);
  // Three files end with an error, but the cancelled one is not counted.
  EXPECT_EQ(failures, 2);

  const std::vector<ui::FileCompleteMsg> done = view.of<ui::FileCompleteMsg>();
  ASSERT_EQ(done.size(), 3U);
  // The view gets a completion message for the cancelled file too, with the error flag set and no
  // output path, so no file is left open on screen.
  for (const ui::FileCompleteMsg& m : done) {
    EXPECT_TRUE(m.Error);
    EXPECT_TRUE(m.OutputPath.empty());
  }
  EXPECT_EQ(view.of<ui::FileStartMsg>().size(), 3U);
  EXPECT_TRUE(view.msgs().back().Is<ui::AllCompleteMsg>());
  // Two workers interleave their lines, so the log is searched for single lines instead of being
  // compared as a whole.
  EXPECT_TRUE(log.Has("[bad.wav] [POOL] ProcessAudio failed: pass 1 failed: boom"));
  EXPECT_TRUE(log.Has("[bad.wav] [POOL] Sending FileStartMsg for file 0: /in/bad.wav"));
  EXPECT_TRUE(log.Has("[bad.wav] [POOL] Starting ProcessAudio for /in/bad.wav"));
}

TEST(WorkerPoolTest, ASuccessfulFileGetsItsArtefactsTheLimiterSummaryAndItsResult) {
  testutil::TempDir dir;
  const std::string output = (dir.Path() / "show-LUFS-16-processed.flac").string();
  capturedView view;
  testutil::LogLines log;
  warningQueue warnings;
  // Replaces just the processing step. The artefact writers are the real ones, which is why the
  // result names an output in a temporary directory.
  workerPoolDeps deps{[&](const std::stop_token&, const std::string&, const processor::BaseFilterConfig& config,
                          const processor::ProgressCallback& progress, const processor::OutputNaming&) {
    config.logger.Logf("engine line");
    // These reports carry no configuration or limiter and so cause no summary. The single summary
    // expected below therefore comes from NormResult, after processing has returned.
    progress(update(2, 0));
    progress(update(2, 1));
    processor::ProcessingResult result;
    result.OutputPath = output;
    result.InputLUFS = -24;
    result.OutputLUFS = -16;
    result.Measurements = std::make_shared<processor::AudioMeasurements>();
    result.NormResult = processor::NormalisationResult{};
    result.NormResult->LimiterEnabled = true;
    result.NormResult->LimiterCeiling = -2;
    return std::expected<processor::ProcessingResult, Error>(std::move(result));
  }};
  const int64_t failures = runWorkerPool(
      envFor({"/in/show.wav"}, 1, {}, view.send(), processor::debugLogger(log.Sink())), false, warnings, deps);
  EXPECT_EQ(failures, 0);
  // The artefacts sit beside the audio file: the extension of OutputPath is cut off and `.md` or
  // `.json` is put in its place.
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "show-LUFS-16-processed.md"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "show-LUFS-16-processed.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "show-LUFS-16-processed.intervals.jsonl"));
  EXPECT_TRUE(warnings.Drain().empty());
  EXPECT_TRUE(log.Has("[show.wav] engine line")) << "the clone logs through the file's logger";
  EXPECT_TRUE(log.Has("[show.wav] [POOL] Sending FileCompleteMsg for file 0"));

  const std::vector<ui::AdaptedSummaryMsg> summaries = view.of<ui::AdaptedSummaryMsg>();
  ASSERT_EQ(summaries.size(), 1U);
  EXPECT_TRUE(summaries[0].Summary.LimiterReady);
  EXPECT_TRUE(summaries[0].Summary.LimiterEnabled);
  EXPECT_EQ(summaries[0].Summary.LimiterCeiling, -2);

  const std::vector<ui::FileCompleteMsg> done = view.of<ui::FileCompleteMsg>();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_FALSE(done[0].Error);
  EXPECT_EQ(done[0].OutputPath, output);
  EXPECT_EQ(done[0].InputLUFS, -24);
  EXPECT_EQ(done[0].OutputLUFS, -16);
  EXPECT_GT(done[0].ProcessingTime.count(), 0);
}

// One source of damage must read consistently in four places: the queued warning, the log, the
// JSON record and the report. The file counts as processed, so the failure count stays 0.
TEST(WorkerPoolTest, DamageIsAWarningNamingTheFileAndGoesIntoTheRecordAndTheReport) {
  const struct {
    const char* name;
    int64_t skipped;
    processor::DecodedAudio audio;
    std::string warning;
    // Includes the closing brace, so a match also proves that these keys are the last in their
    // block. In the first case nothing follows the packet count, which shows that the time fields
    // are left out when no time was lost.
    std::string recordTail;  // the end of the record's run block
    std::string reportLine;
  } cases[] = {
      {"packets without lost time",
       3,
       {},
       "3 damaged packets of /in/show.mp3 could not be decoded and were skipped; the audio they held is missing",
       "\"skipped_packets_count\": 3\n  },",
       "**Damaged input:** 3 packets could not be decoded and were skipped; the audio they held is missing."},
      {"packets and a gap", 2, processor::DecodedAudio{0, 20, 0.052, 22.62},
       "2 damaged packets of /in/show.mp3 could not be decoded and were skipped; 0.052 s of audio is missing, the "
       "first gap at 22.6 s",
       "\"skipped_packets_count\": 2,\n    \"missing_audio_s\": 0.052,\n    \"first_gap_s\": 22.62\n  },",
       "**Damaged input:** 2 packets could not be decoded and were skipped; 0.052 s of audio is missing, the first "
       "gap at 22.6 s."},
      {"dropped pages", 0, processor::DecodedAudio{0, 109.4, 18, 8.018},
       "18.0 s of audio is missing from /in/show.mp3, the first gap at 8.0 s",
       "\"missing_audio_s\": 18,\n    \"first_gap_s\": 8.018\n  },",
       "**Damaged input:** 18.0 s of audio is missing, the first gap at 8.0 s."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps a record or report left by the previous one from
    // satisfying the searches below.
    testutil::TempDir dir;
    const std::string output = (dir.Path() / "show-LUFS-16-processed.flac").string();
    warningQueue warnings;
    workerPoolDeps deps{[&](const std::stop_token&, const std::string&, const processor::BaseFilterConfig&,
                            const processor::ProgressCallback&, const processor::OutputNaming&) {
      processor::ProcessingResult result;
      result.OutputPath = output;
      result.Measurements = std::make_shared<processor::AudioMeasurements>();
      result.InputMetadata.SkippedPackets = c.skipped;
      result.InputMetadata.Audio = c.audio;
      return std::expected<processor::ProcessingResult, Error>(std::move(result));
    }};
    testutil::LogLines log;
    EXPECT_EQ(
        runWorkerPool(envFor({"/in/show.mp3"}, 1, {}, {}, processor::debugLogger(log.Sink())), false, warnings, deps),
        0);
    // Comparing the whole list also shows that the damage is reported in a single warning, with
    // packets and lost time joined into one sentence.
    EXPECT_EQ(warnings.Drain(), std::vector<std::string>{c.warning});
    EXPECT_TRUE(log.Has("[show.mp3] [POOL] " + c.warning));
    const std::string record = testutil::ReadFile(dir.Path() / "show-LUFS-16-processed.json");
    EXPECT_NE(record.find(c.recordTail), std::string::npos) << record;
    const std::string report = testutil::ReadFile(dir.Path() / "show-LUFS-16-processed.md");
    EXPECT_NE(report.find(c.reportLine), std::string::npos) << report;
  }
}

// Zero packets and zero missing time give an empty text. The second call covers the singular
// wording for one packet and shows that a gap position below one second, 0.085, keeps three
// decimals, unlike the 22.6 s and 8.0 s above.
TEST(DamagedInputWarningTest, SaysNothingOfAnIntactFile) {
  EXPECT_EQ(damagedInputWarning("/in/show.wav", 0, 0, 0), "");
  EXPECT_EQ(damagedInputWarning("/in/show.wav", 1, 0.021, 0.085),
            "1 damaged packet of /in/show.wav could not be decoded and was skipped; 0.021 s of audio is missing, the "
            "first gap at 0.085 s");
}

TEST(WorkerPoolTest, AFailedArtefactWriteIsAWarningNotAFailure) {
  testutil::TempDir dir;
  // A directory where the report must go makes the report write fail.
  std::filesystem::create_directory(dir.Path() / "show-LUFS-16-processed.md");
  const std::string output = (dir.Path() / "show-LUFS-16-processed.flac").string();
  warningQueue warnings;
  workerPoolDeps deps{[&](const std::stop_token&, const std::string&, const processor::BaseFilterConfig&,
                          const processor::ProgressCallback&, const processor::OutputNaming&) {
    // Measurements and NormResult are left unset, so this also shows that the record can be
    // written from a result without them.
    processor::ProcessingResult result;
    result.OutputPath = output;
    return std::expected<processor::ProcessingResult, Error>(std::move(result));
  }};
  EXPECT_EQ(runWorkerPool(envFor({"/in/show.wav"}, 1), false, warnings, deps), 0);
  const std::vector<std::string> queued = warnings.Drain();
  // A single entry means that the failed report is neither retried with a second warning nor
  // followed by failures of other artefacts.
  ASSERT_EQ(queued.size(), 1U);
  // Only the start is compared, because the rest contains the path of the temporary directory,
  // which differs from run to run.
  EXPECT_TRUE(queued[0].starts_with("Report was not written for /in/show.wav: failed to write Markdown report to "))
      << queued[0];
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "show-LUFS-16-processed.json")) << "the record is still written";
}

}  // namespace
}  // namespace murmel::cmd
