// The help screen: the title, the description, the usage line and the
// argument and flag sections, wrapped to the terminal width in COLUMNS.
//
// The command-line parser is not seen here: the program fills a HelpContext
// from its own option declarations and hands it to StyledHelpPrinter for
// --help, for a parse error and when no input file was given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "term/profile.h"
#include "term/style.h"

namespace murmel::cli {

// One positional argument as declared.
struct HelpArgument {
  std::string Name;       // "files"
  std::string Help;       // "Audio files to process"
  bool Optional = false;  // may be left out
  bool Repeated = false;  // takes any number of values
};

// The help flag's text, which the help screen always lists first.
inline constexpr std::string_view kHelpFlagHelp = "Show context-sensitive help.";

// One flag as declared.
struct HelpFlag {
  std::string Name;         // the long name without dashes, "version"
  char Short = 0;           // the short letter, 0 for none
  std::string Placeholder;  // the value's placeholder for a flag that takes one, else empty
  std::string Help;
  bool Hidden = false;
};

// The parser's help settings.
struct HelpOptions {
  int WrapUpperBound = 0;  // wrap at most this wide when greater than 0
};

// What the help printer is given: the application and, when the parser
// selected one, its sub-command.
struct HelpContext {
  std::string AppName;
  std::string Description;
  std::string CommandSummary;  // the selected sub-command's one-line summary; empty at the root
  std::vector<HelpArgument> Arguments;
  std::vector<HelpFlag> Flags;
  HelpOptions Options;
  term::Writer* Stdout = nullptr;  // where the help goes; standard output when null
};

// One row of a help section.
struct helpRow {
  std::string label;
  std::string help;
};

// The summary of a positional argument: "<files>", "[<files>]",
// "<files> ...", or "[<files> ...]" when optional and repeated.
std::string argumentSummary(const HelpArgument& arg);

// The label of a flag: "-v, --version", "--diagnostics", "-o, --out=FILE".
std::string flagSummary(const HelpFlag& flag);

// The root's one-line summary: a blank before each argument summary, then
// " [flags]".
std::string rootSummary(const HelpContext& ctx);

// "murmel-tone [<files> ...] [flags]" for this program.
std::string usageLine(const HelpContext& ctx);

// The rows of the arguments and of the flags ("-h, --help" first; hidden
// flags and the parser's own "help" flag left out).
std::vector<helpRow> getArguments(const HelpContext& ctx);
std::vector<helpRow> getFlags(const HelpContext& ctx);

// COLUMNS when it is a positive integer, else 80; a smaller wrap bound of
// the options wins.
int helpWrapWidth(const HelpOptions& options);

// The text word-wrapped to max(1, width) cells, split into lines; no lines
// for an empty text.
std::vector<std::string> wrappedLines(std::string_view text, int width);

void writeHelpSection(std::string& b, std::string_view title, const std::vector<helpRow>& rows, int width,
                      const term::Style& labelStyle);
void writeWrappedHelp(std::string& b, std::string_view labelText, std::string_view help, int width);
void writeWrappedHelpLines(std::string& b, std::string_view indent, std::string_view help, int width);

// The whole help screen as it is written (before colours are adapted).
std::string renderHelp(const HelpContext& ctx);

// Writes the help screen in one piece to the context's output, with colours
// adapted to it. Returns no error.
Error StyledHelpPrinter(const HelpContext& ctx);

}  // namespace murmel::cli
