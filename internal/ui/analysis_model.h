// The small inline view of analysis-only mode: the title printed once, then
// the counts and one entry per running or queued input with its progress,
// level and elapsed time. A finished file's verdict or error is printed
// above the live part, so every result stays in the terminal's scrollback
// however many files there are.
//
// Only the UI loop's thread touches an AnalysisModel; the analysis workers
// reach it through the messages of messages.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "processor/processor.h"
#include "processor/records.h"
#include "tui/msg.h"
#include "tui/progress.h"
#include "tui/renderer.h"
#include "ui/messages.h"
#include "ui/model.h"

namespace murmel::ui {

// The margin the analysis-only view keeps beside its progress bar.
inline constexpr int kAnalysisBarMargin = 13;

struct analysisFileState {
  std::string FileName;  // base name of the input
  double Progress = 0;   // 0 to 1
  double Level = 0;      // dB, meaningful with HasLevel
  bool HasLevel = false;
  bool Started = false;  // a worker took the file
  bool Done = false;
  ::murmel::Error Err;
  std::optional<processor::AnalysisResult> Result;
  // The report's base name as the run chose it (another than the usual one
  // when an input listed before took that); empty, the entry names no report.
  std::string ReportName;
};

struct AnalysisModel {
  std::vector<analysisFileState> Files;
  int64_t TotalFiles = 0;
  int64_t CompletedFiles = 0;
  int64_t FailedFiles = 0;
  std::chrono::steady_clock::time_point StartTime{};
  std::chrono::nanoseconds ElapsedTime{0};  // since StartTime, as of the last progress message
  tui::ProgressBar progress;
  int64_t Width = 0;   // 0 until the first window size
  int64_t Height = 0;  // rows of the terminal; 0 for unknown
  // The user quit: the files left are not shown as running any more.
  bool Stopped = false;
  NowFunc now;

  // Prints the title.
  tui::Cmd Init();
  // AllCompleteMsg, "q" and ctrl+c quit; window sizes set the width, the
  // height and the bar; the three analysis messages update their file, and
  // a file's completion prints its entry.
  tui::Cmd Update(const tui::Msg& msg);
  // Drawn inline, without mouse reporting: the counts, the running files,
  // and the queued files as far as they fit the terminal's height.
  tui::Frame View() const;

  std::chrono::steady_clock::time_point currentTime() const;
};

// One entry per file, named by the file's base name; StartTime from now
// (steady_clock::now when not given).
AnalysisModel NewAnalysisModel(const std::vector<std::string>& files, NowFunc now = {});

// What leads the line of a file that processing would refuse.
inline constexpr std::string_view kProcessingWouldFail = "Processing would fail: ";

// The recording score and the gain advice of the measurements, two indented
// lines each ending in "\n"; for a recording that processing would refuse
// (silent, too short to measure) instead "   Processing would fail: " and
// the reason, wrapped within width cells (0: no limit), and no rating;
// empty for null measurements.
std::string renderAnalysisVerdict(const processor::AudioMeasurements* measurements, int width = 0);

// The entry of one file as the view draws it, followed by its own newline:
// the verdict or error of a finished file, the bar of a running one, or
// "Queued..." for one no worker has taken yet. Within width cells (0: no
// limit) reasons wrap at word boundaries and a name too long is cut with an
// ellipsis.
std::string renderAnalysisFileEntry(const analysisFileState& file, const tui::ProgressBar& bar,
                                    std::chrono::nanoseconds elapsed, int width = 0);

}  // namespace murmel::ui
