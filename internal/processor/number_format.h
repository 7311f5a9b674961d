// Number texts for filter-graph descriptions, independent of the locale.
#pragma once

#include <string>

namespace murmel::processor {

// The shortest decimal that reads back as the same value, in exponent form
// ("1e-05", "1.5e+07") when the decimal exponent is below -4 or 6 or more,
// else plain ("12", "0.5").
std::string FormatG(double value);

// Fixed point with the given number of decimals, correctly rounded.
std::string FormatFixed(double value, int decimals);

}  // namespace murmel::processor
