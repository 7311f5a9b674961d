// Markdown pipe tables, and the metric table whose Input, Filtered and Final
// columns read one field of each stage record through a getter.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/metrics.h"

namespace murmel::report {

// Reads one value of one stage when the table is rendered; nullopt means
// the value is not present. An empty getter means the stage does not exist.
using metricGetter = std::function<std::optional<double>()>;

struct metricRow {
  metricDescriptor metric;
  metricGetter input;
  metricGetter filt;
  metricGetter final;
};

// One row of a Parameter/Value table.
struct paramRow {
  std::string label;
  std::string value;
};

using tableRow = std::vector<std::string>;

// The getter of one double field of *stage (a pointer to the field, or a
// function of the record), read when the table is rendered; empty when
// stage is null. The stage must outlive the getter.
template <typename Stage, typename Accessor>
metricGetter stageGetter(const Stage* stage, Accessor accessor) {
  if (stage == nullptr) {
    return {};
  }
  return [stage, accessor]() -> std::optional<double> { return static_cast<double>(std::invoke(accessor, *stage)); };
}

// As above, for a stage held as an optional record.
template <typename Stage, typename Accessor>
metricGetter stageGetter(const std::optional<Stage>& stage, Accessor accessor) {
  return stageGetter(stage ? &*stage : static_cast<const Stage*>(nullptr), accessor);
}

// "-" for an absent getter or a value that is not present, else the value
// by the descriptor's rule.
std::string formatCell(const metricGetter& getter, const metricDescriptor& descriptor);

// The text kept on one line for Markdown: a backslash before each of the
// specials, and one blank for each line feed or carriage return.
std::string escapeOnOneLine(std::string_view text, std::string_view specials);

// "|" becomes "\|" and each line feed or carriage return one blank.
std::string escapeCell(std::string_view text);

// A backslash before every character Markdown reads as inline markup
// (emphasis, code spans, links and images, raw HTML and autolinks, entity
// references, strikethrough), so that a file name or a gloss renders as its
// own text. Table pipes are left to escapeCell.
std::string escapeMarkdownText(std::string_view text);

// The definition text of a key, escaped for a table cell.
std::string definitionCell(metricKey key);

// A pipe table: header line, separator line, one line per row; a short row
// is padded with "-" and cells beyond the headers are dropped. Ends with a
// line feed.
std::string mdTable(const std::vector<std::string>& headers, const std::vector<tableRow>& rows);

// Metric, Definition, Input, and Filtered and Final where any row has such
// a getter.
std::string renderMetricTable(const std::vector<metricRow>& rows);

// The label, the definition text and the value by the descriptor's rule.
tableRow metricValueRow(double value, const metricDescriptor& descriptor);

// The heading text, a Metric/Definition/Value table and one more line feed.
std::string renderValueTable(std::string_view heading, const std::vector<tableRow>& rows);

// A Parameter/Value table.
std::string renderParamTable(const std::vector<paramRow>& rows);

}  // namespace murmel::report
