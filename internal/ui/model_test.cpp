/*
 * Drives a Model with hand-made messages and a hand-moved clock, then checks its fields, its
 * caches and the text it draws. The commands Update() returns are inspected but not run by an
 * event loop, so a tick happens just when a test sends meterTickMsg itself. Most view tests send a
 * window size first, because View() shows a placeholder until then. Row numbers in the drawn text
 * count from 0, with the list beginning at row 6 below the header. Some tests plant a marker in a
 * cache to tell reused text from text rendered again.
 */
#include "ui/model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/styles.h"
#include "term/text.h"
#include "ui/test_helpers.h"
#include "ui/views.h"

namespace murmel::ui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A model whose clock the test moves by hand.
struct Fixture {
  // Well away from a default TimePoint, so a StartTime that was never set cannot pass for the
  // current time. It must stay declared before model: members are initialised in order, and
  // NewModel() already calls the clock.
  TimePoint now = TimePoint{} + std::chrono::hours(100);
  Model model;

  explicit Fixture(const std::vector<std::string>& paths) : model(NewModel(paths, [this] { return now; })) {}
  // Fixture is not movable: the model's clock refers to it.
  Fixture(const Fixture&) = delete;

  // Returns the command without running it, so the tick it may hold never arrives by itself.
  tui::Cmd send(const tui::Msg& msg) { return model.Update(msg); }
};

std::vector<std::string> paths(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    // The index is part of the name, so a drawn row tells which file it belongs to.
    out.push_back("/rec/file" + std::to_string(i) + ".wav");
  }
  return out;
}

// Carries no level, so the file's HasLevel, CurrentLevel and PeakLevel stay as they are.
ProgressMsg progress(int64_t index, processor::PassNumber pass, double fraction) {
  ProgressMsg m;
  m.FileIndex = index;
  m.Pass = pass;
  m.PassName = "pass " + std::to_string(pass);
  m.Progress = fraction;
  return m;
}

ProgressMsg level(int64_t index, processor::PassNumber pass, double db) {
  ProgressMsg m = progress(index, pass, 0.5);
  m.Level = db;
  // The level counts only with this flag; updateFileProgress() ignores Level without it.
  m.HasLevel = true;
  return m;
}

// Error stays unset, which is what makes Update() choose Complete over Failed.
FileCompleteMsg completed(int64_t index) {
  FileCompleteMsg m;
  m.FileIndex = index;
  m.InputLUFS = -23;
  m.OutputLUFS = -16;
  // The output is named differently from the input, so a test can see which of the two an entry
  // shows.
  m.OutputPath = "/rec/out" + std::to_string(index) + ".flac";
  m.Quality = {80, 4, "Good"};
  m.RecordingQuality = {60, 3, "Fair"};
  return m;
}

FileCompleteMsg failed(int64_t index, const std::string& why) {
  FileCompleteMsg m;
  m.FileIndex = index;
  m.Error = Error::New(why);
  return m;
}

// Has both a text and a name, as a printable key does; named() below leaves the text empty, as for
// pgdown or ctrl+c.
tui::KeyMsg key(const std::string& text) { return tui::KeyMsg{.Text = text, .Name = text}; }
tui::KeyMsg named(const std::string& name) { return tui::KeyMsg{.Name = name}; }

TEST(NewModelTest, EveryFileQueuedWithItsPath) {
  Fixture f(paths(3));
  const Model& m = f.model;
  ASSERT_EQ(m.Files.size(), 3U);
  EXPECT_EQ(m.TotalFiles, 3);
  EXPECT_EQ(m.StartTime, f.now);
  for (size_t i = 0; i < 3; ++i) {
    const FileProgress& file = m.Files[i];
    EXPECT_EQ(file.InputPath, "/rec/file" + std::to_string(i) + ".wav");
    EXPECT_EQ(file.Status, FileStatus::Queued);
    // The peak and the meters start at the same floor of -70, so a louder first level replaces it.
    EXPECT_EQ(file.PeakLevel, -70);
    EXPECT_EQ(file.Summary, AdaptedSummary{});
    EXPECT_FALSE(file.Error);
    EXPECT_EQ(file.OutputPath, "");
    EXPECT_EQ(file.Quality.Stars, 0);
    EXPECT_EQ(file.ProcessingTime.count(), 0);
    EXPECT_EQ(m.meters[i].pos, -70);
    EXPECT_EQ(m.meters[i].peakPos, -70);
    EXPECT_EQ(m.meters[i].progPos, 0);
  }
  EXPECT_EQ(m.fileEntryCaches.size(), 3U);
  EXPECT_EQ(m.activeFileEntryCaches.size(), 3U);
  EXPECT_FALSE(m.vpReady);
  EXPECT_FALSE(m.Done);
  // A width of 0 is what keeps View() on its placeholder.
  EXPECT_EQ(m.Width, 0);
  EXPECT_EQ(m.progress.Width, 40);
  EXPECT_TRUE(m.progress.ScaleGradient);
  // newProgressModel() does not set this one, so the check relies on the default of
  // tui::ProgressBar.
  EXPECT_TRUE(m.progress.ShowPercentage);
}

