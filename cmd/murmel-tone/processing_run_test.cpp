// The processing run through its entry, runProcessing: the real
// view loop (keys from a pipe, frames to an output that is not a terminal),
// the real pool and artefact writers, the pipeline real or replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "base/cancel.h"
#include "pool.h"
#include "term/text.h"
#include "test_helpers.h"
#include "testutil/testutil.h"
#include "ui/test_helpers.h"

namespace murmel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A lavfi source: a 220 Hz tone whose level swings every 2 s between 0.3*(0.6-0.4) = 0.06 and
// 0.3*(0.6+0.4) = 0.3, over a little noise, for 3 s at 44.1 kHz.
constexpr const char* kVoiceLike = "aevalsrc=0.3*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*0.5*t))+0.003*random(0):s=44100:d=3";

// Owns both ends of the pipe and closes them at the end of its life. The write end stays open as
// long as the object lives, so a reader waits for keys instead of meeting end of file. Copying is
// deleted because two owners would close the same descriptors twice.
class keyPipe {
 public:
  keyPipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
  }
  ~keyPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  keyPipe(const keyPipe&) = delete;
  keyPipe& operator=(const keyPipe&) = delete;

  int Read() const { return fds_[0]; }
  void Type(std::string_view keys) const {
    const ssize_t n = write(fds_[1], keys.data(), keys.size());
    (void)n;  // an empty pipe takes a few bytes
  }

 private:
  int fds_[2] = {-1, -1};
};

// Waits until the token is cancelled, or at most the bound (so that a run
// that is never cancelled goes on and shows it, rather than hanging).
void waitForCancel(const std::stop_token& token, std::chrono::seconds bound = 20s) {
  // Nothing notifies the condition variable and the predicate is constantly false, so two things
  // can end the wait: a stop request, for which the token overload of wait_for wakes up, or the
  // bound. With a token cancelled beforehand it returns at once.
  std::mutex mu;
  std::unique_lock lock(mu);
  std::condition_variable_any().wait_for(lock, token, bound, [] { return false; });
}

