/*
 * Draws a vertical scrollbar, one cell per line, and the hint for scrolling. The cells are worked
 * out as plain characters first and coloured afterwards, so the geometry does not depend on
 * styling.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cli/styles.h"
#include "term/style.h"
#include "ui/model.h"

namespace murmel::ui {
namespace {

constexpr std::string_view kThumb = "█";
constexpr std::string_view kTrack = "│";

// Rounded half away from zero and clamped; lo for not a number.
int roundClamp(double value, int lo, int hi) {
  // Negated because a comparison with NaN is false, which sends NaN to lo as well.
  if (!(value >= lo)) {
    return lo;
  }
  // The upper limit is applied while the value is still a double, as converting one beyond the
  // range of int is undefined.
  return std::min(static_cast<int>(std::min(std::round(value), static_cast<double>(hi))), hi);
}

}  // namespace

std::vector<std::string> buildScrollbar(int height, int totalLines, int visibleLines, double scrollPercent) {
  if (height <= 0) {
    return {};
  }
  double ratio = totalLines <= 0 ? 1.0 : static_cast<double>(visibleLines) / totalLines;
  ratio = std::clamp(ratio, 0.0, 1.0);
  // Height 10 with 10 of 40 lines visible gives 2.5, rounded to a thumb of 3 and a track of 7. At
  // half way the offset is 3.5, rounded to 4, so cells 4 to 6 are thumb. Very long content still
  // gets one thumb cell.
  const int thumb = std::max(roundClamp(ratio * height, 0, height), 1);
  const int track = height - thumb;
  // NaN fails the comparison and counts as the top.
  const double fraction = scrollPercent > 0 ? std::min(scrollPercent, 1.0) : 0.0;
  const int offset = roundClamp(fraction * track, 0, track);

  std::vector<std::string> cells;
  cells.reserve(static_cast<size_t>(height));
  for (int i = 0; i < height; ++i) {
    cells.emplace_back(i >= offset && i < offset + thumb ? kThumb : kTrack);
  }
  return cells;
}

std::string renderScrollbar(int height, int totalLines, int visibleLines, double scrollPercent) {
  const term::Style thumbStyle = term::Style().Foreground(cli::ColourGrey);
  const term::Style trackStyle = term::Style().Foreground(cli::ColourTrack);
  std::string out;
  const std::vector<std::string> cells = buildScrollbar(height, totalLines, visibleLines, scrollPercent);
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) {
      out += "\n";
    }
    out += (cells[i] == kThumb ? thumbStyle : trackStyle).Render(cells[i]);
  }
  return out;
}

std::string renderScrollHint() {
  return term::Style().Foreground(cli::ColourGrey).Render("↑/↓ · PgUp/PgDn · scroll to navigate");
}

}  // namespace murmel::ui