// Messages change the files even before the terminal's size is known, but nothing more than the
// placeholder is drawn. AllCompleteMsg makes no difference to that, since View() looks at the
// width before it looks at Done.
TEST(ModelViewTest, InitialisingUntilTheFirstWindowSize) {
  Fixture f(paths(2));
  EXPECT_EQ(f.model.View(), (tui::Frame{"Initialising...\nFiles: 2\n", true, tui::MouseMode::None}));
  f.send(FileStartMsg{0, "/rec/file0.wav"});
  f.send(AllCompleteMsg{});
  EXPECT_EQ(f.model.Files[0].Status, FileStatus::Analysing);
  EXPECT_EQ(f.model.View().Content, "Initialising...\nFiles: 2\n");
  EXPECT_FALSE(f.model.vpReady);
}

TEST(HandleCommonMsgTest, WindowSizesSetTheBarWidth) {
  const struct {
    int width;
    int margin;
    // With margin 6, width 50 leaves 44 and is cut to 40, 20 leaves 14, and 12 leaves 6 and is
    // raised to 10. Widths 0 and -5 must not touch the bar. With margin 13, 30 leaves 17 and 200
    // is cut to 40.
    int want;
  } cases[] = {{50, 6, 40}, {20, 6, 14}, {12, 6, 10}, {0, 6, 33}, {-5, 6, 33}, {30, 13, 17}, {200, 13, 40}};
  for (const auto& c : cases) {
    // Starting at 1 makes a stored width of 0 visible.
    int width = 1, height = 1;
    bool done = false;
    tui::ProgressBar bar;
    // None of the cases computes 33, so finding it afterwards proves that the bar was left alone.
    bar.Width = 33;
    const commonMsgResult r = handleCommonMsg(tui::WindowSizeMsg{c.width, 24}, width, height, done, bar, c.margin);
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.cmd);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, 24);
    EXPECT_EQ(bar.Width, c.want) << c.width;
  }
}

// Quitting and being done are separate results: the quit keys leave done false, and AllCompleteMsg
// sets it. The match is on the whole key string, so a capital Q or q with Alt does not quit, and
// such keys come back unhandled like any message meant for a file.
TEST(HandleCommonMsgTest, QuitKeysAndAllComplete) {
  const struct {
    tui::Msg msg;
    bool handled;
    bool quits;
    bool done;
  } cases[] = {
      {key("q"), true, true, false},          {named("ctrl+c"), true, true, false},
      {key("Q"), false, false, false},        {tui::KeyMsg{.Text = "q", .Name = "q", .Alt = true}, false, false, false},
      {named("pgdown"), false, false, false}, {AllCompleteMsg{}, true, true, true},
      {FileStartMsg{}, false, false, false},
  };
  for (const auto& c : cases) {
    int width = 0, height = 0;
    bool done = false;
    tui::ProgressBar bar;
    const commonMsgResult r = handleCommonMsg(c.msg, width, height, done, bar, 6);
    EXPECT_EQ(r.handled, c.handled);
    EXPECT_EQ(r.cmd.IsQuit(), c.quits);
    EXPECT_EQ(done, c.done);
  }
}

// Times are given relative to t0. The report at 4 s is the first of pass 1 and moves StartTime
// there, so the one at 6 s shows 2 s elapsed. Pass 2 at 9 s starts again from 0.
TEST(UpdateFileProgressTest, PassClockStatusDurationAndPeak) {
  const TimePoint t0 = TimePoint{} + seconds(1000);
  FileProgress file;
  file.Status = FileStatus::Analysing;
  file.StartTime = t0;

  file = updateFileProgress(progress(0, 1, 0.3), file, t0 + seconds(4));
  EXPECT_EQ(file.StartTime, t0 + seconds(4));  // the first pass-1 report restarts the clock
  EXPECT_EQ(file.ElapsedTime, seconds(0));
  file = updateFileProgress(progress(0, 1, 0.4), file, t0 + seconds(6));
  EXPECT_EQ(file.ElapsedTime, seconds(2));
  EXPECT_EQ(file.Status, FileStatus::Analysing);

  file = updateFileProgress(progress(0, 2, 0.0), file, t0 + seconds(9));
  EXPECT_EQ(file.StartTime, t0 + seconds(9));
  EXPECT_EQ(file.ElapsedTime, seconds(0));
  EXPECT_EQ(file.Status, FileStatus::Processing);
  EXPECT_EQ(file.CurrentPass, 2);
  EXPECT_EQ(file.PassName, "pass 2");
  EXPECT_EQ(file.Progress, 0.0);

  file = updateFileProgress(progress(0, 3, 0.1), file, t0 + seconds(10));
  EXPECT_EQ(file.Status, FileStatus::Normalising);
  file = updateFileProgress(progress(0, 4, 0.1), file, t0 + seconds(11));
  EXPECT_EQ(file.Status, FileStatus::Normalising);
  // Pass 7 has no status of its own: the number is stored while the status stays at Normalising.
  file = updateFileProgress(progress(0, 7, 0.1), file, t0 + seconds(12));
  EXPECT_EQ(file.Status, FileStatus::Normalising);
  EXPECT_EQ(file.CurrentPass, 7);
}

