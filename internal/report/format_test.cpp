/*
 * Checks the report's number and cell texts against literal expected strings, mostly through
 * tables of cases that a loop feeds to the function under test. The cases gather around the places
 * where a formatter changes branch: thresholds, non-finite input, sign, rounding and saturation.
 * Expectations in the loops do not stop the run, so one pass reports every failing row, and each
 * streams its input to identify the row.
 */
#include "report/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace murmel::report {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row for the formatters that share the (int, double) signature, which lets a single table
// drive them through a function pointer. The name only labels a failure; it does not select the
// formatter.
struct formatCase {
  const char* name;
  std::string (*format)(int, double);
  int decimals;
  double x;
  const char* want;
};

// Pins the rounding and the edges of each formatter. Values on both sides of a limit show whether
// it is inclusive: -120 already prints as "< -120", while -70 still prints as "-70.00" and only
// -70.01 becomes "< -70". Negative infinity is a very low level for the dB and LUFS formatters but
// cannot be shown by the others.
TEST(NumberFormatTest, Cases) {
  const formatCase cases[] = {
      {"float", formatFloat, 2, 1.005, "1.00"},  // 1.005 is stored just below, so it rounds down
      {"float", formatFloat, 2, 2.675, "2.67"},
      {"float", formatFloat, 1, 0.25, "0.2"},  // halves go to even, as the binary value is exact
      {"float", formatFloat, 2, -0.001, "-0.00"},
      {"float", formatFloat, 0, 1e21, "1000000000000000000000"},
      {"float", formatFloat, 3, 1e-7, "0.000"},
      {"float", formatFloat, 2, kNaN, "-"},
      {"float", formatFloat, 2, kInf, "-"},
      {"float", formatFloat, 2, -kInf, "-"},

      {"metric", formatMetric, 2, 0, "0.00"},
      {"metric", formatMetric, 2, 0.00005, "5.00e-05"},
      {"metric", formatMetric, 2, -0.00005, "-5.00e-05"},
      {"metric", formatMetric, 6, 0.000012345, "1.23e-05"},  // two mantissa decimals whatever decimals says
      {"metric", formatMetric, 2, 1e-300, "1.00e-300"},
      {"metric", formatMetric, 2, 0.0001, "0.00"},  // the threshold is exclusive
      {"metric", formatMetric, 4, -0.0001, "-0.0001"},
      {"metric", formatMetric, 3, 0.707, "0.707"},
      {"metric", formatMetric, 0, 12345.6, "12346"},
      {"metric", formatMetric, 2, kNaN, "-"},
      {"metric", formatMetric, 2, kInf, "-"},
      {"metric", formatMetric, 2, -kInf, "-"},

      {"db", formatMetricDB, 2, -120, "< -120"},
      {"db", formatMetricDB, 2, -150, "< -120"},
      {"db", formatMetricDB, 2, -119.999, "-120.00"},
      {"db", formatMetricDB, 2, -1, "-1.00"},
      {"db", formatMetricDB, 2, 3.14159, "3.14"},
      {"db", formatMetricDB, 2, -0.001, "-0.00"},
      {"db", formatMetricDB, 2, -kInf, "< -120"},
      {"db", formatMetricDB, 2, kInf, "-"},
      {"db", formatMetricDB, 2, kNaN, "-"},

      {"lufs", formatMetricLUFS, 2, -70, "-70.00"},
      {"lufs", formatMetricLUFS, 2, -70.01, "< -70"},
      {"lufs", formatMetricLUFS, 2, -16.004, "-16.00"},
      {"lufs", formatMetricLUFS, 2, -kInf, "< -70"},
      {"lufs", formatMetricLUFS, 2, kInf, "-"},
      {"lufs", formatMetricLUFS, 2, kNaN, "-"},

      {"signed", formatMetricSigned, 2, 0, "+0.00"},
      {"signed", formatMetricSigned, 2, -1.234, "-1.23"},
      {"signed", formatMetricSigned, 2, 1.235, "+1.24"},
      {"signed", formatMetricSigned, 1, 0.04, "+0.0"},
      {"signed", formatMetricSigned, 2, kNaN, "-"},
      {"signed", formatMetricSigned, 2, kInf, "-"},
      {"signed", formatMetricSigned, 2, -kInf, "-"},
  };
  for (const formatCase& c : cases) {
    // The result is a std::string, so the comparison with the const char* is by content, not by
    // pointer.
    EXPECT_EQ(c.format(c.decimals, c.x), c.want) << c.name << " " << c.decimals << " " << c.x;
  }
}

