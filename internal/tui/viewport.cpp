/*
 * Keeps a copy of the content as separate lines and an offset to the first line shown. Keys and
 * wheel presses end up in LineUp or LineDown, and both go through SetYOffset, which clamps the
 * offset. Changing the content or the height can lower MaxYOffset, so both check the offset again.
 * View then draws from the offset on.
 */
#include "tui/viewport.h"

#include <algorithm>

#include "term/text.h"

namespace murmel::tui {

Viewport::Viewport(int width, int height) : width_(std::max(width, 0)), height_(std::max(height, 0)) {}

void Viewport::SetWidth(int width) { width_ = std::max(width, 0); }

void Viewport::SetHeight(int height) {
  height_ = std::max(height, 0);
  // Clamps the offset again: with 15 lines at offset 5, a height of 12 leaves a largest offset of
  // 3.
  SetYOffset(yOffset_);
}

void Viewport::SetContent(std::string_view content) {
  // Drops one newline at most, so "a\n\n" is two lines, the second empty, and a lone "\n" is no
  // line.
  if (!content.empty() && content.back() == '\n') {
    content.remove_suffix(1);
  }
  lines_.clear();
  if (!content.empty()) {
    for (std::string_view line : term::SplitLines(content)) {
      lines_.emplace_back(line);
    }
  }
  if (yOffset_ > MaxYOffset()) {
    GotoBottom();
  }
}

void Viewport::SetYOffset(int offset) { yOffset_ = std::clamp(offset, 0, MaxYOffset()); }

int Viewport::MaxYOffset() const { return std::max(TotalLineCount() - height_, 0); }

int Viewport::VisibleLineCount() const { return std::clamp(TotalLineCount() - yOffset_, 0, height_); }

double Viewport::ScrollPercent() const {
  // Also guards the division below: past this point there are more lines than rows, so MaxYOffset
  // is at least 1. With 30 lines, height 10 and offset 10 the result is 10 / 20 = 0.5.
  if (height_ >= TotalLineCount()) {
    return 1.0;
  }
  return std::clamp(static_cast<double>(yOffset_) / MaxYOffset(), 0.0, 1.0);
}

void Viewport::LineUp(int n) { SetYOffset(yOffset_ - n); }
void Viewport::LineDown(int n) { SetYOffset(yOffset_ + n); }
void Viewport::PageUp() { LineUp(height_); }
void Viewport::PageDown() { LineDown(height_); }
void Viewport::HalfPageUp() { LineUp(height_ / 2); }
void Viewport::HalfPageDown() { LineDown(height_ / 2); }
void Viewport::GotoTop() { yOffset_ = 0; }
void Viewport::GotoBottom() { yOffset_ = MaxYOffset(); }

void Viewport::Update(const Msg& msg) {
  if (const auto* key = msg.As<KeyMsg>()) {
    const std::string k = key->String();
    if (k == "up" || k == "k") {
      LineUp(1);
    } else if (k == "down" || k == "j") {
      LineDown(1);
    } else if (k == "pgup" || k == "b") {
      PageUp();
    } else if (k == "pgdown" || k == "space" || k == "f") {
      PageDown();
    } else if (k == "u" || k == "ctrl+u") {
      HalfPageUp();
    } else if (k == "d" || k == "ctrl+d") {
      HalfPageDown();
    }
    return;
  }
  if (const auto* mouse = msg.As<MouseMsg>()) {
    if (mouse->Action != MouseAction::Press) {
      return;
    }
    if (mouse->Button == MouseButton::WheelUp) {
      LineUp(MouseWheelDelta);
    } else if (mouse->Button == MouseButton::WheelDown) {
      LineDown(MouseWheelDelta);
    }
  }
}

std::string Viewport::View() const {
  std::string out;
  for (int row = 0; row < height_; ++row) {
    if (row > 0) {
      out += '\n';
    }
    const int index = yOffset_ + row;
    std::string line = index < TotalLineCount() ? term::Truncate(lines_[index], width_) : std::string();
    // Padding is counted in cells rather than bytes, so escape codes and multi-byte characters do
    // not shorten a row. Rows past the content become blanks of full width.
    line.append(static_cast<size_t>(std::max(width_ - term::Width(line), 0)), ' ');
    out += line;
  }
  return out;
}

}  // namespace murmel::tui
