/*
 * Applies the messages of the processing run and the terminal's events to a Model and builds its
 * frames. Update() sends a message first through the handling both views share, then to the list
 * as a scroll event, then to the file it names. A changed file loses its cached entry before the
 * viewport content is refreshed, so the new text gets drawn. Animation runs as a chain of one-shot
 * ticks: tickPending marks the one under way, and the chain ends once no file is active or the
 * view is done. The vectors beside Files share its indices.
 */
#include "ui/model.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cli/styles.h"
#include "ui/views.h"

namespace murmel::ui {
namespace {

// A sixtieth of a second, cut to whole nanoseconds. The springs in NewModel() are built for the
// same rate, so one tick is one spring step; changing one without the other alters the speed of
// the animation.
constexpr std::chrono::nanoseconds kMeterTickSpan{16'666'666};
constexpr int kProcessingBarMargin = 6;
constexpr int kMaxBarWidth = 40;
constexpr int kMinBarWidth = 10;

}  // namespace

tui::ProgressBar newProgressModel() {
  tui::ProgressBar bar;
  bar.Width = kMaxBarWidth;
  bar.GradientStart = cli::ColourBlue;
  bar.GradientEnd = cli::ColourIndigo;
  bar.ScaleGradient = true;
  bar.EmptyColour = cli::ColourTrack;
  return bar;
}

Model NewModel(const std::vector<std::string>& paths, NowFunc now) {
  Model m;
  // The clock is stored before StartTime is taken, because currentTime() reads it.
  m.now = std::move(now);
  const size_t n = paths.size();
  m.Files.resize(n);
  for (size_t i = 0; i < n; ++i) {
    m.Files[i].InputPath = paths[i];
  }
  // These vectors get one element per file, so an index that is valid for Files is valid for them
  // too.
  m.meters.assign(n, meterState{});
  m.fileEntryCaches.assign(n, fileEntryCache{});
  m.activeFileEntryCaches.assign(n, activeFileEntryCache{});
  m.TotalFiles = static_cast<int64_t>(n);
  m.StartTime = m.currentTime();
  m.progress = newProgressModel();
  const double step = tui::FPS(60);
  m.spring = tui::Spring(step, 6.0, 0.7);
  m.progressSpring = tui::Spring(step, 10.0, 1.0);
  m.peakSpring = tui::Spring(step, 8.0, 1.0);
  return m;
}

std::chrono::steady_clock::time_point Model::currentTime() const {
  // An empty std::function throws when called, so it is tested first.
  return now ? now() : std::chrono::steady_clock::now();
}

tui::Cmd meterTick() {
  return tui::Tick(kMeterTickSpan, [](tui::Clock::time_point) { return tui::Msg(meterTickMsg{}); });
}

// The lower limit is applied last and wins: width 50 with margin 6 gives 40, width 20 gives 14,
// and width 12 gives 10 rather than 6.
int progressWidthFor(int width, int margin) { return std::max(std::min(width - margin, kMaxBarWidth), kMinBarWidth); }

commonMsgResult handleCommonMsg(const tui::Msg& msg, int& width, int& height, bool& done, tui::ProgressBar& bar,
                                int margin) {
  if (msg.Is<AllCompleteMsg>()) {
    done = true;
    return {true, tui::Quit()};
  }
  if (const auto* size = msg.As<tui::WindowSizeMsg>()) {
    width = size->Width;
    height = size->Height;
    // A zero or negative width is still stored, but the bar keeps the width it had.
    if (size->Width > 0) {
      bar.Width = progressWidthFor(size->Width, margin);
    }
    return {true, {}};
  }
  if (const auto* key = msg.As<tui::KeyMsg>()) {
    const std::string text = key->String();
    if (text == "q" || text == "ctrl+c") {
      return {true, tui::Quit()};
    }
  }
  // Other keys come back unhandled, which lets Update() use them for scrolling.
  return {};
}

FileProgress updateFileProgress(const ProgressMsg& msg, FileProgress file, std::chrono::steady_clock::time_point now) {
  // A new pass restarts the clock, so its first report shows an elapsed time of 0. The comparison
  // has to come before CurrentPass is overwritten below.
  if (msg.Pass != file.CurrentPass) {
    file.StartTime = now;
  }
  file.Progress = msg.Progress;
  file.CurrentPass = msg.Pass;
  file.PassName = msg.PassName;
  file.ElapsedTime = std::chrono::duration_cast<std::chrono::nanoseconds>(now - file.StartTime);
  // The first positive duration stays: after 1800, a later 1795 is ignored.
  if (msg.Duration > 0 && file.Duration == 0) {
    file.Duration = msg.Duration;
  }
  if (msg.Measurements) {
    file.Measurements = msg.Measurements;
  }
  if (msg.HasLevel) {
    file.CurrentLevel = msg.Level;
    file.HasLevel = true;
    // The peak is held across passes; nothing here lowers it.
    if (msg.Level > file.PeakLevel) {
      file.PeakLevel = msg.Level;
    }
  }
  switch (msg.Pass) {
    case 1:
      file.Status = FileStatus::Analysing;
      break;
    case 2:
      file.Status = FileStatus::Processing;
      break;
    case 3:
    case 4:
      file.Status = FileStatus::Normalising;
      break;
    // An unknown pass number leaves the status as it was.
    default:
      break;
  }
  return file;
}

tui::Cmd Model::Init() {
  // Set before the first tick arrives, so that a file starting in the meantime does not arm a
  // second chain.
  tickPending = true;
  return meterTick();
}

tui::Cmd Model::Update(const tui::Msg& msg) {
  commonMsgResult common = handleCommonMsg(msg, Width, Height, Done, progress, kProcessingBarMargin);
  if (common.handled) {
    // The shared handling has stored the new size by now. The viewport is sized and the old
    // entries are dropped before the refresh, which would otherwise reuse text laid out for the
    // previous width.
    if (msg.Is<tui::WindowSizeMsg>()) {
      sizeViewport();
      ensureFileEntryCaches();
      invalidateStableEntryCaches();
      refreshViewportContent();
    }
    return std::move(common.cmd);
  }

  if (msg.Is<tui::KeyMsg>() || msg.Is<tui::MouseMsg>()) {
    scrollBy(msg);
    return {};
  }

  // The index of a file message when it names a file, else nullopt.
  auto fileAt = [this](int64_t index) -> FileProgress* {
    return index >= 0 && static_cast<size_t>(index) < Files.size() ? &Files[static_cast<size_t>(index)] : nullptr;
  };
  // Entries are cached by status and width, which a new digest or a repeated completion need not
  // change. Emptying the slot forces the entry to be rendered again.
  auto clearEntryCache = [this](int64_t index) {
    if (index >= 0 && static_cast<size_t>(index) < fileEntryCaches.size()) {
      fileEntryCaches[static_cast<size_t>(index)] = fileEntryCache{};
    }
  };

  if (const auto* start = msg.As<FileStartMsg>()) {
    if (FileProgress* file = fileAt(start->FileIndex)) {
      file->Status = FileStatus::Analysing;
      file->StartTime = currentTime();
      clearEntryCache(start->FileIndex);
    }
    refreshViewportContent();
    return armTickIfIdle();
  }
  if (const auto* report = msg.As<ProgressMsg>()) {
    if (FileProgress* file = fileAt(report->FileIndex)) {
      // Each pass has a bar of its own: the animated bar of a new pass rises
      // from 0 instead of sliding back from where the last pass ended.
      const auto i = static_cast<size_t>(report->FileIndex);
      // Both this test and firstLevel below compare with the file's old state, so they must run
      // before updateFileProgress() overwrites it.
      if (report->Pass != file->CurrentPass && i < meters.size()) {
        meters[i].progPos = 0;
        meters[i].progVel = 0;
      }
      const bool firstLevel = report->HasLevel && !file->HasLevel;
      *file = updateFileProgress(*report, std::move(*file), currentTime());
      // The meter appears at the file's first level, not on its way up from
      // the floor.
      if (firstLevel && i < meters.size()) {
        meters[i].pos = file->CurrentLevel;
        meters[i].vel = 0;
        meters[i].peakPos = file->PeakLevel;
        meters[i].peakVel = 0;
      }
      clearEntryCache(report->FileIndex);
    }
    refreshViewportContent();
    return armTickIfIdle();
  }
  if (const auto* digest = msg.As<AdaptedSummaryMsg>()) {
    if (FileProgress* file = fileAt(digest->FileIndex)) {
      file->Summary = digest->Summary;
      file->statusBoxCache.valid = false;
      clearEntryCache(digest->FileIndex);
    }
    refreshViewportContent();
    return {};
  }
  if (const auto* complete = msg.As<FileCompleteMsg>()) {
    if (FileProgress* file = fileAt(complete->FileIndex)) {
      // Copies just the CompletionResult part, so the path, the digest and the level of the file
      // stay.
      static_cast<CompletionResult&>(*file) = static_cast<const CompletionResult&>(*complete);
      if (complete->Error) {
        file->Status = FileStatus::Failed;
        ++FailedFiles;
      } else {
        file->Status = FileStatus::Complete;
        ++CompletedFiles;
      }
      clearEntryCache(complete->FileIndex);
      if (printFinished) {
        const auto i = static_cast<size_t>(complete->FileIndex);
        // The vector starts empty and gets its size at the first printed entry; resizing it again
        // keeps the earlier marks.
        printedEntries.resize(Files.size());
        printedEntries[i] = true;
        refreshViewportContent();
        return tui::Println(renderFileEntry(*file, Width, 0, 0, 0, progress));
      }
    }
    refreshViewportContent();
    return {};
  }
  if (msg.Is<meterTickMsg>()) {
    // This tick has been used up. Were the flag left set, armTickIfIdle() could not start a new
    // chain after this one ends.
    tickPending = false;
    if (Done) {
      return {};
    }
    stepMeters();
    refreshViewportContentIfChanged(true);
    if (anyActive()) {
      tickPending = true;
      return meterTick();
    }
    return {};
  }
  return {};
}

tui::Cmd Model::armTickIfIdle() {
  if (tickPending || Done || !anyActive()) {
    return {};
  }
  // The flag is set as the command is handed out, so the caller has to pass the command on: if it
  // were dropped, no tick would come and none could be armed.
  tickPending = true;
  return meterTick();
}

void Model::stepMeters() {
  for (size_t i = 0; i < Files.size() && i < meters.size(); ++i) {
    const FileProgress& file = Files[i];
    if (!fileActive(file.Status)) {
      continue;
    }
    meterState& m = meters[i];
    if (file.HasLevel) {
      std::tie(m.pos, m.vel) = spring.Update(m.pos, m.vel, file.CurrentLevel);
      std::tie(m.peakPos, m.peakVel) = peakSpring.Update(m.peakPos, m.peakVel, file.PeakLevel);
    }
    // Progress moves even for a file that has not reported a level yet.
    std::tie(m.progPos, m.progVel) = progressSpring.Update(m.progPos, m.progVel, file.Progress);
  }
}

bool Model::anyActive() const {
  return std::any_of(Files.begin(), Files.end(), [](const FileProgress& f) { return fileActive(f.Status); });
}

Model::displayed Model::displayValues(size_t i) const {
  if (i < meters.size()) {
    return {meters[i].pos, meters[i].progPos, meters[i].peakPos};
  }
  const FileProgress& file = Files[i];
  return {file.CurrentLevel, file.Progress, file.PeakLevel};
}

tui::Frame Model::View() const {
  // Tested before Done, so a run that ends before the first window size still shows this text.
  if (Width == 0) {
    return tui::Frame{"Initialising...\nFiles: " + std::to_string(Files.size()) + "\n", true, tui::MouseMode::None};
  }
  if (Done) {
    return tui::Frame{renderCompletionSummary(*this), true, tui::MouseMode::CellMotion};
  }
  return tui::Frame{renderScrollingView(), true, tui::MouseMode::CellMotion};
}

std::string renderCompletionSummary(const Model& model) {
  std::string out = cli::RenderTitle() + "\n\n" + renderOverallProgress(model) + "\n\n";
  for (size_t i = 0; i < model.Files.size(); ++i) {
    const FileProgress& file = model.Files[i];
    if (file.Status != FileStatus::Complete && file.Status != FileStatus::Failed) {
      continue;
    }
    // Without a cache slot for the index, the entry is rendered with a null cache.
    const fileEntryCache* cache = i < model.fileEntryCaches.size() ? &model.fileEntryCaches[i] : nullptr;
    out += renderFileEntryWithCache(file, cache, model.Width, 0, 0, 0, model.progress) + "\n";
  }
  return out;
}

std::string FinalSummary(const Model& model) { return model.Done ? renderCompletionSummary(model) : std::string(); }

}  // namespace murmel::ui