// What the view's loop and the summary write, read by the test while the run
// goes on.
class sharedOutput final : public term::Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ += text;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits a bounded time until the text holds the piece.
  bool WaitFor(std::string_view piece) const {
    // 400 tries 5 ms apart make about 2 s at most. Each try strips the whole text again, so a
    // piece is found even when it arrived in several writes or with escape sequences inside it.
    for (int i = 0; i < 400; ++i) {
      if (term::Strip(Text()).find(piece) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// One run's surroundings: the view reads keys from a pipe and writes to the
// same writer as the summary, one that is not a terminal (as with standard
// output redirected); the output, the warnings and the errors are kept.
struct runFixture {
  keyPipe keys;
  sharedOutput out;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;

  // The returned deps point at this fixture's writer and their callbacks capture this, so the
  // fixture must neither move nor end before the run does.
  processingRunDeps deps(processAudioFunc processAudio) {
    processingRunDeps d;
    d.processAudio = std::move(processAudio);
    d.view.Input = keys.Read();
    d.view.Writer = &out;
    d.out = &out;
    d.printWarning = [this](std::string_view w) { warnings.emplace_back(w); };
    d.printError = [this](std::string_view e) { errors.emplace_back(e); };
    return d;
  }

  processingRunOutcome run(const std::vector<std::string>& files, processAudioFunc processAudio,
                           processor::debugLogger log = {}) {
    static const processor::BaseFilterConfig base = processor::DefaultFilterConfig();
    return runProcessing(files, base, log, 1, false, deps(std::move(processAudio)));
  }

  std::string summary() const { return out.Text(); }
};

// A successful result whose artefacts go into dir.
std::expected<processor::ProcessingResult, Error> succeeded(const fs::path& dir, const std::string& stem) {
  // No FLAC is written, the result just names one; the real artefact writers then put the report
  // and the record beside that path. For the stem "first" these are first-LUFS-16-processed.md and
  // first-LUFS-16-processed.json.
  processor::ProcessingResult result;
  result.OutputPath = (dir / (stem + "-LUFS-16-processed.flac")).string();
  result.InputLUFS = -23;
  result.OutputLUFS = -16;
  result.Measurements = std::make_shared<processor::AudioMeasurements>();
  return std::expected<processor::ProcessingResult, Error>(std::move(result));
}

std::vector<std::string> hidden(const testutil::TempDir& dir) {
  std::vector<std::string> out;
  for (const std::string& entry : dir.Entries()) {
    if (entry.starts_with(".")) {
      out.push_back(entry);
    }
  }
  return out;
}

// Three files, three fates: first.wav gets a ready result, take.wav goes through the real pipeline
// and is quit in pass 2, queued.wav is not reached. One run thereby shows how finished,
// interrupted and unstarted files are reported together.
TEST(ProcessingRunTest, QuitMidRunStopsThePipelineLeavesNoTemporaryAndSaysWhatWasLeft) {
  testutil::TempDir dir;
  const std::string first = dir.File("first.wav").string();
  const std::string take = dir.File("take.wav").string();
  const std::string queued = dir.File("queued.wav").string();
  ASSERT_TRUE(testutil::MakeAudio(take, kVoiceLike));
  std::ofstream(first) << "processed by a stand-in";
  std::ofstream(queued) << "never started";

  runFixture f;
  bool sawTemporary = false;
  const processAudioFunc processAudio =
      [&](const std::stop_token& token, const std::string& path, const processor::BaseFilterConfig& config,
          const processor::ProgressCallback& progress, const processor::OutputNaming&) {
        if (path == first) {
          return succeeded(dir.Path(), "first");
        }
        bool typed = false;
        // The real pipeline runs with a wrapped callback that passes each update on to the view
        // before looking at it. The flag keeps later pass-2 updates from sending a second key.
        return processor::ProcessAudio(token, path, config, [&](const processor::ProgressUpdate& u) {
          progress(u);
          if (u.Pass == 2 && u.Progress > 0 && !typed) {
            typed = true;
            // Looks before the key is sent. The pipeline is held inside its own callback here, so
            // the temporary is not renamed or removed meanwhile.
            sawTemporary = !hidden(dir).empty();
            f.keys.Type("q");  // the user quits while pass 2 writes its temporary
            // Holds pass 2 until the key has travelled through the view to the token. Without the
            // wait the short clip could be finished before the key is read, and take.wav would
            // count as complete.
            waitForCancel(token);
          }
        });
      };
  const processingRunOutcome run = f.run({first, take, queued}, processAudio);

  EXPECT_TRUE(sawTemporary) << "the quit came while the pass-2 temporary existed";
  EXPECT_FALSE(run.uiErr);
  EXPECT_TRUE(run.stoppedByUser);
  EXPECT_EQ(run.failures, 0) << "a cancelled file is no failure";
  // 130 is 128 + 2, the shell's status for a program ended by SIGINT; a quit by key gives the
  // same.
  EXPECT_EQ(exitStatusFor(run.failures, run.stoppedByUser, run.stopSignal), 130);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"first-LUFS-16-processed.json", "first-LUFS-16-processed.md",
                                                     "first.wav", "queued.wav", "take.wav"}))
      << "no temporary and no output of the stopped file";

  const std::string plain = term::Strip(f.summary());
  EXPECT_NE(plain.find(" 🗸 first-LUFS-16-processed.flac\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find(" 🗸 first-LUFS-16-processed.flac\n"), 0U) << "printed as it finished:\n" << plain;
  // Pins the order at the end: unfinished files in input order, then the box, then the stop line.
  // The box counts 1 complete and 0 failed of 3, and the stop line accounts for the other 2.
  EXPECT_TRUE(
      plain.ends_with(" ⧗ take.wav\n   Not processed\n"
                      " ⧗ queued.wav\n   Not processed\n"
                      "\n"
                      "╭──────────────────────────────────────────╮\n"
                      "│ Processing 3 files, 1 complete, 0 failed │\n"
                      "╰──────────────────────────────────────────╯\n"
                      "Stopped before every file was done: 1 complete, 0 failed, 2 not processed\n\n"))
      << plain;
  // Searches the raw text, because Strip would remove the very sequences looked for.
  EXPECT_EQ(f.summary().find('\x1b'), std::string::npos) << "redirected output carries no frame and no escape sequence";
  EXPECT_TRUE(f.errors.empty());
  EXPECT_TRUE(f.warnings.empty());
}

TEST(ProcessingRunTest, AQuitAfterEveryFileFinishedIsNoStop) {
  // The user quits while the pool is about to close the view: the file is
  // done, so the run is complete.
  testutil::TempDir dir;
  runFixture f;
  std::stop_token runToken;
  const processor::debugLogger quitBeforeAllComplete([&](std::string_view line) {
    // Must equal the pool's debug line to the letter, as the key is typed on a match alone.
    // Blocking in the logger holds the pool back, so its completion message comes when the view is
    // already gone.
    if (line == "[POOL] Sending AllCompleteMsg") {
      f.keys.Type("q");
      waitForCancel(runToken);  // the view has closed on the key
    }
  });
  const processingRunOutcome run = f.run(
      {"/in/show.wav"},
      [&](const std::stop_token& token, const std::string&, const processor::BaseFilterConfig&,
          const processor::ProgressCallback&, const processor::OutputNaming&) {
        runToken = token;
        return succeeded(dir.Path(), "show");
      },
      quitBeforeAllComplete);
  EXPECT_FALSE(run.stoppedByUser);
  EXPECT_EQ(exitStatusFor(run.failures, run.stoppedByUser, run.stopSignal), 0);
  const std::string plain = term::Strip(f.summary());
  EXPECT_NE(plain.find(" 🗸 show-LUFS-16-processed.flac\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Not processed"), std::string::npos) << plain;
}

TEST(ProcessingRunTest, AFileThatFinishesAsTheUserQuitsIsStillReported) {
  // The pipeline had published its file when the quit came; the view has
  // closed and never hears of it, the printed summary does.
  testutil::TempDir dir;
  runFixture f;
  const processingRunOutcome run =
      f.run({"/in/show.wav"}, [&](const std::stop_token& token, const std::string&, const processor::BaseFilterConfig&,
                                  const processor::ProgressCallback&, const processor::OutputNaming&) {
        f.keys.Type("q");
        waitForCancel(token);
        return succeeded(dir.Path(), "show");
      });
  EXPECT_FALSE(run.stoppedByUser) << "every file finished";
  EXPECT_EQ(exitStatusFor(run.failures, run.stoppedByUser, run.stopSignal), 0);
  const std::string plain = term::Strip(f.summary());
  EXPECT_NE(plain.find("│ Processing 1 files, 1 complete, 0 failed │"), std::string::npos) << plain;
  EXPECT_NE(plain.find(" 🗸 show-LUFS-16-processed.flac\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Not processed"), std::string::npos) << plain;
}

TEST(ProcessingRunTest, AFailedFileIsCountedAndShownReadably) {
  testutil::TempDir dir;
  runFixture f;
  const processingRunOutcome run = f.run(
      {"/in/broken.mp3", "/in/good.wav"},
      [&](const std::stop_token&, const std::string& path, const processor::BaseFilterConfig&,
          const processor::ProgressCallback&, const processor::OutputNaming&) {
        if (path == "/in/broken.mp3") {
          return std::expected<processor::ProcessingResult, Error>(
              std::unexpected(Errorf("pass 1 failed: failed to send packet: {}",
                                     Error::New("averror -1094995529: Invalid data found when processing input"))));
        }
        return succeeded(dir.Path(), "good");
      });
  EXPECT_EQ(run.failures, 1);
  EXPECT_FALSE(run.stoppedByUser);
  EXPECT_EQ(exitStatusFor(run.failures, run.stoppedByUser, run.stopSignal), 1);
  const std::string plain = term::Strip(f.summary());
  EXPECT_NE(plain.find("│ Processing 2 files, 1 complete, 1 failed │"), std::string::npos) << plain;
  EXPECT_NE(plain.find(" 🗸 good-LUFS-16-processed.flac\n"), std::string::npos) << plain;
  // The leading "averror -1094995529: " of the innermost error is gone from the shown text, while
  // the steps wrapped round it stay.
  EXPECT_NE(
      plain.find(
          " ✗ broken.mp3\n   Error: pass 1 failed: failed to send packet: Invalid data found when processing input\n"),
      std::string::npos)
      << plain;
  EXPECT_EQ(plain.find("Not processed"), std::string::npos);
  EXPECT_TRUE(
      plain.ends_with("│ Processing 2 files, 1 complete, 1 failed │\n"
                      "╰──────────────────────────────────────────╯\n"
                      " ✗ broken.mp3\n"
                      "   Error: pass 1 failed: failed to send packet: Invalid data found when processing input\n"
                      "\n"))
      << "the output ends with the counts and the failed files:\n"
      << plain;
}

// With standard output redirected each file's entry is there as soon as the
// file is done, not only when the whole batch is.
TEST(ProcessingRunTest, ARedirectedOutputGetsEachFileAsItFinishes) {
  testutil::TempDir dir;
  runFixture f;
  // One snapshot per pipeline call, taken before that call gives its result: entry 0 is the output
  // before one.wav is done, entry 2 the output after broken.wav has failed.
  std::vector<std::string> seenBefore;
  const processingRunOutcome run = f.run(
      {"/in/one.wav", "/in/broken.wav", "/in/three.wav"},
      [&](const std::stop_token&, const std::string& path, const processor::BaseFilterConfig&,
          const processor::ProgressCallback&, const processor::OutputNaming&) {
        // The view's loop has a moment to print what the file before sent.
        if (path == "/in/broken.wav") {
          // The return value can be dropped: after a timeout the snapshot lacks the entry, and the
          // checks on seenBefore fail.
          f.out.WaitFor("one-LUFS-16-processed.flac");
        } else if (path == "/in/three.wav") {
          f.out.WaitFor("broken.wav");
        }
        seenBefore.push_back(term::Strip(f.out.Text()));
        if (path == "/in/broken.wav") {
          return std::expected<processor::ProcessingResult, Error>(std::unexpected(Error::New("pass 1 failed: bad")));
        }
        return succeeded(dir.Path(), fs::path(path).stem().string());
      });
  EXPECT_EQ(run.failures, 1);
  ASSERT_EQ(seenBefore.size(), 3U);
  EXPECT_EQ(seenBefore[0], "");
  EXPECT_EQ(seenBefore[1].find(" 🗸 one-LUFS-16-processed.flac\n"), 0U) << seenBefore[1];
  EXPECT_NE(seenBefore[2].find(" ✗ broken.wav\n   Error: pass 1 failed: bad\n"), std::string::npos) << seenBefore[2];
  const std::string plain = term::Strip(f.summary());
  EXPECT_EQ(ui::countOf(plain, " 🗸 one-LUFS-16-processed.flac"), 1U) << "printed once:\n" << plain;
  // The failed file stands in the output twice, once as it finished (seenBefore[2]) and once more
  // under the counts, whereas the entry of one.wav is printed once.
  EXPECT_TRUE(
      plain.ends_with("│ Processing 3 files, 2 complete, 1 failed │\n"
                      "╰──────────────────────────────────────────╯\n"
                      " ✗ broken.wav\n   Error: pass 1 failed: bad\n\n"))
      << plain;
  EXPECT_EQ(f.out.Text().find('\x1b'), std::string::npos);
}

TEST(ProcessingRunTest, EveryWarningIsPrintedAfterTheSummary) {
  // Neither the report nor the record can be written: two warnings for one
  // file, both printed.
  testutil::TempDir dir;
  // Directories take the artefacts' names, and a file can be neither opened for writing nor
  // renamed onto a directory. The processing itself still succeeds, so the warnings are tested
  // alone.
  fs::create_directory(dir.File("show-LUFS-16-processed.md"));
  fs::create_directory(dir.File("show-LUFS-16-processed.json"));
  runFixture f;
  const processingRunOutcome run =
      f.run({"/in/show.wav"}, [&](const std::stop_token&, const std::string&, const processor::BaseFilterConfig&,
                                  const processor::ProgressCallback&,
                                  const processor::OutputNaming&) { return succeeded(dir.Path(), "show"); });
  EXPECT_EQ(exitStatusFor(run.failures, run.stoppedByUser, run.stopSignal), 0) << "a warning is no failure";
  ASSERT_EQ(f.warnings.size(), 2U) << ::testing::PrintToString(f.warnings);
  EXPECT_TRUE(f.warnings[0].starts_with("Report was not written for /in/show.wav: ")) << f.warnings[0];
  EXPECT_TRUE(f.warnings[1].starts_with("Run record was not written for /in/show.wav: ")) << f.warnings[1];
  EXPECT_NE(f.summary().find("show-LUFS-16-processed.flac"), std::string::npos);
}

TEST(ProcessingRunTest, AMissedLoudnessTargetIsShownAndCounted) {
  testutil::TempDir dir;
  runFixture f;
  f.run({"/in/loud.wav", "/in/fine.wav"},
        [&](const std::stop_token&, const std::string& path, const processor::BaseFilterConfig&,
            const processor::ProgressCallback&, const processor::OutputNaming&) {
          const bool loud = path == "/in/loud.wav";
          std::expected<processor::ProcessingResult, Error> outcome = succeeded(dir.Path(), loud ? "loud" : "fine");
          processor::NormalisationResult norm;
          // loud.wav ends 3.5 LU under the -16 target, fine.wav 0.2 LU under it. WithinTarget is
          // set by hand to match; nothing here works it out from the numbers.
          norm.OutputLUFS = loud ? -19.5 : -16.2;
          norm.RequestedTargetI = norm.EffectiveTargetI = -16;
          norm.WithinTarget = !loud;
          norm.ActualNormDynamic = loud;
          // Overrides the -16 that succeeded() filled in, so that the result and its normalisation
          // agree. The input's -23 stays, which gives the "-23.0 → -19.5" checked below.
          outcome->OutputLUFS = norm.OutputLUFS;
          outcome->NormResult = norm;
          return outcome;
        });
  const std::string plain = term::Strip(f.summary());
  EXPECT_EQ(ui::countOf(plain, "Warning: reached -19.5 LUFS, target -16.0"), 1U) << plain;
  EXPECT_NE(plain.find("Loudness    -23.0 → -19.5 LUFS"), std::string::npos) << "published as it is";
  // A missed target is no failure: both files count as complete, and the miss gets a line of its
  // own below the box.
  EXPECT_TRUE(
      plain.ends_with("│ Processing 2 files, 2 complete, 0 failed │\n"
                      "╰──────────────────────────────────────────╯\n"
                      "1 file missed its loudness target\n\n"))
      << plain;
}

TEST(ProcessingRunTest, AViewErrorIsReportedAndStopsTheRun) {
  // Reading a directory as the terminal fails the view's input.
  testutil::TempDir dir;
  // Opening a directory for reading works, but read() on it fails with EISDIR, whose text "Is a
  // directory" ends the expected error message.
  const int folder = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  runFixture f;
  processingRunDeps deps =
      f.deps([](const std::stop_token& token, const std::string&, const processor::BaseFilterConfig&,
                const processor::ProgressCallback&, const processor::OutputNaming&) {
        // Returns early if the view's error cancels the run; otherwise the call would last the
        // full 20 s bound.
        waitForCancel(token);
        return std::expected<processor::ProcessingResult, Error>(
            std::unexpected(Errorf("pass 1 failed: {}", ErrCancelled())));
      });
  // Replaces the fixture's key pipe, which is why this test calls runProcessing itself instead of
  // going through run().
  deps.view.Input = folder;
  static const processor::BaseFilterConfig base = processor::DefaultFilterConfig();
  const processingRunOutcome run = runProcessing({"/in/a.wav", "/in/b.wav"}, base, {}, 1, false, deps);
  // The view reads from this descriptor during the run, so it is closed after runProcessing
  // returns; the fixture does not own it.
  close(folder);

  EXPECT_TRUE(run.uiErr);
  EXPECT_EQ(run.stopSignal, 0);
  EXPECT_EQ(f.errors, (std::vector<std::string>{"UI error: reading terminal input: Is a directory"}));
  EXPECT_EQ(f.summary(), "") << "nothing else is printed";
  EXPECT_TRUE(f.warnings.empty());
}

// Whether this process handles the signal (a view loop is running).
bool handled(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
}

TEST(ProcessingRunTest, SigtermStopsTheRunWithStatus143AndNoViewError) {
  ASSERT_FALSE(handled(SIGTERM));
  runFixture f;
  bool sent = false;
  const processingRunOutcome run =
      f.run({"/in/a.wav", "/in/b.wav"},
            [&sent](const std::stop_token& token, const std::string&, const processor::BaseFilterConfig&,
                    const processor::ProgressCallback&, const processor::OutputNaming&) {
              if (!sent) {
                // Until a handler is installed, SIGTERM's default action would end the whole test
                // process.
                while (!handled(SIGTERM)) {
                  std::this_thread::sleep_for(1ms);
                }
                sent = true;
                kill(getpid(), SIGTERM);  // as a service manager stops the run
              }
              waitForCancel(token);
              return std::expected<processor::ProcessingResult, Error>(
                  std::unexpected(Errorf("pass 1 failed: {}", ErrCancelled())));
            });
  EXPECT_FALSE(run.uiErr);
  EXPECT_EQ(run.stopSignal, SIGTERM);
  EXPECT_EQ(run.failures, 0);
  // 143 is 128 + 15, SIGTERM's number.
  EXPECT_EQ(exitStatusFor(run.failures, run.stoppedByUser, run.stopSignal), 143);
  EXPECT_TRUE(f.errors.empty()) << ::testing::PrintToString(f.errors);
  EXPECT_TRUE(term::Strip(f.summary())
                  .ends_with("Stopped before every file was done: 0 complete, 0 failed, 2 not processed\n\n"))
      << f.summary();
  EXPECT_FALSE(handled(SIGTERM)) << "the handler is put back";
}

}  // namespace
}  // namespace murmel::cmd
