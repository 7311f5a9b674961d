/*
 * Checks the table functions by comparing whole rendered strings, so a change in spacing,
 * escaping, column choice or number format shows up as a failure. The metric tests fill stage
 * records, wrap their fields with stageGetter and render them, covering stages that are present,
 * null or without a value. Expected definition texts are spelled out, so rewording the catalogue
 * means updating them here too.
 */
#include "report/table.h"

#include <gtest/gtest.h>

#include <limits>

#include "processor/measurements.h"

namespace murmel::report {
namespace {

using processor::DynamicsMetrics;

TEST(MarkdownTableTest, EscapeCell) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"}, {"a|b", "a\\|b"},     {"||", "\\|\\|"}, {"one\ntwo", "one two"},
      {"one\r\ntwo", "one  two"},   {"a\\|b", "a\\\\|b"}, {"", ""},
  };
  for (const auto& c : cases) {
    // The input is printed on failure because all cases share this one assertion.
    EXPECT_EQ(escapeCell(c.in), c.want) << c.in;
  }
}

TEST(MarkdownTableTest, Layout) {
  EXPECT_EQ(mdTable({"Field", "Value"}, {{"Channels", "mono"}}),
            "| Field | Value |\n"
            "| --- | --- |\n"
            "| Channels | mono |\n");
  // The three rows cover a short row that is padded, a long one that is cut, and cells whose pipe
  // and line feed would otherwise break the row.
  EXPECT_EQ(mdTable({"A", "B"}, {{"short"}, {"x", "y", "dropped"}, {"a|b", "c\nd"}}),
            "| A | B |\n"
            "| --- | --- |\n"
            "| short | - |\n"
            "| x | y |\n"
            "| a\\|b | c d |\n");
  // With no rows the header and separator lines remain, and the escaped pipe keeps the header a
  // single column.
  EXPECT_EQ(mdTable({"Only|one"}, {}),
            "| Only\\|one |\n"
            "| --- |\n");
}

TEST(MetricTableTest, ColumnsFollowTheStagesThatExist) {
  DynamicsMetrics input;
  // Three decimals in, two out: -20.126 is expected as -20.13.
  input.RMSLevel = -20.126;
  input.BitDepth = 16;
  DynamicsMetrics final;
  final.RMSLevel = -18;
  // Small enough to leave fixed notation: the expected cell is 2.00e-05.
  final.BitDepth = 0.00002;
  // A typed null pointer, since the template cannot deduce the stage type from a bare nullptr.
  // stageGetter turns it into an empty getter, equal in effect to {}.
  const DynamicsMetrics* none = nullptr;

  const std::vector<metricRow> inputOnly{
      {metricRMSLevelDBFS, stageGetter(&input, &DynamicsMetrics::RMSLevel), {}, {}},
  };
  EXPECT_EQ(renderMetricTable(inputOnly),
            "| Metric | Definition | Input |\n"
            "| --- | --- | --- |\n"
            "| RMS level | RMS amplitude of the samples, 20\\*log10(sqrt(sum(x^2)/N)). (dBFS) | -20.13 |\n");

  // A final stage without a filtered one; a row without an input stage.
  const std::vector<metricRow> withFinal{
      {metricRMSLevelDBFS, stageGetter(&input, &DynamicsMetrics::RMSLevel),
       stageGetter(none, &DynamicsMetrics::RMSLevel), stageGetter(&final, &DynamicsMetrics::RMSLevel)},
      {metricBitDepth,
       stageGetter(none, &DynamicsMetrics::BitDepth),
       {},
       stageGetter(&final, &DynamicsMetrics::BitDepth)},
  };
  // Neither row has a filtered getter, one through a null stage and one through {}, so that column
  // is left out. The Input column stays whatever the rows hold, hence the "-" for bit depth.
  EXPECT_EQ(renderMetricTable(withFinal),
            "| Metric | Definition | Input | Final |\n"
            "| --- | --- | --- | --- |\n"
            "| RMS level | RMS amplitude of the samples, 20\\*log10(sqrt(sum(x^2)/N)). (dBFS) | -20.13 | -18.00 |\n"
            "| Bit depth | Effective bit depth estimated from the sample data: the magnitude bits in use, without the "
            "sign bit (a 16-bit file near full scale reads 15); none for float samples. (bits) | - | 2.00e-05 |\n");

  // The filtered column appears for one row's getter; rows without it show "-".
  const std::vector<metricRow> withFiltered{
      {metricRMSLevelDBFS, {}, {}, {}},
      {metricBitDepth, {}, stageGetter(&final, &DynamicsMetrics::BitDepth), {}},
  };
  // The first row has no getters at all and still shows its label and definition.
  EXPECT_EQ(renderMetricTable(withFiltered),
            "| Metric | Definition | Input | Filtered |\n"
            "| --- | --- | --- | --- |\n"
            "| RMS level | RMS amplitude of the samples, 20\\*log10(sqrt(sum(x^2)/N)). (dBFS) | - | - |\n"
            "| Bit depth | Effective bit depth estimated from the sample data: the magnitude bits in use, without the "
            "sign bit (a 16-bit file near full scale reads 15); none for float samples. (bits) | - | 2.00e-05 |\n");
}

