// Small helpers the view renderers share.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "term/colour.h"
#include "term/style.h"
#include "term/text.h"

namespace murmel::ui {

// The text in a foreground colour.
inline std::string fg(const term::Colour& colour, std::string_view text) {
  return term::Style().Foreground(colour).Render(text);
}

// The value cut toward zero and clamped to lo..hi; lo for not a number.
inline int truncClamp(double value, int lo, int hi) {
  if (!(value >= lo)) {
    return lo;
  }
  if (value >= hi) {
    return hi;
  }
  return static_cast<int>(value);
}

// A message as a person reads it: the library's numeric codes are left out,
// so "failed to send packet: averror -1094995529: Invalid data found when
// processing input" reads "failed to send packet: Invalid data found when
// processing input". Logs and run records keep the full message.
inline std::string UserErrorText(std::string_view message) {
  constexpr std::string_view kCode = "averror -";
  std::string out;
  out.reserve(message.size());
  size_t i = 0;
  while (i < message.size()) {
    if (message.substr(i, kCode.size()) == kCode) {
      size_t end = i + kCode.size();
      while (end < message.size() && message[end] >= '0' && message[end] <= '9') {
        ++end;
      }
      if (end > i + kCode.size() && message.substr(end, 2) == ": ") {
        i = end + 2;
        continue;
      }
    }
    out.push_back(message[i]);
    ++i;
  }
  return out;
}

// What the views show of an error: its message as a person reads it,
// "unknown error" for a failure that came without one.
inline std::string errorText(const Error& err) { return err ? UserErrorText(err.Message()) : "unknown error"; }

// The cells a file's entry may take in a terminal of termWidth columns: the
// list keeps its last column for the scrollbar and a blank before it; 0 (no
// limit) when the width is not known.
inline int entryWidth(int termWidth) { return termWidth > 0 ? std::max(termWidth - 2, 1) : 0; }

// A file name after a mark of prefixWidth cells within width (0: no
// limit), cut with an ellipsis when it does not fit.
inline std::string fittedName(std::string_view name, int width, int prefixWidth) {
  return width > 0 ? term::Ellipsis(name, std::max(width - prefixWidth, 1)) : std::string(name);
}

// "   Error: " and the reason word-wrapped within width (0: no limit), the
// continuation lines under the reason's first word.
inline std::string errorLines(const Error& err, int width) {
  return term::WrapHanging("   Error: ", errorText(err), width);
}

}  // namespace murmel::ui
