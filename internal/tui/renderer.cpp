/*
 * Turns frames into terminal bytes and remembers what they leave on screen. Nothing is written
 * here: the caller must send every returned string, in order, or the remembered rows and modes no
 * longer match the terminal. Render emits mode changes first, then adapts, cuts and paints the
 * content. Full-screen rows are addressed absolutely, while inline frames are found again by
 * moving up from their last line. Print gives up the inline frame's place so that the next Render
 * draws below the text.
 */
#include "tui/renderer.h"

#include <algorithm>

#include <fmt/format.h>

#include "term/text.h"

namespace murmel::tui {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kEnterAltScreen = "\x1b[?1049h";
constexpr std::string_view kLeaveAltScreen = "\x1b[?1049l";
constexpr std::string_view kHome = "\x1b[H";
constexpr std::string_view kClearScreen = "\x1b[2J";
constexpr std::string_view kEraseLineRight = "\x1b[K";
constexpr std::string_view kEraseBelow = "\x1b[J";
constexpr std::string_view kCursorUp = "\x1b[A";

std::string_view mouseOn(MouseMode mode) {
  switch (mode) {
    case MouseMode::CellMotion:
      return "\x1b[?1002h\x1b[?1006h";
    case MouseMode::AllMotion:
      return "\x1b[?1003h\x1b[?1006h";
    case MouseMode::None:
      break;
  }
  return "";
}

std::string_view mouseOff(MouseMode mode) {
  switch (mode) {
    case MouseMode::CellMotion:
      return "\x1b[?1002l\x1b[?1006l";
    case MouseMode::AllMotion:
      return "\x1b[?1003l\x1b[?1006l";
    case MouseMode::None:
      break;
  }
  return "";
}

}  // namespace

std::string Renderer::Start() {
  // Finish writes its sequences only while this is set.
  started_ = true;
  return std::string(kHideCursor);
}

void Renderer::Resize(int width, int height) {
  width_ = width > 0 ? width : 0;
  height_ = height > 0 ? height : 0;
  repaint_ = true;
}

std::string Renderer::Render(const Frame& frame) {
  // Print clears drawn_ and Resize sets repaint_, so either one lets an equal frame through.
  if (drawn_ && !repaint_ && frame == last_) {
    return "";
  }
  std::string out;
  if (frame.FullScreen != fullScreen_) {
    // The main screen keeps an inline frame drawn before; leaving the
    // alternate screen brings it and the cursor back.
    out += frame.FullScreen ? kEnterAltScreen : kLeaveAltScreen;
    fullScreen_ = frame.FullScreen;
    screenRows_.clear();
  }
  if (frame.Mouse != mouse_) {
    out += mouseOff(mouse_);
    out += mouseOn(frame.Mouse);
    mouse_ = frame.Mouse;
  }

  const std::string content = term::Downgrade(frame.Content, profile_);
  std::vector<std::string> lines;
  for (std::string_view line : term::SplitLines(content)) {
    lines.emplace_back(width_ > 0 ? term::Truncate(line, width_) : std::string(line));
  }
  // With height 2, three lines lose their first one.
  if (height_ > 0 && static_cast<int>(lines.size()) > height_) {
    lines.erase(lines.begin(), lines.end() - height_);
  }
  // paint reads fullScreen_ and repaint_, so the mode switch has to come before it and the reset
  // of the flag after it.
  out += paint(lines);

  last_ = frame;
  drawn_ = true;
  repaint_ = false;
  return out;
}

std::string Renderer::paintChangedRows(const std::vector<std::string>& lines) {
  std::string out;
  const size_t n = lines.size();
  for (size_t i = 0; i < n; ++i) {
    if (i < screenRows_.size() && screenRows_[i] == lines[i]) {
      continue;
    }
    out += fmt::format("\x1b[{};1H", i + 1);
    out += lines[i];
    // A new row shorter than the old one would otherwise leave the old row's tail standing.
    if (width_ == 0 || term::Width(lines[i]) < width_) {
      out += kEraseLineRight;
    }
  }
  // Going from 8 rows to 4 moves to row 5 and erases from there down.
  if (n < screenRows_.size()) {
    out += fmt::format("\x1b[{};1H", n + 1);
    out += kEraseBelow;
  }
  screenRows_ = lines;
  return out;
}