TEST(MetricTableTest, LabelsComeFromTheKeyMapAndRulesFromTheRow) {
  // A row descriptor with its own texts still shows the catalogue's; its
  // rule and decimals decide the number.
  metricDescriptor row = metricRMSLevelDBFS.withFormat(metricFormatScalar, 4);
  // These texts must not appear in the output, because the renderer looks up label and definition
  // by the descriptor's key, which is unchanged here.
  row.definition = {"Something else", "", "Not shown."};
  DynamicsMetrics m;
  m.RMSLevel = -130;
  // The row's four decimals give -130.0000, where the catalogue's descriptor prints this metric
  // with two.
  EXPECT_EQ(renderMetricTable({{row, stageGetter(&m, &DynamicsMetrics::RMSLevel), {}, {}}}),
            "| Metric | Definition | Input |\n"
            "| --- | --- | --- |\n"
            "| RMS level | RMS amplitude of the samples, 20\\*log10(sqrt(sum(x^2)/N)). (dBFS) | -130.0000 |\n");
}

TEST(MetricTableTest, GettersReadAtRenderTime) {
  std::optional<DynamicsMetrics> stage = DynamicsMetrics{};
  const metricGetter getter = stageGetter(stage, &DynamicsMetrics::PeakLevel);
  // Written after the getter was made: the getter points at the record inside the optional, so it
  // must see -3.5 and not the earlier value.
  stage->PeakLevel = -3.5;
  EXPECT_EQ(formatCell(getter, metricPeakLevelDBFS), "-3.50");

  std::optional<DynamicsMetrics> absent;
  // An empty optional becomes a null stage, and so a getter that tests false.
  EXPECT_FALSE(stageGetter(absent, &DynamicsMetrics::PeakLevel));
  EXPECT_EQ(formatCell(stageGetter(absent, &DynamicsMetrics::PeakLevel), metricPeakLevelDBFS), "-");
  // This getter exists but yields nothing, which takes the second path to "-" in formatCell.
  const metricGetter notPresent = [] { return std::optional<double>(); };
  EXPECT_EQ(formatCell(notPresent, metricPeakLevelDBFS), "-");
  // Negative infinity counts as a present value, so it reaches the format rule and prints as a
  // lower limit instead of "-".
  const metricGetter silent = [] { return std::optional<double>(-std::numeric_limits<double>::infinity()); };
  EXPECT_EQ(formatCell(silent, metricPeakLevelDBFS), "< -120");
}

TEST(ValueTableTest, HeadingTableAndOneMoreLineFeed) {
  // The blank line after the heading comes from the heading text itself; the last line feed is
  // added after the table.
  EXPECT_EQ(renderValueTable("### Heading\n\n", {metricValueRow(-42.5, metricGateSeparationDB)}),
            "### Heading\n\n"
            "| Metric | Definition | Value |\n"
            "| --- | --- | --- |\n"
            "| Gate separation | Difference between the voiced low percentile and the noise high percentile. (dB) "
            "| -42.50 |\n"
            "\n");
  // Unlike the value table, this one ends right after its last row.
  EXPECT_EQ(renderParamTable({{"Enabled", "yes"}, {"Mix", "1.00"}}),
            "| Parameter | Value |\n"
            "| --- | --- |\n"
            "| Enabled | yes |\n"
            "| Mix | 1.00 |\n");
}

}  // namespace
}  // namespace murmel::report
