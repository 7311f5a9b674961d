/*
 * Turns metric readings and plain label/value pairs into Markdown pipe tables. The render
 * functions first collect rows of strings and then hand them to mdTable, which takes the column
 * count from the headers and escapes pipes and line breaks in each cell. Definition texts get
 * their inline markup escaped earlier, in definitionCell. That order matters: escaping markup
 * after pipes would double the backslash that protects a pipe.
 */
#include "report/table.h"

#include "report/format.h"

namespace murmel::report {

namespace {

void appendLine(std::string& out, const std::vector<std::string>& cells) {
  out += "| ";
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) {
      out += " | ";
    }
    out += cells[i];
  }
  out += " |\n";
}

}  // namespace

std::string formatCell(const metricGetter& getter, const metricDescriptor& descriptor) {
  // Two cases end in the same token: an empty getter, which would throw if called, and a getter
  // that returns no value.
  if (!getter) {
    return std::string(nonFiniteToken);
  }
  const std::optional<double> value = getter();
  if (!value) {
    return std::string(nonFiniteToken);
  }
  return formatByRule(descriptor.format, descriptor.decimals, *value);
}

std::string escapeOnOneLine(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // Each character is replaced on its own, so "\r\n" becomes two blanks.
    if (c == '\n' || c == '\r') {
      out += ' ';
      continue;
    }
    if (specials.find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string escapeCell(std::string_view text) { return escapeOnOneLine(text, "|"); }

std::string escapeMarkdownText(std::string_view text) {
  static constexpr std::string_view kInlineSpecials = "\\`*_[]<>&~";
  // Text without specials, the common plain case, is copied as it is.
  if (text.find_first_of(kInlineSpecials) == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (kInlineSpecials.find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string definitionCell(metricKey key) { return escapeMarkdownText(definitionText(key)); }

std::string mdTable(const std::vector<std::string>& headers, const std::vector<tableRow>& rows) {
  const size_t n = headers.size();
  std::string out;
  std::vector<std::string> cells;
  cells.reserve(n);
  for (const std::string& h : headers) {
    cells.push_back(escapeCell(h));
  }
  appendLine(out, cells);
  appendLine(out, std::vector<std::string>(n, "---"));
  // Cells are matched to headers by position: with two headers, {"short"} becomes "short" and "-",
  // and a third cell is never read.
  for (const tableRow& row : rows) {
    cells.clear();
    for (size_t i = 0; i < n; ++i) {
      cells.push_back(i < row.size() ? escapeCell(row[i]) : std::string(nonFiniteToken));
    }
    appendLine(out, cells);
  }
  return out;
}

std::string renderMetricTable(const std::vector<metricRow>& rows) {
  // A column exists if at least one row has a getter for it, even if that getter later returns
  // nothing. No getter is called in this pass.
  bool hasFiltered = false;
  bool hasFinal = false;
  for (const metricRow& row : rows) {
    hasFiltered = hasFiltered || static_cast<bool>(row.filt);
    hasFinal = hasFinal || static_cast<bool>(row.final);
  }
  std::vector<std::string> headers{"Metric", "Definition", "Input"};
  if (hasFiltered) {
    headers.emplace_back("Filtered");
  }
  if (hasFinal) {
    headers.emplace_back("Final");
  }
  std::vector<tableRow> cells;
  cells.reserve(rows.size());
  for (const metricRow& row : rows) {
    tableRow line{std::string(metricLabel(row.metric.key)), definitionCell(row.metric.key),
                  formatCell(row.input, row.metric)};
    // The same flags, in the same order as for the headers, keep each value under its own heading.
    if (hasFiltered) {
      line.push_back(formatCell(row.filt, row.metric));
    }
    if (hasFinal) {
      line.push_back(formatCell(row.final, row.metric));
    }
    cells.push_back(std::move(line));
  }
  return mdTable(headers, cells);
}

tableRow metricValueRow(double value, const metricDescriptor& descriptor) {
  return {std::string(metricLabel(descriptor.key)), definitionCell(descriptor.key),
          formatByRule(descriptor.format, descriptor.decimals, value)};
}

// The heading is written verbatim, so it must bring its own line feeds.
std::string renderValueTable(std::string_view heading, const std::vector<tableRow>& rows) {
  std::string out(heading);
  out += mdTable({"Metric", "Definition", "Value"}, rows);
  out += "\n";
  return out;
}

std::string renderParamTable(const std::vector<paramRow>& rows) {
  std::vector<tableRow> cells;
  cells.reserve(rows.size());
  for (const paramRow& row : rows) {
    cells.push_back({row.label, row.value});
  }
  return mdTable({"Parameter", "Value"}, cells);
}

}  // namespace murmel::report
