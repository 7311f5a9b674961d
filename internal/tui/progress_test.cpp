/*
 * Checks the bar's cell counts, its colours and its exact output. The colour tests build the
 * expected sequences from the same resolve and blend functions the bar uses, so they check which
 * blend position each cell gets, not the blending itself. The background is passed to each ViewAs
 * call, which keeps the results independent of the terminal that runs the tests.
 */
#include "tui/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "term/text.h"

namespace murmel::tui {
namespace {

constexpr term::AdaptiveColour kBlue{term::Hex("#0284C7"), term::Hex("#38BDF8")};
constexpr term::AdaptiveColour kIndigo{term::Hex("#6366F1"), term::Hex("#6366F1")};
constexpr term::AdaptiveColour kTrack{term::Hex("#CCCCCC"), term::Hex("#444444")};

std::string sgr(term::Rgb c) { return fmt::format("\x1b[38;2;{};{};{}m", c.R, c.G, c.B); }

// Counts occurrences that do not overlap, as the search resumes behind each hit. The piece must
// not be empty, or the position would never advance.
int count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) {
    ++n;
  }
  return n;
}

ProgressBar viewBar() {
  ProgressBar bar;
  bar.GradientStart = kBlue;
  bar.GradientEnd = kIndigo;
  bar.ScaleGradient = true;
  bar.EmptyColour = kTrack;
  return bar;
}

// The percentage takes 5 columns, so width 40 leaves 35 cells: 0.5 gives 17.5, rounded to 18.
// Width 10 leaves 5 cells, and 0.333 of them is 1.665, rounded to 2.
TEST(ProgressBarTest, FilledShareAndPercentage) {
  const struct {
    int width;
    double fraction;
    int filled;
    int empty;
    std::string percentage;
  } cases[] = {
      {40, 0.0, 0, 35, "   0%"},  {40, 0.5, 18, 17, "  50%"}, {40, 1.0, 35, 0, " 100%"},
      {40, 0.1, 4, 31, "  10%"},  // 3.5 cells round up
      {40, -2.0, 0, 35, "   0%"}, {40, 7.0, 35, 0, " 100%"},  {40, std::nan(""), 0, 35, "   0%"},
      {10, 0.333, 2, 3, "  33%"}, {3, 0.5, 0, 0, "  50%"},
  };
  for (const auto& c : cases) {
    ProgressBar bar = viewBar();
    bar.Width = c.width;
    const std::string text = bar.ViewAs(c.fraction, true);
    const std::string plain = term::Strip(text);
    EXPECT_EQ(count(plain, "█"), c.filled) << c.width << " " << c.fraction;
    EXPECT_EQ(count(plain, "░"), c.empty) << c.width << " " << c.fraction;
    EXPECT_TRUE(plain.ends_with(c.percentage)) << plain;
    // At width 3 the percentage alone is wider than the bar, so 5 columns remain.
    EXPECT_EQ(term::Width(text), std::max(c.width, 5)) << "the bar fills its width, percentage included";
  }
}

TEST(ProgressBarTest, ScaledGradientRunsOverTheFilledCells) {
  const ProgressBar bar = viewBar();
  for (bool dark : {true, false}) {
    const std::string text = bar.ViewAs(0.5, dark);
    const term::Rgb start = kBlue.Resolve(dark);
    const term::Rgb end = kIndigo.Resolve(dark);
    // 18 filled cells, each styled alone, from the first colour to the last.
    std::string want;
    for (int i = 0; i < 18; ++i) {
      want += sgr(term::Blend(start, end, i / 17.0)) + "█\x1b[0m";
    }
    want += sgr(kTrack.Resolve(dark));
    for (int i = 0; i < 17; ++i) {
      want += "░";
    }
    want += "\x1b[0m  50%";
    EXPECT_EQ(text, want) << "dark " << dark;
  }
}

TEST(ProgressBarTest, UnscaledGradientRunsOverTheWholeBar) {
  ProgressBar bar = viewBar();
  bar.ScaleGradient = false;
  // Half of the 10 cells are filled, so the last filled one has index 4 and sits at 4/9 of the
  // gradient.
  bar.Width = 15;  // 10 cells
  const std::string text = bar.ViewAs(0.5, true);
  const term::Rgb start = kBlue.Dark;
  const term::Rgb end = kIndigo.Dark;
  EXPECT_TRUE(text.starts_with(sgr(start) + "█"));
  EXPECT_NE(text.find(sgr(term::Blend(start, end, 4 / 9.0)) + "█"), std::string::npos);
  EXPECT_EQ(text.find(sgr(end)), std::string::npos) << "the end colour belongs to the last cell, which is empty";
}

TEST(ProgressBarTest, PlainBarWithoutColours) {
  ProgressBar bar;
  bar.Width = 12;
  bar.ShowPercentage = false;
  EXPECT_EQ(bar.ViewAs(0.25, true), "███░░░░░░░░░");
  bar.FullColour = term::Hex("#FF0000");
  // Without a gradient the three filled cells share one colour sequence and one reset.
  EXPECT_EQ(bar.ViewAs(0.25, true), "\x1b[38;2;255;0;0m███\x1b[0m░░░░░░░░░");
}

}  // namespace
}  // namespace murmel::tui
