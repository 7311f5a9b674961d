/*
 * Runs analysis-only mode from end to end on fake operations that record their calls, then checks
 * the printed text, the written paths, the records and the outcome. Each plain-text test fills a
 * fakeDeps by path, passes deps() to runAnalysisOnly and reads the recorded lists once the run has
 * returned. The terminal tests run the same mode on a thread of its own while the test reads the
 * screen and types on a pseudo-terminal. Two tests stand apart: one calls
 * printAnalysisConfirmation directly with chosen loudness values, the other opens a real audio
 * file through openAudioMetadata.
 */
#include "analysispool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/cancel.h"
#include "processor/scores.h"
#include "processor/spectrogram.h"
#include "term/text.h"
#include "test_helpers.h"
#include "testutil/terminal.h"
#include "testutil/testutil.h"
#include "ui/donebox.h"
#include "ui/views.h"

namespace murmel::cmd {
namespace {

using namespace std::chrono_literals;

// Fakes for every dependency, with what they were called with.
struct fakeDeps {
  term::StringWriter out;
  // Guards the lists the fakes append to (errors, warnings, written, records, rendered,
  // hadCallback), since workers and renders may call them from several threads. The maps and sets
  // keyed by path have no lock: a test fills them before the run and they are just read during it.
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::map<std::string, Error> analyseErr;   // by path
  std::set<std::string> blocking;            // analyses that run until they are cancelled
  // A path here waits for the stop request like a blocking one, then goes on to the normal lookup
  // and returns a result, which stands for a file that completes while the run is being stopped.
  std::set<std::string> finishing;           // ... and then finish all the same
  std::map<std::string, Error> metadataErr;  // by path
  // A path missing from this map still opens, with 7.5 s, 48000 Hz and 2 channels.
  std::map<std::string, audio::Metadata> metadata;
  std::map<std::string, int64_t> skippedPackets;         // by path
  std::map<std::string, processor::DecodedAudio> audio;  // by path
  Error markdownErr, recordErr, sidecarErr;
  std::vector<std::string> written;  // "md <path>", "json <path>", "sidecars <path>"
  // Copies taken at each report write, so with diagnostics one file can leave two entries: the
  // record as first written and as rewritten after its renders.
  std::vector<processor::RunRecord> records;
  std::vector<std::string> rendered;
  // Raised after the delay in the fake render, whereas rendered is filled before it. A run that
  // returned without waiting would therefore show a call in rendered with this count still behind.
  std::atomic<int> rendersFinished{0};
  std::vector<bool> hadCallback;

