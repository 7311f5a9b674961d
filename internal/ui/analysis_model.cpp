/*
 * Keeps the state of an analysis-only run and draws it. Update takes the common messages first
 * (quit, window size), then applies start, progress and completion messages to the file with their
 * index. A completion returns a command that prints the file's entry, and View leaves finished
 * files out, so an entry is not shown twice. View draws the counts, then the running files, then
 * as many queued ones as fit. Printed and live entries both come from renderAnalysisFileEntry.
 */
#include "ui/analysis_model.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/styles.h"
#include "processor/normalise.h"
#include "processor/scores.h"
#include "term/text.h"
#include "ui/donebox.h"
#include "ui/view_util.h"
#include "ui/views.h"

namespace murmel::ui {

AnalysisModel NewAnalysisModel(const std::vector<std::string>& files, NowFunc now) {
  AnalysisModel m;
  m.now = std::move(now);
  m.Files.reserve(files.size());
  for (const std::string& path : files) {
    analysisFileState file;
    file.FileName = BaseName(path);
    m.Files.push_back(std::move(file));
  }
  m.TotalFiles = static_cast<int64_t>(files.size());
  // Needs the clock moved into the model above; without one, currentTime falls back to
  // steady_clock.
  m.StartTime = m.currentTime();
  m.progress = newProgressModel();
  return m;
}

std::chrono::steady_clock::time_point AnalysisModel::currentTime() const {
  return now ? now() : std::chrono::steady_clock::now();
}

tui::Cmd AnalysisModel::Init() { return tui::Println(cli::RenderTitle() + "\n"); }

tui::Cmd AnalysisModel::Update(const tui::Msg& msg) {
  // The shared handler works on int sizes while the model stores int64_t, so the sizes are copied
  // out here and back once the message is handled.
  int width = static_cast<int>(Width);
  int height = static_cast<int>(Height);
  bool done = false;  // this view keeps no done flag
  if (commonMsgResult common = handleCommonMsg(msg, width, height, done, progress, kAnalysisBarMargin);
      common.handled) {
    Width = width;
    Height = height;
    // Only a quit by key marks the model as stopped. AllCompleteMsg quits too but is no key
    // message, so the last view is drawn as usual.
    if (common.cmd.IsQuit() && msg.Is<tui::KeyMsg>()) {
      Stopped = true;
    }
    return common.cmd;
  }

  // Null for an index outside the list, negative ones included; the callers then leave the files
  // and the counts alone.
  auto fileAt = [this](int64_t index) -> analysisFileState* {
    return index >= 0 && index < static_cast<int64_t>(Files.size()) ? &Files[static_cast<size_t>(index)] : nullptr;
  };
  if (const auto* start = msg.As<AnalysisStartMsg>()) {
    if (analysisFileState* file = fileAt(start->FileIndex)) {
      file->FileName = BaseName(start->FilePath);
      file->Started = true;
    }
  } else if (const auto* report = msg.As<AnalysisProgressMsg>()) {
    // Taken before the index is looked at, so a progress message for an unknown file still moves
    // the time. All running entries show this one value.
    ElapsedTime = std::chrono::duration_cast<std::chrono::nanoseconds>(currentTime() - StartTime);
    if (analysisFileState* file = fileAt(report->FileIndex)) {
      file->Started = true;
      file->Progress = report->Progress;
      // A report without a level leaves the last known one standing.
      if (report->HasLevel) {
        file->Level = report->Level;
        file->HasLevel = true;
      }
    }
  } else if (const auto* complete = msg.As<AnalysisCompleteMsg>()) {
    if (analysisFileState* file = fileAt(complete->FileIndex)) {
      file->Result = complete->Result;
      file->Err = complete->Error;
      file->Done = true;
      // Each completion message adds to one of the two counts; nothing here checks whether the
      // file was already done.
      if (complete->Error) {
        ++FailedFiles;
      } else {
        ++CompletedFiles;
      }
      // Printed above the live part, where it stays in the scrollback.
      return tui::Println(renderAnalysisFileEntry(*file, progress, ElapsedTime, static_cast<int>(Width)));
    }
  }
  return {};
}

std::string renderAnalysisVerdict(const processor::AudioMeasurements* measurements, int width) {
  if (measurements == nullptr) {
    return {};
  }
  // A file processing would refuse gets that reason, and no rating.
  if (const Error refused = processor::InputNormalisationRefusal(measurements)) {
    return term::WrapHanging("   " + std::string(kProcessingWouldFail), UserErrorText(refused.Message()), width) + "\n";
  }
  const processor::QualityScore score = processor::ComputeRecordingScore(measurements);
  const double truePeak = measurements->Loudness.InputTP;
  const processor::GainAdviceResult advice = processor::GainAdvice(truePeak);
  return fmt::format("   {}  {}  {}\n", mutedStyle.Render("Recording"), orangeStyle.Render(QualityStars(score.Stars)),
                     score.Label) +
         fmt::format("   {}  {}  {}\n", mutedStyle.Render("Gain     "), GainBar(truePeak), advice.Message());
}

// Picks the form by state, in this order: failed, finished, queued, running. The order matters
// because a file can be done without ever having been marked as started.
std::string renderAnalysisFileEntry(const analysisFileState& file, const tui::ProgressBar& bar,
                                    std::chrono::nanoseconds elapsed, int width) {
  // Every mark is one cell, after a blank and before one.
  const std::string plainName = fittedName(file.FileName, width, 3);
  const std::string name = emphasisStyle.Render(plainName);
  if (file.Done && file.Err) {
    return fmt::format(" {} {}\n{}\n", redStyle.Render("✗"), name, errorLines(file.Err, width));
  }
  if (file.Done) {
    // The report's name may go to the next line; each of the two names is
    // cut only when it cannot fit a line of its own.
    const std::string arrowed =
        width > 0 && term::Width(plainName) + term::Width(" 🗸  → ") + term::Width(file.ReportName) > width
            ? fmt::format("\n   → {}", fittedName(file.ReportName, width, 5))
            : fmt::format(" → {}", file.ReportName);
    // Null when the file finished without a result or without measurements; the verdict below is
    // then empty and the entry is just its name line.
    const processor::AudioMeasurements* measurements =
        file.Result && file.Result->Measurements ? file.Result->Measurements.get() : nullptr;
    // A file whose analysis succeeded can still get the cross, when processing would refuse it. It
    // counts as completed all the same, since the counts look at the error only.
    const std::string mark =
        processor::InputNormalisationRefusal(measurements) ? redStyle.Render("✗") : greenStyle.Render("🗸");
    std::string entry =
        file.ReportName.empty() ? fmt::format(" {} {}\n", mark, name) : fmt::format(" {} {}{}\n", mark, name, arrowed);
    entry += renderAnalysisVerdict(measurements, width);
    return entry;
  }
  if (!file.Started) {
    return fmt::format(" {} {}\n   Queued...\n", mutedStyle.Render("⧗"), plainName);
  }
  std::string entry = fmt::format(" {} {}\n", activeMark(), name);
  entry += fmt::format("   {} [{}]\n", bar.ViewAs(file.Progress), formatElapsed(elapsed));
  if (file.HasLevel) {
    entry += fmt::format("   Level: {:.1f} ㏈\n", file.Level);
  }
  return entry;
}

tui::Frame AnalysisModel::View() const {
  if (Width == 0) {
    return tui::Frame{.Content = "Initialising..."};
  }
  std::string content = greyBoxStyle.Render(
      fmt::format("Analysing {} files, {} complete, {} failed", TotalFiles, CompletedFiles, FailedFiles));
  content += "\n";
  if (Files.empty()) {
    content += "\nWaiting...";
    return tui::Frame{.Content = std::move(content)};
  }
  // Finished files were printed above; the running ones are all shown, the
  // queued ones as far as the terminal's height allows. After a quit only
  // the counts stay.
  if (Stopped) {
    return tui::Frame{.Content = std::move(content)};
  }
  // Running files are drawn without a look at the height; only the queued ones below give way.
  for (const analysisFileState& file : Files) {
    if (file.Started && !file.Done) {
      content += "\n" + renderAnalysisFileEntry(file, progress, ElapsedTime, static_cast<int>(Width));
    }
  }
  std::vector<const analysisFileState*> queued;
  for (const analysisFileState& file : Files) {
    if (!file.Started && !file.Done) {
      queued.push_back(&file);
    }
  }
  // An unknown height sets no limit, so the whole queue is listed.
  const int64_t room = Height > 0 ? Height : std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < queued.size(); ++i) {
    const std::string more = "\n" + renderAnalysisFileEntry(*queued[i], progress, ElapsedTime, static_cast<int>(Width));
    const int64_t after = queued.size() - i - 1;
    // The line that counts the files left out needs two rows of its own.
    const int64_t need = term::Height(content) + term::Height(more) - 1 + (after > 0 ? 2 : 0);
    if (need > room) {
      // The count includes the entry that did not fit as well as those after it.
      content += fmt::format("\n {} {} more queued\n", mutedStyle.Render("⧗"), queued.size() - i);
      break;
    }
    content += more;
  }
  return tui::Frame{.Content = std::move(content)};
}

}  // namespace murmel::ui
