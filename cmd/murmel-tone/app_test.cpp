/*
 * Tests the start-up code without launching the whole program. Paths are resolved against fixed
 * bases or a temporary directory, so the expected results don't depend on the machine's home or
 * working directory. The parser tests go through parseCommandLine and therefore cover flag
 * parsing, path rewriting and the file check together. The remaining tests pin the text of error
 * lines, the help declarations and the order of precedence among exit statuses.
 */
#include "app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/test_env.h"
#include "term/text.h"
#include "testutil/testutil.h"

namespace murmel::cmd {
namespace {

// Stands in for processPathContext. Passing nullopt plays a base that can't be found, and the
// lambdas hold their own copies of the values.
pathContext fixedContext(std::optional<std::string> home, std::optional<std::string> wd) {
  return pathContext{[home] { return home; }, [wd] { return wd; }};
}

TEST(InputPathTest, RewriteRules) {
  struct Case {
    std::string path;
    std::optional<std::string> home, wd;
    std::string want;
  };
  // Joined paths come out cleaned, while absolute ones keep even a "/./". The second "~/rec" row
  // has a home ending in a slash, which must not leave "//" in the result. The rows with nullopt
  // show that a path without a known base is returned as typed.
  const std::vector<Case> cases = {
      {"take.wav", "/home/u", "/cwd", "/cwd/take.wav"},
      {"./sub/../take.wav", "/home/u", "/cwd", "/cwd/take.wav"},
      {"sub//take.wav", "/home/u", "/cwd", "/cwd/sub/take.wav"},
      {"~/rec/take.wav", "/home/u", "/cwd", "/home/u/rec/take.wav"},
      {"~/rec/take.wav", "/home/u/", "/cwd", "/home/u/rec/take.wav"},
      {"~/take.wav", std::nullopt, "/cwd", "~/take.wav"},
      {"~user/take.wav", "/home/u", "/cwd", "/cwd/~user/take.wav"},
      {"~", "/home/u", "/cwd", "/cwd/~"},
      {"-", "/home/u", "/cwd", "-"},
      {"/abs/./take.wav", "/home/u", "/cwd", "/abs/./take.wav"},
      {"take.wav", "/home/u", std::nullopt, "take.wav"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewriteInputPath(c.path, fixedContext(c.home, c.wd)), c.want) << c.path;
  }
}

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of the statement, so the file is on disk before a
    // test looks for it.
    std::ofstream(dir_.File("take.wav")) << "x";
    std::filesystem::create_directory(dir_.File("folder"));
  }
  // Home and working directory are the same folder, so "take.wav" and "~/take.wav" must resolve to
  // the same absolute path.
  pathContext ctx() const { return fixedContext(dir_.Path().string(), dir_.Path().string()); }
  std::string abs(const std::string& name) const { return dir_.File(name).string(); }

  // GoogleTest builds a new fixture object for each test, so the tests don't share this directory.
  testutil::TempDir dir_;
};

TEST_F(ParseTest, FilesAreRewrittenAndChecked) {
  struct Case {
    std::vector<std::string> args;
    parseResult::Outcome outcome;
    std::vector<std::string> files;  // when Run
    std::string message;             // when Error
  };
  // "--" ends the options and leaves "-" as a file. A missing file fails even beside --version,
  // whereas --help wins both over a missing file and over an unknown flag that stands before it.
  const std::vector<Case> cases = {
      {{"take.wav"}, parseResult::Outcome::Run, {abs("take.wav")}, ""},
      {{"~/take.wav"}, parseResult::Outcome::Run, {abs("take.wav")}, ""},
      {{abs("take.wav"), "-"}, parseResult::Outcome::Run, {abs("take.wav"), "-"}, ""},
      {{"--", "-"}, parseResult::Outcome::Run, {"-"}, ""},
      {{"folder"}, parseResult::Outcome::Error, {}, "\"" + abs("folder") + "\" exists but is a directory"},
      {{"take.wav", "missing.wav"},
       parseResult::Outcome::Error,
       {},
       "stat " + abs("missing.wav") + ": No such file or directory"},
      {{"--version", "missing.wav"},
       parseResult::Outcome::Error,
       {},
       "stat " + abs("missing.wav") + ": No such file or directory"},
      {{"--help", "missing.wav"}, parseResult::Outcome::Help, {}, ""},
      {{"--bogus", "-h"}, parseResult::Outcome::Help, {}, ""},
      {{"--bogus"}, parseResult::Outcome::Error, {}, "The following argument was not expected: --bogus"},
  };
  for (const Case& c : cases) {
    const parseResult r = parseCommandLine(c.args, ctx());
    // Reads the first argument unconditionally, so a case added to this table needs at least one.
    const std::string label = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.outcome, c.outcome) << label << ": " << r.message;
    // The file list is compared only for Run, because an error can leave it half rewritten:
    // "take.wav missing.wav" has its first entry rewritten before the second fails.
    if (c.outcome == parseResult::Outcome::Run) {
      EXPECT_EQ(r.cli.Files, c.files) << label;
    }
    if (c.outcome == parseResult::Outcome::Error) {
      EXPECT_EQ(r.message, c.message) << label;
    }
  }
}