  // The returned functions capture this and the writer is a pointer to out, so the fakeDeps must
  // stay in place and outlive the run that uses them.
  analysisOnlyDeps deps() {
    analysisOnlyDeps d;
    d.stdout = &out;
    d.hasTTY = [] { return false; };
    d.openMetadata = [this](const std::string& path) {
      // An error set for a path wins over metadata set for the same path.
      if (auto it = metadataErr.find(path); it != metadataErr.end()) {
        return std::expected<audio::Metadata, Error>(std::unexpected(it->second));
      }
      auto it = metadata.find(path);
      return std::expected<audio::Metadata, Error>(it != metadata.end() ? it->second : audio::Metadata{7.5, 48000, 2});
    };
    d.analyse = [this](const std::stop_token& token, const std::string& path, const processor::BaseFilterConfig&,
                       const processor::ProgressCallback& progress) {
      {
        std::lock_guard lock(mu);
        hadCallback.push_back(static_cast<bool>(progress));
      }
      // The one update comes before the wait below, so a file that blocks has already reported
      // half of pass 1 to the view.
      if (progress) {
        processor::ProgressUpdate u;
        u.Pass = 1;
        u.PassName = "Analysing";
        u.Progress = 0.5;
        u.Level = -20.5;
        u.HasLevel = true;
        progress(u);
      }
      if (blocking.contains(path) || finishing.contains(path)) {
        // The mutex and condition are local and nobody notifies them. The predicate stays false,
        // so the wait ends when a stop is requested on the token, or at once if that has already
        // happened. A test that lists a path as blocking or finishing must bring about that stop,
        // or the run does not end.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, token, [] { return false; });
        if (!finishing.contains(path)) {
          // Wraps ErrCancelled behind a prefix, so the caller has to recognise a cancellation
          // inside a longer error.
          return std::expected<processor::AnalysisResult, Error>(
              std::unexpected(Errorf("analysis failed: {}", ErrCancelled())));
        }
      }
      if (auto it = analyseErr.find(path); it != analyseErr.end()) {
        return std::expected<processor::AnalysisResult, Error>(std::unexpected(it->second));
      }
      auto m = std::make_shared<processor::AudioMeasurements>();
      // confirmation() computes its expected score from measurements that hold nothing but the
      // true peak. Any further value set here that influences the score or the gain advice has to
      // be set there too, or the expected lines no longer match.
      m->Loudness.InputTP = -4.2;
      m->Duration = 3.25;
      if (auto it = skippedPackets.find(path); it != skippedPackets.end()) {
        m->SkippedPackets = it->second;
      }
      if (auto it = audio.find(path); it != audio.end()) {
        m->Audio = it->second;
      }
      processor::AnalysisResult r;
      r.Measurements = m;
      // These two durations are checked again in writeMarkdownReport below, so they must change
      // together.
      r.AnalysisDuration = 2s;
      r.AdaptationDuration = 5ms;
      return std::expected<processor::AnalysisResult, Error>(std::move(r));
    };
    d.printError = [this](std::string_view message) {
      std::lock_guard lock(mu);
      errors.emplace_back(message);
    };
    d.printWarning = [this](std::string_view message) {
      std::lock_guard lock(mu);
      warnings.emplace_back(message);
    };
    // The path is noted before the error is returned, so a failed write appears in written as
    // well. The timing checks run at every report write: analysis and adaptation times must arrive
    // unchanged, while the pass 1 time and the real-time factor stay zero in this mode.
    d.writeMarkdownReport = [this](const processor::RunRecord* rec, report::Timings t, const std::string& path) {
      std::lock_guard lock(mu);
      written.push_back("md " + path);
      records.push_back(*rec);
      EXPECT_EQ(t.Analysis, 2s);
      EXPECT_EQ(t.Adaptation, 5ms);
      EXPECT_EQ(t.Pass1, 0ns);
      EXPECT_EQ(t.RealTimeFactor, 0);
      return markdownErr;
    };
    d.writeRunRecord = [this](const processor::RunRecord*, const std::string& path) {
      std::lock_guard lock(mu);
      written.push_back("json " + path);
      return recordErr;
    };
    d.writeSidecars = [this](const processor::AudioMeasurements*, const std::string& path) {
      std::lock_guard lock(mu);
      written.push_back("sidecars " + path);
      return sidecarErr;
    };
    d.renderSpectrogram = [this](const std::stop_token&, const processor::SpectrogramImage& image,
                                 const processor::RunRecord*, const std::string& input, const std::string& output,
                                 const std::string& dir) {
      {
        std::lock_guard lock(mu);
        // Adds " with output" when an output path was passed, so an expected line without that
        // ending also proves that the path was empty.
        rendered.push_back(image.Path + " from " + input + " into " + dir + (output.empty() ? "" : " with output"));
      }
      std::this_thread::sleep_for(20ms);  // so an early return would be seen
      ++rendersFinished;
      // Every fake render fails, which lets the diagnostics test follow an image from Pending to
      // NotMade.
      return Error::New("encoder missing");
    };
    return d;
  }
};

const processor::BaseFilterConfig& base() {
  // Built on first use and shared by all tests, as a const reference.
  static const processor::BaseFilterConfig b = processor::DefaultFilterConfig();
  return b;
}

// The three confirmation lines of a file, as plain text.
std::string confirmation(const std::string& input, const std::string& reportName, double truePeak) {
  processor::AudioMeasurements m;
  m.Loudness.InputTP = truePeak;
  // The score is computed with the real function instead of being spelled out, so these lines
  // check layout and wiring and do not pin the rating itself.
  const processor::QualityScore score = processor::ComputeRecordingScore(&m);
  // The gain bar is stripped of its styling because the writer the tests read from holds plain
  // text.
  return "🗸 " + input + " → " + reportName + "\n" + "   Recording  " + ui::QualityStars(score.Stars) + "  " +
         score.Label + "\n" + "   Gain       " + term::Strip(ui::GainBar(truePeak)) + "  " +
         processor::GainAdvice(truePeak).Message() + "\n";
}

TEST(AnalysisOnlyTest, PlainTextGivesTheCountLineAndThreeConfirmationLinesPerFile) {
  fakeDeps f;
  testutil::LogLines log;
  const int64_t failures =
      runAnalysisOnly({"/in/one.wav", "/in/two"}, base(), processor::debugLogger(log.Sink()), 2, false, f.deps())
          .failures;
  EXPECT_EQ(failures, 0);
  // The confirmations must come in input order although two workers run. The extension becomes
  // part of the report name, so "one.wav" gives "one-wav-analysis.md" while "two", which has none,
  // gives "two-analysis.md".
  EXPECT_EQ(f.out.Text(), "Analysing 2 files…\n" + confirmation("one.wav", "one-wav-analysis.md", -4.2) +
                              confirmation("two", "two-analysis.md", -4.2));
  EXPECT_TRUE(f.errors.empty());
  EXPECT_EQ(log.Lines().front(), "[ANALYSIS] No TTY available, running without progress UI");
  EXPECT_TRUE(log.Has("[one.wav] [ANALYSIS-POOL] Starting AnalyseOnlyDetailed for /in/one.wav"));
  for (bool had : f.hadCallback) {
    EXPECT_FALSE(had) << "without a view the analysis gets no progress callback";
  }
  // Comparing multisets leaves the order of the writes open but still counts them, so a report
  // written twice would fail the check.
  std::multiset<std::string> written(f.written.begin(), f.written.end());
  EXPECT_EQ(written, (std::multiset<std::string>{"md /in/one-wav-analysis.md", "json /in/one-wav-analysis.json",
                                                 "md /in/two-analysis.md", "json /in/two-analysis.json"}));
}

// Plain text: a file that processing would refuse says so with the reason,
// instead of a rating and gain advice. Stereo whose channels cancel in the
// mono downmix measures loud, but its reason names the cancellation.
TEST(AnalysisOnlyTest, AConfirmationOfAFileProcessingWouldRefuseGivesTheReason) {
  // The two loudness values decide which reason is expected. With -70 for both input and downmix
  // the file counts as silent and the text says -Inf LUFS. With -25.21 for the input and -70 for
  // the downmix the sound is lost in the downmix, and the input's level is quoted as -25.2.
  struct refusalCase {
    const char* name;
    double inputI;
    double downmixI;
    double duration;
    const char* want;
  };
  const refusalCase cases[] = {
      {"silence", -70, -70, 10,
       "✗ silence.wav → silence-wav-analysis.md\n"
       "   Processing would fail: cannot normalise silent audio (measured -Inf LUFS)\n"},
      {"st_outphase", -25.21, -70, 49,
       "✗ st_outphase.wav → st_outphase-wav-analysis.md\n"
       "   Processing would fail: cannot process audio that is silent in mono (the input measures -25.2 LUFS): "
       "the channels cancel each other out in the mono downmix\n"},
  };
  for (const refusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    processor::AudioMeasurements m;
    m.Loudness.InputI = c.inputI;
    m.DownmixLoudness.InputI = c.downmixI;
    m.Duration = c.duration;
    const std::string name = c.name;
    term::StringWriter out;
    // Full paths go in, but the expected line shows just the file names. No recording or gain line
    // may follow the reason.
    printAnalysisConfirmation(out, "/in/" + name + ".wav", "/in/" + name + "-wav-analysis.md", &m);
    EXPECT_EQ(out.Text(), c.want);
  }
}

TEST(AnalysisOnlyTest, TheRecordTakesRateChannelsAndAPositiveDurationFromTheMetadata) {
  fakeDeps f;
  // The container's 12.5 s must replace the 3.25 s that the fake analysis measured.
  f.metadata["/in/a.wav"] = audio::Metadata{12.5, 44100, 1};
  f.metadata["/in/b.wav"] = audio::Metadata{0, 22050, 2};  // the container gave no duration
  runAnalysisOnly({"/in/a.wav", "/in/b.wav"}, base(), {}, 1, false, f.deps());
  // Stops the test before the indexing below if a record is missing. One job and no diagnostics
  // give one record per file, in input order.
  ASSERT_EQ(f.records.size(), 2U);
  EXPECT_EQ(f.records[0].Run.InputFile, "a.wav");
  EXPECT_EQ(f.records[0].Run.SampleRateHz, 44100);
  EXPECT_EQ(f.records[0].Run.Channels, 1);
  EXPECT_EQ(f.records[0].Run.DurationS, 12.5);
  EXPECT_EQ(f.records[1].Run.SampleRateHz, 22050);
  EXPECT_EQ(f.records[1].Run.Channels, 2);
  EXPECT_EQ(f.records[1].Run.DurationS, 3.25) << "the builder's duration is kept";
}

// Uses three workers for four files, so completion order may differ from input order, yet the
// messages must follow the input.
TEST(AnalysisOnlyTest, FailedFilesArePrintedInInputOrderAndCountedButCancellationIsNot) {
  fakeDeps f;
  f.analyseErr["/in/bad.wav"] = Error::New("analysis failed: pass 1 failed: boom");
  // A file whose metadata cannot be read counts as a failure just like one whose analysis fails:
  // with bad.wav that makes 2.
  f.metadataErr["/in/none.wav"] = Error::New("failed to open input file: No such file or directory");
  // Nobody requests a stop in this test. The wrapped error alone must move the file from the
  // failures to notAnalysed, without a printed message.
  f.analyseErr["/in/quit.wav"] = Errorf("analysis failed: {}", ErrCancelled());
  const analysisRunOutcome run =
      runAnalysisOnly({"/in/none.wav", "/in/good.wav", "/in/bad.wav", "/in/quit.wav"}, base(), {}, 3, false, f.deps());
  EXPECT_EQ(run.failures, 2);
  EXPECT_EQ(run.notAnalysed, std::vector<std::string>{"/in/quit.wav"});
  EXPECT_FALSE(run.stoppedByUser) << "without a view nobody quit";
  EXPECT_EQ(f.errors, (std::vector<std::string>{
                          "Analysis failed for /in/none.wav: failed to open input file: No such file or directory",
                          "Analysis failed for /in/bad.wav: analysis failed: pass 1 failed: boom"}));
  EXPECT_EQ(f.out.Text(), "Analysing 4 files…\n" + confirmation("good.wav", "good-wav-analysis.md", -4.2));
}

TEST(AnalysisOnlyTest, DamageIsAWarningNamingTheFileAndGoesIntoTheRecord) {
  fakeDeps f;
  // Packets were skipped but no gap details are given, so the warning can only say that audio is
  // missing, not how much or where.
  f.skippedPackets["/in/scratched.mp3"] = 4;
  f.skippedPackets["/in/cut.flac"] = 1;
  // Together with the one skipped packet above this gives the singular wording plus the gap: the
  // third value, 0.98, is printed as "0.980 s" missing and the fourth, 2.27, as a first gap at
  // "2.3 s".
  f.audio["/in/cut.flac"] = processor::DecodedAudio{100000, 2.27, 0.98, 2.27};
  // No packet was skipped here, so the missing second alone must cause the warning: 1 is printed
  // as "1.0 s" and the gap at 1.02 as "1.0 s".
  f.audio["/in/paged.opus"] = processor::DecodedAudio{100000, 3.25, 1, 1.02};
  const int64_t failures = runAnalysisOnly({"/in/clean.wav", "/in/scratched.mp3", "/in/cut.flac", "/in/paged.opus"},
                                           base(), {}, 2, false, f.deps())
                               .failures;
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(f.warnings, (std::vector<std::string>{
                            "4 damaged packets of /in/scratched.mp3 could not be decoded and were skipped; the audio "
                            "they held is missing",
                            "1 damaged packet of /in/cut.flac could not be decoded and was skipped; 0.980 s of audio "
                            "is missing, the first gap at 2.3 s",
                            "1.0 s of audio is missing from /in/paged.opus, the first gap at 1.0 s"}));
  EXPECT_TRUE(f.errors.empty());
  // The records are in input order even with two jobs, so the index of a record is that of its
  // file.
  ASSERT_EQ(f.records.size(), 4U);
  EXPECT_EQ(f.records[0].Run.SkippedPackets, 0);
  EXPECT_EQ(f.records[1].Run.SkippedPackets, 4);
  EXPECT_EQ(f.records[2].Run.SkippedPackets, 1);
  EXPECT_EQ(f.records[2].Run.MissingAudioS, 0.98);
  EXPECT_EQ(f.records[3].Run.FirstGapS, 1.02);
  // The file is analysed and confirmed like any other.
  EXPECT_EQ(f.out.Text(), "Analysing 4 files…\n" + confirmation("clean.wav", "clean-wav-analysis.md", -4.2) +
                              confirmation("scratched.mp3", "scratched-mp3-analysis.md", -4.2) +
                              confirmation("cut.flac", "cut-flac-analysis.md", -4.2) +
                              confirmation("paged.opus", "paged-opus-analysis.md", -4.2));
}

TEST(AnalysisOnlyTest, WriteFailuresArePrintedNotCountedAndAFailedReportHidesTheConfirmation) {
  // Gives which of the two writes fail, the messages expected in order, and whether the
  // confirmation still appears. That depends on the report alone: a failed record keeps it, and
  // after a failed report the record is still attempted.
  struct Case {
    std::string name;
    bool markdownFails, recordFails;
    std::vector<std::string> errors;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {"report", true, false, {"Failed to write analysis report for /in/a.wav: read-only"}, false},
      {"record", false, true, {"Failed to write analysis run record for /in/a.wav: read-only"}, true},
      {"both",
       true,
       true,
       {"Failed to write analysis report for /in/a.wav: read-only",
        "Failed to write analysis run record for /in/a.wav: read-only"},
       false},
  };
  for (const Case& c : cases) {
    // A new set of fakes for each case, so that errors and output start empty.
    fakeDeps f;
    if (c.markdownFails) {
      f.markdownErr = Error::New("read-only");
    }
    if (c.recordFails) {
      f.recordErr = Error::New("read-only");
    }
    EXPECT_EQ(runAnalysisOnly({"/in/a.wav"}, base(), {}, 1, false, f.deps()).failures, 0) << c.name;
    EXPECT_EQ(f.errors, c.errors) << c.name;
    EXPECT_EQ(f.out.Text(),
              "Analysing 1 files…\n" + (c.confirmed ? confirmation("a.wav", "a-wav-analysis.md", -4.2) : ""))
        << c.name;
  }
}

TEST(AnalysisOnlyTest, DiagnosticsWriteSidecarsAndRenderInputSpectrogramsBeforeReturning) {
  fakeDeps f;
  // Makes the sidecar write fail as well, to show that the spectrogram is still rendered and the
  // report still rewritten.
  f.sidecarErr = Error::New("quota");
  const int64_t failures = runAnalysisOnly({"/in/a.wav"}, base(), {}, 1, true, f.deps()).failures;
  EXPECT_EQ(failures, 0);
  // The report is written again once the render has ended.
  EXPECT_EQ(f.written, (std::vector<std::string>{"md /in/a-wav-analysis.md", "json /in/a-wav-analysis.json",
                                                 "sidecars /in/a-wav-analysis.json", "md /in/a-wav-analysis.md"}));
  ASSERT_EQ(f.records.size(), 2U);
  const std::vector<processor::SpectrogramImage> listed = f.records[0].Spectrograms;
  ASSERT_EQ(listed.size(), 1U) << "no regions were elected: the whole file only";
  // The record lists the image by its bare file name. The render receives the directory
  // separately, as the "into /in" in the rendered line shows.
  EXPECT_EQ(listed[0].Path, "a-wav-analysis.spectrogram-whole-input.png");
  // The first report is written while the render is outstanding, so it lists the image as Pending.
  // The second, written afterwards, carries the final state.
  EXPECT_EQ(listed[0].File, processor::SpectrogramFile::Pending);
  ASSERT_EQ(f.records[1].Spectrograms.size(), 1U);
  EXPECT_EQ(f.records[1].Spectrograms[0].File, processor::SpectrogramFile::NotMade) << "its render failed";
  EXPECT_EQ(f.rendersFinished.load(), 1) << "the mode returns after its renders";
  EXPECT_EQ(f.rendered, std::vector<std::string>{"a-wav-analysis.spectrogram-whole-input.png from /in/a.wav into /in"});
  EXPECT_EQ(f.errors, (std::vector<std::string>{
                          "Failed to write analysis run record sidecars for /in/a.wav: quota",
                          "Failed to render analysis spectrogram a-wav-analysis.spectrogram-whole-input.png for "
                          "/in/a.wav: encoder missing"}));
  EXPECT_EQ(f.out.Text(), "Analysing 1 files…\n" + confirmation("a.wav", "a-wav-analysis.md", -4.2));
}

// The analysis-only view in a pseudo-terminal of 60 x 12 cells: the run on
// its own thread, the test typing and reading on the other side.
class AnalysisOnTerminalTest : public ::testing::Test {
 protected:
  // Both the pseudo-terminal and the emulated screen in lines() take this size. If they differed,
  // wrapping and cursor movement would be replayed differently from how the view drew them.
  static constexpr int kCols = 60;
  static constexpr int kRows = 12;

