/*
 * Checks the card from the inside out: first the star, row and noise floor builders as exact
 * strings, then whole cards from renderDoneBox. The card tests start from finishedFile, change the
 * few fields that matter and compare uncoloured lines by position, so adding or moving a row
 * shifts the indices they use. Colours are checked separately, by searching the raw output for
 * styled fragments.
 */
#include "ui/donebox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cli/styles.h"
#include "term/text.h"
#include "ui/test_helpers.h"

namespace murmel::ui {
namespace {

TEST(QualityStarsTest, AlwaysFiveCharacters) {
  const struct {
    int64_t stars;
    std::string want;
  } cases[] = {{3, "★★★☆☆"}, {0, "☆☆☆☆☆"}, {-2, "☆☆☆☆☆"}, {5, "★★★★★"}, {9, "★★★★★"}, {1, "★☆☆☆☆"}};
  for (const auto& c : cases) {
    EXPECT_EQ(QualityStars(c.stars), c.want) << c.stars;
  }
}

TEST(DoneBoxRowsTest, BeforeAfterWithSignedDelta) {
  EXPECT_EQ(doneBoxBeforeAfterRow("LUFS", -23.4, -16.0, 7.4), "-23.4 → -16.0 LUFS  Δ  +7.4");
  // 12.25 and -6.25 are exact in binary, so each is a true tie and rounds to the even digit: 12.2
  // and -6.2.
  EXPECT_EQ(doneBoxBeforeAfterRow("LU", 12.25, 6.0, -6.25), " 12.2 →   6.0 LU    Δ  -6.2");
  EXPECT_EQ(doneBoxBeforeAfterRow("㏈TP", -3.0, -1.0, 2.0), " -3.0 →  -1.0 ㏈TP  Δ  +2.0");
  // A unit longer than four cells is cut, and a zero delta still carries its plus sign.
  EXPECT_EQ(doneBoxBeforeAfterRow("toolong", 0, 0, 0), "  0.0 →   0.0 tool  Δ  +0.0");
  EXPECT_EQ(doneBoxOptionalBeforeAfter("㏈TP", false, -3.0, -1.0), "-1.0 ㏈TP");
  EXPECT_EQ(doneBoxOptionalBeforeAfter("LU", true, 10.0, 6.5), " 10.0 →   6.5 LU    Δ  -3.5");
}

TEST(DoneBoxRowsTest, NoiseFloorCellsAndRow) {
  EXPECT_EQ(formatNoiseFloorCell(-62), "  -62");
  EXPECT_EQ(formatNoiseFloorCell(-95.4), "  -95");
  EXPECT_EQ(formatNoiseFloorCell(-96), "< -96");
  EXPECT_EQ(formatNoiseFloorCell(-110), "< -96");
  EXPECT_EQ(formatNoiseFloorCell(-std::numeric_limits<double>::infinity()), "< -96");

  const struct {
    bool haveInput, haveFinal;
    double input, finalFloor;
    // The trailing blanks in the two-value rows are part of the result: ㏈ takes two cells and is
    // padded to four. The last case passes real levels with both flags off, which shows that the
    // flags decide and not the numbers.
    std::string want;
  } cases[] = {
      {true, true, -62, -110, "  -62 → < -96 ㏈  "},
      {true, true, -62, -71.6, "  -62 →   -72 ㏈  "},
      {false, true, 0, -71.6, "-72 ㏈"},
      {false, true, 0, -110, "< -96 ㏈"},
      {true, false, -62, 0, "-62 ㏈"},
      {false, false, -62, -70, "n/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doneBoxNoiseFloorRow(c.haveInput, c.haveFinal, c.input, c.finalFloor), c.want);
  }
}

// A complete record with every optional value present and the target reached, so each test can
// switch off just one thing. The noise floor of -110 lies below the display limit on purpose, and
// 600 s processed in 20 s gives a round speed of 30.0.
FileProgress finishedFile() {
  FileProgress f;
  f.InputPath = "/rec/episode.wav";
  f.Status = FileStatus::Complete;
  f.Duration = 600;
  f.Summary.ChainReady = true;
  f.Summary.TruePeakDBTP = -3.0;
  f.Summary.InputLRA = 9.5;
  f.InputLUFS = -23.4;
  f.OutputLUFS = -16.0;
  f.OutputTP = -1.0;
  f.OutputLRA = 7.0;
  f.HaveInputNoiseFloor = true;
  f.InputNoiseFloor = -62;
  f.HaveFinalNoiseFloor = true;
  f.FinalNoiseFloor = -110;
  f.OutputPath = "/rec/episode-LUFS-16-processed.flac";
  f.Quality = {88, 4, "Good"};
  f.RecordingQuality = {61, 3, "Fair"};
  f.ProcessingTime = std::chrono::seconds(20);
  return f;
}

// A line of the box: the content padded to the 42 cells inside the padding.
std::string boxLine(const std::string& content) {
  // Padding is counted in cells, not bytes, since arrows, stars and ㏈ take several bytes each.
  // Content must not exceed 42 cells: a negative difference would turn into a huge size_t and the
  // string constructor would throw.
  return "│ " + content + std::string(static_cast<size_t>(42 - term::Width(content)), ' ') + " │";
}

// The line character is several bytes long in UTF-8, so the count-and-char string constructor
// can't repeat it. Callers pass 44: the 42 content cells plus one of padding on each side.
std::string dashes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "─";
  }
  return s;
}

TEST(DoneBoxTest, BeforeAfterCardWithRatings) {
  const std::string box = renderDoneBox(finishedFile());
  EXPECT_EQ(plainLines(box), (std::vector<std::string>{
                                 " 🗸 episode-LUFS-16-processed.flac",
                                 "╭" + dashes(44) + "╮",
                                 boxLine("Time        00:20  ·  ⚡ 30.0×"),
                                 boxLine("Loudness    -23.4 → -16.0 LUFS  Δ  +7.4"),
                                 boxLine("True peak    -3.0 →  -1.0 ㏈TP  Δ  +2.0"),
                                 boxLine("Dynamics      9.5 →   7.0 LU    Δ  -2.5"),
                                 boxLine("Noise floor   -62 → < -96 ㏈"),
                                 boxLine("Recording   ★★★☆☆  Fair"),
                                 boxLine("Processed   ★★★★☆  Good"),
                                 "╰" + dashes(44) + "╯",
                             }));
  // rfind with position 0 can match only at the start, so this is a prefix test: the header begins
  // with a blank and only the tick is green.
  EXPECT_EQ(box.rfind(" " + coloured(cli::ColourGreen, "🗸") + " episode", 0), 0U);
  EXPECT_NE(box.find(coloured(cli::ColourIndigo, "╭" + dashes(44) + "╮")), std::string::npos);
  // The four blanks that fill "Loudness" to 12 cells come after the coloured text, not within it.
  EXPECT_NE(box.find(coloured(cli::ColourGrey, "Loudness") + "    " +
                     coloured(cli::ColourText, "-23.4 → -16.0 LUFS  Δ  +7.4")),
            std::string::npos);
  EXPECT_NE(box.find(coloured(cli::ColourOrange, "★★★★☆") + "  " + coloured(cli::ColourText, "Good")),
            std::string::npos);
  EXPECT_NE(box.find(coloured(cli::ColourGrey, "·") + "  " + coloured(cli::ColourGrey, "⚡ 30.0×")), std::string::npos);
}

TEST(DoneBoxTest, AMissedLoudnessTargetIsAWarningRow) {
  FileProgress f = finishedFile();
  // -19.54 prints as -19.5, and the delta of 3.86 from -23.4 prints as +3.9.
  f.OutputLUFS = -19.54;
  f.TargetMissed = true;
  f.TargetLUFS = -16;
  const std::string box = renderDoneBox(f);
  const std::vector<std::string> lines = plainLines(box);
  ASSERT_EQ(lines.size(), 11U);
  EXPECT_EQ(lines[3], boxLine("Loudness    -23.4 → -19.5 LUFS  Δ  +3.9")) << "published at what it reached";
  EXPECT_EQ(lines[8], boxLine("Processed   ★★★★☆  Good"));
  EXPECT_EQ(lines[9], boxLine("Warning: reached -19.5 LUFS, target -16.0"));
  EXPECT_EQ(lines[10], "╰" + dashes(44) + "╯");
  EXPECT_NE(box.find(cli::warningStyle.Render("Warning:")), std::string::npos);

  EXPECT_EQ(plainLines(renderDoneBox(finishedFile())).size(), 10U) << "no row when the target was reached";
  EXPECT_EQ(TargetMissedText(-15.04, -16), "reached -15.0 LUFS, target -16.0");
}

TEST(DoneBoxTest, WithoutATunedChainOnlyOutputValues) {
  FileProgress f = finishedFile();
  // The summary still holds -3.0 and 9.5 as before values; the flag alone must hide them.
  f.Summary.ChainReady = false;
  const std::vector<std::string> lines = plainLines(renderDoneBox(f));
  EXPECT_EQ(lines[4], boxLine("True peak   -1.0 ㏈TP"));
  EXPECT_EQ(lines[5], boxLine("Dynamics    7.0 LU"));
}

TEST(DoneBoxTest, SpeedNeedsADurationAndAProcessingTime) {
  FileProgress f = finishedFile();
  f.Duration = 0;
  EXPECT_EQ(plainLines(renderDoneBox(f))[2], boxLine("Time        00:20  ·  ⚡ —×"));
  f = finishedFile();
  // Duration is back to 600 after the reset, so only the zero processing time can cause the dash.
  f.ProcessingTime = std::chrono::nanoseconds(0);
  EXPECT_EQ(plainLines(renderDoneBox(f))[2], boxLine("Time        00:00  ·  ⚡ —×"));
  // 3725 s is 1 h 2 min 5 s, which adds an hours field; 600 / 3725 is about 0.16, shown as 0.2.
  f.ProcessingTime = std::chrono::seconds(3725);
  EXPECT_EQ(plainLines(renderDoneBox(f))[2], boxLine("Time        01:02:05  ·  ⚡ 0.2×"));
}

}  // namespace
}  // namespace murmel::ui
