/*
 * Holds the metric catalogue to its rules: a key has one definition, however many lists show it,
 * and resolves to a label. The first two tests walk the real tables, while the conflict and
 * joining tests build short lists by hand, so they don't depend on what the catalogue contains.
 * Lookups that end the process sit in a death test, which runs them in a child process.
 */
#include "report/metrics.h"

#include <gtest/gtest.h>

#include <set>

#include "report/sections.h"

namespace murmel::report {
namespace {

TEST(MetricCatalogueTest, TablesAreConsistent) {
  EXPECT_EQ(reportTableFaults(), std::vector<std::string>{});
  // 95 descriptors carry 64 distinct keys, since a key may be listed more than once. Adding or
  // removing a metric means changing these counts and the key count below.
  EXPECT_EQ(allMetricDescriptors().size(), 95U);
  EXPECT_EQ(metricDefinitions().size(), 64U);
  EXPECT_EQ(regionSampleMetrics().size(), 20U);

  // Every key a section can show resolves to a label and a route.
  std::set<std::string_view> keys;
  for (const metricDescriptor& d : allMetricDescriptors()) {
    keys.insert(d.key);
    // Checked before metricLabel, which ends the process on an unknown key; this way the failing
    // key is printed first.
    EXPECT_TRUE(DefinitionFor(d.key).second) << d.key;
    EXPECT_FALSE(metricLabel(d.key).empty()) << d.key;
    EXPECT_FALSE(d.definition.Gloss.empty()) << d.key;
  }
  EXPECT_EQ(keys.size(), 64U);
  for (const metricDescriptor& d : spectralMetricGroup()) {
    EXPECT_NE(spectralMetricField(d.key), nullptr) << d.key;
  }
}

TEST(MetricCatalogueTest, RegionSampleCrestFactorHasFourDecimals) {
  const metricDescriptorList& list = regionSampleMetrics();
  ASSERT_EQ(list[2].key, "crest_factor_db");
  EXPECT_EQ(list[2].decimals, 4);
  EXPECT_EQ(list[2].format, metricFormatScalar);
  EXPECT_EQ(metricCrestFactorDB.decimals, 2);
  // Decimals differ between the two rows, 4 against 2, but the definition has to stay equal or the
  // key would conflict with itself.
  EXPECT_EQ(list[2].definition, metricCrestFactorDB.definition);
  // The spectral group follows the seven level rows in its order.
  for (size_t i = 0; i < spectralMetricGroup().size(); ++i) {
    EXPECT_EQ(list[7 + i].key, spectralMetricGroup()[i].key);
  }
}

TEST(MetricCatalogueTest, KeyMapRejectsASecondDefinition) {
  const metricDescriptor a{"level_dbfs", {"Level", "dBFS", "A level."}, metricFormatDBFS, 2};
  // Format and decimals are not part of a definition, so two rows that differ in them fold into
  // one entry.
  const metricDescriptorList sameDefinition{a, a.withFormat(metricFormatScalar, 4)};
  definitionsByKeyResult ok = definitionsByKey(sameDefinition);
  EXPECT_EQ(ok.fault, "");
  EXPECT_EQ(ok.definitions.size(), 1U);

  const struct {
    const char* name;
    Definition other;
  } cases[] = {
      {"label", {"Other", "dBFS", "A level."}},
      {"unit", {"Level", "dB", "A level."}},
      {"gloss", {"Level", "dBFS", "Another level."}},
  };
  for (const auto& c : cases) {
    // Each case changes one field of the definition. The unrelated key between a and b shows that
    // the clash is found between rows that aren't neighbours.
    const metricDescriptor b{"level_dbfs", c.other, metricFormatDBFS, 2};
    const metricDescriptor other{"other", {"Other", "", "Other."}, metricFormatScalar, 4};
    EXPECT_EQ(definitionsByKey({a, other, b}).fault, "report: conflicting definition for key level_dbfs") << c.name;
  }
}

TEST(MetricCatalogueTest, AppendKeepsOrder) {
  const metricDescriptor a[] = {metricMean, metricVariance};
  const metricDescriptor b[] = {metricScore};
  // The empty list in the middle adds nothing: 2 + 0 + 1 = 3.
  const metricDescriptorList joined = appendMetricDescriptors({a, {}, b});
  ASSERT_EQ(joined.size(), 3U);
  EXPECT_EQ(joined[0].key, "mean");
  EXPECT_EQ(joined[1].key, "variance");
  EXPECT_EQ(joined[2].key, "score");
}

TEST(MetricCatalogueTest, Lookups) {
  EXPECT_EQ(definitionText("interval_count"), "Number of 250 ms intervals sampled over the input. (count)");
  EXPECT_EQ(definitionText("dc_offset"), "Mean sample amplitude, sum(x)/N.");
  EXPECT_EQ(metricLabel("crest_factor_astats_db"), "Crest factor");
  // These three lookups answer an unknown key with false or an empty value, unlike metricLabel.
  EXPECT_FALSE(DefinitionFor("no_such_key").second);
  EXPECT_EQ(metricDefinition("no_such_key"), Definition{});
  EXPECT_EQ(definitionText("no_such_key"), "");
}

TEST(MetricCatalogueDeathTest, TableFaultsStopTheProgram) {
  EXPECT_DEATH(metricLabel("no_such_key"), "report: metricLabel: no definition for key no_such_key");
  processor::SpectralMetrics m;
  EXPECT_DEATH(spectralMetricValue(m, metricScore), "report: unrouted spectral metric score");
}

}  // namespace
}  // namespace murmel::report
