// The Markdown report of one run: a RunRecord and the pass timings rendered
// as one document, and its file name in analysis-only mode.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "processor/runrecord.h"

namespace murmel::report {

// The wall time of each pass. Processing mode fills the four passes and the
// real-time factor, analysis-only mode Analysis and Adaptation; all seven at
// zero means there are no timings.
struct Timings {
  std::chrono::nanoseconds Pass1{0};       // "Analysing"
  std::chrono::nanoseconds Pass2{0};       // "Processing", the filter chain
  std::chrono::nanoseconds Pass3{0};       // "Measuring", loudnorm measurement
  std::chrono::nanoseconds Pass4{0};       // "Normalising", loudnorm application
  std::chrono::nanoseconds Analysis{0};    // analysis-only: the analysis
  std::chrono::nanoseconds Adaptation{0};  // analysis-only: the adaptive tuning
  double RealTimeFactor = 0;               // audio duration / wall time; 0 when unknown
};

// The whole report; empty for a null record.
std::string RenderMarkdown(const processor::RunRecord* record, const Timings& timings);

// Renders the report and writes it as the whole content of path, created with
// mode 0644 (before the umask) or truncated. A null record gives an empty file.
// Error: "failed to write Markdown report to <path>: <cause>"; a partly written
// file may remain.
Error WriteMarkdownReport(const processor::RunRecord* record, Timings timings, const std::string& path);

// The analysis-only report beside the input: "show.wav" gives
// "show-wav-analysis.md", "show" gives "show-analysis.md".
std::string AnalysisReportPath(const std::string& inputPath);

}  // namespace murmel::report
