#include "term/text.h"

#include <gtest/gtest.h>

namespace murmel::term {
namespace {

TEST(WidthTest, CountsCellsNotBytesOrEscapes) {
  const struct {
    const char* text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\x1b[1;38;2;0;170;0m--diagnostics\x1b[0m", 13},
      {"\u65e5\u672c", 4},                      // CJK: two cells each
      {"\u33c8TP", 4},                          // the dB square is wide
      {"\u26a1 1.0\u00d7", 7},                  // high voltage is wide, the times sign narrow
      {"\U0001F5E3\uFE0F", 2},                  // emoji presentation selector widens
      {"e\u0301", 1},                           // a combining accent takes no cell
      {"\u256d\u2500\u256e \u2605 \u2192", 7},  // box lines, star, arrow: ambiguous, one cell
      {"ab\ncdef\nx", 4},                       // the widest line
      {"\xff"
       "a",
       2},                                           // an invalid byte shows as one cell
      {"\x1b]8;;file:///x\x07link\x1b]8;;\x07", 4},  // an OSC string takes no cell
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Width(c.text), c.width) << c.text;
  }
}

TEST(HeightTest, CountsLines) {
  EXPECT_EQ(Height(""), 1);
  EXPECT_EQ(Height("a\nb"), 2);
  EXPECT_EQ(Height("a\n"), 2);
}

TEST(StripTest, RemovesEveryEscapeSequence) {
  EXPECT_EQ(Strip("\x1b[1;3;38;2;1;2;3mab\x1b[0m c\x1b[2K"), "ab c");
  EXPECT_EQ(Strip("\x1b]8;;x\x1b\\link\x1b]8;;\x1b\\"), "link");
  EXPECT_EQ(Strip("a\x1b(Bb\x1b"), "ab");  // a charset selection and a lone ESC at the end
  EXPECT_EQ(Strip("\u256d\u2500 plain"), "\u256d\u2500 plain");
}

TEST(TruncateTest, CutsToCellsKeepingEscapesAndNoTail) {
  const struct {
    const char* text;
    int width;
    const char* want;
  } cases[] = {
      {"hello", 3, "hel"},
      {"\x1b[1mhello\x1b[0m", 3, "\x1b[1mhel\x1b[0m"},  // the reset after the cut stays
      {"\u65e5\u672c\u8a9e", 3, "\u65e5"},              // a wide character is not split
      {"ab", 5, "ab"},                                  // shorter text is not padded
      {"abc\ndefgh", 2, "ab\nde"},
      {"abc", 0, ""},
      {"\u33c8TP", 4, "\u33c8TP"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Truncate(c.text, c.width), c.want) << c.text << " to " << c.width;
  }
}

TEST(WrapTest, BreaksAtBlanksAndBreakCharacters) {
  const struct {
    const char* text;
    int width;
    const char* breaks;
    const char* want;
  } cases[] = {
      {"fits here", 20, " ", "fits here"},
      {"a  b ", 10, " ", "a  b "},  // a line that fits is left as it is
      {"the quick brown fox", 10, " ", "the quick\nbrown fox"},
      {"one two", 3, " ", "one\ntwo"},
      {"abcdefghij klm", 4, " ", "abcd\nefgh\nij\nklm"},  // a long word is cut into pieces
      {"x abcdefgh", 4, " ", "x\nabcd\nefgh"},            // and starts a line of its own
      {"room-tone/speech regions", 7, "-/", "room-\ntone/\nspeech\nregions"},
      {"room-tone", 7, "", "room-to\nne"},  // without break characters the hyphen is a letter
      {"\x1b[1mab\x1b[0m cd", 5, " ", "\x1b[1mab\x1b[0m cd"},
      {"\x1b[1mab\x1b[0m cd", 4, " ", "\x1b[1mab\x1b[0m\ncd"},
      {"a b\nc d", 3, " ", "a b\nc d"},
      {"\u65e5\u672c \u8a9e", 4, " ", "\u65e5\u672c\n\u8a9e"},
      {"ab", 0, " ", "a\nb"},  // width below 1 counts as 1
      {"", 5, " ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wrap(c.text, c.width, c.breaks), c.want) << c.text << " at " << c.width;
  }
}

std::string withoutBlanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

// Every width keeps every visible character and never overflows a line.
TEST(WrapTest, NoLineIsWiderThanTheWidth) {
  const std::string text =
      "Write bulk diagnostic artefacts for sweeps and quality comparison: the .intervals.jsonl and "
      ".candidates.jsonl sidecars plus before/after spectrogram PNGs (whole-file and elected "
      "room-tone/speech regions). Adds extra FFmpeg passes. Off by default.";
  for (int width = 1; width <= 70; ++width) {
    const std::string wrapped = Wrap(text, width, " ");
    for (std::string_view line : SplitLines(wrapped)) {
      EXPECT_LE(Width(line), width) << line;
    }
    EXPECT_EQ(withoutBlanks(wrapped), withoutBlanks(text)) << "width " << width;
  }
}

TEST(WrapHangingTest, BreaksAtWordsUnderTheFirstWord) {
  struct tc {
    std::string_view prefix, text;
    int width;
    std::string want;
  } cases[] = {
      {"   Error: ", "failed to open input file: Invalid data found", 30,
       "   Error: failed to open input\n          file: Invalid data\n          found"},
      // A path breaks after one of its slashes, never inside a folder name.
      {"Error: ", "Analysis failed for /rec/season-two/episode.wav: bad", 30,
       "Error: Analysis failed for\n       /rec/season-two/\n       episode.wav: bad"},
      {"   Error: ", "fits", 30, "   Error: fits"},
      // No known width: nothing is wrapped.
      {"   Error: ", "a long reason that goes on and on", 0, "   Error: a long reason that goes on and on"},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(WrapHanging(c.prefix, c.text, c.width), c.want) << c.text << " at " << c.width;
  }
}

TEST(WrapHangingTest, KeepsEveryWordWhole) {
  const std::string reason =
      "pass 1 failed: failed to open audio file: failed to open input file: Invalid data found when processing input";
  for (int width = 24; width <= 130; ++width) {
    const std::string wrapped = WrapHanging("   Error: ", reason, width);
    for (std::string_view line : SplitLines(wrapped)) {
      EXPECT_LE(Width(line), width) << line;
    }
    EXPECT_EQ(withoutBlanks(wrapped), withoutBlanks("Error:" + reason)) << "width " << width;
    // Every word of the reason is on one line.
    for (std::string_view word : {"Invalid", "processing", "input", "failed"}) {
      EXPECT_NE(wrapped.find(word), std::string::npos) << "width " << width;
    }
  }
}

TEST(EllipsisTest, MarksEveryCut) {
  struct tc {
    std::string_view text;
    int width;
    std::string want;
  } cases[] = {
      {"episode-12.wav", 20, "episode-12.wav"}, {"episode-12.wav", 14, "episode-12.wav"},
      {"episode-12.wav", 10, "episode-1…"},     {"語語語語", 6, "語語…"},
      {"episode-12.wav", 0, "episode-12.wav"},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(Ellipsis(c.text, c.width), c.want) << c.text << " at " << c.width;
    if (c.width > 0) {
      EXPECT_LE(Width(Ellipsis(c.text, c.width)), c.width);
    }
  }
}

TEST(JoinHorizontalTest, AlignsAtTheTopAndPadsEachBlock) {
  EXPECT_EQ(JoinHorizontal({"a\nbb", "X"}), "a X\nbb ");
  EXPECT_EQ(JoinHorizontal({"x", " ", "1\n2\n3"}), "x 1\n  2\n  3");
  // Styled blocks are padded by their display width.
  EXPECT_EQ(JoinHorizontal({"\x1b[1mab\x1b[0m\nc", "|"}), "\x1b[1mab\x1b[0m|\nc  ");
  EXPECT_EQ(JoinHorizontal({}), "");
}

TEST(EscapeSequenceAtTest, ReportsSequencesCutOffAtTheEnd) {
  const struct {
    const char* text;
    size_t length;
    bool complete;
  } cases[] = {
      {"\x1b[1;2m", 6, true},
      {"\x1b[1;2", 5, false},
      {"\x1b", 1, false},
      {"\x1b]0;t", 5, false},
      {"\x1b]0;t\x07", 6, true},
      {"\x1b(B", 3, true},
      {"\x1b"
       "7",
       2, true},
      {"x", 0, true},
  };
  for (const auto& c : cases) {
    const EscapeSpan esc = EscapeSequenceAt(c.text, 0);
    EXPECT_EQ(esc.length, c.length) << c.text + 1;
    EXPECT_EQ(esc.complete, c.complete) << c.text + 1;
  }
}

}  // namespace
}  // namespace murmel::term