TEST(UpdateFileProgressTest, KeepsTheFirstDurationTheLastMeasurementsAndTheHighestPeak) {
  FileProgress file;
  const TimePoint t = TimePoint{} + seconds(5);
  // Shared pointers compare by address, so the check below asks for this very object rather than
  // for equal contents.
  auto measurements = std::make_shared<processor::AudioMeasurements>();

  // Three reports in a row: a duration of 0 counts as unknown, 1800 is taken, and 1795 comes too
  // late. The last report also has null measurements, which must not erase those of the second.
  ProgressMsg m = progress(0, 1, 0.1);
  m.Duration = 0;
  file = updateFileProgress(m, file, t);
  m.Duration = 1800;
  m.Measurements = measurements;
  file = updateFileProgress(m, file, t);
  m.Duration = 1795;
  m.Measurements = nullptr;
  file = updateFileProgress(m, file, t);
  EXPECT_EQ(file.Duration, 1800);
  EXPECT_EQ(file.Measurements, measurements);

  // The peak goes from its floor to -20, then to -10, and stays there at -30, while the current
  // level follows each report.
  for (double db : {-20.0, -10.0, -30.0}) {
    file = updateFileProgress(level(0, 1, db), file, t);
  }
  EXPECT_EQ(file.PeakLevel, -10);
  EXPECT_EQ(file.CurrentLevel, -30);
  // A new pass restarts the clock but not the peak, so -25 leaves -10 standing in each of them.
  for (processor::PassNumber pass : {2, 3, 4}) {
    file = updateFileProgress(level(0, pass, -25), file, t);
    EXPECT_EQ(file.PeakLevel, -10);
  }
  // A report without a level keeps the last one, here -25, and HasLevel stays set.
  file = updateFileProgress(progress(0, 4, 0.9), file, t);
  EXPECT_TRUE(file.HasLevel);
  EXPECT_EQ(file.CurrentLevel, -25);
  file = updateFileProgress(level(0, 4, -5), file, t);
  EXPECT_EQ(file.PeakLevel, -5);
}

TEST(ModelUpdateTest, FileMessagesChangeTheirFile) {
  Fixture f(paths(3));
  // The size comes first so that the refresh after each message has a viewport to fill and draws
  // the entries and their boxes.
  f.send(tui::WindowSizeMsg{120, 40});

  // Moves the clock on, so the file's StartTime can be told from the model's.
  f.now += seconds(3);
  EXPECT_FALSE(f.send(FileStartMsg{1, "/rec/file1.wav"}).IsQuit());
  EXPECT_EQ(f.model.Files[1].Status, FileStatus::Analysing);
  EXPECT_EQ(f.model.Files[1].StartTime, f.now);

  f.send(progress(1, 2, 0.25));
  EXPECT_EQ(f.model.Files[1].Status, FileStatus::Processing);

  AdaptedSummary digest;
  digest.ChainReady = true;
  // Text that no drawing would produce. It disappears only if the digest invalidates the box cache
  // and the refresh in the same Update() call fills it again.
  f.model.Files[1].statusBoxCache.chain = "stale";
  f.send(AdaptedSummaryMsg{1, digest});
  EXPECT_EQ(f.model.Files[1].Summary, digest);
  // The boxes are drawn again for the new digest.
  EXPECT_EQ(f.model.Files[1].statusBoxCache.summary, digest);
  EXPECT_NE(f.model.Files[1].statusBoxCache.chain, "stale");

  f.send(completed(1));
  EXPECT_EQ(f.model.Files[1].Status, FileStatus::Complete);
  EXPECT_EQ(f.model.Files[1].OutputPath, "/rec/out1.flac");
  EXPECT_EQ(f.model.CompletedFiles, 1);

  // File 0 fails straight from the queue: a completion needs no FileStartMsg before it.
  f.send(failed(0, "pass 1 failed: broken"));
  EXPECT_EQ(f.model.Files[0].Status, FileStatus::Failed);
  EXPECT_EQ(f.model.Files[0].Error.Message(), "pass 1 failed: broken");
  EXPECT_EQ(f.model.FailedFiles, 1);

  // A second complete message counts again.
  f.send(completed(1));
  EXPECT_EQ(f.model.CompletedFiles, 2);
  // File 2 got no message, so changes to its neighbours must not have reached it.
  EXPECT_EQ(f.model.Files[2].Status, FileStatus::Queued);
}

TEST(ModelUpdateTest, IndicesOutOfRangeChangeNoFile) {
  // One index below the range, the first one past two files, and one far beyond. The sign is
  // tested before the cast to size_t, which would turn -1 into a huge number.
  for (int64_t index : {int64_t{-1}, int64_t{2}, int64_t{99}}) {
    Fixture f(paths(2));
    f.send(FileStartMsg{index, "x"});
    f.send(progress(index, 2, 0.5));
    AdaptedSummary digest;
    digest.ChainReady = true;
    f.send(AdaptedSummaryMsg{index, digest});
    f.send(completed(index));
    f.send(failed(index, "x"));
    for (const FileProgress& file : f.model.Files) {
      EXPECT_EQ(file.Status, FileStatus::Queued);
      EXPECT_EQ(file.Progress, 0);
      EXPECT_EQ(file.Summary, AdaptedSummary{});
    }
    // The counters are raised only after the index has been found valid, so completions for
    // unknown files do not count either.
    EXPECT_EQ(f.model.CompletedFiles, 0);
    EXPECT_EQ(f.model.FailedFiles, 0);
  }
}

