/*
 * Builds the bar as one string. The percentage text comes first, because the cells only get the
 * columns it leaves; those cells are then split into a filled and an empty run. If both gradient
 * ends resolve, each filled cell is styled alone, otherwise the filled run gets one style.
 */
#include "tui/progress.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "term/style.h"
#include "term/text.h"

namespace murmel::tui {

std::string ProgressBar::ViewAs(double fraction) const { return ViewAs(fraction, term::HasDarkBackground()); }

std::string ProgressBar::ViewAs(double fraction, bool darkBackground) const {
  // NaN fails the comparison and so becomes 0 before it can reach lround.
  const double f = fraction > 0 ? std::min(fraction, 1.0) : 0.0;
  const std::string percentage = ShowPercentage ? fmt::format(" {:3.0f}%", f * 100) : std::string();
  // Width 3 with the five-column "  50%" gives -2, hence the floor of 0.
  const int cells = std::max(Width - term::Width(percentage), 0);
  const int filled = std::clamp(static_cast<int>(std::lround(f * cells)), 0, cells);

  std::string out;
  const std::optional<term::Rgb> start = GradientStart.Resolve(darkBackground);
  const std::optional<term::Rgb> end = GradientEnd.Resolve(darkBackground);
  if (start && end) {
    // The gradient's last colour lands on the last filled cell (scaled) or
    // on the bar's last cell.
    const int span = ScaleGradient ? filled : cells;
    for (int i = 0; i < filled; ++i) {
      // A span of 1 would divide by zero, so a lone cell takes the start colour.
      const double t = span > 1 ? static_cast<double>(i) / (span - 1) : 0.0;
      out += term::Style().Foreground(term::Blend(*start, *end, t)).Render(FullGlyph, darkBackground);
    }
  } else {
    std::string run;
    for (int i = 0; i < filled; ++i) {
      run += FullGlyph;
    }
    out += term::Style().Foreground(FullColour).Render(run, darkBackground);
  }

  std::string empty;
  for (int i = filled; i < cells; ++i) {
    empty += EmptyGlyph;
  }
  out += term::Style().Foreground(EmptyColour).Render(empty, darkBackground);
  out += percentage;
  return out;
}

}  // namespace murmel::tui
