/*
 * Carries the program from its raw arguments to an exit status. runApp has parseCommandLine fill
 * the options record, answers help, parse errors, --version and an empty file list itself, then
 * opens the debug log and hands the files to the processing run or the analysis-only run. Input
 * paths are rewritten and checked as part of parsing, so a bad path ends the program before any
 * run starts. One flag table feeds both the parser and the help screen, which keeps the two in
 * step.
 */
#include "app.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include "base/files.h"

#include "analysispool.h"
#include "cli/styles.h"
#include "debugsink.h"
#include "ffmpeg/functions.h"
#include "pool.h"
#include "processor/filters.h"
#include "processor/runrecord.h"
#include "tui/program.h"

namespace murmel::cmd {

namespace {

// The library's error level: only its error lines reach standard error.
constexpr int64_t kFFmpegLogError = 16;

constexpr std::string_view kDiagnosticsHelp =
    "Write bulk diagnostic artefacts for sweeps and quality comparison: the .intervals.jsonl and .candidates.jsonl "
    "sidecars plus before/after spectrogram PNGs (whole-file and elected room-tone/speech regions). Adds extra FFmpeg "
    "passes. Off by default.";

// Every option declared once; the parser and the help screen are made from
// these.
struct flagDeclaration {
  std::string_view name;  // the long name without dashes
  char shortName;         // 0 for none
  std::string_view help;
  // Pointer to the bool that parseCommandLine binds the flag to, so a new flag needs a field in
  // CLI and a row in kFlags, but no new parsing code.
  bool CLI::*field;
};

// The order here is the order in which helpContext lists the flags. --help has no row, because
// parseCommandLine registers it separately.
constexpr flagDeclaration kFlags[] = {
    {"version", 'v', "Show version information", &CLI::Version},
    {"debug", 'd', "Enable debug logging to murmel-tone-debug.log", &CLI::Debug},
    {"analysis-only", 'a', "Run analysis only (Pass 1), display results, skip processing", &CLI::AnalysisOnly},
    {"diagnostics", 0, kDiagnosticsHelp, &CLI::Diagnostics},
};

constexpr std::string_view kFilesName = "files";
constexpr std::string_view kFilesHelp = "Audio files to process";

std::string joinPath(const std::string& base, std::string_view rest) {
  // CleanPath absorbs a doubled slash, so a base that ends in "/" needs no special case:
  // "/home/u/" and "rec/take.wav" give "/home/u/rec/take.wav".
  return CleanPath(base + "/" + std::string(rest));
}

}  // namespace

cli::HelpContext helpContext(term::Writer* out) {
  cli::HelpContext ctx;
  ctx.AppName = std::string(kAppName);
  ctx.Description = std::string(kAppDescription);
  ctx.Arguments = {{std::string(kFilesName), std::string(kFilesHelp), /*Optional=*/true, /*Repeated=*/true}};
  for (const flagDeclaration& flag : kFlags) {
    ctx.Flags.push_back({std::string(flag.name), flag.shortName, "", std::string(flag.help), false});
  }
  ctx.Stdout = out;
  return ctx;
}

pathContext processPathContext() {
  pathContext ctx;
  ctx.home = []() -> std::optional<std::string> {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
      return std::string(home);
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
      return std::string(pw->pw_dir);
    }
    return std::nullopt;
  };
  ctx.workingDir = []() -> std::optional<std::string> {
    std::error_code ec;
    // The error_code overload reports a failure, such as a deleted working directory, through ec
    // instead of throwing.
    std::filesystem::path wd = std::filesystem::current_path(ec);
    if (ec) {
      return std::nullopt;
    }
    return wd.string();
  };
  return ctx;
}

std::string rewriteInputPath(const std::string& path, const pathContext& ctx) {
  if (path == "-" || path.starts_with("/")) {
    return path;
  }
  // A bare "~" or "~user/x" does not match and is treated as an ordinary relative name: with
  // "/cwd" as the working directory, "~user/take.wav" becomes "/cwd/~user/take.wav".
  if (path.starts_with("~/")) {
    // An unset function counts as an unknown base; calling an empty std::function would throw.
    std::optional<std::string> home = ctx.home ? ctx.home() : std::nullopt;
    return home ? joinPath(*home, std::string_view(path).substr(2)) : path;
  }
  std::optional<std::string> wd = ctx.workingDir ? ctx.workingDir() : std::nullopt;
  return wd ? joinPath(*wd, path) : path;
}

