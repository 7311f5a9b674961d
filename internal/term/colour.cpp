/*
 * Blends colours in CIELAB, builds gradients through several stops, and decides whether the
 * terminal background is dark. A blend goes from sRGB to linear light, XYZ and Lab, is
 * interpolated there, and returns the same way. Gradients split their steps among the segments
 * between stops and call the blend for each step. The background answer is shared process-wide in
 * one atomic, filled on first use or set explicitly.
 */
#include "term/colour.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace murmel::term {
namespace {

// CIELAB under the D65 white point, from and to 8-bit sRGB.
struct Lab {
  double L, a, b;
};

constexpr double kWhiteX = 0.95047;
constexpr double kWhiteY = 1.0;
constexpr double kWhiteZ = 1.08883;

double toLinear(uint8_t channel) {
  const double c = channel / 255.0;
  // The sRGB curve is linear near black: channel 10 (0.039) is divided, channel 11 (0.043) takes
  // the power.
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

uint8_t fromLinear(double linear) {
  double c = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  // Lab blends can fall outside the sRGB range. Clamping keeps the rounded result within 0 to 255,
  // so the cast cannot wrap.
  c = std::clamp(c, 0.0, 1.0);
  return static_cast<uint8_t>(std::lround(c * 255.0));
}

double labF(double t) {
  constexpr double delta = 6.0 / 29.0;
  // Below the threshold a straight line replaces the cube root, whose slope grows without bound
  // towards zero; both pieces meet at delta cubed. labFInverse switches at delta, the same point
  // seen from the other side.
  return t > delta * delta * delta ? std::cbrt(t) : t / (3 * delta * delta) + 4.0 / 29.0;
}

double labFInverse(double t) {
  constexpr double delta = 6.0 / 29.0;
  return t > delta ? t * t * t : 3 * delta * delta * (t - 4.0 / 29.0);
}

Lab toLab(Rgb c) {
  const double r = toLinear(c.R), g = toLinear(c.G), b = toLinear(c.B);
  const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  // Dividing by the white point gives white three ratios of about 1, hence L = 100 with a and b
  // near 0.
  const double fx = labF(x / kWhiteX), fy = labF(y / kWhiteY), fz = labF(z / kWhiteZ);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

Rgb fromLab(Lab lab) {
  const double fy = (lab.L + 16) / 116;
  const double x = kWhiteX * labFInverse(fy + lab.a / 500);
  const double y = kWhiteY * labFInverse(fy);
  const double z = kWhiteZ * labFInverse(fy - lab.b / 200);
  const double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  const double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  const double b = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
  return {fromLinear(r), fromLinear(g), fromLinear(b)};
}

// The number of steps of each segment between neighbouring stops.
std::vector<int> segmentSizes(int steps, size_t stopCount) {
  // Needs at least two stops, since with one the division below would be by zero. The remainder
  // goes to the first segments: 7 steps over 3 stops give 4 and 3.
  const int segments = static_cast<int>(stopCount) - 1;
  std::vector<int> sizes(static_cast<size_t>(segments), steps / segments);
  for (int i = 0; i < steps % segments; ++i) {
    ++sizes[static_cast<size_t>(i)];
  }
  return sizes;
}

template <typename C, typename BlendFn>
std::vector<C> blendThrough(int steps, const std::vector<C>& stops, BlendFn blend) {
  if (steps <= 0 || stops.empty()) {
    return {};
  }
  // With no more steps than stops nothing is blended; the first stops are returned and the rest
  // left out.
  if (static_cast<size_t>(steps) <= stops.size()) {
    return {stops.begin(), stops.begin() + steps};
  }
  if (stops.size() == 1) {
    return std::vector<C>(static_cast<size_t>(steps), stops[0]);
  }
  std::vector<C> out;
  out.reserve(static_cast<size_t>(steps));
  const std::vector<int> sizes = segmentSizes(steps, stops.size());
  for (size_t s = 0; s < sizes.size(); ++s) {
    const int n = sizes[s];
    for (int i = 0; i < n; ++i) {
      // Each segment runs from its first stop to its last inclusive, so an inner stop can appear
      // twice in a row. A segment of one step, such as the last of 5 steps over 4 stops (2, 2, 1),
      // takes its first stop, avoiding a division by zero.
      const double t = n == 1 ? 0.0 : static_cast<double>(i) / (n - 1);
      out.push_back(blend(stops[s], stops[s + 1], t));
    }
  }
  return out;
}

// -1 while not known, else 0 (light) or 1 (dark).
std::atomic<int> darkBackground{-1};

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
}

std::string Rgb::Hex() const { return fmt::format("#{:02X}{:02X}{:02X}", R, G, B); }

bool DetectDarkBackground(const EnvLookup& env) {
  const std::optional<std::string> fgbg = env("COLORFGBG");
  if (!fgbg) {
    return true;
  }
  const std::string_view value = *fgbg;
  // The background is the last field, so "15;default;0" reads 0. A missing, malformed or
  // out-of-range field counts as dark.
  const size_t semicolon = value.rfind(';');
  if (semicolon == std::string_view::npos) {
    return true;
  }
  const std::string_view bg = value.substr(semicolon + 1);
  int number = -1;
  const auto [end, ec] = std::from_chars(bg.data(), bg.data() + bg.size(), number);
  if (ec != std::errc{} || end != bg.data() + bg.size() || number < 0 || number > 15) {
    return true;
  }
  // Light are 7 and 9 to 15; 8 counts as dark along with 0 to 6.
  return !(number == 7 || number >= 9);
}

bool HasDarkBackground() {
  int known = darkBackground.load();
  // The exchange succeeds only while the value is still -1, so a SetDarkBackground call made
  // during detection is kept. One made earlier skips detection altogether.
  if (known < 0) {
    const int detected = DetectDarkBackground(ProcessEnvironment()) ? 1 : 0;
    // A concurrent first use detects the same answer; keep whichever came first.
    darkBackground.compare_exchange_strong(known, detected);
    known = darkBackground.load();
  }
  return known == 1;
}

void SetDarkBackground(bool dark) { darkBackground.store(dark ? 1 : 0); }

Rgb Blend(Rgb a, Rgb b, double t) {
  // The ends return the given colours exactly, without rounding through Lab. Halfway between black
  // and white L is 50, which gives #777777.
  if (t <= 0) {
    return a;
  }
  if (t >= 1) {
    return b;
  }
  const Lab la = toLab(a), lb = toLab(b);
  return fromLab({la.L + (lb.L - la.L) * t, la.a + (lb.a - la.a) * t, la.b + (lb.b - la.b) * t});
}

std::vector<Rgb> Blend1D(int steps, const std::vector<Rgb>& stops) { return blendThrough(steps, stops, Blend); }

std::vector<AdaptiveColour> Blend1D(int steps, const std::vector<AdaptiveColour>& stops) {
  // Light and dark variants are blended separately, each along its own stops.
  return blendThrough(steps, stops, [](const AdaptiveColour& a, const AdaptiveColour& b, double t) {
    return AdaptiveColour{Blend(a.Light, b.Light, t), Blend(a.Dark, b.Dark, t)};
  });
}

}  // namespace murmel::term