TEST_F(ParseTest, FlagsLongShortAndCombined) {
  auto want = [](bool version, bool debug, bool analysisOnly, bool diagnostics, std::vector<std::string> files) {
    CLI c;
    c.Version = version;
    c.Debug = debug;
    c.AnalysisOnly = analysisOnly;
    c.Diagnostics = diagnostics;
    c.Files = std::move(files);
    return c;
  };
  struct Case {
    std::vector<std::string> args;
    CLI want;
  };
  // Covers a flag placed after a file and two short flags in one word: "-da" must set both Debug
  // and AnalysisOnly. An empty argument list parses as Run; rejecting it for lack of files is left
  // to runApp.
  const std::vector<Case> cases = {
      {{}, want(false, false, false, false, {})},
      {{"-v"}, want(true, false, false, false, {})},
      {{"--version", "take.wav"}, want(true, false, false, false, {abs("take.wav")})},
      {{"-d", "take.wav", "-a"}, want(false, true, true, false, {abs("take.wav")})},
      {{"-da", "--diagnostics"}, want(false, true, true, true, {})},
      {{"--debug", "--analysis-only"}, want(false, true, true, false, {})},
  };
  for (const Case& c : cases) {
    const parseResult r = parseCommandLine(c.args, ctx());
    ASSERT_EQ(r.outcome, parseResult::Outcome::Run) << r.message;
    EXPECT_EQ(r.cli.Version, c.want.Version);
    EXPECT_EQ(r.cli.Debug, c.want.Debug);
    EXPECT_EQ(r.cli.AnalysisOnly, c.want.AnalysisOnly);
    EXPECT_EQ(r.cli.Diagnostics, c.want.Diagnostics);
    EXPECT_EQ(r.cli.Files, c.want.Files);
  }
}

TEST_F(ParseTest, HomeComesFromTheEnvironment) {
  // A non-empty HOME is taken before the password database, so "~/" points at the directory where
  // SetUp put take.wav.
  cli::ScopedEnv env({{"HOME", dir_.Path().c_str()}});
  const parseResult r = parseCommandLine({"~/take.wav"}, processPathContext());
  ASSERT_EQ(r.outcome, parseResult::Outcome::Run) << r.message;
  EXPECT_EQ(r.cli.Files, std::vector<std::string>{abs("take.wav")});
}

TEST(ParseErrorTest, ErrorLineIndentsLaterLines) {
  EXPECT_EQ(parseErrorLine("unknown flag --x"), "murmel-tone: error: unknown flag --x\n");
  // The prefix "murmel-tone: error: " is 20 characters wide, so the later lines start with 20
  // spaces.
  EXPECT_EQ(parseErrorLine("first\nsecond\nthird"),
            "murmel-tone: error: first\n"
            "                    second\n"
            "                    third\n");
}

TEST(ParseErrorTest, HelpAndAnEmptyLineGoToOutThenTheErrorLine) {
  // Pins COLUMNS while both the printed help and the comparison copy are rendered, so a value from
  // the caller's environment can't affect the result.
  cli::ScopedEnv env({{"COLUMNS", "100"}});
  term::StringWriter out;
  term::StringWriter err;
  printParseError(out, err, "\"/x\" exists but is a directory");
  // The help written to a StringWriter must match the rendered help with its styling stripped; the
  // added "\n" is the empty line that separates help from error.
  EXPECT_EQ(out.Text(), term::Strip(cli::renderHelp(helpContext())) + "\n");
  EXPECT_EQ(err.Text(), "murmel-tone: error: \"/x\" exists but is a directory\n");
}

TEST(HelpContextTest, DeclaresTheFilesAndFlags) {
  const cli::HelpContext ctx = helpContext();
  EXPECT_EQ(ctx.AppName, "murmel-tone");
  EXPECT_EQ(ctx.Description, "Professional podcast audio pre-processor");
  // The brackets and dots reflect the Optional and Repeated marks that helpContext sets on the
  // files argument.
  EXPECT_EQ(cli::usageLine(ctx), "murmel-tone [<files> ...] [flags]");
  const std::vector<cli::helpRow> flags = cli::getFlags(ctx);
  std::vector<std::string> labels;
  for (const cli::helpRow& row : flags) {
    labels.push_back(row.label);
  }
  // "-h, --help" comes first although kFlags doesn't contain it, so getFlags must supply it. The
  // others follow in table order.
  EXPECT_EQ(labels, (std::vector<std::string>{"-h, --help", "-v, --version", "-d, --debug", "-a, --analysis-only",
                                              "--diagnostics"}));
}

TEST(ExitStatusTest, SignalThenUserStopThenFailures) {
  struct Case {
    int64_t failures;
    bool stoppedByUser;
    int signal;
    int want;
  };
  // Two failures give 1, so the count itself never becomes the status. SIGHUP is signal 1 and
  // gives 128 + 1 = 129.
  const std::vector<Case> cases = {
      {0, false, 0, 0},         {2, false, 0, 1},        {0, true, 0, 130},
      {1, true, 0, 130},  // the run is incomplete, whatever else went wrong
      {0, false, SIGTERM, 143}, {1, true, SIGTERM, 143}, {0, false, SIGHUP, 129},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exitStatusFor(c.failures, c.stoppedByUser, c.signal), c.want)
        << c.failures << " " << c.stoppedByUser << " " << c.signal;
  }
  EXPECT_EQ(kExitInterrupted, 130);
  EXPECT_EQ(kExitTerminated, 143);
}

}  // namespace
}  // namespace murmel::cmd
