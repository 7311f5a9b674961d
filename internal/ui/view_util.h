// Small helpers the view renderers share.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace murmel::ui {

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

// The last element of a slash-separated path, trailing slashes ignored; "."
// for an empty path and "/" for a path of slashes only.
inline std::string baseName(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return "/";
  }
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The error's message, "<nil>" for no error.
inline std::string errorText(const Error& err) { return err ? err.Message() : "<nil>"; }

}  // namespace murmel::ui