// Checks the dispatch by choosing inputs that the formatters print differently. For example, -130
// is "< -120" as a dBFS value but "-130.00" as a scalar, and 0.00005 is "5.00e-05" as LU but
// "0.00" as fixed. The cast of 99 reaches the default branch, which formats like a scalar.
TEST(NumberFormatTest, ByRule) {
  const struct {
    metricFormat format;
    double x;
    const char* want;
  } cases[] = {
      {metricFormatDBFS, -130, "< -120"},         {metricFormatDBTP, -kInf, "< -120"},
      {metricFormatLUFS, -80, "< -70"},           {metricFormatLU, 0.00005, "5.00e-05"},
      {metricFormatScalar, -130, "-130.00"},      {metricFormatSigned, 1.5, "+1.50"},
      {metricFormatFixed, 0.00005, "0.00"},       {metricFormatFixed, kInf, "-"},
      {static_cast<metricFormat>(99), 2, "2.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatByRule(c.format, 2, c.x), c.want) << c.format << " " << c.x;
  }
}

// Covers both sides of the minute and hour limits. Below a minute the tenths are rounded, but from
// a minute on the seconds are truncated, so 59m 59.9s stays "59m 59s" instead of moving up to the
// hour. A negative hour stays in seconds.
TEST(NumberFormatTest, Durations) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0.0s"},
      {milliseconds(59960), "60.0s"},  // still below the minute branch
      {milliseconds(12340), "12.3s"},
      {seconds(-5), "-5.0s"},
      {seconds(-3600), "-3600.0s"},
      {seconds(60), "1m 0s"},
      {minutes(59) + milliseconds(59900), "59m 59s"},
      {seconds(3600), "1h 0m 0s"},
      {hours(2) + minutes(5) + milliseconds(7900), "2h 5m 7s"},
      {hours(100) + seconds(1), "100h 0m 1s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
  }
}

// Covers the cell texts that are not metrics, including empty text and the counts and rates that
// are zero or negative.
TEST(CellFormatTest, Cases) {
  EXPECT_EQ(stringCell(""), "-");
  EXPECT_EQ(stringCell("w"), "w");
  EXPECT_EQ(boolCell(true), "yes");
  EXPECT_EQ(boolCell(false), "no");
  EXPECT_EQ(formatInt(-1234567), "-1234567");
  EXPECT_EQ(formatInt(0), "0");

  // The rate is divided by 1000 and rounded to one decimal, so 22050 shows as "22.1 kHz".
  const struct {
    int64_t hz;
    const char* want;
  } rates[] = {{44100, "44.1 kHz"}, {48000, "48.0 kHz"}, {22050, "22.1 kHz"}, {0, "-"}, {-8000, "-"}};
  for (const auto& c : rates) {
    EXPECT_EQ(formatSampleRate(c.hz), c.want) << c.hz;
  }

  // Only 1 and 2 have names; zero and negative counts are printed as they are.
  const struct {
    int64_t n;
    const char* want;
  } channels[] = {{1, "mono"}, {2, "stereo"}, {6, "6 channels"}, {0, "0 channels"}, {-1, "-1 channels"}};
  for (const auto& c : channels) {
    EXPECT_EQ(channelName(c.n), c.want) << c.n;
  }
}

// Checks the conversions between seconds and nanoseconds in both directions. 1e300 is finite, but
// multiplying it by 10^9 overflows to infinity, so it saturates like kInf.
TEST(CellFormatTest, SecondsAndDurations) {
  const struct {
    double s;
    int64_t ns;
  } cases[] = {
      {1.5, 1'500'000'000},
      {-1.5, -1'500'000'000},
      {1e-10, 0},  // truncated toward zero
      {-1e-10, 0},
      {3725.5, 3'725'500'000'000},
      {kNaN, 0},
      {kInf, std::numeric_limits<int64_t>::max()},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-kInf, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(durationFromSeconds(c.s).count(), c.ns) << c.s;
  }
  // 3725.5 s is 3600 + 2 * 60 + 5.5, and the half second is dropped by the formatter, not by the
  // conversion.
  EXPECT_EQ(formatDuration(durationFromSeconds(3725.5)), "1h 2m 5s");
  EXPECT_DOUBLE_EQ(durationSeconds(std::chrono::nanoseconds(2'250'000'000)), 2.25);
  // A span shorter than a second has no whole part, so the sign has to come from the remainder.
  EXPECT_DOUBLE_EQ(durationSeconds(std::chrono::nanoseconds(-750'000'000)), -0.75);
}

}  // namespace
}  // namespace murmel::report
