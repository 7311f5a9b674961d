// A progress bar drawn at a fraction: filled cells in a colour or a
// gradient, the rest in a track colour, and the percentage after it.
#pragma once

#include <string>

#include "term/colour.h"

namespace murmel::tui {

// A value: set the fields, then draw with ViewAs. Colours that are not set
// leave their cells unstyled.
struct ProgressBar {
  // Columns of the whole bar, the percentage included.
  int Width = 40;
  std::string FullGlyph = "█";
  std::string EmptyGlyph = "░";
  // The colour of the filled cells when there is no gradient.
  term::Colour FullColour;
  // With both set, the filled cells run from GradientStart to GradientEnd
  // (blended in CIELAB) over the whole bar, or over the filled cells alone
  // with ScaleGradient.
  term::Colour GradientStart;
  term::Colour GradientEnd;
  bool ScaleGradient = false;
  term::Colour EmptyColour;
  // " %3.0f%%" of the fraction after the cells, unstyled.
  bool ShowPercentage = true;

  // The bar at the fraction (clamped to 0..1; not a number counts as 0),
  // colours resolved for the process's background. Of the cells left beside
  // the percentage, the fraction's share rounded half away from zero is
  // filled.
  std::string ViewAs(double fraction) const;
  std::string ViewAs(double fraction, bool darkBackground) const;
};

}  // namespace murmel::tui
