/*
 * Compares the exact bytes the renderer returns for inline frames, full-screen frames, printed
 * text and the final cleanup. Most tests drive one Renderer through several calls, and each
 * expectation depends on the state the earlier calls left, so calls whose result is ignored matter
 * too. One test instead feeds the bytes to a simulated screen and compares it with the screen a
 * fresh renderer produces.
 */
#include "tui/renderer.h"

#include <gtest/gtest.h>

#include "testutil/terminal.h"

namespace murmel::tui {
namespace {

using term::ColourProfile;

// As a C string it can only be joined to a std::string, which is why the expectations wrap their
// first piece in one.
constexpr const char* kEl = "\x1b[K";

TEST(RendererTest, InlineFramesRepaintInPlace) {
  Renderer r(ColourProfile::TrueColour);
  // This asks for a repaint, but with no inline frame on screen yet the first Render neither moves
  // the cursor nor erases below.
  r.Resize(10, 5);
  EXPECT_EQ(r.Start(), "\x1b[?25l");

  EXPECT_EQ(r.Render({.Content = "a\nbb"}), std::string("a") + kEl + "\r\nbb" + kEl);
  EXPECT_EQ(r.Render({.Content = "a\nbb"}), "") << "an unchanged frame writes nothing";

  // Back to the first line of the frame, then the shorter frame clears what
  // stood below it.
  EXPECT_EQ(r.Render({.Content = "c"}), std::string("\r\x1b[1A") + "c" + kEl + "\r\n\x1b[J\x1b[A");
  // The frame on screen has one line, so a carriage return is enough to reach its start, and the
  // taller frame leaves nothing below to clear.
  EXPECT_EQ(r.Render({.Content = "d\ne\nf"}), std::string("\r") + "d" + kEl + "\r\ne" + kEl + "\r\nf" + kEl);

  EXPECT_EQ(r.Finish(), "\r\n\x1b[?25h") << "the cursor goes below the frame that stays";
}

TEST(RendererTest, InlineFrameEndingInNewlineKeepsTheCursorOnItsEmptyLine) {
  Renderer r(ColourProfile::TrueColour);
  r.Start();
  // The trailing newline makes a second, empty line, where the cursor ends up.
  r.Render({.Content = "done\n"});
  EXPECT_EQ(r.Finish(), "\r\x1b[?25h");
}

TEST(RendererTest, FullScreenWithMouse) {
  Renderer r(ColourProfile::TrueColour);
  r.Start();
  r.Resize(4, 3);
  // The order is alternate screen, mouse, home, then the clear that Resize asked for. Two rows of
  // three are used, so the rest is erased.
  EXPECT_EQ(
      r.Render({.Content = "ab\nwxyz", .FullScreen = true, .Mouse = MouseMode::CellMotion}),
      std::string("\x1b[?1049h") + "\x1b[?1002h\x1b[?1006h" + "\x1b[H\x1b[2J" + "ab" + kEl + "\r\nwxyz" + "\r\n\x1b[J")
      << "a full line is not erased (the cursor stands on its last cell); rows below are";

  EXPECT_EQ(r.Render({.Content = "1\n2\n3", .FullScreen = true, .Mouse = MouseMode::CellMotion}),
            std::string("\x1b[1;1H") + "1" + kEl + "\x1b[2;1H2" + kEl + "\x1b[3;1H3" + kEl)
      << "every row changed, each is written in its place";

  // No inline frame was drawn, so no line break follows the return to the main screen.
  EXPECT_EQ(r.Finish(), "\x1b[?1002l\x1b[?1006l\x1b[?1049l\x1b[?25h");
}

TEST(RendererTest, LinesCutToTheTerminal) {
  Renderer r(ColourProfile::TrueColour);
  r.Resize(3, 2);
  EXPECT_EQ(r.Render({.Content = "abcdef\n1\n2", .FullScreen = true}),
            std::string("\x1b[?1049h\x1b[H\x1b[2J") + "1" + kEl + "\r\n2" + kEl)
      << "of a taller text the last rows show";
  // The cut row fills all 3 columns and gets no erase of its own; the second row of the previous
  // frame is cleared by position.
  EXPECT_EQ(r.Render({.Content = "abcdef", .FullScreen = true}), std::string("\x1b[1;1H") + "abc" + "\x1b[2;1H\x1b[J");
}

// A frame that differs from the one on screen in a few rows writes those rows
// only, and the screen shows what a whole repaint would show.
TEST(RendererTest, FullScreenWritesOnlyTheRowsThatChanged) {
  constexpr int kCols = 30;
  constexpr int kRows = 8;
  const auto frameOf = [](const std::vector<std::string>& rows) {
    std::string content;
    for (const std::string& row : rows) {
      content += row + "\n";
    }
    // The last newline would add an empty row to the frame.
    content.pop_back();
    return Frame{.Content = content, .FullScreen = true};
  };
  std::vector<std::string> rows = {"Murmel Tone",        "",
                                   "Processing 2 files", " voice.wav",
                                   "Level: -23.6",       "\x1b[38;2;0;170;0mbar\x1b[0m",
                                   " guest.wav",         "   Queued..."};
  const std::vector<std::vector<std::string>> changes = {
      {"Murmel Tone", "", "Processing 2 files", " voice.wav", "Level: -20.1", "\x1b[38;2;0;170;0mbarbar\x1b[0m",
       " guest.wav", "   Queued..."},
      // A shorter frame: the rows below it are cleared.
      {"Murmel Tone", "", "Processing 2 files, 1 complete", " voice.wav done"},
      // A row that fills the width exactly.
      {"Murmel Tone", std::string(kCols, '='), "Processing 2 files, 1 complete", " voice.wav done", "x"},
  };

  Renderer r(ColourProfile::TrueColour);
  r.Start();
  r.Resize(kCols, kRows);
  testutil::TerminalScreen screen(kCols, kRows);
  screen.Feed(r.Render(frameOf(rows)));
  for (const std::vector<std::string>& next : changes) {
    const std::string bytes = r.Render(frameOf(next));
    // A changed row must appear in the bytes and an unchanged one must not. An empty row has no
    // text to search for, so its cursor move and erase are looked for instead. The search covers
    // all the bytes, so the text of an unchanged row must not occur inside a changed one.
    for (size_t i = 0; i < next.size(); ++i) {
      const bool same = i < rows.size() && rows[i] == next[i];
      EXPECT_EQ(
          bytes.find(next[i].empty() ? "\x1b[" + std::to_string(i + 1) + ";1H\x1b[K" : next[i]) != std::string::npos,
          !same)
          << "row " << i << " of " << next[1];
    }
    screen.Feed(bytes);

    // A new renderer knows no rows and paints the whole frame, which gives the reference screen.
    Renderer whole(ColourProfile::TrueColour);
    whole.Resize(kCols, kRows);
    testutil::TerminalScreen want(kCols, kRows);
    want.Feed(whole.Render(frameOf(next)));
    EXPECT_EQ(screen.Screen(), want.Screen());
    // The next change is compared with what now stands on the screen.
    rows = next;
  }
}

TEST(RendererTest, ResizeRepaintsAnUnchangedFrame) {
  Renderer r(ColourProfile::TrueColour);
  r.Resize(10, 5);
  r.Render({.Content = "x"});
  EXPECT_EQ(r.Render({.Content = "x"}), "");
  r.Resize(20, 5);
  // The erase below comes from the resize; a plain redraw of one line would send the carriage
  // return alone.
  EXPECT_EQ(r.Render({.Content = "x"}), std::string("\r\x1b[J") + "x" + kEl);
}

TEST(RendererTest, SwitchesBetweenInlineAndFullScreen) {
  Renderer r(ColourProfile::TrueColour);
  r.Start();
  r.Render({.Content = "inline"});
  // Without a Resize there is no clear of the screen, and the unknown height means the rows below
  // are always erased.
  EXPECT_EQ(r.Render({.Content = "full", .FullScreen = true, .Mouse = MouseMode::AllMotion}),
            std::string("\x1b[?1049h\x1b[?1003h\x1b[?1006h\x1b[H") + "full" + kEl + "\r\n\x1b[J");
  // The main screen comes back with the inline frame and the cursor on it.
  EXPECT_EQ(r.Render({.Content = "again"}), std::string("\x1b[?1049l\x1b[?1003l\x1b[?1006l\r") + "again" + kEl);
  EXPECT_EQ(r.Finish(), "\r\n\x1b[?25h");
}

TEST(RendererTest, ContentAdaptedToTheProfileButNotTheControls) {
  const std::string red = "\x1b[38;2;255;0;0mred\x1b[0m";
  Renderer plain(ColourProfile::NoTerminal);
  EXPECT_EQ(plain.Render({.Content = red, .FullScreen = true}),
            std::string("\x1b[?1049h\x1b[H") + "red" + kEl + "\r\n\x1b[J");

  Renderer full(ColourProfile::TrueColour);
  EXPECT_EQ(full.Render({.Content = red}), red + kEl);
}

TEST(RendererTest, PrintedTextGoesWhereTheInlineFrameStoodAndTheFrameFollows) {
  Renderer r(ColourProfile::NoTerminal);
  r.Start();
  r.Resize(20, 5);
  r.Render({.Content = "a\nbb"});
  // Two printed lines cover both frame lines, so the next frame has nothing to clear below it.
  EXPECT_EQ(r.Print("\x1b[38;2;255;0;0mdone\x1b[0m\nnext"),
            std::string("\r\x1b[1A") + "done" + kEl + "\r\nnext" + kEl + "\r\n")
      << "back to the frame's first line, the text over it line by line with a line break, colours adapted";
  EXPECT_EQ(r.Render({.Content = "a\nbb"}), std::string("a") + kEl + "\r\nbb" + kEl)
      << "the unchanged frame is drawn again below the text";

  // Frame lines the text did not cover are cleared below the next frame.
  r.Render({.Content = "1\n2\n3"});
  // One printed line covers one of three frame lines. Two stay stale, which is why the one-line
  // frame after it erases below itself.
  EXPECT_EQ(r.Print("x"), std::string("\r\x1b[2Ax") + kEl + "\r\n");
  EXPECT_EQ(r.Render({.Content = "f"}), std::string("f") + kEl + "\r\n\x1b[J\x1b[A");
  EXPECT_EQ(r.Print("y"), std::string("\ry") + kEl + "\r\n") << "a one-line frame needs no cursor move";
  EXPECT_EQ(r.Finish(), "\x1b[?25h") << "the cursor already stands below the text";

  Renderer first(ColourProfile::TrueColour);
  // With no frame on screen the text starts at the cursor, without a carriage return.
  EXPECT_EQ(first.Print("before any frame"), std::string("before any frame") + kEl + "\r\n");

  Renderer full(ColourProfile::TrueColour);
  full.Render({.Content = "f", .FullScreen = true});
  EXPECT_EQ(full.Print("lost"), "") << "a full-screen view has no scrollback to print to";
}

TEST(RendererTest, FinishBeforeStartWritesNothing) {
  Renderer r(ColourProfile::TrueColour);
  EXPECT_EQ(r.Finish(), "");
}

}  // namespace
}  // namespace murmel::tui
