/*
 * Drives an AnalysisModel through its messages and checks its fields, the text its commands print
 * and the frame it draws. No analysis runs here: the tests build the messages by hand and, where
 * time matters, set the clock themselves. Styles are stripped before most comparisons, so these
 * check wording and layout rather than colours. Several expected values follow from the row and
 * cell counts of the layout, so a change to the entries or the bar's margin shows up here.
 */
#include "ui/analysis_model.h"

#include <gtest/gtest.h>

#include "cli/styles.h"
#include "processor/scores.h"
#include "term/text.h"
#include "ui/donebox.h"
#include "ui/views.h"

namespace murmel::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when a test changes t. The function from fn keeps a pointer to this
// object, so the clock must outlive the model that uses it. Starting at three hours keeps
// StartTime apart from its zero default.
struct manualClock {
  Clock::time_point t{std::chrono::hours(3)};
  NowFunc fn() {
    return [this] { return t; };
  }
};

// A printable key, with the same string as text and as name.
tui::KeyMsg key(const std::string& text) {
  tui::KeyMsg k;
  k.Text = text;
  k.Name = text;
  return k;
}

TEST(AnalysisModelTest, NewModelNamesFilesByTheirBaseName) {
  manualClock clock;
  // An absolute path, a relative one and a bare name each come down to their last part.
  AnalysisModel m = NewAnalysisModel({"/in/one.wav", "rel/two.flac", "three"}, clock.fn());
  ASSERT_EQ(m.Files.size(), 3U);
  EXPECT_EQ(m.Files[0].FileName, "one.wav");
  EXPECT_EQ(m.Files[1].FileName, "two.flac");
  EXPECT_EQ(m.Files[2].FileName, "three");
  EXPECT_EQ(m.TotalFiles, 3);
  EXPECT_EQ(m.CompletedFiles + m.FailedFiles, 0);
  EXPECT_EQ(m.StartTime, clock.t);
  EXPECT_EQ(m.Width, 0);
  const tui::Msg printed = m.Init().Resolve();
  ASSERT_TRUE(printed.Is<tui::PrintLineMsg>()) << "the title is printed once, above the live part";
  EXPECT_EQ(printed.As<tui::PrintLineMsg>()->Text, cli::RenderTitle() + "\n");
}

// The text a command prints above the live part; empty when it prints
// nothing.
std::string printedBy(const tui::Cmd& cmd) {
  // Kept in a variable because line points into it.
  const tui::Msg msg = cmd.Resolve();
  const auto* line = msg.As<tui::PrintLineMsg>();
  return line != nullptr ? term::Strip(line->Text) : std::string();
}

TEST(AnalysisModelTest, MessagesUpdateTheirFileAndOutOfRangeOnesOnlyTheClock) {
  manualClock clock;
  AnalysisModel m = NewAnalysisModel({"/in/a.wav", "/in/b.wav"}, clock.fn());

  // A command that tests false does nothing, so a start message prints nothing. It does replace
  // the name the model was created with.
  EXPECT_FALSE(m.Update(AnalysisStartMsg{1, "/other/renamed.wav", "/other/renamed.wav"}));
  EXPECT_EQ(m.Files[1].FileName, "renamed.wav");

  clock.t += 3s;
  EXPECT_FALSE(m.Update(AnalysisProgressMsg{0, 0.5, -18.25, true}));
  EXPECT_EQ(m.ElapsedTime, 3s);
  EXPECT_EQ(m.Files[0].Progress, 0.5);
  EXPECT_EQ(m.Files[0].Level, -18.25);
  EXPECT_TRUE(m.Files[0].HasLevel);

  clock.t += 2s;
  // The level of 0 comes with HasLevel false and must not overwrite -18.25.
  m.Update(AnalysisProgressMsg{0, 0.75, 0, false});
  EXPECT_EQ(m.Files[0].Progress, 0.75);
  EXPECT_EQ(m.Files[0].Level, -18.25) << "a report without a level keeps the last one";

  clock.t += 4s;
  m.Update(AnalysisProgressMsg{7, 1, -3, true});
  // 3 + 2 + 4 seconds since the model was made, although there is no file 7.
  EXPECT_EQ(m.ElapsedTime, 9s) << "an index out of range still moves the clock";
  m.Update(AnalysisStartMsg{-1, "/x", "/x"});
  // With two files, index 2 is the first one out of range. Its error must not count as a failure
  // either.
  m.Update(AnalysisCompleteMsg{2, std::nullopt, Error::New("ignored")});
  EXPECT_EQ(m.CompletedFiles + m.FailedFiles, 0);

  processor::AnalysisResult result;
  result.Measurements = std::make_shared<processor::AudioMeasurements>();
  // Neither completion needs a start message: file 0 has only reported progress, and it still ends
  // up done.
  m.Update(AnalysisCompleteMsg{0, result, Error()});
  m.Update(AnalysisCompleteMsg{1, std::nullopt, Error::New("failed to open input file: bad")});
  EXPECT_TRUE(m.Files[0].Done);
  EXPECT_TRUE(m.Files[0].Result);
  EXPECT_TRUE(m.Files[1].Done);
  EXPECT_EQ(m.Files[1].Err.Message(), "failed to open input file: bad");
  EXPECT_EQ(m.CompletedFiles, 1);
  EXPECT_EQ(m.FailedFiles, 1);
}