TEST(ModelUpdateTest, ViewportHeightLeavesRoomForHeaderAndHint) {
  const struct {
    int height;
    int want;
  } cases[] = {{40, 33}, {9, 2}, {8, 1}, {3, 1}};
  for (const auto& c : cases) {
    Fixture f(paths(1));
    f.send(tui::WindowSizeMsg{100, c.height});
    ASSERT_TRUE(f.model.vpReady);
    EXPECT_EQ(f.model.vp.Height(), c.want) << c.height;
    // One column less than the window, kept for the scrollbar.
    EXPECT_EQ(f.model.vp.Width(), 99);
  }
  Fixture f(paths(1));
  // A width of 0 does not create the viewport. A width of 1 does, and there the viewport keeps its
  // single column instead of shrinking to 0.
  f.send(tui::WindowSizeMsg{0, 30});
  EXPECT_FALSE(f.model.vpReady);
  f.send(tui::WindowSizeMsg{1, 30});
  EXPECT_EQ(f.model.vp.Width(), 1);
}

// Sets the model up with n queued files in a window of the given size.
void sized(Fixture& f, int width, int height) { f.send(tui::WindowSizeMsg{width, height}); }

// Two queued files take two lines each, so 4 lines stand in a list of 23 rows and nothing needs
// scrolling. The frame still fills the window's 30 rows, and the last one, where the hint would
// be, is blank.
TEST(ModelViewTest, AListThatFitsShowsABlankStripAndNoHint) {
  Fixture f(paths(2));
  sized(f, 80, 30);
  const tui::Frame frame = f.model.View();
  EXPECT_TRUE(frame.FullScreen);
  EXPECT_EQ(frame.Mouse, tui::MouseMode::CellMotion);
  EXPECT_EQ(term::Height(frame.Content), 30);
  const std::vector<std::string> lines = plainLines(frame.Content);
  EXPECT_EQ(lines[3], "│ Processing 2 files, 0 complete, 0 failed │");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], " ⧗ file0.wav");
  EXPECT_EQ(lines[7], "   Queued...");
  EXPECT_EQ(lines[8], " ⧗ file1.wav");
  EXPECT_EQ(lines[29], "");
  EXPECT_EQ(frame.Content.find("scroll to navigate"), std::string::npos);
  // Each list line is the viewport's 79 columns and the blank strip.
  const std::vector<std::string_view> raw = term::SplitLines(frame.Content);
  EXPECT_EQ(term::Width(raw[6]), 80);
}

TEST(ModelViewTest, AListThatDoesNotFitShowsTheScrollbarAndTheHint) {
  Fixture f(paths(10));
  sized(f, 80, 15);
  const std::string content = f.model.View().Content;
  EXPECT_EQ(term::Height(content), 15);
  const std::vector<std::string> lines = plainLines(content);
  EXPECT_EQ(lines[14], "↑/↓ · PgUp/PgDn · scroll to navigate");
  // 8 rows of 20 lines: a thumb of 3 cells, at the top, where the first
  // file waiting for its turn stands.
  EXPECT_EQ(f.model.vp.YOffset(), 0);
  // The name row is 12 columns wide and padded to the viewport's 79. The 12 is written out because
  // the length of the string would count the bytes of the clock sign, which takes more than one.
  EXPECT_EQ(lines[6], " ⧗ file0.wav" + std::string(79 - 12, ' ') + "█");
  EXPECT_TRUE(lines[8].ends_with("█"));
  // The thumb covers rows 6 to 8 and the track rows 9 to 13. That follows from 8 rows times 8
  // visible of 20 lines, 3.2, rounded to 3.
  EXPECT_TRUE(lines[9].ends_with("│"));
  EXPECT_TRUE(lines[13].ends_with("│"));
  // The plain rows above have lost their colours, so the coloured hint is looked for in the raw
  // content.
  EXPECT_NE(content.find(renderScrollHint()), std::string::npos);
}

// A long reason wraps at its words within the list, clear of the scrollbar,
// and a long name is cut with an ellipsis; at 80 and at 120 columns, live
// and in the completion summary.
TEST(ModelViewTest, LongReasonsWrapAndLongNamesShowTheirCut) {
  const std::string reason =
      "pass 1 failed: failed to open audio file: failed to open input file: Invalid data found when processing input";
  // With its ending the name has 154 characters, more than either width can hold.
  const std::string longName = std::string(150, 'n') + ".wav";
  for (const int width : {80, 120}) {
    // The two long names end up in different states: file 1 stays queued and file 2 completes, so
    // the cut is checked in both kinds of entry.
    Fixture f({"/rec/broken.wav", "/rec/" + longName, "/rec/" + longName});
    sized(f, width, 30);
    f.send(failed(0, reason));
    FileCompleteMsg done = completed(2);
    done.OutputPath = "/rec/" + std::string(150, 'n') + "-LUFS-16-processed.flac";
    f.send(done);
    f.send(AllCompleteMsg{});
    // Both drawings are called directly. Done is set by now, so View() would give the completion
    // summary and never the scrolling list.
    for (const std::string& text : {f.model.renderScrollingView(), renderCompletionSummary(f.model)}) {
      const std::vector<std::string> lines = plainLines(text);
      std::string joined;
      // find_last_not_of() works on bytes: those of the scrollbar glyphs are in the set and get
      // trimmed together with the blanks. The last byte of an ellipsis is not among them, so a cut
      // name keeps its ending.
      for (const std::string& line : lines) {
        // The last column is the scrollbar's, the one before it a blank.
        EXPECT_LE(term::Width(line.substr(0, line.find_last_not_of(" │█") + 1)), width - 2) << line;
        joined += line + "\n";
      }
      const size_t at = joined.find("   Error: pass 1 failed:");
      ASSERT_NE(at, std::string::npos) << joined;
      // The reason, whole, each word on one line, the lines under its first word.
      std::string reasonShown;
      // The offset of 10 skips the three blanks, the word Error with its colon and the blank after
      // it. The first piece therefore starts at the reason itself, and the following lines are
      // recognised by an indent of the same ten columns.
      for (std::string_view line : term::SplitLines(std::string_view(joined).substr(at + 10))) {
        if (!reasonShown.empty() && !line.starts_with("          ")) {
          break;
        }
        const std::string_view words = line.substr(line.find_first_not_of(' '));
        // The pieces are joined again with single blanks, which gives back the reason exactly if
        // the wrapping broke it at blanks and lost nothing.
        reasonShown +=
            (reasonShown.empty() ? "" : " ") + std::string(words.substr(0, words.find_last_not_of(" │█") + 1));
      }
      EXPECT_EQ(reasonShown, reason) << joined;
      // Trailing blanks were trimmed above, so the ellipsis stands directly before the line break.
      EXPECT_NE(joined.find("n…\n"), std::string::npos) << "a cut name ends in an ellipsis:\n" << joined;
    }
    const std::string view = term::Strip(f.model.renderScrollingView());
    EXPECT_NE(view.find(" ⧗ nnnn"), std::string::npos) << view;
    EXPECT_NE(view.find("n…"), std::string::npos) << view;
    EXPECT_NE(renderCompletionSummary(f.model).find("n…"), std::string::npos) << "the done box's header too";
  }
}