Error checkInputPath(const std::string& path) {
  if (path == "-") {
    return {};
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is refused like the directory itself,
  // and a dangling link counts as missing.
  if (::stat(path.c_str(), &st) != 0) {
    return OSError("stat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return Error::New(fmt::format("{} exists but is a directory", Quote(path)));
  }
  return {};
}

parseResult parseCommandLine(const std::vector<std::string>& args, const pathContext& ctx) {
  parseResult out;
  ::CLI::App app{std::string(kAppDescription), std::string(kAppName)};
  app.set_help_flag("-h,--help", std::string(cli::kHelpFlagHelp));
  for (const flagDeclaration& flag : kFlags) {
    const std::string shortName = flag.shortName != 0 ? fmt::format("-{},", flag.shortName) : std::string();
    // CLI11 stores the value through a reference to the field, so out must stay alive until parse
    // has returned. The name string becomes "-v,--version", or just "--diagnostics" for a flag
    // without a short name.
    app.add_flag(fmt::format("{}--{}", shortName, flag.name), out.cli.*flag.field, std::string(flag.help));
  }
  app.add_option(std::string(kFilesName), out.cli.Files, std::string(kFilesHelp));

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const ::CLI::CallForHelp&) {
    out.outcome = parseResult::Outcome::Help;
    return out;
  } catch (const ::CLI::ParseError& e) {
    out.outcome = parseResult::Outcome::Error;
    out.message = e.what();
    return out;
  }

  // Stops at the first bad path, which leaves the list partly rewritten; Files is meaningful only
  // when the outcome is Run. The loop also runs with --version, so a missing file next to that
  // flag is still an error.
  for (std::string& file : out.cli.Files) {
    file = rewriteInputPath(file, ctx);
    if (Error err = checkInputPath(file)) {
      out.outcome = parseResult::Outcome::Error;
      out.message = err.Message();
      return out;
    }
  }
  return out;
}

std::string parseErrorLine(std::string_view message) {
  const std::string prefix = fmt::format("{}: error: ", kAppName);
  const std::string indent(prefix.size(), ' ');
  std::string line = prefix;
  size_t start = 0;
  // Handles one line of the message per turn. An empty message still gives the prefix and "\n",
  // and a message ending in a newline gives a last line made of the indent alone.
  while (true) {
    const size_t nl = message.find('\n', start);
    line.append(message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    line.push_back('\n');
    if (nl == std::string_view::npos) {
      break;
    }
    start = nl + 1;
    line.append(indent);
  }
  return line;
}

void printParseError(term::Writer& out, term::Writer& err, std::string_view message) {
  cli::StyledHelpPrinter(helpContext(&out));
  out.Write("\n");
  err.Write(parseErrorLine(message));
}

int exitStatusFor(int64_t failures, bool stoppedByUser, int stopSignal) {
  // The signal outranks the other two inputs: SIGTERM with one failed file gives 128 + 15 = 143,
  // not 1.
  if (stopSignal > 0) {
    return kExitSignalBase + stopSignal;
  }
  if (stoppedByUser) {
    return kExitInterrupted;
  }
  return failures > 0 ? kExitFailure : kExitOK;
}

int runApp(const std::vector<std::string>& args) {
  ffmpeg::AVLogSetLevel(kFFmpegLogError);
  // East-Asian ambiguous characters already count as one cell in the
  // terminal layer's width rule; nothing to set here.

  const parseResult parsed = parseCommandLine(args, processPathContext());
  switch (parsed.outcome) {
    case parseResult::Outcome::Help:
      cli::StyledHelpPrinter(helpContext(&term::Stdout()));
      return kExitOK;
    case parseResult::Outcome::Error:
      printParseError(term::Stdout(), term::Stderr(), parsed.message);
      return kExitUsage;
    case parseResult::Outcome::Run:
      break;
  }
  const CLI& options = parsed.cli;

  // Answered before the debug log is opened, so --version together with --debug leaves an existing
  // log untouched.
  if (options.Version) {
    cli::PrintVersion(version);
    return kExitOK;
  }
  processor::SetToolVersion(version);

  if (options.Files.empty()) {
    cli::PrintError("No input files specified");
    cli::StyledHelpPrinter(helpContext(&term::Stdout()));
    return kExitFailure;
  }

  processor::BaseFilterConfig base = processor::DefaultFilterConfig();

  // Without --debug this holds a null file and still counts as success, so the test below catches
  // a failed open and not a missing file.
  const std::expected<std::shared_ptr<logFile>, Error> log = openDebugLog(options.Debug);
  if (!log) {
    cli::PrintError(log.error().Message());
    return kExitFailure;
  }
  // The log file is closed on every way out, after the last line.
  struct closeLog {
    std::shared_ptr<logFile> file;
    ~closeLog() {
      if (file) {
        file->Close();
      }
    }
  } closer{*log};

  // With a null file the sink is disabled and sharedLog comes out empty, so the code from here on
  // needs no check of options.Debug.
  auto sink = std::make_shared<debugSink>(*log);
  const processor::debugLogger sharedLog = sinkLogger(sink);
  base.SetLogger(sharedLog);

  const int64_t jobs = resolveJobs(static_cast<int64_t>(options.Files.size()));

  if (options.AnalysisOnly) {
    const analysisRunOutcome run = runAnalysisOnly(options.Files, base, sharedLog, jobs, options.Diagnostics);
    // This mode reports a stopping signal inside its view error, so the number is extracted here;
    // the processing run below returns it as a field.
    return exitStatusFor(run.failures, run.stoppedByUser, tui::StoppedBySignal(run.viewErr));
  }
  const processingRunOutcome run = runProcessing(options.Files, base, sharedLog, jobs, options.Diagnostics);
  // An interface error decides the status before stops and failures are looked at.
  if (run.uiErr) {
    return kExitFailure;
  }
  return exitStatusFor(run.failures, run.stoppedByUser, run.stopSignal);
}

}  // namespace murmel::cmd
