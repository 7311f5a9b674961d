/*
 * Builds the help screen as one string and writes it to the chosen output. renderHelp fixes the
 * wrap width first, then appends title, description, usage line and the two sections to the same
 * buffer. Arguments and flags first become label and help rows, so one layout routine serves both.
 * For each row the label is written first, and its measured width decides whether the help goes
 * beside it or below.
 */
#include "cli/help.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "cli/styles.h"
#include "term/text.h"

namespace murmel::cli {
namespace {

constexpr int kDefaultWrapWidth = 80;
// Below this many cells beside the label, the help moves under it.
constexpr int kLeastHelpColumn = 8;

// A positive integer as written in the environment ("+" allowed), else 0.
int positiveInteger(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "80x" stops before the end, "+" leaves an empty text, "+-5" parses as -5 and a number too big
  // for int sets ec: all give 0.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value <= 0) {
    return 0;
  }
  return value;
}

}  // namespace

std::string argumentSummary(const HelpArgument& arg) {
  std::string summary = "<" + arg.Name + ">";
  if (arg.Repeated) {
    summary += " ...";
  }
  // The brackets go on last, so the dots end up inside them.
  return arg.Optional ? "[" + summary + "]" : summary;
}

std::string flagSummary(const HelpFlag& flag) {
  std::string label;
  if (flag.Short != 0) {
    label = std::string("-") + flag.Short + ", ";
  }
  label += "--" + flag.Name;
  if (!flag.Placeholder.empty()) {
    label += "=" + flag.Placeholder;
  }
  return label;
}

std::string rootSummary(const HelpContext& ctx) {
  std::string summary;
  for (const HelpArgument& arg : ctx.Arguments) {
    // The leading blank joins directly to AppName in usageLine, which adds its own only for a
    // CommandSummary.
    summary += " " + argumentSummary(arg);
  }
  return summary + " [flags]";
}

std::string usageLine(const HelpContext& ctx) {
  if (!ctx.CommandSummary.empty()) {
    return ctx.AppName + " " + ctx.CommandSummary;
  }
  return ctx.AppName + rootSummary(ctx);
}

std::vector<helpRow> getArguments(const HelpContext& ctx) {
  std::vector<helpRow> rows;
  for (const HelpArgument& arg : ctx.Arguments) {
    rows.push_back({argumentSummary(arg), arg.Help});
  }
  return rows;
}

std::vector<helpRow> getFlags(const HelpContext& ctx) {
  // The help row is always there, so the flags section is never empty and its heading always
  // shows.
  std::vector<helpRow> rows = {{"-h, --help", std::string(kHelpFlagHelp)}};
  for (const HelpFlag& flag : ctx.Flags) {
    if (flag.Hidden || flag.Name == "help") {
      continue;
    }
    rows.push_back({flagSummary(flag), flag.Help});
  }
  return rows;
}

int helpWrapWidth(const HelpOptions& options) {
  int width = kDefaultWrapWidth;
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    if (const int n = positiveInteger(columns); n > 0) {
      width = n;
    }
  }
  // The bound only narrows: with COLUMNS=100 a bound of 90 gives 90, a bound of 120 leaves 100.
  if (options.WrapUpperBound > 0 && options.WrapUpperBound < width) {
    width = options.WrapUpperBound;
  }
  return width;
}

std::vector<std::string> wrappedLines(std::string_view text, int width) {
  std::string wrapped = term::Wrap(text, std::max(1, width), " ");
  // Trailing newlines could turn into blank lines at the end of a row; a text of nothing else
  // yields no lines.
  while (!wrapped.empty() && wrapped.back() == '\n') {
    wrapped.pop_back();
  }
  std::vector<std::string> lines;
  if (wrapped.empty()) {
    return lines;
  }
  for (std::string_view line : term::SplitLines(wrapped)) {
    lines.emplace_back(line);
  }
  return lines;
}

void writeHelpSection(std::string& b, std::string_view title, const std::vector<helpRow>& rows, int width,
                      const term::Style& labelStyle) {
  if (rows.empty()) {
    return;
  }
  b += "\n";
  b += headingStyle.Render(title);
  b += "\n";
  for (const helpRow& row : rows) {
    const std::string labelText = "  " + labelStyle.Render(row.label);
    b += labelText;
    if (!row.help.empty()) {
      writeWrappedHelp(b, labelText, row.help, width);
    }
    b += "\n";
  }
}

void writeWrappedHelp(std::string& b, std::string_view labelText, std::string_view help, int width) {
  // The label with its two-blank indent and the two-blank gap: "-h, --help" takes 2 + 10 + 2 = 14
  // cells when styling adds none. At width 22 the 8 left are enough; at 21 the help moves below.
  const int prefixWidth = term::Width(std::string(labelText) + "  ");
  if (width - prefixWidth < kLeastHelpColumn) {
    b += "\n";
    writeWrappedHelpLines(b, "    ", help, width);
    return;
  }
  const std::vector<std::string> lines = wrappedLines(help, width - prefixWidth);
  // lines[0] below needs at least one line.
  if (lines.empty()) {
    return;
  }
  b += "  ";
  b += lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    b += "\n";
    // Continuation lines start under the first line's help text, past the label.
    b.append(static_cast<size_t>(prefixWidth), ' ');
    b += lines[i];
  }
}

void writeWrappedHelpLines(std::string& b, std::string_view indent, std::string_view help, int width) {
  const std::vector<std::string> lines = wrappedLines(help, std::max(1, width - term::Width(indent)));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      b += "\n";
    }
    b += indent;
    b += lines[i];
  }
}

std::string renderHelp(const HelpContext& ctx) {
  const int width = helpWrapWidth(ctx.Options);
  std::string b = RenderTitle() + "\n";
  if (!ctx.Description.empty()) {
    b += descriptionStyle.Render(ctx.Description);
    b += "\n";
  }
  b += headingStyle.Render("Usage:");
  b += "\n  ";
  b += usageLine(ctx);
  b += "\n";
  writeHelpSection(b, "Arguments:", getArguments(ctx), width, argumentStyle);
  writeHelpSection(b, "Flags:", getFlags(ctx), width, flagStyle);
  b += "\n";
  return b;
}

Error StyledHelpPrinter(const HelpContext& ctx) {
  term::ProfileWriter out = styledWriter(ctx.Stdout != nullptr ? *ctx.Stdout : term::Stdout());
  out.Write(renderHelp(ctx));
  return {};
}

}  // namespace murmel::cli
