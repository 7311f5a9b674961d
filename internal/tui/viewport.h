// A scrolling window onto a text taller than the room it has.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/msg.h"

namespace murmel::tui {

// Shows Height lines of its content from the vertical offset on, each cut to
// Width cells and padded to it. The offset always lies between 0 and
// MaxYOffset.
class Viewport {
 public:
  Viewport() = default;
  Viewport(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  // Sizes below 0 count as 0. A new height keeps the offset where it fits.
  void SetWidth(int width);
  void SetHeight(int height);

  // The content's lines are split at "\n"; a final "\n" ends the last line
  // rather than starting an empty one. An offset past the new end moves to
  // the bottom.
  void SetContent(std::string_view content);

  int YOffset() const { return yOffset_; }
  void SetYOffset(int offset);
  // The largest offset: the lines that do not fit.
  int MaxYOffset() const;
  bool AtTop() const { return yOffset_ <= 0; }
  bool AtBottom() const { return yOffset_ >= MaxYOffset(); }

  int TotalLineCount() const { return static_cast<int>(lines_.size()); }
  // The content lines in view (fewer than Height near a short content's end).
  int VisibleLineCount() const;
  // How far down the view is, 0 to 1; 1 when everything fits.
  double ScrollPercent() const;

  void LineUp(int n);
  void LineDown(int n);
  void PageUp();
  void PageDown();
  void HalfPageUp();
  void HalfPageDown();
  void GotoTop();
  void GotoBottom();

  // Lines the mouse wheel scrolls per step.
  int MouseWheelDelta = 3;

  // Scrolls for the keys up/"k", down/"j", "pgup"/"b", "pgdown"/"space"/"f",
  // "u"/"ctrl+u", "d"/"ctrl+d" (half pages), and for wheel presses; every
  // other message leaves it alone.
  void Update(const Msg& msg);

  // Height lines (fewer only when Height is 0), joined by "\n".
  std::string View() const;

 private:
  int width_ = 0;
  int height_ = 0;
  int yOffset_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace murmel::tui
