/*
 * Checks what a Viewport draws and where its offset ends up after keys, wheel events and changes
 * of content or height. Most tests use 30 numbered lines in a height of 10, which makes 20 the
 * largest offset. Line texts carry their index, so the top line of the view tells the offset.
 */
#include "tui/viewport.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "term/text.h"

namespace murmel::tui {
namespace {

// Numbered from 0, so the last of n lines is "line n-1". The final newline adds no further line to
// a viewport.
std::string numberedLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("line {}\n", i);
  }
  return out;
}

// The first visible line, without its padding.
std::string topLine(const Viewport& vp) {
  std::string view = vp.View();
  std::string first(term::SplitLines(view).front());
  // For a row of blanks the search finds nothing, and npos + 1 wraps to 0, which gives an empty
  // string.
  return first.substr(0, first.find_last_not_of(' ') + 1);
}

KeyMsg key(std::string text) { return KeyMsg{.Text = text, .Name = text}; }
KeyMsg named(std::string name) { return KeyMsg{.Name = std::move(name)}; }

TEST(ViewportTest, ShowsItsHeightOfLinesPaddedToItsWidth) {
  Viewport vp(8, 4);
  vp.SetContent("one\ntwo words here\n\x1b[1mbold\x1b[0m");
  EXPECT_EQ(vp.TotalLineCount(), 3);
  // "two words here" is cut to 8 cells. The escape codes around "bold" take no cells, so it still
  // gets four blanks, and the missing fourth line is drawn as 8 blanks.
  EXPECT_EQ(vp.View(), "one     \ntwo word\n\x1b[1mbold\x1b[0m    \n        ");
  EXPECT_EQ(term::Height(vp.View()), 4);
  EXPECT_TRUE(vp.AtTop());
  EXPECT_TRUE(vp.AtBottom());
  EXPECT_EQ(vp.ScrollPercent(), 1.0);
}

TEST(ViewportTest, FinalNewlineEndsTheLastLine) {
  Viewport vp(5, 2);
  vp.SetContent("a\nb\n");
  EXPECT_EQ(vp.TotalLineCount(), 2);
  EXPECT_EQ(vp.MaxYOffset(), 0);
  vp.SetContent("");
  EXPECT_EQ(vp.TotalLineCount(), 0);
  EXPECT_EQ(vp.View(), "     \n     ");
}

TEST(ViewportTest, KeysAndWheelScroll) {
  // A page is 10 lines, half a page 5 and a wheel step 3. The rows at 0 and 18 test the limits: a
  // page down from 18 would reach 28 and stops at 20. The rows that stay at 5 are messages the
  // viewport ignores.
  const struct {
    Msg msg;
    int from;
    int want;
  } cases[] = {
      {named("down"), 5, 6},
      {key("j"), 5, 6},
      {named("up"), 5, 4},
      {key("k"), 5, 4},
      {named("pgdown"), 5, 15},
      {KeyMsg{.Text = " ", .Name = "space"}, 5, 15},
      {key("f"), 5, 15},
      {named("pgup"), 15, 5},
      {key("b"), 15, 5},
      {key("d"), 5, 10},
      {named("ctrl+d"), 5, 10},
      {key("u"), 10, 5},
      {named("ctrl+u"), 10, 5},
      {named("up"), 0, 0},
      {named("pgdown"), 18, 20},
      {key("Q"), 5, 5},
      {key("q"), 5, 5},
      {MouseMsg{.Button = MouseButton::WheelDown}, 5, 8},
      {MouseMsg{.Button = MouseButton::WheelUp}, 5, 2},
      {MouseMsg{.Button = MouseButton::WheelDown, .Action = MouseAction::Release}, 5, 5},
      {MouseMsg{.Button = MouseButton::Left}, 5, 5},
      {WindowSizeMsg{80, 24}, 5, 5},
  };
  for (const auto& c : cases) {
    Viewport vp(20, 10);
    vp.SetContent(numberedLines(30));
    vp.SetYOffset(c.from);
    vp.Update(c.msg);
    EXPECT_EQ(vp.YOffset(), c.want) << "from " << c.from;
  }
}

TEST(ViewportTest, OffsetStaysWithinTheContent) {
  Viewport vp(20, 10);
  vp.SetContent(numberedLines(30));
  EXPECT_EQ(vp.MaxYOffset(), 20);
  vp.GotoBottom();
  EXPECT_EQ(vp.YOffset(), 20);
  EXPECT_EQ(topLine(vp), "line 20");
  EXPECT_EQ(vp.ScrollPercent(), 1.0);
  vp.SetYOffset(10);
  EXPECT_EQ(vp.ScrollPercent(), 0.5);
  EXPECT_EQ(vp.VisibleLineCount(), 10);

  // 15 lines leave a largest offset of 5, so the offset of 10 no longer fits.
  vp.SetContent(numberedLines(15));
  EXPECT_EQ(vp.YOffset(), 5) << "an offset past the new end moves to the bottom";
  EXPECT_TRUE(vp.AtBottom());
  EXPECT_EQ(vp.VisibleLineCount(), 10);

  vp.SetHeight(12);
  EXPECT_EQ(vp.YOffset(), 3) << "a taller viewport keeps the offset where it fits";

  vp.GotoTop();
  EXPECT_EQ(topLine(vp), "line 0");
  vp.SetYOffset(-4);
  EXPECT_EQ(vp.YOffset(), 0);
}

TEST(ViewportTest, ContentGrowingBelowKeepsTheOffset) {
  Viewport vp(20, 10);
  vp.SetContent(numberedLines(30));
  vp.SetYOffset(4);
  // The largest offset grows from 20 to 30. The view keeps its place and does not follow the new
  // end.
  vp.SetContent(numberedLines(40));
  EXPECT_EQ(vp.YOffset(), 4);
  EXPECT_FALSE(vp.AtBottom());
}

}  // namespace
}  // namespace murmel::tui
