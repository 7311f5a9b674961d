// Text styles for terminal output: foreground colour, bold and italic, and the
// block settings (fixed width, least height, padding, border, margins) that
// turn a text into a rectangular box.
//
// Colours are always written as 24-bit SGR sequences; a ProfileWriter lowers
// or removes them for the output they finally go to.
#pragma once

#include <string>
#include <string_view>

#include "term/colour.h"

namespace murmel::term {

// The glyphs of a box border.
struct Border {
  std::string_view Top, Bottom, Left, Right;
  std::string_view TopLeft, TopRight, BottomLeft, BottomRight;
};

// ╭─╮ │ │ ╰─╯
Border RoundedBorder();

// A style is a value: each setter returns a changed copy, so styles can be
// built once as constants and shared between threads.
class Style {
 public:
  Style Foreground(Colour c) const;
  Style Bold(bool on = true) const;
  Style Italic(bool on = true) const;

  // A fixed block width in cells, padding included, border and margins not.
  // Lines are word-wrapped to the room left inside the padding and padded
  // with blanks to it.
  Style Width(int cells) const;
  // A least block height in lines, vertical padding included, border and
  // margins not; shorter content is filled below with blank lines, longer
  // content is kept whole.
  Style Height(int lines) const;

  Style Padding(int vertical, int horizontal) const;
  Style Padding(int top, int right, int bottom, int left) const;

  Style BorderStyle(Border border) const;
  Style BorderForeground(Colour c) const;

  // Empty lines above and below the rendered text.
  Style MarginTop(int lines) const;
  Style MarginBottom(int lines) const;

  // Renders the text with the colours resolved for the process's background
  // (HasDarkBackground).
  std::string Render(std::string_view text) const;

  // Renders the text with the colours resolved for a dark or light background.
  // Attributes are applied line by line (each line opens its own SGR sequence
  // and ends with a reset), so rendered blocks can be cut and joined. A style
  // without width, height, padding or border leaves the lines' lengths alone;
  // otherwise every line is padded to the block's width.
  std::string Render(std::string_view text, bool darkBackground) const;

 private:
  bool isBlock() const;

  Colour fg_;
  bool bold_ = false;
  bool italic_ = false;
  int width_ = 0;
  int height_ = 0;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  bool hasBorder_ = false;
  Border border_{};
  Colour borderFg_;
  int marginTop_ = 0, marginBottom_ = 0;
};

}  // namespace murmel::term