// The list has 8 rows. A page down moves from 0 to 8, k goes up one to 7, Q does nothing, and one
// wheel step goes up three to 4. Scrolling returns an empty command, unlike the quit keys, and
// quitting leaves Done false.
TEST(ModelUpdateTest, KeysScrollTheListButOnlyQAndCtrlCQuit) {
  Fixture f(paths(10));
  sized(f, 80, 15);
  f.model.vp.SetYOffset(0);
  EXPECT_FALSE(f.send(named("pgdown")));
  EXPECT_EQ(f.model.vp.YOffset(), 8);
  EXPECT_FALSE(f.send(key("k")));
  EXPECT_EQ(f.model.vp.YOffset(), 7);
  EXPECT_FALSE(f.send(key("Q")));
  EXPECT_EQ(f.model.vp.YOffset(), 7);
  EXPECT_FALSE(f.send(tui::MouseMsg{.Button = tui::MouseButton::WheelUp}));
  EXPECT_EQ(f.model.vp.YOffset(), 4);
  EXPECT_TRUE(f.send(key("q")).IsQuit());
  EXPECT_TRUE(f.send(named("ctrl+c")).IsQuit());
  EXPECT_FALSE(f.model.Done);
}

// The first list row of the view as plain text, without the scrollbar.
std::string firstListRow(const Model& m) {
  // Row 6 is the first one below the header.
  std::string row = plainLines(m.View().Content)[6];
  for (std::string_view cell : {"█", "│"}) {
    // Cuts off the glyph with all of its bytes; shortening by one character would leave a broken
    // sequence behind.
    if (row.ends_with(cell)) {
      row.resize(row.size() - cell.size());
    }
  }
  const size_t end = row.find_last_not_of(' ');
  // A blank row gives an empty string, as npos must not be used as a length.
  return row.substr(0, end == std::string::npos ? 0 : end + 1);
}

TEST(ModelUpdateTest, TheListFollowsTheFirstActiveFileUntilTheUserScrollsAway) {
  // Two workers, ten files, room for eight list rows: one active entry.
  Fixture f(paths(10));
  sized(f, 80, 15);
  f.send(FileStartMsg{0, "/rec/file0.wav"});
  f.send(FileStartMsg{1, "/rec/file1.wav"});
  EXPECT_EQ(firstListRow(f.model), " ∿ file0.wav");
  // Each round finishes file i, starts file i + 2 and reports on file i + 1, as two workers would.
  // After the last round files 0 to 4 are complete and 5 and 6 are active, so file 5 heads the
  // list.
  for (int i = 0; i < 5; ++i) {
    f.send(completed(i));
    f.send(FileStartMsg{i + 2, "/rec/file" + std::to_string(i + 2) + ".wav"});
    f.send(progress(i + 1, 2, 0.5));
  }
  EXPECT_EQ(firstListRow(f.model), " ∿ file5.wav") << "the finished files scrolled away, the queued ones wait below";
  const int following = f.model.vp.YOffset();

  // The user's own position holds while files move on...
  f.send(key("k"));
  EXPECT_EQ(f.model.vp.YOffset(), following - 1);
  f.send(completed(5));
  f.send(FileStartMsg{7, "/rec/file7.wav"});
  EXPECT_EQ(f.model.vp.YOffset(), following - 1);
  f.send(key("k"));
  EXPECT_EQ(f.model.vp.YOffset(), following - 2);

  // ...until they return to the bottom, which shows the first active file
  // again and follows it on.
  for (int pages = (f.model.vp.MaxYOffset() - f.model.vp.YOffset() + 7) / 8; pages > 0; --pages) {
    f.send(named("pgdown"));
  }
  // At the bottom the list jumps to the first active file instead of staying at its end.
  EXPECT_EQ(firstListRow(f.model), " ∿ file6.wav");
  f.send(completed(6));
  f.send(FileStartMsg{8, "/rec/file8.wav"});
  EXPECT_EQ(firstListRow(f.model), " ∿ file7.wav");

  // Scrolling back to the file followed also resumes.
  f.send(key("k"));
  f.send(key("j"));
  f.send(completed(7));
  f.send(FileStartMsg{9, "/rec/file9.wav"});
  EXPECT_EQ(firstListRow(f.model), " ∿ file8.wav");

  // Without active files the first queued one is shown; with none left, the
  // bottom.
  Fixture g(paths(10));
  sized(g, 80, 15);
  g.send(completed(0));
  // Nothing has been started in this model, so the list has no active file to show and falls back
  // on the queue.
  g.send(completed(1));
  EXPECT_EQ(firstListRow(g.model), " ⧗ file2.wav");
  for (int i = 2; i < 10; ++i) {
    g.send(completed(i));
  }
  EXPECT_EQ(g.model.vp.YOffset(), g.model.vp.MaxYOffset());
}

