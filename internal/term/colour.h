// Colours for terminal output: 24-bit values, adaptive light/dark pairs chosen
// by the terminal's background, and blends through CIELAB.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace murmel::term {

// A lookup of one environment variable; nullopt when it is not set. The
// process environment in production, a table in tests.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Looks variables up in the process environment.
EnvLookup ProcessEnvironment();

struct Rgb {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;

  constexpr bool operator==(const Rgb&) const = default;

  // "#RRGGBB" in upper case.
  std::string Hex() const;
};

namespace detail {
constexpr int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace detail

// "#RRGGBB" (or "RRGGBB") as a colour; nullopt for any other text.
constexpr std::optional<Rgb> ParseHex(std::string_view text) {
  if (!text.empty() && text[0] == '#') {
    text.remove_prefix(1);
  }
  if (text.size() != 6) {
    return std::nullopt;
  }
  uint8_t channels[3] = {};
  for (int i = 0; i < 3; ++i) {
    const int hi = detail::hexDigit(text[2 * i]);
    const int lo = detail::hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    channels[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return Rgb{channels[0], channels[1], channels[2]};
}

// A colour from a constant "#RRGGBB" text; a malformed text does not compile.
consteval Rgb Hex(std::string_view text) {
  const std::optional<Rgb> c = ParseHex(text);
  if (!c) {
    throw std::invalid_argument("not a #RRGGBB colour");
  }
  return *c;
}

// A pair of colours: Light for terminals with a light background, Dark for
// dark ones.
struct AdaptiveColour {
  Rgb Light;
  Rgb Dark;

  constexpr Rgb Resolve(bool darkBackground) const { return darkBackground ? Dark : Light; }
  constexpr bool operator==(const AdaptiveColour&) const = default;
};

// A style's colour: none, a fixed colour or an adaptive pair.
class Colour {
 public:
  constexpr Colour() = default;
  constexpr Colour(Rgb c) : value_(c) {}             // NOLINT: implicit by design
  constexpr Colour(AdaptiveColour c) : value_(c) {}  // NOLINT: implicit by design

  constexpr bool IsSet() const { return !std::holds_alternative<std::monostate>(value_); }

  // The colour for a terminal with a dark (or light) background; nullopt for
  // none.
  constexpr std::optional<Rgb> Resolve(bool darkBackground) const {
    if (const Rgb* c = std::get_if<Rgb>(&value_)) {
      return *c;
    }
    if (const AdaptiveColour* a = std::get_if<AdaptiveColour>(&value_)) {
      return a->Resolve(darkBackground);
    }
    return std::nullopt;
  }

 private:
  std::variant<std::monostate, Rgb, AdaptiveColour> value_;
};

// Whether the background is dark, judged from COLORFGBG ("fg;bg" or
// "fg;other;bg", the background as an ANSI colour number: 7 and 9 to 15 are
// light); dark when the variable is missing or cannot be read.
bool DetectDarkBackground(const EnvLookup& env);

// The process's answer, detected from its environment on first use unless
// SetDarkBackground fixed it before; the same for the rest of the process.
bool HasDarkBackground();

// Fixes the background answer; meant for program start-up and test set-up,
// before anything is rendered.
void SetDarkBackground(bool dark);

// The colour at fraction t (0 to 1) of the straight line from a to b in
// CIELAB, clamped to the displayable range; t = 0 and t = 1 give a and b.
Rgb Blend(Rgb a, Rgb b, double t);

// A gradient of the given number of steps through the stops. With no more
// steps than stops, the first steps stops themselves. Otherwise the steps are
// shared out over the segments between neighbouring stops (earlier segments
// take one more when they do not divide evenly), and each segment of n steps
// runs from its first stop to its second with both ends included (fractions
// i / (n - 1)), so a stop between two segments appears twice.
std::vector<Rgb> Blend1D(int steps, const std::vector<Rgb>& stops);

// The same for adaptive pairs: the light and the dark colours are blended
// separately.
std::vector<AdaptiveColour> Blend1D(int steps, const std::vector<AdaptiveColour>& stops);

}  // namespace murmel::term
