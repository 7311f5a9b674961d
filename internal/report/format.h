// The number and cell texts of the Markdown report. All are independent of
// the locale and never fail: a value that cannot be shown prints as "-" (or
// "< -120" / "< -70" for levels below what the report resolves).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "report/metrics.h"

namespace murmel::report {

// What every formatter prints for a value that cannot be shown.
inline constexpr std::string_view nonFiniteToken = "-";

// x <= -120: the level of silence or of no value.
bool isDigitalSilence(double x);

// "-" for NaN and infinities, else plain fixed point.
std::string formatFloat(int decimals, double x);
// As formatFloat, but "%.2e" for 0 < |x| < 0.0001, so tiny values stay visible.
std::string formatMetric(int decimals, double x);
// "-" for NaN and +inf; "< -120" for -inf and x <= -120; else fixed.
std::string formatMetricDB(int decimals, double x);
// "-" for NaN and +inf; "< -70" for x < -70; else fixed.
std::string formatMetricLUFS(int decimals, double x);
// "-" for NaN and infinities, else fixed with a sign always ("+0.00").
std::string formatMetricSigned(int decimals, double x);
// "12.3s" below a minute (negative spans too), else "1m 5s" or "2h 5m 7s",
// the seconds truncated.
std::string formatDuration(std::chrono::nanoseconds d);
// The formatter of a metric rule.
std::string formatByRule(metricFormat format, int decimals, double x);

// The text, or "-" when it is empty.
std::string stringCell(std::string_view text);
// "yes" or "no".
std::string boolCell(bool flag);
// Decimal, without grouping.
std::string formatInt(int64_t n);
// Seconds times 10^9, truncated toward zero; NaN gives 0 and values beyond
// the range saturate.
std::chrono::nanoseconds durationFromSeconds(double s);
// Whole seconds plus the nanosecond remainder divided by 10^9.
double durationSeconds(std::chrono::nanoseconds d);
// "44.1 kHz", or "-" for zero and negative rates.
std::string formatSampleRate(int64_t hz);
// "mono", "stereo" or "<n> channels".
std::string channelName(int64_t n);

}  // namespace murmel::report