TEST(ScrollbarTest, ThumbSizeAndOffset) {
  const struct {
    int height, total, visible;
    double percent;
    std::string want;
  } cases[] = {
      {10, 30, 10, 0.5, "││││███│││"}, {10, 30, 10, 0, "███│││││││"}, {10, 30, 10, 1, "│││││││███"},
      {10, 30, 10, 7, "│││││││███"},   {4, 0, 4, 0.5, "████"},        {4, 1000, 4, 0.5, "││█│"},
      {4, 2, 8, 0.5, "████"},          {0, 30, 10, 0.5, ""},
  };
  for (const auto& c : cases) {
    std::string cells;
    for (const std::string& cell : buildScrollbar(c.height, c.total, c.visible, c.percent)) {
      cells += cell;
    }
    EXPECT_EQ(cells, c.want) << c.height << " " << c.total << " " << c.percent;
  }
  // Three rows showing 3 of 6 lines give 1.5, rounded to a thumb of 2. The colour is applied cell
  // by cell, and the last line has no line break.
  EXPECT_EQ(renderScrollbar(3, 6, 3, 0), coloured(cli::ColourGrey, "█") + "\n" + coloured(cli::ColourGrey, "█") + "\n" +
                                             coloured(cli::ColourTrack, "│"));
  EXPECT_EQ(renderScrollHint(), coloured(cli::ColourGrey, "↑/↓ · PgUp/PgDn · scroll to navigate"));
}

TEST(ModelTickTest, SpringsStepActiveFilesOnly) {
  Fixture f(paths(2));
  sized(f, 120, 40);
  f.send(FileStartMsg{0, "/rec/file0.wav"});
  // The first level places the meter; the springs move it toward later ones.
  f.send(level(0, 2, -30));
  EXPECT_EQ(f.model.meters[0].pos, -30);
  EXPECT_EQ(f.model.meters[0].peakPos, -30);
  // Raises both targets at once: -18 is the new current level and, being above -30, the new peak
  // as well.
  ProgressMsg m = level(0, 2, -18);
  m.Progress = 0.6;
  f.send(m);
  // A single tick makes exactly one step per spring, which is what the values computed below stand
  // for.
  const tui::Cmd next = f.send(meterTickMsg{});
  EXPECT_TRUE(next.IsTick());
  EXPECT_EQ(next.Span(), std::chrono::nanoseconds(16'666'666));
  EXPECT_TRUE(next.Resolve().Is<meterTickMsg>());

  // These repeat the parameters that NewModel() uses and have to change with them. The comparisons
  // are exact, without a tolerance, so a changed constant or a second step shows up.
  const tui::Spring levelSpring(tui::FPS(60), 6.0, 0.7);
  const tui::Spring progressSpring(tui::FPS(60), 10.0, 1.0);
  const tui::Spring peakSpring(tui::FPS(60), 8.0, 1.0);
  // Each spring starts at rest: the level and the peak at -30, where the first report placed them,
  // and the progress at 0.
  const auto [pos, vel] = levelSpring.Update(-30, 0, -18);
  const auto [prog, progVel] = progressSpring.Update(0, 0, 0.6);
  const auto [peak, peakVel] = peakSpring.Update(-30, 0, -18);
  EXPECT_EQ(f.model.meters[0].pos, pos);
  EXPECT_EQ(f.model.meters[0].vel, vel);
  EXPECT_EQ(f.model.meters[0].progPos, prog);
  EXPECT_EQ(f.model.meters[0].progVel, progVel);
  EXPECT_EQ(f.model.meters[0].peakPos, peak);
  EXPECT_EQ(f.model.meters[0].peakVel, peakVel);
  // The queued file is not stepped.
  EXPECT_EQ(f.model.meters[1].pos, -70);
  EXPECT_EQ(f.model.meters[1].progPos, 0);

  // Without a level only the progress moves.
  Fixture g(paths(1));
  // This model never gets a window size, so it also shows that stepping the meters needs no
  // viewport.
  g.send(FileStartMsg{0, "/rec/file0.wav"});
  g.send(progress(0, 1, 0.5));
  g.send(meterTickMsg{});
  EXPECT_EQ(g.model.meters[0].pos, -70);
  EXPECT_EQ(g.model.meters[0].peakPos, -70);
  EXPECT_EQ(g.model.meters[0].progPos, progressSpring.Update(0, 0, 0.5).first);
}

