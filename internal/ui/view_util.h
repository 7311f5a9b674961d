// Small helpers the view renderers share.
#pragma once

#include "base/files.h"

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

// The error's message, "<nil>" for no error.
inline std::string errorText(const Error& err) { return err ? err.Message() : "<nil>"; }

}  // namespace murmel::ui
