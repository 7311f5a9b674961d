/*
 * Checks the strings a Style renders: byte for byte where colours and blanks matter, and by Width
 * and Height where only the size of the box does. Each call names the background itself instead of
 * taking the process's, so the results do not depend on the terminal the tests run in. Sizes are
 * in cells, so escape sequences and multi-byte glyphs must not shift an edge.
 */
#include "term/style.h"

#include <gtest/gtest.h>

#include "term/text.h"

namespace murmel::term {
namespace {

constexpr Rgb kRed = Hex("#A40000");
// The light background's colour comes first, the dark one's second: 0x1A is the 26 and 0xFF the
// 255 in the two "0.7.1" cases.
constexpr AdaptiveColour kText{Hex("#1A1A1A"), Hex("#FFFFFF")};

// The order of the setters does not show in the output: bold comes before the colour either way.
// Empty text and empty lines get no sequence at all.
TEST(StyleTest, AttributesOpenOneSequenceAndReset) {
  const struct {
    Style style;
    const char* text;
    bool dark;
    const char* want;
  } cases[] = {
      {Style().Bold().Foreground(kRed), "Error:", true, "\x1b[1;38;2;164;0;0mError:\x1b[0m"},
      {Style().Foreground(kText).Bold(), "0.7.1", true, "\x1b[1;38;2;255;255;255m0.7.1\x1b[0m"},
      {Style().Foreground(kText).Bold(), "0.7.1", false, "\x1b[1;38;2;26;26;26m0.7.1\x1b[0m"},
      {Style().Italic().Foreground(kRed), "d", true, "\x1b[3;38;2;164;0;0md\x1b[0m"},
      {Style(), "plain", true, "plain"},
      {Style().Bold(), "", true, ""},
      // Line by line, and plain styles do not pad lines.
      {Style().Bold(), "a\n\nbc", true, "\x1b[1ma\x1b[0m\n\n\x1b[1mbc\x1b[0m"},
      {Style().Bold().MarginTop(1), "Usage:", true, "\n\x1b[1mUsage:\x1b[0m"},
      {Style().MarginBottom(1), "desc", true, "desc\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.style.Render(c.text, c.dark), c.want) << c.text;
  }
}

TEST(StyleTest, FixedWidthPadsAndWraps) {
  EXPECT_EQ(Style().Width(12).Render("Time", true), "Time        ");
  // "aa bb" fills the 5 cells exactly, so "cc" moves down and gets three blanks.
  EXPECT_EQ(Style().Width(5).Render("aa bb cc", true), "aa bb\ncc   ");
  // Padding is inside the width.
  EXPECT_EQ(Style().Width(6).Padding(0, 1).Render("ab", true), " ab   ");
  // A styled label keeps its colour inside the padded width.
  EXPECT_EQ(Style().Width(6).Foreground(kRed).Render("ab", true), "\x1b[38;2;164;0;0mab\x1b[0m    ");
}

TEST(StyleTest, RoundedBorderWithPaddingAndColour) {
  const Style box = Style().BorderStyle(RoundedBorder()).Padding(0, 1);
  EXPECT_EQ(box.Render("ab\nc", true),
            "\u256d\u2500\u2500\u2500\u2500\u256e\n"
            "\u2502 ab \u2502\n"
            "\u2502 c  \u2502\n"
            "\u2570\u2500\u2500\u2500\u2500\u256f");

  const std::string coloured = box.BorderForeground(kRed).Render("x", true);
  const std::string b = "\x1b[38;2;164;0;0m";
  // Each side bar resets its own colour, so the content between them stays uncoloured.
  EXPECT_EQ(coloured, b + "\u256d\u2500\u2500\u2500\u256e\x1b[0m\n" + b + "\u2502\x1b[0m x " + b + "\u2502\x1b[0m\n" +
                          b + "\u2570\u2500\u2500\u2500\u256f\x1b[0m");
  // Content of 40 cells makes a box of 44 columns.
  EXPECT_EQ(Width(box.Render(std::string(40, '#'), true)), 44);
  // Wide characters widen the box by their cells.
  EXPECT_EQ(Width(box.Render("\u33c8TP", true)), 8);
}

TEST(StyleTest, LeastHeightFillsBelowButNeverCuts) {
  const Style box = Style().BorderStyle(RoundedBorder()).Height(3);
  EXPECT_EQ(box.Render("a", true),
            "\u256d\u2500\u256e\n\u2502a\u2502\n\u2502 \u2502\n\u2502 \u2502\n\u2570\u2500\u256f");
  // Five lines exceed the least height of 3 and all stay; the border adds two.
  EXPECT_EQ(Height(box.Render("1\n2\n3\n4\n5", true)), 7);
  // Vertical padding counts toward the height.
  EXPECT_EQ(Height(Style().Padding(1, 0).Height(4).Render("a", true)), 4);
}

TEST(StyleTest, BordersOfBlocksWithStyledContentAlign) {
  const Style box = Style().BorderStyle(RoundedBorder()).Padding(0, 1);
  const std::string content = Style().Bold().Render("long line", true) + "\nx";
  const std::string rendered = box.Render(content, true);
  for (std::string_view line : SplitLines(rendered)) {
    // The bold line has 9 cells, plus 2 of padding and 2 of border.
    EXPECT_EQ(Width(line), 13) << line;
  }
}

}  // namespace
}  // namespace murmel::term