TEST(AnalysisModelTest, QuitKeysAllCompleteAndWindowSizes) {
  struct Case {
    std::string name;
    tui::Msg msg;
    bool quits;
  };
  const std::vector<Case> cases = {
      {"all complete", AllCompleteMsg{}, true},
      {"q", key("q"), true},
      {"ctrl+c",
       [] {
         // ctrl+c carries a name and no text, unlike the keys built by key().
         tui::KeyMsg k;
         k.Name = "ctrl+c";
         return tui::Msg(k);
       }(),
       true},
      {"Q", key("Q"), false},
      {"other key", key("x"), false},
  };
  for (const Case& c : cases) {
    AnalysisModel m = NewAnalysisModel({"/in/a.wav"});
    m.Update(tui::WindowSizeMsg{80, 24});
    // The file has to be running, or its mark would be missing from the view whether or not the
    // user quit.
    m.Update(AnalysisStartMsg{0, "/in/a.wav", "/in/a.wav"});
    const tui::Cmd cmd = m.Update(c.msg);
    EXPECT_EQ(cmd.IsQuit(), c.quits) << c.name;
    // A file the user stopped is not left standing as if it still ran.
    const bool stopped = c.quits && c.name != "all complete";
    EXPECT_EQ(term::Strip(m.View().Content).find("∿ a.wav") == std::string::npos, stopped) << c.name;
  }

  AnalysisModel m = NewAnalysisModel({"/in/a.wav"});
  EXPECT_FALSE(m.Update(tui::WindowSizeMsg{30, 10}));
  EXPECT_EQ(m.Width, 30);
  // 30 - 13 = 17 lies within the bar's limits. The two sizes below go past them: 200 - 13 = 187 is
  // held at 40, and 15 - 13 = 2 is raised to 10.
  EXPECT_EQ(m.progress.Width, 17) << "the width less the margin of 13";
  m.Update(tui::WindowSizeMsg{200, 10});
  EXPECT_EQ(m.progress.Width, 40);
  m.Update(tui::WindowSizeMsg{15, 10});
  EXPECT_EQ(m.progress.Width, 10);
}

TEST(AnalysisModelTest, ViewBeforeTheFirstWindowSizeAndInline) {
  AnalysisModel m = NewAnalysisModel({"/in/a.wav"});
  tui::Frame f = m.View();
  // Width is still 0 here, which View takes as a sign that no window size has arrived.
  EXPECT_EQ(f.Content, "Initialising...");
  EXPECT_FALSE(f.FullScreen);
  m.Update(tui::WindowSizeMsg{80, 24});
  f = m.View();
  EXPECT_FALSE(f.FullScreen);
  EXPECT_EQ(f.Mouse, tui::MouseMode::None);
}

