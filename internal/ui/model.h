// The full-screen processing view: how its state follows the orchestration's
// messages and the terminal's events, the spring animation of the meters,
// the per-file entry caches, and the scrolling list with its scrollbar.
//
// Only the UI loop's thread touches a Model; other threads reach it by
// sending the messages of messages.h through the program's Sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tui/msg.h"
#include "tui/progress.h"
#include "tui/renderer.h"
#include "tui/spring.h"
#include "tui/viewport.h"
#include "ui/messages.h"

namespace murmel::ui {

// Where the views take the current time from; steady_clock::now unless a
// test fixes it.
using NowFunc = std::function<std::chrono::steady_clock::time_point()>;

struct Model {
  std::vector<FileProgress> Files;
  int64_t TotalFiles = 0;
  int64_t CompletedFiles = 0;
  int64_t FailedFiles = 0;
  std::chrono::steady_clock::time_point StartTime{};
  bool Done = false;
  tui::ProgressBar progress;
  std::vector<fileEntryCache> fileEntryCaches;
  std::vector<activeFileEntryCache> activeFileEntryCaches;
  tui::Viewport vp;
  bool vpReady = false;
  std::vector<meterState> meters;
  tui::Spring spring;
  tui::Spring progressSpring;
  tui::Spring peakSpring;
  int Width = 0;
  int Height = 0;
  // Where the time comes from (steady_clock::now when empty).
  NowFunc now;
  // A meter tick is on its way, so that no second chain of ticks is armed.
  bool tickPending = false;
  // The list keeps the first active file in view until the user scrolls
  // elsewhere; scrolling back to the bottom (or to that file) resumes it.
  bool followActive = true;
  // The first content line of each file's entry, as last put into the
  // viewport.
  std::vector<int> entryStarts;
  // For an output without frames (a file, a pipe, a dumb terminal): each
  // file's entry is printed as the file finishes.
  bool printFinished = false;
  // The files whose entry was printed so.
  std::vector<bool> printedEntries;

  // The first animation tick.
  tui::Cmd Init();
  // Applies one message or terminal event; returns the command to run.
  tui::Cmd Update(const tui::Msg& msg);
  tui::Frame View() const;

  // The viewport's size from the window and the header; made the first time.
  void sizeViewport();
  void ensureFileEntryCaches();
  void ensureActiveFileEntryCaches();
  void invalidateStableEntryCaches();
  // Renders settled entries that are not cached for their status and width;
  // whether any cache entry changed.
  bool refreshFileEntryCaches();
  // One text per file: the active entry, empty for a file not active.
  std::vector<std::string> renderActiveEntriesForRefresh();
  bool activeFileEntriesChanged(const std::vector<std::string>& active) const;
  void storeActiveFileEntries(const std::vector<std::string>& active);
  // Replaces the viewport's content (only when some entry changed, with
  // onlyIfChanged); whether it was replaced.
  bool refreshViewportContentIfChanged(bool onlyIfChanged);
  void refreshViewportContent();
  // The animated level, progress and peak of file i.
  struct displayed {
    double level = 0;
    double progress = 0;
    double peak = 0;
  };
  displayed displayValues(size_t i) const;
  bool anyActive() const;
  // One spring step of every active file's meter.
  void stepMeters();
  // A meter tick when files are active and no tick is on its way.
  tui::Cmd armTickIfIdle();
  // The offset that shows the first active file at the top (the first
  // queued one when none is active, the bottom when neither is left).
  int followOffset() const;
  // A key or wheel event for the list: scrolls, and decides whether the list
  // goes on following the active files.
  void scrollBy(const tui::Msg& msg);
  std::string renderScrollingView() const;
  std::string scrollbarStrip(bool scrollable) const;

  std::chrono::steady_clock::time_point currentTime() const;
};

// One record per path, every file queued; StartTime and later times from now
// (steady_clock::now when not given).
Model NewModel(const std::vector<std::string>& paths, NowFunc now = {});

// The completion summary when the model's Done is set, else empty (the user
// quit before every file was done).
std::string FinalSummary(const Model& model);

// The progress bar of the pass boxes and of the analysis-only view.
tui::ProgressBar newProgressModel();

// The bar width for a window width: width - margin, at most 40, at least 10.
int progressWidthFor(int width, int margin);

struct commonMsgResult {
  bool handled = false;
  tui::Cmd cmd;
};

// What both views do alike: AllCompleteMsg sets done and quits; a window
// size sets width, height and (for a positive width) the bar's width; "q"
// and "ctrl+c" quit. Anything else is not handled.
commonMsgResult handleCommonMsg(const tui::Msg& msg, int& width, int& height, bool& done, tui::ProgressBar& bar,
                                int margin);

// The file after one progress report, at time now.
FileProgress updateFileProgress(const ProgressMsg& msg, FileProgress file, std::chrono::steady_clock::time_point now);

// A one-shot timer of 16,666,666 ns whose message is meterTickMsg.
tui::Cmd meterTick();

// The scrollbar's cells, "█" for the thumb and "│" for the track.
std::vector<std::string> buildScrollbar(int height, int totalLines, int visibleLines, double scrollPercent);
// The cells coloured, one per line, without a trailing newline.
std::string renderScrollbar(int height, int totalLines, int visibleLines, double scrollPercent);
std::string renderScrollHint();

// The finished screen: title, overall box and the entry of every complete or
// failed file.
std::string renderCompletionSummary(const Model& model);

}  // namespace murmel::ui