TEST(ModelTickTest, ANewPassStartsItsBarFromZero) {
  Fixture f(paths(1));
  sized(f, 100, 40);
  f.send(FileStartMsg{0, "/rec/file0.wav"});
  f.send(progress(0, 1, 0.9));
  // Ten seconds of animation at 60 ticks a second, time for the bar to come to rest near its
  // target.
  for (int i = 0; i < 600; ++i) {
    f.send(meterTickMsg{});
  }
  f.send(progress(0, 1, 1));
  f.send(meterTickMsg{});
  ASSERT_GT(f.model.meters[0].progPos, 0.9);

  const struct {
    processor::PassNumber pass;
    double first;  // the new pass's first report
  } passes[] = {{2, 0}, {3, 0}, {4, 0.2}};
  for (const auto& p : passes) {
    f.send(progress(0, p.pass, p.first));
    EXPECT_EQ(f.model.meters[0].progPos, 0) << "pass " << p.pass;
    // Row 9 of the view carries the pass's bar. Reading 0% there before any tick proves that the
    // drawn bar was reset along with the meter.
    EXPECT_NE(plainLines(f.model.View().Content)[9].find("  0%"), std::string::npos)
        << plainLines(f.model.View().Content)[9];
    double last = 0;
    for (int i = 0; i < 600; ++i) {
      f.send(meterTickMsg{});
      // No step may go down, so the progress spring must not overshoot its target and swing back.
      EXPECT_GE(f.model.meters[0].progPos, last) << "the bar only rises within the pass " << p.pass;
      last = f.model.meters[0].progPos;
    }
    // The pass ends, and its bar with it.
    f.send(progress(0, p.pass, 1));
    // Lets the bar climb towards 1 before the next pass begins; otherwise it might already be
    // close to 0 and the reset would prove little.
    for (int i = 0; i < 600; ++i) {
      f.send(meterTickMsg{});
    }
  }
}

TEST(ModelTickTest, TheActiveEntryShowsTheAnimatedValues) {
  Fixture f(paths(1));
  sized(f, 100, 40);
  f.send(FileStartMsg{0, "/rec/file0.wav"});
  // The first level is shown at once, number and bar alike (the meter does
  // not climb from the floor, reading -70 while the file is loud).
  f.send(level(0, 2, -35));
  std::string shown = term::Strip(f.model.View().Content);
  // -35 is halfway between the floor of -70 and 0, which fills 20 of the 40 cells.
  EXPECT_EQ(countOf(shown, "\u2593"), 20U);
  EXPECT_NE(shown.find("Level: -35.0 ㏈"), std::string::npos) << shown;
  f.send(level(0, 2, 0));
  // Before any tick the meter still stands at -35 dB, and says so.
  shown = term::Strip(f.model.View().Content);
  EXPECT_EQ(countOf(shown, "\u2593"), 20U);
  EXPECT_NE(shown.find("Level: -35.0 ㏈"), std::string::npos) << shown;
  // Ten seconds of ticks bring the meter to rest at 0 dB, where the 40 cells are full and the
  // number reads 0.0.
  for (int i = 0; i < 600; ++i) {
    f.send(meterTickMsg{});
  }
  shown = term::Strip(f.model.View().Content);
  EXPECT_EQ(countOf(shown, "\u2593"), 40U);
  EXPECT_NE(shown.find("Level: 0.0 ㏈"), std::string::npos) << shown;
}

TEST(ModelTickTest, TicksRedrawOnlyWhenAnEntryChanged) {
  Fixture f(paths(2));
  sized(f, 100, 40);
  f.send(FileStartMsg{0, "/rec/file0.wav"});
  f.send(progress(0, 2, 0));
  // The report above has already refreshed the content within Update(), so a conditional refresh
  // finds the same entries again.
  EXPECT_FALSE(f.model.refreshViewportContentIfChanged(true));
  // Written straight into the file, since a ProgressMsg would refresh the content by itself and
  // hide the change from the call below.
  f.model.Files[0].Progress = 1;
  // One step towards 1 moves the animated progress far enough to alter the drawn entry.
  f.model.stepMeters();
  EXPECT_TRUE(f.model.refreshViewportContentIfChanged(true));
  // Nothing has changed since the call before, but without the condition the content is replaced
  // anyway.
  EXPECT_TRUE(f.model.refreshViewportContentIfChanged(false));
}

TEST(ModelTickTest, TheChainEndsWhenNoFileIsActiveOrTheViewIsDone) {
  Fixture f(paths(2));
  // Init() marks a tick as pending, and the message sent next uses it up.
  EXPECT_TRUE(f.model.Init().IsTick());
  // No file is active: the tick arms no other.
  EXPECT_FALSE(f.send(meterTickMsg{}));
  // A file turning active starts a new chain; a pending tick is not doubled.
  EXPECT_TRUE(f.send(FileStartMsg{0, "/rec/file0.wav"}).IsTick());
  // The tick armed by the first file is still under way, so neither a report nor a second file
  // adds another.
  EXPECT_FALSE(f.send(progress(0, 1, 0.2)));
  EXPECT_FALSE(f.send(FileStartMsg{1, "/rec/file1.wav"}));
  EXPECT_TRUE(f.send(meterTickMsg{}).IsTick());
  EXPECT_TRUE(f.send(AllCompleteMsg{}).IsQuit());
  EXPECT_TRUE(f.model.Done);
  // File 0 is still active here, so it is Done that ends the chain. This tick also clears the
  // pending flag, which leaves Done as the reason why the file started next arms nothing.
  EXPECT_FALSE(f.send(meterTickMsg{}));
  EXPECT_FALSE(f.send(FileStartMsg{1, "/rec/file1.wav"}));
}

