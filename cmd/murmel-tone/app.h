// The program's start-up: the options record and its parser, the rewriting
// and checking of the input paths, the exit statuses, and the hand-over to
// the processing run or the analysis-only run.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/help.h"
#include "term/profile.h"

namespace murmel::cmd {

// The program's version, printed by --version and stored in every run record.
inline constexpr std::string_view version = "0.7.1";
inline constexpr std::string_view kAppName = "murmel-tone";
inline constexpr std::string_view kAppDescription = "Professional podcast audio pre-processor";

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 80;
// A run stopped by a signal ends as the shell reports a process killed by
// it: 128 + the signal's number.
inline constexpr int kExitSignalBase = 128;
// The user stopped the run ("q", ctrl+c, SIGINT) before every file finished.
inline constexpr int kExitInterrupted = kExitSignalBase + SIGINT;  // 130
inline constexpr int kExitTerminated = kExitSignalBase + SIGTERM;  // 143

// The exit status of a run of either mode: a stopping signal, then a stop by
// the user, then failed files decide it; 0 when every file was done.
int exitStatusFor(int64_t failures, bool stoppedByUser, int stopSignal = 0);

// The options record the parser fills.
struct CLI {
  bool Version = false;
  bool Debug = false;
  bool AnalysisOnly = false;
  bool Diagnostics = false;
  std::vector<std::string> Files;
};

// The help screen's description of the options; the help goes to out
// (standard output when null).
cli::HelpContext helpContext(term::Writer* out = nullptr);

// Where relative and "~/" paths are resolved against; either may know
// nothing.
struct pathContext {
  std::function<std::optional<std::string>()> home;
  std::function<std::optional<std::string>()> workingDir;
};

// HOME (when set and not empty) or the user's entry in the password
// database; the process's working directory.
pathContext processPathContext();

// "-" and absolute paths unchanged; "~/rest" becomes home joined with rest;
// any other path is joined to the working directory. A joined path is
// cleaned lexically; it stays as given when its base is unknown.
std::string rewriteInputPath(const std::string& path, const pathContext& ctx);

// A rewritten path must exist and not be a directory; "-" is not checked.
// Errors: "stat <path>: <reason>", "<quoted path> exists but is a directory".
Error checkInputPath(const std::string& path);

struct parseResult {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  CLI cli;
  std::string message;  // the parse error
};

// Parses the arguments (without the program name) and rewrites and checks
// every input path. Help wins over every error.
parseResult parseCommandLine(const std::vector<std::string>& args, const pathContext& ctx);

// "murmel-tone: error: " and the message; later lines of the message are
// indented by the width of that prefix. Ends with "\n".
std::string parseErrorLine(std::string_view message);

// The full help and an empty line to out, then the error line to err.
void printParseError(term::Writer& out, term::Writer& err, std::string_view message);

// The whole program; returns its exit status.
int runApp(const std::vector<std::string>& args);

}  // namespace murmel::cmd