std::string Renderer::paint(const std::vector<std::string>& lines) {
  if (fullScreen_ && !repaint_ && !screenRows_.empty()) {
    return paintChangedRows(lines);
  }
  std::string out;
  const int n = static_cast<int>(lines.size());
  if (fullScreen_) {
    screenRows_ = lines;
    out += kHome;
    if (repaint_) {
      out += kClearScreen;
    }
  } else if (inlineLines_ > 0) {
    out += '\r';
    // The cursor rests on the frame's last line, so a frame of 3 lines needs 2 steps up; a count
    // of 0 must not be sent, since terminals take it as 1.
    if (inlineLines_ > 1) {
      out += fmt::format("\x1b[{}A", inlineLines_ - 1);
    }
    if (repaint_) {
      out += kEraseBelow;
    }
  }
  for (int i = 0; i < n; ++i) {
    out += lines[i];
    // A line that fills the width leaves the cursor on its last cell, which
    // an erase would wipe.
    if (width_ == 0 || term::Width(lines[i]) < width_) {
      out += kEraseLineRight;
    }
    if (i + 1 < n) {
      out += "\r\n";
    }
  }
  if (fullScreen_) {
    // When the rows fill the height, a line break on the bottom one would scroll the first row
    // away, and nothing lies below to clear.
    if (height_ == 0 || n < height_) {
      out += "\r\n";
      out += kEraseBelow;
    }
  } else {
    // Rows of an earlier frame left below this one (also under printed
    // text) are cleared.
    if (n < std::max(inlineLines_, staleLines_)) {
      out += "\r\n";
      out += kEraseBelow;
      out += kCursorUp;
    }
    staleLines_ = 0;
    inlineLines_ = n;
    // back() needs at least one line.
    inlineEndsEmpty_ = lines.back().empty();
  }
  return out;
}

std::string Renderer::Print(std::string_view text) {
  if (fullScreen_) {
    return "";
  }
  std::string out;
  if (inlineLines_ > 0) {
    out += '\r';
    if (inlineLines_ > 1) {
      out += fmt::format("\x1b[{}A", inlineLines_ - 1);
    }
  }
  // The text overwrites the frame line by line: an erase of the whole
  // screen from its corner would make some terminals (tmux, VTE) keep the
  // frame in their scrollback.
  const std::string content = term::Downgrade(text, profile_);
  int printed = 0;
  for (std::string_view line : term::SplitLines(content)) {
    out += line;
    out += kEraseLineRight;
    out += "\r\n";
    ++printed;
  }
  staleLines_ = std::max(inlineLines_ - printed, 0);
  inlineLines_ = 0;
  drawn_ = false;
  return out;
}

std::string Renderer::Finish() {
  if (!started_) {
    return "";
  }
  std::string out(mouseOff(mouse_));
  mouse_ = MouseMode::None;
  if (fullScreen_) {
    out += kLeaveAltScreen;
    fullScreen_ = false;
    screenRows_.clear();
  }
  // This also runs after full-screen mode: an inline frame drawn before it is back on the main
  // screen, with the cursor on its last line.
  if (inlineLines_ > 0) {
    // An empty last line already is the free line that the shell prompt needs, so no further break
    // is added.
    out += inlineEndsEmpty_ ? "\r" : "\r\n";
    inlineLines_ = 0;
  }
  if (staleLines_ > 0) {
    out += kEraseBelow;
    staleLines_ = 0;
  }
  out += kShowCursor;
  started_ = false;
  return out;
}

}  // namespace murmel::tui
