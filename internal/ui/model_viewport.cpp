/*
 * Sizes, fills and positions the viewport that holds the file queue. A refresh renders the active
 * entries, brings the cached entries of the other files up to date, and replaces the content only
 * when one of the two differs or the caller insists. While the content is built, the first line of
 * each entry is recorded, and the follow offset is computed from those lines, so the content must
 * be set before the offset. Refreshing does nothing until sizeViewport has created the viewport.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "term/text.h"
#include "ui/model.h"
#include "ui/statusboxes.h"
#include "ui/views.h"

namespace murmel::ui {

void Model::sizeViewport() {
  if (Width <= 0 || Height <= 0) {
    return;
  }
  const std::string header = renderProcessingHeader(*this);
  const int headerNewlines = static_cast<int>(std::count(header.begin(), header.end(), '\n'));
  // One column is left for the scrollbar strip. A header with n newlines takes n + 1 lines and the
  // hint takes one more, so 24 rows and 3 header newlines leave 24 - 3 - 2 = 19 for the body.
  const int width = std::max(Width - 1, 1);
  const int height = std::max(Height - headerNewlines - 2, 1);
  if (!vpReady) {
    vp = tui::Viewport(width, height);
    vpReady = true;
    return;
  }
  vp.SetWidth(width);
  vp.SetHeight(height);
}

void Model::ensureFileEntryCaches() { fileEntryCaches.resize(Files.size()); }

void Model::ensureActiveFileEntryCaches() { activeFileEntryCaches.resize(Files.size()); }

// Only empties the entries; the next refresh finds them invalid, renders them again and reports a
// change. The second bound matters when files were added since the cache was last resized.
void Model::invalidateStableEntryCaches() {
  for (size_t i = 0; i < Files.size() && i < fileEntryCaches.size(); ++i) {
    if (stableFileEntryStatus(Files[i].Status)) {
      fileEntryCaches[i] = fileEntryCache{};
    }
  }
}

bool Model::refreshFileEntryCaches() {
  ensureFileEntryCaches();
  bool changed = false;
  for (size_t i = 0; i < Files.size(); ++i) {
    const FileProgress& file = Files[i];
    fileEntryCache& cache = fileEntryCaches[i];
    if (fileActive(file.Status)) {
      // Dropping a settled entry counts as a change once: the emptied cache is no longer valid, so
      // later refreshes of the same active file report nothing here.
      changed = changed || cache.valid;
      cache = fileEntryCache{};
      continue;
    }
    // Status and width are the whole key. A change to another field of the file stays unseen until
    // the entry is invalidated.
    if (cache.valid && cache.status == file.Status && cache.termWidth == Width) {
      continue;
    }
    cache.rendered = renderFileEntryWithPassBox(file, Width, "", 0, 0, 0, progress);
    cache.status = file.Status;
    cache.termWidth = Width;
    cache.valid = true;
    changed = true;
  }
  return changed;
}

std::vector<std::string> Model::renderActiveEntriesForRefresh() {
  std::vector<std::string> active(Files.size());
  for (size_t i = 0; i < Files.size(); ++i) {
    if (!fileActive(Files[i].Status)) {
      continue;
    }
    const displayed shown = displayValues(i);
    const std::string passBox = renderFileDetails(Files[i], shown.level, shown.progress, shown.peak, progress);
    // The side boxes are stored per pass box height, so the pass box has to be rendered before
    // this step.
    if (statusBoxesFit(Width)) {
      refreshStatusBoxCache(Files[i], term::Height(passBox));
    }
    active[i] = renderFileEntryWithPassBox(Files[i], Width, passBox, shown.level, shown.progress, shown.peak, progress);
  }
  return active;
}

bool Model::activeFileEntriesChanged(const std::vector<std::string>& active) const {
  if (active.size() != activeFileEntryCaches.size()) {
    return true;
  }
  for (size_t i = 0; i < active.size(); ++i) {
    if (active[i] != activeFileEntryCaches[i].rendered) {
      return true;
    }
  }
  return false;
}

void Model::storeActiveFileEntries(const std::vector<std::string>& active) {
  for (size_t i = 0; i < activeFileEntryCaches.size(); ++i) {
    activeFileEntryCaches[i].rendered = i < active.size() ? active[i] : std::string();
  }
}

bool Model::refreshViewportContentIfChanged(bool onlyIfChanged) {
  if (!vpReady) {
    return false;
  }
  const std::vector<std::string> active = renderActiveEntriesForRefresh();
  const bool settledChanged = refreshFileEntryCaches();
  // Resized before the comparison, so a newly added file has an empty stored text, which equals
  // the empty text of a file that is not active.
  ensureActiveFileEntryCaches();
  const bool activeChanged = activeFileEntriesChanged(active);
  if (onlyIfChanged && !settledChanged && !activeChanged) {
    return false;
  }
  const std::vector<std::string> entries = renderFileQueueEntries(active, *this);
  // An entry starts where the heights before it add up: heights 3, 10 and 3 give starts 0, 3 and
  // 13. This holds as long as joining puts no extra lines between entries.
  entryStarts.assign(entries.size(), 0);
  int line = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    entryStarts[i] = line;
    line += term::Height(entries[i]);
  }
  vp.SetContent(joinFileQueueEntries(entries));
  storeActiveFileEntries(active);
  if (followActive) {
    vp.SetYOffset(followOffset());
  }
  return true;
}

// Picks the first active file, else the first queued one, else the bottom. The start is capped at
// the largest offset, since an entry near the end cannot be brought to the top line.
int Model::followOffset() const {
  const auto firstWith = [this](auto wanted) -> std::optional<size_t> {
    for (size_t i = 0; i < Files.size() && i < entryStarts.size(); ++i) {
      if (wanted(Files[i].Status)) {
        return i;
      }
    }
    return std::nullopt;
  };
  std::optional<size_t> shown = firstWith(fileActive);
  if (!shown) {
    shown = firstWith([](FileStatus s) { return s == FileStatus::Queued; });
  }
  return shown ? std::min(entryStarts[*shown], vp.MaxYOffset()) : vp.MaxYOffset();
}

void Model::scrollBy(const tui::Msg& msg) {
  const int before = vp.YOffset();
  vp.Update(msg);
  // A message that moves nothing leaves the follow state alone, unless the view is at the bottom.
  // Scrolling to any other place than the bottom or the follow offset stops the following.
  if (vp.YOffset() != before || vp.AtBottom()) {
    followActive = vp.AtBottom() || vp.YOffset() == followOffset();
    if (followActive) {
      vp.SetYOffset(followOffset());
    }
  }
}

void Model::refreshViewportContent() { refreshViewportContentIfChanged(false); }

std::string Model::renderScrollingView() const {
  if (!vpReady) {
    return renderProcessingView(*this);
  }
  const bool scrollable = vp.Height() < vp.TotalLineCount();
  const std::string body = term::JoinHorizontal({vp.View(), scrollbarStrip(scrollable)});
  // The newline before the hint is written even when the hint is empty, which keeps the line count
  // that sizeViewport reckons with.
  const std::string hint = scrollable ? renderScrollHint() : std::string();
  return renderProcessingHeader(*this) + "\n" + body + "\n" + hint;
}

// Returns as many lines as the viewport is high in both cases; the blanks keep the body's width
// the same when no scrollbar is needed.
std::string Model::scrollbarStrip(bool scrollable) const {
  const int h = vp.Height();
  if (scrollable) {
    return renderScrollbar(h, vp.TotalLineCount(), h, vp.ScrollPercent());
  }
  std::string strip;
  for (int i = 0; i < h; ++i) {
    if (i > 0) {
      strip += "\n";
    }
    strip += " ";
  }
  return strip;
}

}  // namespace murmel::ui