  analysisOnlyDeps terminalDeps() {
    analysisOnlyDeps d = f_.deps();
    d.hasTTY = [] { return true; };
    d.viewOptions.Input = pty_.Terminal();
    d.viewOptions.Output = pty_.Terminal();
    d.viewOptions.Profile = term::ColourProfile::TrueColour;
    return d;
  }

  static std::vector<std::string> inputs(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      out.push_back("/in/f" + std::to_string(i) + ".wav");
    }
    return out;
  }

  // Every line the terminal shows or holds in its scrollback.
  static std::vector<std::string> lines(const std::string& output) {
    // Replays the raw output on an emulated screen, so lines the view has erased or drawn over
    // disappear. A text search in the raw bytes would still find them.
    testutil::TerminalScreen screen(kCols, kRows);
    screen.Feed(output);
    return screen.Lines();
  }

  // Compares whole lines. Expecting exactly 1 thus catches both a verdict that was lost and one
  // left behind twice by a redraw.
  static int count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  static std::string verdictLine(int i) {
    return " 🗸 f" + std::to_string(i) + ".wav → f" + std::to_string(i) + "-wav-analysis.md";
  }

  // The run's dependencies point into this member and the terminal below, so each test must join
  // its runner thread before the fixture is destroyed.
  fakeDeps f_;
  testutil::PseudoTerminal pty_{kCols, kRows};
};

TEST_F(AnalysisOnTerminalTest, EveryVerdictStaysInTheScrollbackAndQueuedFilesDoNotLookRunning) {
  const std::vector<std::string> files = inputs(8);
  analysisRunOutcome run;
  std::thread runner([&] { run = runAnalysisOnly(files, base(), {}, 2, false, terminalDeps()); });
  // The join comes before any use of run, which the thread assigns, and before Finish(), so that
  // the collected output includes the view's last drawing.
  runner.join();
  const std::vector<std::string> seen = lines(pty_.Finish());

  EXPECT_EQ(run.failures, 0);
  EXPECT_FALSE(run.stoppedByUser);
  EXPECT_TRUE(run.notAnalysed.empty());
  EXPECT_FALSE(run.viewErr);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(count(seen, verdictLine(i)), 1) << "file " << i << " in\n" << testing::PrintToString(seen);
  }
  EXPECT_EQ(count(seen, "│ Analysing 8 files, 8 complete, 0 failed │"), 1) << testing::PrintToString(seen);
  // Nothing of the live part was left behind in the scrollback.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& l) { return l.starts_with("│ Analysing"); }),
            1)
      << testing::PrintToString(seen);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& l) { return l.starts_with(" ∿"); }), 0)
      << testing::PrintToString(seen);
  EXPECT_EQ(f_.out.Text(), "") << "no confirmation lines: the view printed the verdicts";
  // 8 files with two writes each make 16.
  EXPECT_EQ(f_.written.size(), 16U) << "a report and a record for each file";
}

