#include "report/report.h"
#include "base/files.h"
#include "processor/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "report/sections.h"

namespace murmel::report {

namespace {

// A fault in the report's own tables stops the program as it starts, before
// any file is processed, rather than halfway through a batch.
[[maybe_unused]] const bool kReportTablesChecked = [] {
  const std::vector<std::string> faults = reportTableFaults();
  if (!faults.empty()) {
    reportTableFault(faults.front());
  }
  return true;
}();

// The lexical cleaning of a "/"-separated path and the extension rule the
// analysis report's name is defined by.
std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer back up
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up over the last element and the separator before it.
        char removed = out.back();
        out.pop_back();
        while (out.size() > dotdot && removed != '/') {
          removed = out.back();
          out.pop_back();
        }
      } else if (!rooted) {
        if (!out.empty()) {
          out += '/';
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out += '/';
      }
      for (; r < n && path[r] != '/'; ++r) {
        out += path[r];
      }
    }
  }
  return out.empty() ? "." : out;
}

std::string_view extension(std::string_view base) {
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

}  // namespace

std::string RenderMarkdown(const processor::RunRecord* record, const Timings& timings) {
  if (record == nullptr) {
    return "";
  }
  std::string sections[] = {
      renderHeader(*record),   renderProcessingSummary(timings), renderLoudness(*record),
      renderDynamics(*record), renderSpectral(*record),          renderNoiseFloor(*record),
      renderRegions(*record),  renderSpectrograms(*record),      renderIntervalSummary(*record),
      renderFilters(*record),  renderNormalisation(*record),
  };
  std::string out;
  for (std::string& section : sections) {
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
  if (!ext.empty()) {
    name += '-';
    name += ext.substr(1);
  }
  return cleanPath(dir + "/" + name + "-analysis.md");
}

}  // namespace murmel::report
