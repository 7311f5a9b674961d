/*
 * Checks the title, the labelled lines and the version screen byte by byte, escapes included. Most
 * output goes to a string writer that is told whether to act as a terminal; PrintError and
 * PrintWarning write to the real standard error, so that is redirected into a pipe for them.
 * Expected title and version colours are worked out from the palette for the current background,
 * so these checks hold on light and dark ones.
 */
#include "cli/styles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "cli/test_env.h"
#include "term/text.h"

namespace murmel::cli {
namespace {

// Resolves the colour against the same background query the title uses, and leaves out the
// escape's start and end so that callers can put bold before it.
std::string sgrForeground(const term::AdaptiveColour& c) {
  const term::Rgb rgb = c.Resolve(term::HasDarkBackground());
  return "38;2;" + std::to_string(rgb.R) + ";" + std::to_string(rgb.G) + ";" + std::to_string(rgb.B);
}

// Runs fn with standard error going into a pipe and returns what it wrote.
std::string captureStderr(const std::function<void()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  // Keeps the real standard error open under another number so it can be put back. Putting it back
  // also closes the pipe's last write end, without which the read loop below would never see the
  // end.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  // Nothing reads the pipe until this returns, so the output has to fit in the pipe's buffer.
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  return text;
}

TEST(TitleTest, ElevenBoldLettersFromCyanToBlueThenTheMark) {
  const std::string& title = RenderTitle();
  EXPECT_EQ(term::Strip(title), "Murmel Tone \U0001F5E3\uFE0F");
  EXPECT_EQ(title.rfind("\x1b[1;" + sgrForeground(ColourCyan) + "mM\x1b[0m", 0), 0U) << title;
  EXPECT_NE(title.find("\x1b[1;" + sgrForeground(ColourBlue) + "me\x1b[0m \U0001F5E3\uFE0F"), std::string::npos);
  // The blank is the sixth of the eleven coloured characters.
  EXPECT_NE(title.find("m \x1b[0m\x1b[1;"), std::string::npos);
  size_t sequences = 0;
  // The resets begin with "\x1b[0m" and do not match, so this counts only the starts of bold
  // characters.
  for (size_t i = title.find("\x1b[1;"); i != std::string::npos; i = title.find("\x1b[1;", i + 1)) {
    ++sequences;
  }
  EXPECT_EQ(sequences, 11U);
  // Eleven letters and blanks, one more blank, and two cells for the pictograph, whose selector
  // adds none.
  EXPECT_EQ(term::Width(title), 14);
}

TEST(TitleTest, ComputedOnceForAllThreads) {
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value as the loop goes on changing it. The vector has its full size
    // already, so the threads write to separate elements without a lock.
    threads.emplace_back([&seen, i] { seen[i] = &RenderTitle(); });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(std::set<const std::string*>(seen.begin(), seen.end()).size(), 1U);
}

TEST(LabelledTest, ErrorLabelIsBoldRedOnATerminal) {
  ScopedEnv env(TrueColourTerminal());
  term::StringWriter out(true);
  printLabelled(out, "Error:", "No input files specified", errorStyle);
  EXPECT_EQ(out.Text(), "\x1b[1;38;2;164;0;0mError:\x1b[0m No input files specified\n");

  term::StringWriter warning(true);
  printLabelled(warning, "Warning:", "1 warning was dropped", warningStyle);
  EXPECT_EQ(warning.Text(), "\x1b[1;38;2;255;165;0mWarning:\x1b[0m 1 warning was dropped\n");
}

TEST(LabelledTest, TerminalWithoutColourKeepsBoldOnly) {
  ScopedEnv env{{"NO_COLOR", "1"}};
  term::StringWriter out(true);
  printLabelled(out, "Error:", "x", errorStyle);
  EXPECT_EQ(out.Text(), "\x1b[1mError:\x1b[0m x\n");
}

// A terminal 80 columns wide shows a long reason on lines that break between
// words, under the reason's first word; a dumb terminal or a file gets it
// whole on one line.
TEST(LabelledTest, LongMessageWrapsAtWordsOnATerminal) {
  const std::string message =
      "Analysis failed for /tmp/rec/broken.wav: failed to open input file: Invalid data found when processing input";
  {
    ScopedEnv env{{"NO_COLOR", "1"}, {"TERM", "xterm"}};
    term::StringWriter out(true, 80);
    printLabelled(out, "Error:", message, errorStyle);
    // The first line ends at cell 74; " Invalid" would take it to 82, past the 80 columns. The
    // second starts under "Analysis", 7 cells in.
    EXPECT_EQ(term::Strip(out.Text()),
              "Error: Analysis failed for /tmp/rec/broken.wav: failed to open input file:\n"
              "       Invalid data found when processing input\n");
  }
  {
    // A dumb terminal counts as no terminal, so its 80 columns are ignored and the label loses its
    // bold too.
    ScopedEnv env{{"TERM", "dumb"}};
    term::StringWriter out(true, 80);
    printLabelled(out, "Error:", message, errorStyle);
    EXPECT_EQ(out.Text(), "Error: " + message + "\n");
  }
}

TEST(LabelledTest, RedirectedStandardErrorGetsPlainLines) {
  // The environment promises full colour, yet the lines must come out plain because the pipe is
  // not a terminal.
  ScopedEnv env(TrueColourTerminal());
  EXPECT_EQ(captureStderr([] { PrintError("No input files specified"); }), "Error: No input files specified\n");
  EXPECT_EQ(captureStderr([] { PrintWarning("Report was not written for a.wav: disk full"); }),
            "Warning: Report was not written for a.wav: disk full\n");
  // The message is written as it is, escapes of its own included only on terminals.
  EXPECT_EQ(captureStderr([] { PrintError("bad \x1b[1mname\x1b[0m"); }), "Error: bad name\n");
}

TEST(VersionTest, ThreeLinesTitleVersionAndEmpty) {
  // Needs no pinned environment, since a writer that is not a terminal gets no escapes in any
  // case.
  term::StringWriter plain;
  printVersion(plain, "0.7.1");
  EXPECT_EQ(plain.Text(), "Murmel Tone \U0001F5E3\uFE0F\nVersion: 0.7.1\n\n");

  ScopedEnv env(TrueColourTerminal());
  term::StringWriter coloured(true);
  printVersion(coloured, "0.7.1");
  EXPECT_EQ(coloured.Text(), RenderTitle() + "\n\x1b[" + sgrForeground(ColourGrey) + "mVersion:\x1b[0m \x1b[1;" +
                                 sgrForeground(ColourText) + "m0.7.1\x1b[0m\n\n");
}

}  // namespace
}  // namespace murmel::cli
