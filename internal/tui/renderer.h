// What a model shows and the escape sequences that bring it to the terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "term/profile.h"

namespace murmel::tui {

// Which mouse events the terminal reports (always in the SGR encoding).
enum class MouseMode {
  None,
  CellMotion,  // presses, releases, wheel, and motion while a button is held
  AllMotion,   // also motion without a button
};

// One screen as a model's View returns it.
struct Frame {
  // The screen text, lines split at "\n".
  std::string Content{};
  // Drawn on the alternate screen, which the terminal restores on exit;
  // otherwise drawn inline below the cursor and left standing at the end.
  bool FullScreen = false;
  MouseMode Mouse = MouseMode::None;

  bool operator==(const Frame&) const = default;
};

// Produces the bytes that bring the terminal from the frame shown last to
// the next one; on the full screen only the rows that changed are written,
// so that a run over a slow link stays light. Lines are cut to the terminal's width, and of a text taller
// than the terminal only the last rows are drawn; the content's colours are
// adapted to the profile (all escape sequences removed for NoTerminal), the
// renderer's own control sequences are not.
class Renderer {
 public:
  explicit Renderer(term::ColourProfile profile) : profile_(profile) {}

  // The sequences written before the first frame: the cursor is hidden.
  std::string Start();

  // The terminal's size; 0 for unknown (no cutting). The next frame is drawn
  // whole, also when it did not change.
  void Resize(int width, int height);

  // The bytes for the frame; empty when it equals the frame drawn last and
  // no resize came in between.
  std::string Render(const Frame& frame);

  // The bytes that print the text and a line break where the inline frame
  // stood; the frame is drawn afresh below it by the next Render, also when
  // it did not change. Lines are not cut: the terminal wraps them. Empty in
  // full-screen mode.
  std::string Print(std::string_view text);

  // The sequences written on exit: mouse reporting off, the alternate
  // screen left, the cursor below an inline frame and shown again.
  std::string Finish();

 private:
  std::string paint(const std::vector<std::string>& lines);
  // The full-screen frame drawn over the one on screen: only the rows that
  // changed are written.
  std::string paintChangedRows(const std::vector<std::string>& lines);

  term::ColourProfile profile_;
  int width_ = 0;
  int height_ = 0;
  bool started_ = false;
  bool drawn_ = false;
  bool repaint_ = false;
  Frame last_;
  bool fullScreen_ = false;
  // The rows of the full-screen frame on screen; empty when it must be
  // drawn whole.
  std::vector<std::string> screenRows_;
  MouseMode mouse_ = MouseMode::None;
  // Lines of the inline frame on screen, the cursor on its last line.
  int inlineLines_ = 0;
  bool inlineEndsEmpty_ = false;
  // Lines of the frame that printed text did not cover, below the cursor.
  int staleLines_ = 0;
};

}  // namespace murmel::tui
