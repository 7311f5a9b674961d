/*
 * Turns doubles into text with std::to_chars and fmt; FormatG writes the scientific form first and
 * lets its decimal exponent choose the layout.
 */
#include "processor/number_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace murmel::processor {

std::string FormatG(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  if (value == 0) {
    return std::signbit(value) ? "-0" : "0";
  }
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  const size_t e = sci.find('e');
  // The text after 'e' carries a sign and leading zeros, which atoi accepts. 0.00001 gives
  // "1e-05", so -5 and exponent form; 250000 gives 5 and stays plain. Below, a one-digit exponent
  // gets its zero back.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exponent < -4 || exponent >= 6) {
    std::string out(sci.substr(0, e));
    out += exponent < 0 ? "e-" : "e+";
    const int mag = std::abs(exponent);
    if (mag < 10) {
      out.push_back('0');
    }
    out += std::to_string(mag);
    return out;
  }
  res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return std::string(buf.data(), res.ptr);
}

std::string FormatFixed(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

}  // namespace murmel::processor
