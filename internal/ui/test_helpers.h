// Helpers for the view tests: colour sequences and plain-text views.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "term/colour.h"
#include "term/text.h"

namespace murmel::ui {

// The SGR sequence that opens a foreground colour as the styles write it.
inline std::string sgr(const term::Rgb& c) { return fmt::format("\x1b[38;2;{};{};{}m", c.R, c.G, c.B); }
inline std::string sgr(const term::AdaptiveColour& c) { return sgr(c.Resolve(term::HasDarkBackground())); }

// The text in the colour, as Style::Render writes a one-line text.
template <typename C>
std::string coloured(const C& c, std::string_view text) {
  return sgr(c) + std::string(text) + "\x1b[0m";
}

inline size_t countOf(std::string_view text, std::string_view piece) {
  size_t n = 0;
  for (size_t i = text.find(piece); i != std::string_view::npos; i = text.find(piece, i + piece.size())) {
    ++n;
  }
  return n;
}

// The lines of the text without escape sequences and trailing blanks.
inline std::vector<std::string> plainLines(std::string_view text) {
  std::vector<std::string> out;
  const std::string plain = term::Strip(text);
  for (std::string_view line : term::SplitLines(plain)) {
    const size_t end = line.find_last_not_of(' ');
    out.emplace_back(end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1));
  }
  return out;
}

}  // namespace murmel::ui