TEST_F(AnalysisOnTerminalTest, QuitMidRunKeepsTheFinishedVerdictsAndTellsTheCaller) {
  const std::vector<std::string> files = inputs(10);
  // With two jobs, f6 and f7 occupy both workers until the quit, so f8 and f9 cannot start. That
  // gives the screen a stable state to wait for instead of depending on timing.
  f_.blocking = {files[6]};
  f_.finishing = {files[7]};  // done just as the user quits
  analysisRunOutcome run;
  std::thread runner([&] { run = runAnalysisOnly(files, base(), {}, 2, false, terminalDeps()); });

  // Six files done, two running, two waiting: then the user quits.
  std::vector<std::string> beforeQuit;
  // Each call stores the latest screen in beforeQuit, so after the wait it holds the state just
  // before the key is typed, and the checks on queued files below use it.
  const bool reached = pty_.WaitFor([&](const std::string& output) {
    beforeQuit = lines(output);
    for (int i = 0; i < 6; ++i) {
      if (count(beforeQuit, verdictLine(i)) != 1) {
        return false;
      }
    }
    return count(beforeQuit, " ∿ f6.wav") == 1 && count(beforeQuit, " ∿ f7.wav") == 1;
  });
  // The key is typed even if the expected screen was not reached, since the two waiting analyses
  // need the stop to end. The result of the wait is checked after the join for the same reason:
  // leaving the test early with the thread still joinable would terminate the program.
  EXPECT_TRUE(pty_.Type("q"));
  runner.join();
  const std::vector<std::string> seen = lines(pty_.Finish());
  EXPECT_TRUE(reached) << testing::PrintToString(seen);

  EXPECT_EQ(run.failures, 0) << "a quit is no failure";
  EXPECT_TRUE(run.stoppedByUser);
  // f6 was cancelled while running, f8 and f9 had not started. f7 is absent because it still
  // returned a result after the stop.
  EXPECT_EQ(run.notAnalysed, (std::vector<std::string>{files[6], files[8], files[9]}));
  EXPECT_FALSE(run.viewErr);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(count(seen, verdictLine(i)), 1) << "file " << i << " in\n" << testing::PrintToString(seen);
  }
  for (const char* name : {"f8.wav", "f9.wav"}) {
    for (const std::string& line : beforeQuit) {
      EXPECT_EQ(line.find(std::string("∿ ") + name), std::string::npos) << name << " never looked as if it ran";
    }
  }
  // The queue may show f8 on a line of its own or fold both files into "2 more queued". The sum of
  // 1 accepts either form but not both.
  EXPECT_EQ(count(beforeQuit, " ⧗ f8.wav") + count(beforeQuit, " ⧗ 2 more queued"), 1)
      << testing::PrintToString(beforeQuit);
  // What stays after the quit: the verdicts and the counts, nothing that
  // looks as if it were still running.
  const std::vector<std::string> tail(seen.end() - 4, seen.end());
  EXPECT_EQ(tail[0], "");
  // Says 6 complete, not 7, because f7 finished after the view had closed.
  EXPECT_EQ(tail[2], "│ Analysing 10 files, 6 complete, 0 failed │") << testing::PrintToString(seen);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& l) { return l.starts_with(" ∿"); }), 0)
      << testing::PrintToString(seen);
  // Six files finished before the quit and f7 after it: 7 files with two writes each make 14.
  EXPECT_EQ(f_.written.size(), 14U) << "reports and records of the finished files only";
  EXPECT_EQ(f_.out.Text(), confirmation("f7.wav", "f7-wav-analysis.md", -4.2))
      << "the file that finished after the view closed is confirmed below it";
}

TEST(AnalysisOnlyTest, OpenAudioMetadataReadsARealFileAndPassesErrorsOn) {
  testutil::TempDir dir;
  const auto wav = dir.File("tone.wav");
  // Creates a real file of 1.5 s at 22050 Hz, whose rate and duration differ from the fakes'
  // defaults, so the values checked below must come from the file.
  ASSERT_TRUE(testutil::MakeAudio(wav, "sine=frequency=440:sample_rate=22050:duration=1.5"));
  std::expected<audio::Metadata, Error> m = openAudioMetadata(wav.string());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->SampleRate, 22050);
  EXPECT_EQ(m->Channels, 1);
  EXPECT_NEAR(m->Duration, 1.5, 0.01);

  std::expected<audio::Metadata, Error> missing = openAudioMetadata(dir.File("missing.wav").string());
  ASSERT_FALSE(missing.has_value());
  // Checks the start of the message and leaves the rest open, as the reason that follows comes
  // from the system or the library.
  EXPECT_TRUE(missing.error().Message().starts_with("failed to open input file: ")) << missing.error().Message();
}

}  // namespace
}  // namespace murmel::cmd
