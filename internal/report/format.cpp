/*
 * Turns metric values, durations and cell values into the short texts of the report. The float
 * formatters share one shape: values that cannot be shown leave first as the token, range limits
 * come next, and what remains is printed with the caller's number of decimals. formatByRule picks
 * one of them from a metric's format. No state is kept between calls, so the functions can be
 * called in any order.
 */
#include "report/format.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace murmel::report {

namespace {

// Plain positional notation with exactly that many decimals; a small
// negative value keeps its sign ("-0.00").
std::string fixed(int decimals, double x) { return fmt::format("{:.{}f}", x, decimals); }

}  // namespace

bool isDigitalSilence(double x) { return x <= -120; }

std::string formatFloat(int decimals, double x) {
  if (!std::isfinite(x)) {
    return std::string(nonFiniteToken);
  }
  return fixed(decimals, x);
}

std::string formatMetric(int decimals, double x) {
  if (!std::isfinite(x)) {
    return std::string(nonFiniteToken);
  }
  // Zero is excluded so that it prints as "0.00" rather than in exponent form.
  if (x != 0 && std::fabs(x) < 0.0001) {
    return fmt::format("{:.2e}", x);
  }
  return fixed(decimals, x);
}

std::string formatMetricDB(int decimals, double x) {
  // Negative infinity is let through on purpose: it falls into the silence branch below and prints
  // as "< -120".
  if (std::isnan(x) || x == std::numeric_limits<double>::infinity()) {
    return std::string(nonFiniteToken);
  }
  // The unrounded value is compared, so -119.999 with two decimals still prints "-120.00".
  if (isDigitalSilence(x)) {
    return "< -120";
  }
  return fixed(decimals, x);
}

std::string formatMetricLUFS(int decimals, double x) {
  if (std::isnan(x) || x == std::numeric_limits<double>::infinity()) {
    return std::string(nonFiniteToken);
  }
  // Strict, unlike the dB limit: exactly -70 prints as "-70.00".
  if (x < -70) {
    return "< -70";
  }
  return fixed(decimals, x);
}

std::string formatMetricSigned(int decimals, double x) {
  if (!std::isfinite(x)) {
    return std::string(nonFiniteToken);
  }
  return fmt::format("{:+.{}f}", x, decimals);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Negative spans of any length leave here, so the divisions below only see positive values.
  if (d < seconds(60)) {
    return fmt::format("{:.1f}s", durationSeconds(d));
  }
  const int64_t m = std::chrono::duration_cast<minutes>(d).count();
  // For 2h 5m 7.9s, m is 125 and s is 7507 % 60 = 7; m then splits into 2 and 5.
  const int64_t s = std::chrono::duration_cast<seconds>(d).count() % 60;
  if (m < 60) {
    return fmt::format("{}m {}s", m, s);
  }
  return fmt::format("{}h {}m {}s", m / 60, m % 60, s);
}

std::string formatByRule(metricFormat format, int decimals, double x) {
  switch (format) {
    case metricFormatDBFS:
    case metricFormatDBTP:
      return formatMetricDB(decimals, x);
    case metricFormatLUFS:
      return formatMetricLUFS(decimals, x);
    case metricFormatSigned:
      return formatMetricSigned(decimals, x);
    case metricFormatFixed:
      return formatFloat(decimals, x);
    // Also takes values outside the enumeration.
    default:
      return formatMetric(decimals, x);
  }
}

std::string stringCell(std::string_view text) { return std::string(text.empty() ? nonFiniteToken : text); }

std::string boolCell(bool flag) { return flag ? "yes" : "no"; }

std::string formatInt(int64_t n) { return fmt::format("{}", n); }

std::chrono::nanoseconds durationFromSeconds(double s) {
  // 2^63 is exactly representable; a cast of a value at or beyond it, or of
  // NaN, would be undefined.
  constexpr double kLimit = 9223372036854775808.0;
  const double ns = s * 1e9;
  // NaN must go first: it fails both comparisons below and would reach the cast.
  if (std::isnan(ns)) {
    return std::chrono::nanoseconds(0);
  }
  if (ns >= kLimit) {
    return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  }
  // Strict, because -2^63 itself fits in int64_t.
  if (ns < -kLimit) {
    return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

double durationSeconds(std::chrono::nanoseconds d) {
  // Both parts carry the sign of d, as integer division truncates: -750'000'000 gives 0 and -0.75.
  const int64_t whole = d.count() / 1'000'000'000;
  const int64_t rest = d.count() % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

std::string formatSampleRate(int64_t hz) {
  if (hz <= 0) {
    return std::string(nonFiniteToken);
  }
  return formatFloat(1, static_cast<double>(hz) / 1000) + " kHz";
}

std::string channelName(int64_t n) {
  switch (n) {
    case 1:
      return "mono";
    case 2:
      return "stereo";
    default:
      return fmt::format("{} channels", n);
  }
}

}  // namespace murmel::report
