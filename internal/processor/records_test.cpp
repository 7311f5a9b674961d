/*
 * Checks how the pass 1 records encode to JSON and how the elected speech candidate is reached.
 * Records are filled by hand, turned into text through sanitiseValue and EncodeCompact, and
 * compared either by single keys or as one whole string.
 */
#include "processor/records.h"

#include <gtest/gtest.h>

#include <string>

#include "processor/sanitise.h"

namespace murmel::processor {
namespace {

TEST(RecordsTest, NothingElectedLeavesTheProfileKeysOut) {
  AudioMeasurements m;
  const std::string json = EncodeCompact(sanitiseValue(m.Regions));
  EXPECT_EQ(json.find("speech_profile"), std::string::npos);
  EXPECT_EQ(json.find("noise_profile"), std::string::npos);
  EXPECT_EQ(json.find("interval_samples"), std::string::npos);
  EXPECT_EQ(m.Regions.SpeechProfile(), nullptr);
  EXPECT_EQ(NoiseProfile::floorOrZero(m.Regions.NoiseProfilePtr()), 0);
}

TEST(RecordsTest, TheElectedCandidateIsTheListElement) {
  AudioMeasurements m;
  // The list is sized before the candidate is reached, because SpeechProfile() gives null unless
  // the index lies below the list's size; here 1 is below 3.
  m.Regions.SpeechCandidates.resize(3);
  m.Regions.SpeechProfileIndex = 1;
  m.Regions.SpeechProfile()->BodyBandRMS = -24.5;
  m.Regions.SpeechProfile()->BandsMeasured = true;
  EXPECT_EQ(m.Regions.SpeechCandidates[1].BodyBandRMS, -24.5);

  // A copied record designates its own list's element.
  AudioMeasurements copy = m;
  copy.Regions.SpeechProfile()->SibBandRMS = -40;
  EXPECT_EQ(copy.Regions.SpeechCandidates[1].SibBandRMS, -40);
  EXPECT_EQ(m.Regions.SpeechCandidates[1].SibBandRMS, 0);

  const std::string json = EncodeCompact(sanitiseValue(m.Regions));
  EXPECT_NE(json.find(R"("speech_profile":{)"), std::string::npos);
  EXPECT_NE(json.find(R"("speech_band_body_rms_dbfs":-24.5)"), std::string::npos);
}

TEST(RecordsTest, CandidateLineFlattensItsRegionSample) {
  SpeechCandidateMetrics c;
  c.Region = {Nanoseconds(1'000'000'000), Nanoseconds(3'500'000'000), Nanoseconds(2'500'000'000)};
  c.RMSLevel = -21;
  c.Score = 0.75;
  // Keys come out sorted, not in the order the fields are described. The voicing, band and
  // refinement keys are missing because their tables mark them to be left out at 0 or false, a
  // mark that score does not carry. Times are whole nanoseconds.
  EXPECT_EQ(EncodeCompact(sanitiseValue(c)),
            R"({"crest_factor_db":0,"momentary_lufs":0,"peak_level_dbfs":0,)"
            R"("region":{"duration":2500000000,"end":3500000000,"start":1000000000},"rms_level_dbfs":-21,)"
            R"("sample_peak_dbfs":0,"score":0.75,"short_term_lufs":0,"spectral":{"centroid_hz":0,"crest":0,)"
            R"("decrease":0,"entropy":0,"flatness":0,"flux":0,"kurtosis":0,"mean":0,"rolloff_hz":0,)"
            R"("skewness":0,"slope":0,"spread_hz":0,"variance":0},"true_peak_dbtp":0})");
}

}  // namespace
}  // namespace murmel::processor