TEST(ModelCacheTest, SettledEntriesAreRenderedOncePerStatusAndWidth) {
  Fixture f(paths(2));
  sized(f, 100, 40);
  // The window size message alone has filled the cache of the settled entries, here for a queued
  // file.
  ASSERT_TRUE(f.model.fileEntryCaches[1].valid);
  EXPECT_EQ(f.model.fileEntryCaches[1].termWidth, 100);
  EXPECT_EQ(f.model.fileEntryCaches[1].status, FileStatus::Queued);

  // Planted in the cache without touching its status or width, so the entry still counts as
  // current and a refresh should show it.
  f.model.fileEntryCaches[1].rendered = "cached entry";
  // Pass 0 sets no status, so file 0 stays queued. The report clears that file's slot and
  // refreshes the list, while the planted text of file 1 has to survive.
  f.send(progress(0, 0, 0));
  EXPECT_NE(f.model.vp.View().find("cached entry"), std::string::npos);

  // A new width renders settled entries again.
  sized(f, 90, 40);
  EXPECT_EQ(f.model.fileEntryCaches[1].termWidth, 90);
  // Status and width decide whether an entry is reused, so the text planted for 100 columns is
  // gone at 90.
  EXPECT_EQ(f.model.vp.View().find("cached entry"), std::string::npos);

  // An active file keeps no settled entry; its rendering is kept apart.
  f.send(FileStartMsg{0, "/rec/file0.wav"});
  EXPECT_FALSE(f.model.fileEntryCaches[0].valid);
  EXPECT_NE(f.model.activeFileEntryCaches[0].rendered, "");
  // File 1 is not active, so its slot holds an empty string.
  EXPECT_EQ(f.model.activeFileEntryCaches[1].rendered, "");
  // On completion the entry changes sides: the settled cache is filled for the new status and the
  // active one is emptied.
  f.send(completed(0));
  EXPECT_TRUE(f.model.fileEntryCaches[0].valid);
  EXPECT_EQ(f.model.fileEntryCaches[0].status, FileStatus::Complete);
  EXPECT_EQ(f.model.activeFileEntryCaches[0].rendered, "");
}

TEST(ModelViewTest, SideBoxesFollowTheDigest) {
  Fixture f(paths(1));
  sized(f, 120, 40);
  f.send(FileStartMsg{0, "/rec/file0.wav"});
  const std::string pending = f.model.View().Content;
  // Until the digest is ready, the border of the box is blue; the same box turns indigo further
  // down. The colours are part of the text searched for, so the content is not stripped here.
  EXPECT_NE(pending.find(coloured(cli::ColourBlue, "╭─") + coloured(cli::ColourGrey, "Filter Chain")),
            std::string::npos);
  AdaptedSummary digest;
  digest.ChainReady = true;
  digest.HighPassHz = 80;
  f.send(AdaptedSummaryMsg{0, digest});
  const std::string ready = f.model.View().Content;
  EXPECT_NE(ready.find(coloured(cli::ColourIndigo, "╭─") + coloured(cli::ColourGrey, "Filter Chain")),
            std::string::npos);
  EXPECT_NE(term::Strip(ready).find("● Hi-pass   80 ㎐"), std::string::npos);
  // The cache is valid again and holds the new digest, so the boxes were drawn once more after the
  // message had invalidated them.
  EXPECT_TRUE(f.model.Files[0].statusBoxCache.valid);
  EXPECT_EQ(f.model.Files[0].statusBoxCache.summary, digest);
}

TEST(CompletionSummaryTest, FinishedFilesOnlyAfterAllComplete) {
  Fixture f(paths(3));
  sized(f, 100, 40);
  f.send(completed(0));
  f.send(failed(2, "pass 2 failed: disk full"));
  // Two files are finished, but without AllCompleteMsg there is no final summary.
  EXPECT_EQ(FinalSummary(f.model), "");

  // File 1 is still active when the run ends, so the summary has to leave it out.
  f.send(FileStartMsg{1, "/rec/file1.wav"});
  f.send(AllCompleteMsg{});
  const std::string summary = FinalSummary(f.model);
  EXPECT_EQ(summary, renderCompletionSummary(f.model));
  EXPECT_EQ(f.model.View(), (tui::Frame{summary, true, tui::MouseMode::CellMotion}));
  const std::vector<std::string> lines = plainLines(summary);
  // Searching backwards from position 0 can match at the very start alone, which makes this a test
  // for the prefix.
  EXPECT_EQ(summary.rfind(cli::RenderTitle() + "\n\n", 0), 0U);
  // The box counts the three files of the run, including the one that has no entry below.
  EXPECT_EQ(lines[3], "│ Processing 3 files, 1 complete, 1 failed │");
  // A completed entry goes by its output file, while the failed one below keeps the name of its
  // input.
  EXPECT_EQ(lines[6], " 🗸 out0.flac");
  EXPECT_EQ(term::Strip(summary).find("file1.wav"), std::string::npos);
  EXPECT_TRUE(term::Strip(summary).ends_with(" ✗ file2.wav\n   Error: pass 2 failed: disk full\n"));
}

TEST(CompletionSummaryTest, EmptyWhenTheUserQuit) {
  Fixture f(paths(2));
  sized(f, 100, 40);
  f.send(completed(0));
  // Quitting by key returns the quit command without setting Done, so the summary stays empty
  // although one file was complete.
  EXPECT_TRUE(f.send(key("q")).IsQuit());
  EXPECT_EQ(FinalSummary(f.model), "");
}

}  // namespace
}  // namespace murmel::ui
