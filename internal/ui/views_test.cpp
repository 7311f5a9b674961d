/*
 * Renders the processing view's pieces with fixed inputs and compares the returned strings, so no
 * terminal is drawn to. Layout and glyphs are checked on text with the colour escapes stripped,
 * while styling is checked on the raw string against runs built with coloured(). Small
 * calculations such as filledCells and gainGlyphPosition are tested directly, then again through
 * the bars and boxes that show their results. Expected colours are resolved for the same
 * process-wide background the renderers use, so they hold on dark and light terminals alike.
 * Animation depends only on the elapsed time passed in, which makes the pulse repeatable.
 */
#include "ui/views.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/styles.h"
#include "term/text.h"
#include "ui/model.h"
#include "ui/test_helpers.h"
#include "ui/view_util.h"

namespace murmel::ui {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Rounding comes before the split into fields, so a carry reaches the minutes: 59.6 s becomes 60 s
// and prints as 01:00, not 00:60. Exactly half a second rounds up. The hours field appears at 3600
// s and grows past two digits, as in 100:00:01.
TEST(FormatElapsedTest, RoundsToSecondsAndShowsHoursFromOneHour) {
  const struct {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {nanoseconds(0), "00:00"},       {milliseconds(59'600), "01:00"},
      {milliseconds(59'499), "00:59"}, {milliseconds(500), "00:01"},
      {seconds(3599), "59:59"},        {seconds(3600), "01:00:00"},
      {seconds(3725), "01:02:05"},     {seconds(100 * 3600 + 1), "100:00:01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatElapsed(c.d), c.want) << c.d.count();
  }
}

// The superscripts for 1, 2 and 3 lie in the Latin-1 range (U+00B9, U+00B2, U+00B3), apart from
// the other digits at U+2070 and up, so they can't be computed by adding the digit to one base.
// The point becomes a middle dot.
TEST(SuperscriptValueTest, DigitsSignAndPointBecomeSuperscripts) {
  EXPECT_EQ(superscriptValue("-12.3"), "\u207B\u00B9\u00B2\u00B7\u00B3");
  EXPECT_EQ(superscriptValue("0456789"), "\u2070\u2074\u2075\u2076\u2077\u2078\u2079");
  EXPECT_EQ(superscriptValue("x+ y"), "x+ y");
}

// Each section of the gradient includes both its end colours, so neighbouring sections repeat the
// colour where they meet: yellow at 29 and 30, orange at 34 and 35. With 30 cells in the first
// section there are 29 steps, hence the blend of 15/29 at cell 15.
TEST(MeterColoursTest, FortyColoursFromGreenThroughYellowAndOrangeToRed) {
  const std::vector<term::Rgb>& c = meterColours();
  ASSERT_EQ(c.size(), 40U);
  const bool dark = term::HasDarkBackground();
  EXPECT_EQ(c[0], cli::ColourGreen.Resolve(dark));
  EXPECT_EQ(c[29], cli::ColourYellow.Resolve(dark));
  EXPECT_EQ(c[30], cli::ColourYellow.Resolve(dark));
  EXPECT_EQ(c[34], cli::ColourOrange.Resolve(dark));
  EXPECT_EQ(c[35], cli::ColourOrange.Resolve(dark));
  EXPECT_EQ(c[39], cli::ColourRed.Resolve(dark));
  EXPECT_EQ(c[15], term::Blend(cli::ColourGreen.Resolve(dark), cli::ColourYellow.Resolve(dark), 15.0 / 29));
  EXPECT_EQ(meterStyles().size(), 40U);
}

// A cell takes its colour from its position, filled or not; the fill count changes only the glyph.
// Neighbours are joined into one styled run when their colours match.
TEST(MeterBarTest, FilledCellsAndOneStyledRunPerColour) {
  const std::string bar = renderMeterBar(40, 12);
  EXPECT_EQ(
      term::Strip(bar), std::string() + [] {
        std::string s;
        for (int i = 0; i < 12; ++i) s += "\u2593";
        for (int i = 12; i < 40; ++i) s += "\u2591";
        return s;
      }());
  // Cells 29/30 and 34/35 share their colours, so 38 runs.
  EXPECT_EQ(countOf(bar, "\x1b[38;2;"), 38U);
  EXPECT_EQ(bar.rfind(coloured(meterColours()[0], "\u2593"), 0), 0U);
  // Cells 29 and 30 are both yellow and both empty here, so they must come out as one run of two
  // glyphs.
  EXPECT_NE(bar.find(coloured(meterColours()[29], "\u2591\u2591")), std::string::npos);
  // Cells past the gradient join the red run of the last cell.
  EXPECT_TRUE(renderMeterBar(42, 42).ends_with(coloured(cli::ColourRed, "\u2593\u2593\u2593")));
}

// The number of filled meter cells the level meter draws for a level.
int filledMeterCells(double level) {
  // A peak at the -70 floor suppresses the marker line, leaving just the number and the bar in the
  // text being counted.
  const std::string meter = renderAudioLevelMeterWithLevels(nanoseconds(0), level, -70);
  return static_cast<int>(countOf(term::Strip(meter), "\u2593"));
}

// Cells are (level + 70) / 70 * 40, cut down to a whole number and clamped at both ends. -69 gives
// 0.57 and shows none, -68 gives 1.14 and shows one, and -35 gives exactly 20.
TEST(LevelMeterTest, MapsMinusSeventyToZeroDecibelsOntoFortyCells) {
  const struct {
    double level;
    int want;
  } cases[] = {{-70, 0}, {-90, 0}, {0, 40}, {6, 40}, {-35, 20}, {-69, 0}, {-68, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(filledMeterCells(c.level), c.want) << c.level;
  }
}

// The number is the level the bar shows (it was the last reported level,
// which ran ahead of the bar); no marker at the floor.
TEST(LevelMeterTest, TheNumberAndTheBarShowOneLevel) {
  // -23.6 tells cutting from rounding: 46.4 / 70 * 40 is 26.5, and the bar shows 26. -40 gives
  // 17.1, so 17.
  const struct {
    double level;
    std::string number;
    int cells;
  } cases[] = {{-40, "Level: -40.0 ㏈", 17}, {-23.6, "Level: -23.6 ㏈", 26}, {-70, "Level: -70.0 ㏈", 0}};
  for (const auto& c : cases) {
    const std::string meter = renderAudioLevelMeterWithLevels(nanoseconds(0), c.level, -70);
    const std::vector<std::string> lines = plainLines(meter);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], c.number);
    EXPECT_EQ(filledMeterCells(c.level), c.cells) << c.level;
  }
  // A peak just above the floor is enough to add the marker as a third line.
  EXPECT_EQ(term::Height(renderAudioLevelMeterWithLevels(nanoseconds(0), -40, -69.9)), 3);
}

// The marker's column uses the same scale as the bar. For -12.3 it is 32.97, cut to 32; arrow,
// space and five label characters then end at column 39 of 40, so the label stays on the right.
TEST(PeakMarkerTest, LabelRightOfTheArrowWhenItFitsElseLeft) {
  const std::string label123 = "\u207B\u00B9\u00B2\u00B7\u00B3";
  const std::vector<std::string> right = plainLines(renderAudioLevelMeterWithLevels(nanoseconds(0), -12.3, -12.3));
  ASSERT_EQ(right.size(), 3U);
  EXPECT_EQ(right[2], std::string(32, ' ') + "⬑ " + label123);

  // -3 puts the arrow at column 38, where a label on the right would run past 40. It moves to the
  // left instead: 33 spaces, four label characters and one space keep the arrow itself at 38.
  const std::vector<std::string> left = plainLines(renderAudioLevelMeterWithLevels(nanoseconds(0), -3, -3));
  ASSERT_EQ(left.size(), 3U);
  EXPECT_EQ(left[2], std::string(33, ' ') + "\u207B\u00B3\u00B7\u2070 ⬏");

  // A peak of 0 dB sits on the last cell.
  EXPECT_EQ(term::Strip(renderPeakMarker(39, 40, nanoseconds(0), 0, -70)),
            std::string(35, ' ') + "\u2070\u00B7\u2070 ⬏");
  // The floor decides here, not the position: with a valid column of 10 the marker is still left
  // out.
  EXPECT_EQ(renderPeakMarker(10, 40, nanoseconds(0), -70, -70), "");
  EXPECT_EQ(renderPeakMarker(10, 40, nanoseconds(0), -80, -70), "");
}

// The indentation is plain text outside any colour run, and arrow and label are styled separately
// because the arrow alone pulses.
TEST(PeakMarkerTest, LabelInOrangeArrowInThePulseColour) {
  const std::string marker = renderPeakMarker(2, 40, nanoseconds(0), -60, -70);
  EXPECT_EQ(marker, "  " + coloured(peakMarkerColor(nanoseconds(0)), "⬑") + " " +
                        coloured(cli::ColourOrange, "\u207B\u2076\u2070\u00B7\u2070"));
}

TEST(PeakMarkerColorTest, PulsesBetweenAmberAndOrange) {
  const term::Rgb low = peakLowRGB();
  const term::Rgb high = peakHighRGB();
  EXPECT_EQ(low, cli::ColourAmber.Resolve(term::HasDarkBackground()));
  EXPECT_EQ(high, cli::ColourOrange.Resolve(term::HasDarkBackground()));
  // sin is 1 at a quarter period (1/4.8 s) and -1 at three quarters.
  const auto at = [](double secs) {
    // The cast drops fractions of a nanosecond, so the quarter period is hit only almost exactly;
    // rounding the channels to 8 bits absorbs the difference.
    return peakMarkerColor(std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(secs)));
  };
  EXPECT_EQ(at(1 / 4.8), high);
  EXPECT_EQ(at(3 / 4.8), low);
  // Half-way at t = 0: each channel low + (high - low) / 2, rounded.
  const term::Rgb mid = at(0);
  // Adding 0.5 before the cast rounds to the nearest value. The difference may be negative where
  // the high colour has the smaller channel, but the sum stays between the two channels.
  EXPECT_EQ(mid.R, static_cast<uint8_t>(low.R + (high.R - low.R) * 0.5 + 0.5));
  EXPECT_EQ(mid.G, static_cast<uint8_t>(low.G + (high.G - low.G) * 0.5 + 0.5));
  EXPECT_EQ(mid.B, static_cast<uint8_t>(low.B + (high.B - low.B) * 0.5 + 0.5));
}

// Builds a file in mid-pass. Duration is the length of the audio in seconds, unlike the elapsed
// time, which is a chrono span. HasLevel keeps its default, so a test that wants the meter sets it
// afterwards.
FileProgress activeFile(processor::PassNumber pass, double progress, nanoseconds elapsed, double duration) {
  FileProgress f;
  f.InputPath = "/rec/episode.wav";
  f.Status = FileStatus::Processing;
  f.CurrentPass = pass;
  f.Progress = progress;
  f.ElapsedTime = elapsed;
  f.Duration = duration;
  return f;
}

// The right-hand time is the estimated total, elapsed / progress: 10 s at 0.25 gives 00:40. Speed
// is audio covered per elapsed second: 600 * 0.5 / 10 is 30.0×. Pass 1 first divides progress by
// 0.95 for the speed, capped at 1, so 0.475 also gives 30.0× and 0.99 gives 60.0×, while its bar
// and estimate use the raw value. A dash replaces the speed when the duration is zero, or when
// progress or elapsed time is still too small.
TEST(TimelineTest, ElapsedBarEstimateAndSpeed) {
  const struct {
    processor::PassNumber pass;
    double progress;
    nanoseconds elapsed;
    double duration;
    std::string want;
  } cases[] = {
      {2, 0.25, seconds(10), 0, "00:10 ▰▰▱▱▱▱▱▱ 00:40  ·  ⚡ —×"},
      {2, 0, seconds(10), 600, "00:10 ▱▱▱▱▱▱▱▱ --:--  ·  ⚡ —×"},
      {2, 0.5, seconds(10), 600, "00:10 ▰▰▰▰▱▱▱▱ 00:20  ·  ⚡ 30.0×"},
      {1, 0.475, seconds(10), 600, "00:10 ▰▰▰▰▱▱▱▱ 00:21  ·  ⚡ 30.0×"},
      {1, 0.99, seconds(10), 600, "00:10 ▰▰▰▰▰▰▰▰ 00:10  ·  ⚡ 60.0×"},
      {2, 0.02, seconds(10), 600, "00:10 ▱▱▱▱▱▱▱▱ 08:20  ·  ⚡ —×"},
      {2, 0.5, milliseconds(300), 600, "00:00 ▰▰▰▰▱▱▱▱ 00:01  ·  ⚡ —×"},
      {2, 1, seconds(3725), 7200, "01:02:05 ▰▰▰▰▰▰▰▰ 01:02:05  ·  ⚡ 1.9×"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(term::Strip(renderTimeline(activeFile(c.pass, c.progress, c.elapsed, c.duration))), c.want)
        << c.pass << " " << c.progress;
  }
}

// Filled and empty cells form one run each here, whereas renderFilledBar styles every cell
// separately. The spaces around the dot stay outside the colour runs.
TEST(TimelineTest, GreyFilledCellsTrackColouredEmptyCells) {
  const std::string line = renderTimeline(activeFile(2, 0.25, seconds(10), 0));
  EXPECT_NE(line.find(coloured(cli::ColourGrey, "▰▰") + coloured(cli::ColourTrack, "▱▱▱▱▱▱")), std::string::npos);
  EXPECT_NE(line.find(coloured(cli::ColourGrey, "·") + "  " + coloured(cli::ColourGrey, "⚡ —×")), std::string::npos);
}

// At least one cell is filled however quiet the peak, and 0 or above fills all five. The count at
// 0 is not plain rounding of the glyph position: 0.835 * 5 is 4.2, which would give four.
TEST(GainBarTest, FillsByWhereThePeakSits) {
  const struct {
    double peak;
    int want;
  } cases[] = {{-30, 1}, {-18, 1}, {-12, 2}, {-6.5, 3}, {-1, 3}, {-0.5, 4}, {0, 5}, {3, 5}};
  for (const auto& c : cases) {
    const std::string plain = term::Strip(GainBar(c.peak));
    EXPECT_EQ(countOf(plain, "▰"), static_cast<size_t>(c.want)) << c.peak;
    EXPECT_EQ(countOf(plain, "▱"), static_cast<size_t>(5 - c.want)) << c.peak;
  }
}

TEST(GainBarTest, EachFilledCellInItsStopColour) {
  EXPECT_EQ(GainBar(0), coloured(cli::ColourCyan, "▰") + coloured(cli::ColourRoyalBlue, "▰") +
                            coloured(cli::ColourGreen, "▰") + coloured(cli::ColourOrange, "▰") +
                            coloured(cli::ColourRed, "▰"));
  EXPECT_EQ(GainBar(-12), coloured(cli::ColourCyan, "▰") + coloured(cli::ColourRoyalBlue, "▰") +
                              coloured(cli::ColourTrack, "▱") + coloured(cli::ColourTrack, "▱") +
                              coloured(cli::ColourTrack, "▱"));
}

// The scale is linear between -24 (0), -12 (0.33), -1 (0.67) and 1 (1), which gives the two
// decibels around clipping as much room as the twelve at the quiet end. For example, 0 lies
// halfway through the last piece: 0.67 + 0.33 / 2 = 0.835.
TEST(GainGlyphPositionTest, ThreePiecesClamped) {
  const struct {
    double x;
    double want;
  } cases[] = {{-40, 0}, {-24, 0}, {-18, 0.165}, {-12, 0.33}, {-1, 0.67}, {0, 0.835}, {1, 1}, {9, 1}};
  for (const auto& c : cases) {
    EXPECT_NEAR(gainGlyphPosition(c.x), c.want, 1e-12) << c.x;
  }
}

TEST(FilledCellsTest, RoundsHalfAwayFromZeroAndClamps) {
  EXPECT_EQ(filledCells(0.25, 8), 2);
  EXPECT_EQ(filledCells(0.5, 3), 2);  // 1.5
  EXPECT_EQ(filledCells(-1, 8), 0);
  EXPECT_EQ(filledCells(7, 8), 8);
  // NaN needs its own handling, since it passes through an ordinary clamp and converting it to int
  // is undefined.
  EXPECT_EQ(filledCells(std::nan(""), 8), 0);
}

TEST(FileEntryTest, QueuedAndFailedEntries) {
  FileProgress f;
  f.InputPath = "/rec/show/episode.wav";
  const tui::ProgressBar bar = newProgressModel();
  EXPECT_EQ(renderFileEntry(f, 120, 0, 0, 0, bar), " " + coloured(cli::ColourGrey, "⧗") + " episode.wav\n   Queued...");
  // A status of 9 is drawn as a queued entry rather than as an empty one.
  f.Status = static_cast<FileStatus>(9);
  EXPECT_EQ(term::Strip(renderFileEntry(f, 120, 0, 0, 0, bar)), " ⧗ episode.wav\n   Queued...");

  f.Status = FileStatus::Failed;
  f.Error = Error::New("pass 1 failed: no audio stream");
  // Only the mark is coloured; the name and the error text stay plain, and only the last part of
  // the path is shown.
  EXPECT_EQ(renderFileEntry(f, 120, 0, 0, 0, bar),
            " " + coloured(cli::ColourRed, "✗") + " episode.wav\n   Error: pass 1 failed: no audio stream");
  // The library's numeric code means nothing to the user; the run record
  // and the log keep it.
  f.Error = Errorf("pass 1 failed: failed to send packet: {}",
                   Error::New("averror -1094995529: Invalid data found when processing input"));
  EXPECT_EQ(term::Strip(renderFileEntry(f, 120, 0, 0, 0, bar)),
            " ✗ episode.wav\n   Error: pass 1 failed: failed to send packet: Invalid data found when processing input");
}

// A code is removed wherever it occurs in the message, not just at the start, and every time it
// occurs. It must have the full shape of "averror -", digits and a colon; text that merely
// resembles it is kept unchanged.
TEST(UserErrorTextTest, LeavesOutTheLibrarysCodes) {
  struct Case {
    std::string message, want;
  };
  const std::vector<Case> cases = {
      {"failed to open input file: averror -2: No such file or directory",
       "failed to open input file: No such file or directory"},
      {"pass 2 failed: averror -28: No space left on device; then averror -5: Input/output error",
       "pass 2 failed: No space left on device; then Input/output error"},
      {"averror -1094995529: Invalid data found when processing input", "Invalid data found when processing input"},
      {"pass 1 failed: no audio stream", "pass 1 failed: no audio stream"},
      {"averror 12: not a library code", "averror 12: not a library code"},
      {"averror -: no digits", "averror -: no digits"},
      {"averror -22 without its colon", "averror -22 without its colon"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserErrorText(c.message), c.want) << c.message;
  }
  // An empty Error still yields readable text, so a failed entry never ends in a bare "Error:".
  EXPECT_EQ(errorText(Error()), "unknown error");
  EXPECT_EQ(errorText(Error::New("averror -22: Invalid argument")), "Invalid argument");
}

TEST(FileEntryTest, ActiveEntryHasThePassBoxAndSideBoxesFrom109Columns) {
  FileProgress f = activeFile(2, 0.5, seconds(10), 600);
  f.HasLevel = true;
  f.CurrentLevel = -20;
  const tui::ProgressBar bar = newProgressModel();

  // The pass box alone is 44 columns: 40 of content, plus one of padding and one of border on each
  // side.
  const std::string narrow = renderFileEntry(f, 108, -20, 0.5, -20, bar);
  EXPECT_EQ(narrow.rfind(" " + activeMark() + " episode.wav\n", 0), 0U);
  EXPECT_EQ(narrow.find("Filter Chain"), std::string::npos);
  EXPECT_EQ(term::Width(narrow), 44);

  const std::string wide = renderFileEntry(f, 109, -20, 0.5, -20, bar);
  EXPECT_NE(wide.find("Filter Chain"), std::string::npos);
  EXPECT_NE(wide.find("Analysis"), std::string::npos);
  // With the side boxes the entry is 107 columns, so it fits within the 109 at which they first
  // appear.
  EXPECT_EQ(term::Width(wide), 107);
}

TEST(PassBoxTest, TitleBarTimelineAndMeterInABlueBox) {
  FileProgress f = activeFile(3, 0.5, seconds(10), 600);
  const tui::ProgressBar bar = newProgressModel();
  // HasLevel is still unset, so the meter is left out and the box has seven lines. The level of
  // -70 passed in doesn't bring it back.
  const std::string box = renderFileDetails(f, -70, 0.5, -70, bar);
  const std::vector<std::string> lines = plainLines(box);
  ASSERT_EQ(lines.size(), 7U);
  EXPECT_EQ(
      lines[0], "╭─Pass 3/4" + [] {
        std::string s;
        for (int i = 0; i < 33; ++i) s += "─";
        return s;
      }() + "╮");
  EXPECT_EQ(lines[1], "│ Measuring Levels                         │");
  EXPECT_EQ(lines[2], "│ " + term::Strip(bar.ViewAs(0.5)) + " │");
  EXPECT_EQ(lines[3], "│                                          │");
  // substr counts bytes and the border glyph takes several, so the length comes from the expected
  // prefix itself.
  EXPECT_EQ(lines[4].substr(0, std::string("│ 00:10").size()), "│ 00:10");
  EXPECT_EQ(lines[5], "│                                          │");
  EXPECT_EQ(box.rfind(coloured(cli::ColourBlue, "╭─") + coloured(cli::ColourGrey, "Pass 3/4"), 0), 0U);

  f.HasLevel = true;
  f.CurrentLevel = -20;
  // The meter adds two lines, number and bar; a peak above the floor adds the marker as a third,
  // making ten.
  EXPECT_EQ(term::Height(renderFileDetails(f, -20, 0.5, -70, bar)), 9);
  EXPECT_EQ(term::Height(renderFileDetails(f, -20, 0.5, -20, bar)), 10);

  const struct {
    processor::PassNumber pass;
    std::string title;
  } titles[] = {{1, "Analysing Audio"}, {2, "Processing Audio"}, {4, "Normalising Audio"}, {7, "Processing"}};
  for (const auto& t : titles) {
    f.CurrentPass = t.pass;
    // The two trailing spaces prove that the title ends there. Without them the fallback
    // "Processing" for pass 7 would also match "Processing Audio".
    EXPECT_EQ(plainLines(renderFileDetails(f, -20, 0.5, -20, bar))[1].rfind("│ " + t.title + "  ", 0), 0U) << t.pass;
  }
}

// The counter is set directly and the file entries are left alone, so the header must take its
// completed count from the model's counter, not from the files' statuses. Title, empty line and a
// three-line box make the five newlines.
TEST(HeaderTest, TitleEmptyLineAndTheOverallBoxInFiveLines) {
  Model m = NewModel({"/a/one.wav", "/a/two.wav"});
  m.CompletedFiles = 1;
  const std::string header = renderProcessingHeader(m);
  EXPECT_EQ(header.rfind(cli::RenderTitle() + "\n\n", 0), 0U);
  EXPECT_TRUE(header.ends_with("\n"));
  EXPECT_EQ(countOf(header, "\n"), 5U);
  const std::vector<std::string> lines = plainLines(header);
  EXPECT_EQ(lines[3], "│ Processing 2 files, 1 complete, 0 failed │");
  EXPECT_NE(header.find(coloured(cli::ColourGrey, "│") + " Processing 2 files, 1 complete, 0 failed " +
                        coloured(cli::ColourGrey, "│")),
            std::string::npos);
  EXPECT_EQ(renderProcessingView(m), header + "\n" + renderFileQueue(m));
}

// The green given for the third cell is ignored, because an empty cell takes the track colour
// whatever its position.
TEST(FilledBarTest, EachCellStyledOnItsOwn) {
  EXPECT_EQ(renderFilledBar(3, 2, {cli::ColourRed, cli::ColourYellow, cli::ColourGreen}),
            coloured(cli::ColourRed, "▰") + coloured(cli::ColourYellow, "▰") + coloured(cli::ColourTrack, "▱"));
}

}  // namespace
}  // namespace murmel::ui
