/*
 * Checks the help screen by printing a small fixed command line into a string writer and comparing
 * the text, and checks the helpers under it by calling them directly. The screen tests share one
 * context and one expected 80-column text, so the coloured screen must equal the plain one once
 * its escapes are stripped. Width and colours depend on the environment, so a test that prints
 * first pins the variables it relies on with ScopedEnv, which must stay alive through the call.
 * The helpers append to a string the test owns, which lets their exact blanks and newlines be
 * compared.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include "cli/styles.h"
#include "cli/test_env.h"
#include "term/text.h"

namespace murmel::cli {
namespace {

// Long enough to wrap over five lines at 80 columns. Its label takes 15 cells and two blanks
// follow, so the text starts at cell 17 and has 63 cells a line.
constexpr const char* kDiagnosticsHelp =
    "Write bulk diagnostic artefacts for sweeps and quality comparison: the .intervals.jsonl and "
    ".candidates.jsonl sidecars plus before/after spectrogram PNGs (whole-file and elected room-tone/speech "
    "regions). Adds extra FFmpeg passes. Off by default.";

// The declarations of the program's command line, as the entry fills them in.
HelpContext programContext(term::Writer* out) {
  HelpContext ctx;
  ctx.AppName = "murmel-tone";
  ctx.Description = "Professional podcast audio pre-processor";
  ctx.Arguments = {{"files", "Audio files to process", true, true}};
  ctx.Flags = {
      {"help", 'h', "", "Show context-sensitive help.", false},
      {"version", 'v', "", "Show version information", false},
      {"debug", 'd', "", "Enable debug logging to murmel-tone-debug.log", false},
      {"analysis-only", 'a', "", "Run analysis only (Pass 1), display results, skip processing", false},
      {"diagnostics", 0, "", kDiagnosticsHelp, false},
  };
  ctx.Stdout = out;
  return ctx;
}

// The title as it reads without its escapes. It must stay above kHelpAt80, which is built from it
// when the program starts, in the order of definition.
const std::string kTitlePlain = "Murmel Tone \U0001F5E3\uFE0F";

// The help text starts two blanks after its own label, not in a column common to the flags. For
// "-a, --analysis-only" that is 2 + 19 + 2 = 23 cells; the text up to "skip" ends at cell 72, and
// " processing" would reach 83, so it moves to the next line.
const std::string kHelpAt80 = kTitlePlain +
                              "\n"
                              "Professional podcast audio pre-processor\n"
                              "\n"
                              "\n"
                              "Usage:\n"
                              "  murmel-tone [<files> ...] [flags]\n"
                              "\n"
                              "\n"
                              "Arguments:\n"
                              "  [<files> ...]  Audio files to process\n"
                              "\n"
                              "\n"
                              "Flags:\n"
                              "  -h, --help  Show context-sensitive help.\n"
                              "  -v, --version  Show version information\n"
                              "  -d, --debug  Enable debug logging to murmel-tone-debug.log\n"
                              "  -a, --analysis-only  Run analysis only (Pass 1), display results, skip\n"
                              "                       processing\n"
                              "  --diagnostics  Write bulk diagnostic artefacts for sweeps and quality\n"
                              "                 comparison: the .intervals.jsonl and .candidates.jsonl sidecars\n"
                              "                 plus before/after spectrogram PNGs (whole-file and elected\n"
                              "                 room-tone/speech regions). Adds extra FFmpeg passes. Off by\n"
                              "                 default.\n"
                              "\n";

TEST(HelpScreenTest, RedirectedAt80ColumnsIsPlainText) {
  // Unset, so that the width falls back to 80 whatever the shell running the tests has exported.
  ScopedEnv env{{"COLUMNS", nullptr}};
  term::StringWriter out;  // not a terminal
  EXPECT_FALSE(StyledHelpPrinter(programContext(&out)));
  EXPECT_EQ(out.Text(), kHelpAt80);
  EXPECT_EQ(out.Text().find('\x1b'), std::string::npos);
}

TEST(HelpScreenTest, OnATerminalLabelsAreColouredAndWrappingIgnoresTheEscapes) {
  ScopedEnv env(TrueColourTerminal());
  // Pinned to the width kHelpAt80 was written for, as the stripped text is compared with it whole.
  ScopedEnv columns{{"COLUMNS", "80"}};
  term::StringWriter out(true);
  StyledHelpPrinter(programContext(&out));
  const std::string& text = out.Text();
  // The continuation lines still start 17 cells in: the label's escapes take none.
  EXPECT_EQ(term::Strip(text), kHelpAt80);
  // The two blanks of the indent and the two after the label lie outside the escapes; only the
  // label itself is coloured. 0;170;0 is ColourGreen, #00AA00.
  EXPECT_NE(text.find("  \x1b[1;38;2;0;170;0m--diagnostics\x1b[0m  Write bulk"), std::string::npos);
  EXPECT_NE(text.find("  \x1b[1;38;2;0;170;170m[<files> ...]\x1b[0m  Audio files"), std::string::npos);
  // The empty rows above a heading come before its first escape, so they carry no styling.
  EXPECT_NE(text.find("\n\n\x1b[1;38;2;255;165;0mFlags:\x1b[0m\n"), std::string::npos);
  EXPECT_NE(text.find("\x1b[3;38;2;255;165;0mProfessional podcast audio pre-processor\x1b[0m\n"), std::string::npos);
  // The usage line and the help texts are not styled.
  EXPECT_NE(text.find("\n  murmel-tone [<files> ...] [flags]\n"), std::string::npos);
}

TEST(HelpScreenTest, NarrowTerminalPutsHelpUnderTheLabel) {
  // Beside "[<files> ...]" the text would start at cell 2 + 13 + 2 = 17 and have 3 cells left,
  // fewer than the eight it needs, so it goes under the label.
  ScopedEnv env{{"COLUMNS", "20"}};
  term::StringWriter out;
  StyledHelpPrinter(programContext(&out));
  const std::string& text = out.Text();
  EXPECT_NE(text.find("\nArguments:\n"
                      "  [<files> ...]\n"
                      "    Audio files to\n"
                      "    process\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  -v, --version\n"
                      "    Show version\n"
                      "    information\n"),
            std::string::npos)
      << text;
  // Every help line under a label is indented by four blanks and wrapped to 16 cells.
  const std::string flags = text.substr(text.find("Flags:\n") + 7);
  for (std::string_view line : term::SplitLines(flags)) {
    // Skips label rows and the empty line at the end. A help line cannot be skipped by mistake,
    // since its third character is a blank and not a dash.
    if (line.empty() || line.starts_with("  -")) {
      continue;
    }
    EXPECT_TRUE(line.starts_with("    ")) << line;
    // A fifth blank would mean that the blank at a line break was carried over to the next line.
    EXPECT_FALSE(line.starts_with("     ")) << line;
    EXPECT_LE(term::Width(line), 20) << line;
  }
}

TEST(HelpScreenTest, HelpColumnStaysBesideShortLabelsWhenEightCellsRemain) {
  // "-h, --help" plus its blanks takes 14 cells: 22 columns leave 8, 21 leave 7.
  std::string b;
  // The label is passed for its width only and is not written again. "context-sensitive" breaks
  // after its hyphen, and "sensitive", nine letters in eight cells, is cut to "sensitiv" and "e".
  writeWrappedHelp(b, "  -h, --help", "Show context-sensitive help.", 22);
  EXPECT_EQ(b,
            "  Show\n"
            "              context-\n"
            "              sensitiv\n"
            "              e help.");
  // The function appends, so the first result has to go before the second call.
  b.clear();
  writeWrappedHelp(b, "  -h, --help", "Show it", 21);
  EXPECT_EQ(b, "\n    Show it");
}

TEST(HelpWrapWidthTest, ColumnsWhenPositiveElse80) {
  // A value counts only if the whole of it is a positive number in range: "12x" and the
  // overflowing "99999999999" give 80 like an unset variable. A positive bound can only lower the
  // result, as 120 with bound 100 gives 100 but 80 with bound 100 stays 80; a bound of 0 or below
  // sets no limit.
  const struct {
    const char* columns;  // nullptr: unset
    int bound;
    int want;
  } cases[] = {
      {nullptr, 0, 80},  {"", 0, 80},        {"abc", 0, 80},   {"0", 0, 80},      {"-5", 0, 80},
      {"12x", 0, 80},    {"120", 0, 120},    {"+120", 0, 120}, {"20", 0, 20},     {"99999999999", 0, 80},
      {nullptr, 60, 60}, {nullptr, 100, 80}, {"40", 50, 40},   {"120", 100, 100}, {"120", -1, 120},
  };
  for (const auto& c : cases) {
    // Scoped to one row, so the old value is back before the next row sets its own.
    ScopedEnv env{{"COLUMNS", c.columns}};
    EXPECT_EQ(helpWrapWidth(HelpOptions{c.bound}), c.want) << (c.columns ? c.columns : "unset") << " " << c.bound;
  }
}

TEST(HelpWrapWidthTest, HelpWrapsAt120Columns) {
  ScopedEnv env{{"COLUMNS", "120"}};
  term::StringWriter out;
  StyledHelpPrinter(programContext(&out));
  // This row takes 83 cells, so it is whole here while at 80 columns its last word wraps.
  EXPECT_NE(out.Text().find("  -a, --analysis-only  Run analysis only (Pass 1), display results, skip processing\n"),
            std::string::npos);
  EXPECT_NE(out.Text().find("  --diagnostics  Write bulk diagnostic artefacts for sweeps and quality comparison: the "
                            ".intervals.jsonl and\n"
                            "                 .candidates.jsonl sidecars plus"),
            std::string::npos)
      << out.Text();
}

TEST(HelpRowsTest, FlagsAndArgumentsInDeclarationOrder) {
  // Nothing is printed in this test, so the context needs no writer.
  const HelpContext ctx = programContext(nullptr);
  EXPECT_EQ(usageLine(ctx), "murmel-tone [<files> ...] [flags]");
  const std::vector<helpRow> args = getArguments(ctx);
  // Asserted, not just expected, because the next lines index the first row.
  ASSERT_EQ(args.size(), 1U);
  EXPECT_EQ(args[0].label, "[<files> ...]");
  EXPECT_EQ(args[0].help, "Audio files to process");

  std::vector<std::string> labels;
  for (const helpRow& row : getFlags(ctx)) {
    labels.push_back(row.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"-h, --help", "-v, --version", "-d, --debug", "-a, --analysis-only",
                                              "--diagnostics"}));
  EXPECT_EQ(getFlags(ctx)[0].help, "Show context-sensitive help.");
}

TEST(HelpRowsTest, HiddenFlagsAreLeftOutAndValuesGetPlaceholders) {
  HelpContext ctx;
  ctx.AppName = "tool";
  // The last field hides a flag, and a short name of 0 leaves the short form out of the label. The
  // three rows expected below are the added help flag, "out" and "level".
  ctx.Flags = {{"secret", 's', "", "never shown", true},
               {"out", 'o', "FILE", "Output", false},
               {"level", 0, "INT", "Level", false}};
  const std::vector<helpRow> rows = getFlags(ctx);
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0].label, "-h, --help");  // given by the parser even when not declared
  EXPECT_EQ(rows[1].label, "-o, --out=FILE");
  EXPECT_EQ(rows[2].label, "--level=INT");
  EXPECT_EQ(usageLine(ctx), "tool [flags]");

  // A command summary takes the place of both the arguments and "[flags]", even though flags are
  // still declared.
  ctx.CommandSummary = "convert <input>";
  EXPECT_EQ(usageLine(ctx), "tool convert <input>");

  // The third field puts brackets around the name and the fourth adds the dots. With both set the
  // dots go inside the brackets, as in "[<files> ...]".
  EXPECT_EQ(argumentSummary({"in", "", false, false}), "<in>");
  EXPECT_EQ(argumentSummary({"in", "", true, false}), "[<in>]");
  EXPECT_EQ(argumentSummary({"in", "", false, true}), "<in> ...");
}

TEST(HelpSectionTest, EmptySectionsAndEmptyHelpTexts) {
  std::string b;
  // Without rows not even the heading is written, so a program without arguments shows no empty
  // section.
  writeHelpSection(b, "Arguments:", {}, 80, argumentStyle);
  EXPECT_EQ(b, "");
  writeHelpSection(b, "Flags:", {{"--quiet", ""}}, 80, flagStyle);
  // Stripped first, as the section goes into a bare string and no profile writer adapts its
  // colours. A row without help text ends right after its label, with no trailing blanks.
  EXPECT_EQ(term::Strip(b), "\n\nFlags:\n  --quiet\n");

  // A program without a description has no description line and its margin.
  ScopedEnv env{{"COLUMNS", nullptr}};
  term::StringWriter out;
  HelpContext ctx = programContext(&out);
  ctx.Description.clear();
  StyledHelpPrinter(ctx);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the screen.
  EXPECT_EQ(out.Text().rfind(kTitlePlain + "\n\nUsage:\n", 0), 0U) << out.Text();
}

TEST(WrappedLinesTest, SplitsTheWrappedText) {
  // Width counts cells and a line may fill it exactly: "one two" is seven cells and stays whole at
  // width 7. Empty lines inside the text are kept, while an empty text gives no lines at all.
  const struct {
    const char* text;
    int width;
    std::vector<std::string> want;
  } cases[] = {
      {"", 10, {}},
      {"a b\n\n", 10, {"a b"}},  // trailing newlines are dropped
      {"a\n\nb", 10, {"a", "", "b"}},
      {"abc", 0, {"a", "b", "c"}},  // width below 1 counts as 1
      {"one two three", 7, {"one two", "three"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrappedLines(c.text, c.width), c.want) << c.text;
  }
  std::string b;
  // Six cells less the four of the indent leave two, so "one" becomes "on" and "e". The blank
  // between the words is dropped at the break, and no newline follows the last line.
  writeWrappedHelpLines(b, "    ", "one two", 6);  // at least one cell beside a wide indent
  EXPECT_EQ(b, "    on\n    e\n    tw\n    o");
}

}  // namespace
}  // namespace murmel::cli
