/*
 * Joins the rendered sections into one Markdown document, writes it out, and derives the report's
 * name from an input path. Rendering finishes in memory before the file is touched, so writing
 * deals with one complete string.
 */
#include "report/report.h"

#include <string_view>

#include "base/files.h"
#include "processor/file_write.h"
#include "report/sections.h"

namespace murmel::report {

namespace {

// A fault in the report's own tables stops the program as it starts, before
// any file is processed, rather than halfway through a batch.
[[maybe_unused]] const bool kReportTablesChecked = [] {
  const std::vector<std::string> faults = reportTableFaults();
  if (!faults.empty()) {
    // Faults after the first are not reported, so fixing one may reveal the next.
    reportTableFault(faults.front());
  }
  return true;
}();

// The extension rule the analysis report's name is defined by.
std::string_view extension(std::string_view base) {
  // The dot stays in the result, and the last one counts: "take.2.flac" gives ".flac". The view
  // points into base's text, which must outlive it.
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

}  // namespace

std::string RenderMarkdown(const processor::RunRecord* record, const Timings& timings) {
  if (record == nullptr) {
    return "";
  }
  // The array order is the document order.
  std::string sections[] = {
      renderHeader(*record),   renderProcessingSummary(timings), renderLoudness(*record),
      renderDynamics(*record), renderSpectral(*record),          renderNoiseFloor(*record),
      renderRegions(*record),  renderSpectrograms(*record),      renderIntervalSummary(*record),
      renderFilters(*record),  renderNormalisation(*record),
  };
  std::string out;
  for (std::string& section : sections) {
    // Sections may end in any number of newlines; stripping them leaves the spacing to the joiner
    // below. A section of nothing but newlines counts as skipped.
    while (!section.empty() && section.back() == '\n') {
      section.pop_back();
    }
    if (section.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += "\n\n";
    }
    out += section;
  }
  out += "\n";
  return out;
}

Error WriteMarkdownReport(const processor::RunRecord* record, Timings timings, const std::string& path) {
  const std::string text = RenderMarkdown(record, timings);
  // The callback writes to the path it is handed, not to the final one. An Error tests true on
  // failure.
  if (Error err =
          processor::WriteArtefact(path, 0644, [&text](const std::string& tmp) { return WriteWholeFile(tmp, text); })) {
    return Errorf("failed to write Markdown report to {}: {}", path, err);
  }
  return Error();
}

std::string AnalysisReportPath(const std::string& inputPath) {
  const std::string dir = DirName(inputPath);
  const std::string base = BaseName(inputPath);
  const std::string_view ext = extension(base);
  std::string name = base.substr(0, base.size() - ext.size());
  // "show.wav" becomes "show-wav", so "show.flac" beside it gets a different report. For "show."
  // the extension is a lone dot, which leaves "show-" and then "show--analysis.md".
  if (!ext.empty()) {
    name += '-';
    name += ext.substr(1);
  }
  return CleanPath(dir + "/" + name + "-analysis.md");
}

}  // namespace murmel::report