TEST(AnalysisModelTest, FinishedFilesArePrintedAndTheViewShowsTheRest) {
  manualClock clock;
  AnalysisModel m = NewAnalysisModel(
      {"/in/done.wav", "/in/bad.wav", "/in/running.wav", "/in/quiet.wav", "/in/waiting.wav"}, clock.fn());
  // Set directly on the file, because the messages used here carry no report name.
  m.Files[0].ReportName = "done-wav-analysis.md";
  m.Update(tui::WindowSizeMsg{60, 24});
  processor::AnalysisResult result;
  auto measurements = std::make_shared<processor::AudioMeasurements>();
  measurements->Loudness.InputTP = -6;
  result.Measurements = measurements;
  m.Update(AnalysisStartMsg{0, "/in/done.wav", "/in/done.wav"});
  m.Update(AnalysisStartMsg{1, "/in/bad.wav", "/in/bad.wav"});
  // The expected verdict is built with the same score and advice functions the model calls, so
  // this test fixes the layout of the two lines and not how a recording is rated.
  const processor::QualityScore score = processor::ComputeRecordingScore(measurements.get());
  const std::string verdict = "   Recording  " + QualityStars(score.Stars) + "  " + score.Label + "\n" +
                              "   Gain       " + term::Strip(GainBar(-6)) + "  " + processor::GainAdvice(-6).Message() +
                              "\n";
  EXPECT_EQ(printedBy(m.Update(AnalysisCompleteMsg{0, result, Error()})),
            " 🗸 done.wav → done-wav-analysis.md\n" + verdict);
  EXPECT_EQ(printedBy(m.Update(AnalysisCompleteMsg{1, std::nullopt, Error::New("analysis failed: boom")})),
            " ✗ bad.wav\n   Error: analysis failed: boom\n");
  // The clock has stood still until now, so the running files show exactly 01:05.
  clock.t += 65s;
  m.Update(AnalysisStartMsg{2, "/in/running.wav", "/in/running.wav"});
  m.Update(AnalysisProgressMsg{2, 0.5, -21.04, true});
  // File 3 never got a start message; progress alone makes it a running file. It reports no level,
  // so its entry has no level line.
  m.Update(AnalysisProgressMsg{3, 0.25, 0, false});

  const std::string running = term::Strip(m.progress.ViewAs(0.5));
  const std::string quiet = term::Strip(m.progress.ViewAs(0.25));
  // The level of -21.04 is shown with one decimal. The blank line between entries comes from the
  // newline View puts before each one, and the fifth file, without any message so far, is listed
  // as queued after the running ones.
  const std::string want = term::Strip(greyBoxStyle.Render("Analysing 5 files, 1 complete, 1 failed")) + "\n\n" +
                           " ∿ running.wav\n   " + running + " [01:05]\n   Level: -21.0 ㏈\n\n ∿ quiet.wav\n   " +
                           quiet + " [01:05]\n\n ⧗ waiting.wav\n   Queued...\n";
  EXPECT_EQ(term::Strip(m.View().Content), want);
  EXPECT_EQ(m.progress.Width, 40);

  // The last file done, only the counts are left standing.
  for (int64_t i = 2; i < 5; ++i) {
    // Files 2 to 4 finish, the last of them straight from the queue. With the one finished before,
    // that makes 4 complete next to the 1 failed.
    m.Update(AnalysisCompleteMsg{i, result, Error()});
  }
  EXPECT_EQ(term::Strip(m.View().Content),
            term::Strip(greyBoxStyle.Render("Analysing 5 files, 4 complete, 1 failed")) + "\n");
}

