/*
 * Checks profile detection, the rewriting of escape sequences, the nearest-colour search and the
 * writers. Most cases are tables of input and exact expected bytes, run against fake environments
 * or a StringWriter, so no real terminal is needed. The ProfileWriter tests put the writer in an
 * inner block because its destructor flushes, and the target is examined again once the block
 * ends. The last test sends bytes through a real pipe.
 */
#include "term/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "testutil/testutil.h"

namespace murmel::term {
namespace {

TEST(ColourProfileTest, DetectedFromTerminalAndEnvironment) {
  using P = ColourProfile;
  // Several rows set competing signals to fix their precedence: no terminal beats everything,
  // "dumb" beats COLORTERM, and so does a non-empty NO_COLOR, while an empty one counts as unset.
  const struct {
    bool terminal;
    std::map<std::string, std::string> env;
    ColourProfile want;
  } cases[] = {
      {false, {{"COLORTERM", "truecolor"}, {"TERM", "xterm-256color"}}, P::NoTerminal},
      {true, {{"NO_COLOR", "1"}, {"COLORTERM", "truecolor"}}, P::NoColour},
      {true, {{"NO_COLOR", ""}, {"TERM", "xterm"}}, P::Ansi16},
      // A dumb terminal understands no escape sequence, not even bold.
      {true, {{"TERM", "dumb"}}, P::NoTerminal},
      {true, {{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, P::NoTerminal},
      {true, {{"COLORTERM", "truecolor"}, {"TERM", "xterm"}}, P::TrueColour},
      {true, {{"COLORTERM", "24bit"}}, P::TrueColour},
      {true, {{"TERM", "xterm-kitty"}}, P::TrueColour},
      {true, {{"TERM", "xterm-direct"}}, P::TrueColour},
      {true, {{"TERM", "tmux-256color"}}, P::Ansi256},
      {true, {{"TERM", "xterm"}}, P::Ansi16},
      {true, {}, P::Ansi16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectColourProfile(c.terminal, testutil::FakeEnv(c.env)), c.want);
  }
}

TEST(DowngradeTest, LowersColoursToTheProfile) {
  using P = ColourProfile;
  // Bold and colour share one sequence here, so lowering the colour must leave the 1 in place.
  const std::string label = "\x1b[1;38;2;164;0;0mError:\x1b[0m x";
  // In the 256-colour row, red 164 is nearest to level 175, index 3, which gives 16 + 36 * 3 =
  // 124.
  const struct {
    std::string text;
    ColourProfile profile;
    std::string want;
  } cases[] = {
      {label, P::TrueColour, label},
      {label, P::Ansi256, "\x1b[1;38;5;124mError:\x1b[0m x"},
      {label, P::Ansi16, "\x1b[1;31mError:\x1b[0m x"},
      {label, P::NoColour, "\x1b[1mError:\x1b[0m x"},
      {label, P::NoTerminal, "Error: x"},
      // A sequence of colours only disappears whole without colour.
      {"\x1b[38;2;1;2;3mA\x1b[0m", P::NoColour, "A\x1b[0m"},
      {"\x1b[31;44mA\x1b[39m", P::NoColour, "A"},
      {"\x1b[38;5;196;48;2;0;0;0mA", P::Ansi16, "\x1b[91;40mA"},
      {"\x1b[38;5;196mA", P::Ansi256, "\x1b[38;5;196mA"},
      {"\x1b[58;2;255;0;0;4mA", P::Ansi16, "\x1b[4mA"},
      {"\x1b[mA", P::NoColour, "\x1b[mA"},
      // Other sequences pass on terminals and go when it is none.
      {"\x1b[2K\x1b]0;title\x07row", P::Ansi16, "\x1b[2K\x1b]0;title\x07row"},
      {"\x1b[2K\x1b]0;title\x07row", P::NoTerminal, "row"},
      {"\u2502 wide \u33c8 \u2502", P::NoTerminal, "\u2502 wide \u33c8 \u2502"},
  };
  for (const auto& c : cases) {
    // Dropping the first byte keeps the leading escape character out of the failure message.
    // substr(1) throws on an empty string, so every case needs some text.
    EXPECT_EQ(Downgrade(c.text, c.profile), c.want) << c.text.substr(1);
  }
}

TEST(DowngradeTest, NearestPaletteColours) {
  // The rows cover both parts of the palette. For #1A1A1A the average is 26, so the grey step is
  // (26 - 3) / 10 = 2 and the result 234, closer than the cube's black. For #38BDF8 the cube
  // digits are 1, 3 and 5: 16 + 36 + 18 + 5 = 75.
  const struct {
    Rgb colour;
    int ansi256;
    int ansi16;
  } cases[] = {
      {{255, 0, 0}, 196, 9},      {{0, 0, 0}, 16, 0},          {{128, 128, 128}, 244, 8}, {{0, 170, 0}, 34, 2},
      {{255, 255, 255}, 231, 15}, {{0x38, 0xBD, 0xF8}, 75, 6}, {{0xA4, 0, 0}, 124, 1},    {{0x1A, 0x1A, 0x1A}, 234, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NearestAnsi256(c.colour), c.ansi256) << c.colour.Hex();
    EXPECT_EQ(NearestAnsi16(c.colour), c.ansi16) << c.colour.Hex();
  }
}

TEST(ProfileWriterTest, ASequenceSplitOverTwoWritesIsAdaptedWhole) {
  StringWriter target;
  {
    ProfileWriter w(target, ColourProfile::NoColour);
    // The cut falls inside the number 164, so adapting the two halves separately would misread the
    // colour.
    w.Write("a\x1b[1;38;2;16");
    EXPECT_EQ(target.Text(), "a");
    w.Write("4;0;0mX\x1b[0m");
    EXPECT_EQ(target.Text(), "a\x1b[1mX\x1b[0m");
    w.Write("b\x1b[");  // cut off at the end: held until the writer goes
    EXPECT_EQ(target.Text(), "a\x1b[1mX\x1b[0mb");
  }
  // The destructor released the unfinished sequence unchanged, since a profile with escape
  // sequences passes on what it cannot parse as SGR.
  EXPECT_EQ(target.Text(), "a\x1b[1mX\x1b[0mb\x1b[");

  StringWriter plain;
  {
    ProfileWriter w(plain, ColourProfile::NoTerminal);
    w.Write("a\x1b[1");
  }
  // Without a terminal the same kind of remainder is removed instead of written.
  EXPECT_EQ(plain.Text(), "a");
}

TEST(ProfileWriterTest, AWriterThatIsNoTerminalGetsNoEscapes) {
  StringWriter target;
  {
    // A StringWriter is no terminal by default, and detection returns on that before it reads a
    // variable, so the real environment cannot change the result.
    ProfileWriter w = NewProfileWriter(target);
    EXPECT_EQ(w.Profile(), ColourProfile::NoTerminal);
    w.Write("\x1b[1;38;2;1;2;3mtext\x1b[0m\n");
  }
  EXPECT_EQ(target.Text(), "text\n");
}

TEST(FdWriterTest, WritesAllBytesToAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter w(fds[1]);
  EXPECT_FALSE(w.IsTerminal());
  w.Write("hello\n");
  ::close(fds[1]);
  // Zero-filled, so the six bytes read are followed by a terminator when the buffer is turned into
  // a string.
  char buffer[16] = {};
  // The write end is closed by now, so had nothing been written, read would return 0 instead of
  // blocking.
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 6);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buffer), "hello\n");
}

}  // namespace
}  // namespace murmel::term
