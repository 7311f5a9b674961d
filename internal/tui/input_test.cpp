/*
 * Checks InputParser from the outside, by feeding it raw bytes and comparing the messages in a
 * short text form. describe and describeAll make that form, so an expected result is a plain list
 * of strings. One test covers whole sequences in a table, and the others cover what the parser
 * holds between calls and gives up on Flush.
 */
#include "tui/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace murmel::tui {
namespace {

// Each message as a short text: the key's text form, or the mouse event.
std::string describe(const Msg& msg) {
  if (const auto* key = msg.As<KeyMsg>()) {
    return key->String();
  }
  if (const auto* m = msg.As<MouseMsg>()) {
    // Both arrays are indexed by the enum's value, so their order must follow MouseButton and
    // MouseAction.
    static const char* const kButtons[] = {"none",    "left",      "middle",    "right",
                                           "wheelup", "wheeldown", "wheelleft", "wheelright"};
    static const char* const kActions[] = {"press", "release", "motion"};
    return fmt::format("mouse {} {} {},{}{}{}{}", kButtons[static_cast<int>(m->Button)],
                       kActions[static_cast<int>(m->Action)], m->X, m->Y, m->Shift ? " shift" : "",
                       m->Alt ? " alt" : "", m->Ctrl ? " ctrl" : "");
  }
  return "?";
}

std::vector<std::string> describeAll(const std::vector<Msg>& msgs) {
  std::vector<std::string> out;
  for (const Msg& m : msgs) {
    out.push_back(describe(m));
  }
  return out;
}

using Texts = std::vector<std::string>;

TEST(InputParserTest, KeysAndMouse) {
  // The entry with 0xff is written as two literals because b is a hex digit and would otherwise be
  // read as part of the escape.
  const struct {
    std::string bytes;
    Texts want;
  } cases[] = {
      {"q", {"q"}},
      {"Q", {"Q"}},
      {"\x03", {"ctrl+c"}},
      {"qQ\x03", {"q", "Q", "ctrl+c"}},
      {" ", {"space"}},
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x7f", {"backspace"}},
      {"\x15\x04", {"ctrl+u", "ctrl+d"}},
      {"\x1b", {"esc"}},
      {"\x1b\x1b", {"esc", "esc"}},
      {"\x1bx", {"alt+x"}},
      {"\x1b\x03", {"alt+ctrl+c"}},
      {"é✓", {"é", "✓"}},
      {"a\xff"
       "b",
       {"a", "b"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOB", {"up", "down"}},
      {"\x1b[5~\x1b[6~", {"pgup", "pgdown"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"home", "end", "home", "end"}},
      {"\x1b[2~\x1b[3~\x1b[Z", {"insert", "delete", "shift+tab"}},
      {"\x1b[1;5A\x1b[1;2B\x1b[5;5~", {"ctrl+up", "shift+down", "ctrl+pgup"}},
      {"\x1b[99~x", {"x"}},
      {"\x1b[<64;10;5M", {"mouse wheelup press 9,4"}},
      {"\x1b[<65;1;1M", {"mouse wheeldown press 0,0"}},
      {"\x1b[<0;3;4M\x1b[<0;3;4m", {"mouse left press 2,3", "mouse left release 2,3"}},
      {"\x1b[<34;7;8M", {"mouse right motion 6,7"}},
      {"\x1b[<84;2;2M", {"mouse wheelup press 1,1 shift ctrl"}},
  };
  for (const auto& c : cases) {
    // A new parser for each case keeps a held-back tail from reaching the next one.
    InputParser parser;
    EXPECT_EQ(describeAll(parser.Feed(c.bytes)), c.want) << testing::PrintToString(c.bytes);
  }
}

TEST(InputParserTest, SequenceCutBetweenReads) {
  InputParser parser;
  EXPECT_EQ(describeAll(parser.Feed("j\x1b[")), Texts{"j"});
  // Still no final byte, so the longer tail is held again.
  EXPECT_EQ(describeAll(parser.Feed("<65;4")), Texts{});
  // The M completes ESC [ < 65 ; 4 ; 2, and the k after it is read as usual. The extra parentheses
  // keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(describeAll(parser.Feed(";2Mk")), (Texts{"mouse wheeldown press 3,1", "k"}));

  EXPECT_EQ(describeAll(parser.Feed("\x1bO")), Texts{});
  EXPECT_EQ(describeAll(parser.Feed("B")), Texts{"down"});
}

TEST(InputParserTest, FlushAtEndOfInput) {
  InputParser parser;
  EXPECT_EQ(describeAll(parser.Feed("\x1b[")), Texts{});
  EXPECT_EQ(describeAll(parser.Flush()), Texts{"alt+["});

  EXPECT_EQ(describeAll(parser.Feed("\x1b[1;")), Texts{});
  EXPECT_EQ(describeAll(parser.Flush()), Texts{}) << "a cut-off sequence with parameters means nothing";
  // Had the tail stayed, q would have ended it as an unknown sequence and no key would come out.
  EXPECT_EQ(describeAll(parser.Feed("q")), Texts{"q"}) << "flushing leaves nothing held";
}

}  // namespace
}  // namespace murmel::tui