TEST(AnalysisModelTest, AFileNoWorkerHasTakenIsQueuedNotRunning) {
  AnalysisModel m = NewAnalysisModel({"/in/a.wav", "/in/b.wav"});
  m.Update(tui::WindowSizeMsg{80, 24});
  m.Update(AnalysisStartMsg{0, "/in/a.wav", "/in/a.wav"});
  const std::string plain = term::Strip(m.View().Content);
  // A file that has started but not reported progress yet is drawn with a bar at 0.
  EXPECT_NE(plain.find(" ∿ a.wav\n   " + term::Strip(m.progress.ViewAs(0))), std::string::npos) << plain;
  EXPECT_NE(plain.find(" ⧗ b.wav\n   Queued...\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("∿ b.wav"), std::string::npos) << plain;
}

TEST(AnalysisModelTest, QueuedFilesBeyondTheTerminalHeightAreCounted) {
  const struct {
    int height;
    // The box with the counts and the two running files make a text of 10 rows, and each queued
    // entry adds 3. While others follow, 2 more rows are kept for the counting line. At height 24
    // the fourth entry needs 19 + 3 + 2 = 24 and fits, and the fifth would need 27. At 40 all
    // eight fit in 34 rows, so no counting line is drawn.
    int listed;  // queued entries shown; the rest are counted in one line
  } cases[] = {{40, 8}, {24, 4}, {15, 1}, {14, 0}};
  for (const auto& c : cases) {
    std::vector<std::string> files;
    for (int i = 0; i < 10; ++i) {
      files.push_back("/in/f" + std::to_string(i) + ".wav");
    }
    AnalysisModel m = NewAnalysisModel(files);
    m.Update(tui::WindowSizeMsg{80, c.height});
    // Two of the ten files are started, which leaves the eight queued ones that the numbers below
    // refer to.
    m.Update(AnalysisStartMsg{0, files[0], files[0]});
    m.Update(AnalysisStartMsg{1, files[1], files[1]});
    const std::string plain = term::Strip(m.View().Content);
    // Holds for the counting line too, not just for the listed entries.
    EXPECT_LE(term::Height(plain), c.height) << c.height << "\n" << plain;
    int listed = 0;
    for (int i = 2; i < 10; ++i) {
      listed += plain.find(" ⧗ f" + std::to_string(i) + ".wav\n   Queued...") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(listed, c.listed) << c.height << "\n" << plain;
    // When all eight are listed this string reads "0 more queued", which must not appear.
    const std::string more = " ⧗ " + std::to_string(8 - c.listed) + " more queued\n";
    EXPECT_EQ(plain.ends_with(more), c.listed < 8) << c.height << "\n" << plain;
  }
}

TEST(AnalysisModelTest, ADoneFileShowsTheReportNameTheRunChose) {
  // Two inputs whose usual report names would be the same. The model shows the names it was given
  // and does not work out its own.
  AnalysisModel m = NewAnalysisModel({"/in/talk.wav", "/in/talk-wav"});
  m.Files[0].ReportName = "talk-wav-analysis.md";
  m.Files[1].ReportName = "talk-wav-2-analysis.md";  // the usual name is talk.wav's
  m.Update(tui::WindowSizeMsg{60, 24});
  const std::string first =
      term::Strip(printedBy(m.Update(AnalysisCompleteMsg{0, processor::AnalysisResult{}, Error()})));
  const std::string second =
      term::Strip(printedBy(m.Update(AnalysisCompleteMsg{1, processor::AnalysisResult{}, Error()})));
  EXPECT_NE(first.find(" 🗸 talk.wav → talk-wav-analysis.md\n"), std::string::npos) << first;
  EXPECT_NE(second.find(" 🗸 talk-wav → talk-wav-2-analysis.md\n"), std::string::npos) << second;
}

// At 80 columns a long reason wraps at its words under its first word, and a
// name too long for the line is cut with an ellipsis.
TEST(AnalysisModelTest, PrintedEntriesFitTheTerminalWidth) {
  // The name alone is 124 cells wide, so neither it nor the report's name fits a line of 80.
  const std::string longName = std::string(120, 'x') + ".wav";
  AnalysisModel m = NewAnalysisModel({"/in/bad.wav", "/in/" + longName});
  m.Files[1].ReportName = std::string(120, 'x') + "-wav-analysis.md";
  m.Update(tui::WindowSizeMsg{80, 24});
  const std::string bad = term::Strip(printedBy(m.Update(AnalysisCompleteMsg{
      0, std::nullopt,
      Error::New("analysis failed: failed to open input file: Invalid data found when processing input")})));
  // "   Error: " takes 10 cells, and the continuation is indented by the same 10.
  EXPECT_EQ(bad,
            " ✗ bad.wav\n"
            "   Error: analysis failed: failed to open input file: Invalid data found when\n"
            "          processing input\n");
  const std::string longOne =
      term::Strip(printedBy(m.Update(AnalysisCompleteMsg{1, processor::AnalysisResult{}, Error()})));
  for (std::string_view line : term::SplitLines(longOne)) {
    EXPECT_LE(term::Width(line), 80) << line;
  }
  // Both names are too long to share a line, so the report's name moves to the next one behind its
  // arrow, and each is cut separately.
  EXPECT_NE(longOne.find("x…\n   → xxx"), std::string::npos) << longOne;
  EXPECT_NE(longOne.find("x…\n"), std::string::npos) << longOne;
}

// A file that processing would refuse is shown so, with processing's reason,
// and gets no rating or gain advice.
TEST(AnalysisModelTest, AFileProcessingWouldRefuseShowsTheReasonAndNoStars) {
  // The first two cases measure the same -70 and differ in duration alone, so the short recording
  // must be reported as too short rather than silent. In the third the input itself is loud enough
  // and only its downmix is silent.
  const struct {
    const char* name;
    double integrated;
    double downmix;  // the integrated loudness of the mono downmix
    double duration;
    std::string want;
  } cases[] = {
      {"digital silence", -70, -70, 10,
       " ✗ quiet.wav → quiet-wav-analysis.md\n   Processing would fail: cannot normalise silent audio (measured -Inf "
       "LUFS)\n"},
      {"too short", -70, -70, 0.2,
       " ✗ quiet.wav → quiet-wav-analysis.md\n   Processing would fail: audio too short for a loudness measurement "
       "(0.20 s; at least 0.4 s needed)\n"},
      {"channels that cancel in the downmix", -25.21, -70, 49,
       " ✗ quiet.wav → quiet-wav-analysis.md\n   Processing would fail: cannot process audio that is silent in mono "
       "(the input measures -25.2 LUFS): the channels cancel each other out in the mono downmix\n"},
  };
  for (const auto& c : cases) {
    AnalysisModel m = NewAnalysisModel({"/in/quiet.wav"});
    m.Files[0].ReportName = "quiet-wav-analysis.md";
    // Wide enough that no reason wraps, so each expected text stays on one line per sentence.
    m.Update(tui::WindowSizeMsg{200, 24});
    processor::AnalysisResult result;
    auto measurements = std::make_shared<processor::AudioMeasurements>();
    measurements->Loudness.InputI = c.integrated;
    measurements->Loudness.InputTP = -120;
    measurements->DownmixLoudness.InputI = c.downmix;
    measurements->Duration = c.duration;
    result.Measurements = measurements;
    // The completion carries no error: the analysis itself succeeded, and the cross comes from the
    // refusal found in the measurements.
    const std::string printed = term::Strip(printedBy(m.Update(AnalysisCompleteMsg{0, result, Error()})));
    EXPECT_EQ(printed, c.want) << c.name;
    // Neither a filled nor an empty star may appear, so not even a rating of nothing is shown.
    EXPECT_EQ(printed.find("★"), std::string::npos) << c.name;
    EXPECT_EQ(printed.find("☆"), std::string::npos) << c.name;
  }
}

TEST(AnalysisModelTest, NoFilesIsWaiting) {
  AnalysisModel m = NewAnalysisModel({});
  m.Update(tui::WindowSizeMsg{80, 24});
  // The view ends right after "Waiting...", without the final newline that file entries have.
  EXPECT_TRUE(term::Strip(m.View().Content).ends_with("╯\n\nWaiting..."));
}

TEST(AnalysisVerdictTest, NothingWithoutMeasurements) { EXPECT_EQ(renderAnalysisVerdict(nullptr), ""); }

}  // namespace
}  // namespace murmel::ui
