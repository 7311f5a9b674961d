/*
 * Turns text and a set of style values into terminal output with 24-bit colours. The setters each
 * return a changed copy, so styles can be chained and shared freely. Render works from the inside
 * out: it wraps and measures the lines, styles and pads them, then adds the border and finally the
 * margins. That order matters, because each layer relies on the widths or lines of the one before.
 */
#include "term/style.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "term/text.h"

namespace murmel::term {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Builds one opening sequence, such as "\x1b[1;38;2;164;0;0m" for bold dark red. With nothing set
// it returns an empty string, because "\x1b[m" would be a reset.
std::string sgrOpen(const std::optional<Rgb>& fg, bool bold, bool italic) {
  std::string params;
  auto add = [&](std::string_view p) {
    if (!params.empty()) {
      params += ';';
    }
    params += p;
  };
  if (bold) {
    add("1");
  }
  if (italic) {
    add("3");
  }
  if (fg) {
    add(fmt::format("38;2;{};{};{}", fg->R, fg->G, fg->B));
  }
  return params.empty() ? std::string() : "\x1b[" + params + "m";
}

// Without an opening sequence or without text, nothing is added, so no stray reset is written.
std::string styled(std::string_view text, const std::string& open) {
  if (open.empty() || text.empty()) {
    return std::string(text);
  }
  return open + std::string(text) + std::string(kReset);
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

}  // namespace

// The values are positional: horizontal edges, vertical edges, then the corners, upper before
// lower and left before right.
Border RoundedBorder() { return {"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }

Style Style::Foreground(Colour c) const {
  Style s = *this;
  s.fg_ = c;
  return s;
}

Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}

Style Style::Italic(bool on) const {
  Style s = *this;
  s.italic_ = on;
  return s;
}

// The width includes the horizontal padding but not the border; 0 lets the text decide.
Style Style::Width(int cells) const {
  Style s = *this;
  s.width_ = std::max(cells, 0);
  return s;
}

// A minimum that includes the vertical padding but not the border or margins; longer text is not
// cut.
Style Style::Height(int lines) const {
  Style s = *this;
  s.height_ = std::max(lines, 0);
  return s;
}

Style Style::Padding(int vertical, int horizontal) const { return Padding(vertical, horizontal, vertical, horizontal); }

Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.padTop_ = std::max(top, 0);
  s.padRight_ = std::max(right, 0);
  s.padBottom_ = std::max(bottom, 0);
  s.padLeft_ = std::max(left, 0);
  return s;
}

Style Style::BorderStyle(Border border) const {
  Style s = *this;
  s.hasBorder_ = true;
  s.border_ = border;
  return s;
}

Style Style::BorderForeground(Colour c) const {
  Style s = *this;
  s.borderFg_ = c;
  return s;
}

Style Style::MarginTop(int lines) const {
  Style s = *this;
  s.marginTop_ = std::max(lines, 0);
  return s;
}

Style Style::MarginBottom(int lines) const {
  Style s = *this;
  s.marginBottom_ = std::max(lines, 0);
  return s;
}

// Margins do not count: they add empty lines around the text but do not require its lines to be
// filled to equal width.
bool Style::isBlock() const {
  return width_ > 0 || height_ > 0 || hasBorder_ || padTop_ > 0 || padRight_ > 0 || padBottom_ > 0 || padLeft_ > 0;
}

std::string Style::Render(std::string_view text) const { return Render(text, HasDarkBackground()); }

std::string Style::Render(std::string_view text, bool darkBackground) const {
  const std::string open = sgrOpen(fg_.Resolve(darkBackground), bold_, italic_);
  const bool block = isBlock();

  std::vector<std::string> lines;
  int contentWidth = 0;
  if (width_ > 0) {
    // At least one cell is left for text, so padding that uses up the width makes the box wider:
    // width 4 with padding 2 and 2 renders 5 cells.
    contentWidth = std::max(width_ - padLeft_ - padRight_, 1);
    const std::string wrapped = Wrap(text, contentWidth, " ");
    for (std::string_view line : SplitLines(wrapped)) {
      lines.emplace_back(line);
    }
  } else {
    for (std::string_view line : SplitLines(text)) {
      lines.emplace_back(line);
    }
  }
  // The widest line sets the final width, even beyond the wrap width. This also keeps the fill
  // computed below from going negative, which the cast to size_t would turn into a huge count.
  for (const std::string& line : lines) {
    contentWidth = std::max(contentWidth, term::Width(line));
  }

  // With height 5 and one line of padding above and below, the text area is filled up to 3 lines.
  const int fill = std::max(height_ - padTop_ - padBottom_, 0);
  while (block && static_cast<int>(lines.size()) < fill) {
    lines.emplace_back();
  }

  std::vector<std::string> out;
  const int innerWidth = padLeft_ + contentWidth + padRight_;
  const std::string blankInner(static_cast<size_t>(innerWidth), ' ');
  for (int i = 0; i < padTop_; ++i) {
    out.push_back(blankInner);
  }
  for (const std::string& line : lines) {
    // Each line is styled and reset on its own, so the foreground and attributes do not run into
    // the padding, the border or the next line.
    std::string rendered = styled(line, open);
    if (block) {
      // The fill is measured on the unstyled line. The term:: prefix is needed because the member
      // Width hides the free function.
      rendered = std::string(static_cast<size_t>(padLeft_), ' ') + rendered +
                 std::string(static_cast<size_t>(contentWidth - term::Width(line) + padRight_), ' ');
    }
    out.push_back(std::move(rendered));
  }
  for (int i = 0; i < padBottom_; ++i) {
    out.push_back(blankInner);
  }

  if (hasBorder_) {
    const std::string borderOpen = sgrOpen(borderFg_.Resolve(darkBackground), false, false);
    // The sides go on before the top and bottom rows are inserted, which would otherwise get sides
    // too.
    for (std::string& line : out) {
      line = styled(border_.Left, borderOpen) + line + styled(border_.Right, borderOpen);
    }
    // The edge piece is repeated once per inner cell, so it has to be one cell wide for the
    // corners to line up.
    const std::string top =
        std::string(border_.TopLeft) + repeat(border_.Top, innerWidth) + std::string(border_.TopRight);
    const std::string bottom =
        std::string(border_.BottomLeft) + repeat(border_.Bottom, innerWidth) + std::string(border_.BottomRight);
    out.insert(out.begin(), styled(top, borderOpen));
    out.push_back(styled(bottom, borderOpen));
  }

  // Added last, so the margins lie outside the border and stay truly empty, without padding
  // spaces.
  out.insert(out.begin(), static_cast<size_t>(marginTop_), std::string());
  out.insert(out.end(), static_cast<size_t>(marginBottom_), std::string());

  // Newlines go between lines only; the result has no closing one for the last line.
  std::string result;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      result += '\n';
    }
    result += out[i];
  }
  return result;
}

}  // namespace murmel::term
