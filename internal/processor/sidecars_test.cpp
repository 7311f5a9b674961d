#include "processor/sidecars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

TEST(SidecarPathTest, OneTrailingJsonIsReplaced) {
  const struct {
    const char* record;
    const char* intervals;
    const char* candidates;
  } cases[] = {
      {"/r/ep-LUFS-16-processed.json", "/r/ep-LUFS-16-processed.intervals.jsonl",
       "/r/ep-LUFS-16-processed.candidates.jsonl"},
      {"/r/a.json.json", "/r/a.json.intervals.jsonl", "/r/a.json.candidates.jsonl"},
      {"/r/record", "/r/record.intervals.jsonl", "/r/record.candidates.jsonl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IntervalsSidecarPath(c.record), c.intervals);
    EXPECT_EQ(CandidatesSidecarPath(c.record), c.candidates);
  }
}

TEST(CandidateLineTest, KindComesFirstAndEmptyOptionalsAreLeftOut) {
  SpeechCandidateMetrics c;
  c.Region = {Nanoseconds(1000), Nanoseconds(3000), Nanoseconds(2000)};
  c.Score = 0;
  const std::string line = candidateSidecarLine{"speech", &c}.MarshalJSON();
  EXPECT_EQ(line.rfind(R"({"kind":"speech","crest_factor_db":0,)", 0), 0U) << line;
  for (const char* key : {"voicing_density", "speech_band_body_rms_dbfs", "speech_band_sib_rms_dbfs",
                          "speech_bands_measured", "was_refined", "original_start", "original_duration"}) {
    EXPECT_EQ(line.find(key), std::string::npos) << key;
  }
  EXPECT_NE(line.find(R"("score":0)"), std::string::npos);

  c.VoicingDensity = 0.5;
  c.WasRefined = true;
  c.OriginalStart = Nanoseconds(500);
  const std::string refined = candidateSidecarLine{"speech", &c}.MarshalJSON();
  EXPECT_NE(refined.find(R"("original_start":500)"), std::string::npos);
  EXPECT_NE(refined.find(R"("was_refined":true)"), std::string::npos);
  EXPECT_EQ((candidateSidecarLine{"speech", nullptr}.MarshalJSON()), R"({"kind":"speech","metrics":null})");
}

TEST(SidecarFilesTest, WritesOneLinePerElement) {
  testutil::TempDir dir;
  AudioMeasurements m;
  for (int i = 0; i < 300; ++i) {  // more than one buffer's worth
    IntervalSample s;
    s.Timestamp = Nanoseconds(int64_t{i} * 250'000'000);
    s.RMSLevel = i == 7 ? std::nan("") : -30;
    m.Regions.IntervalSamples.push_back(s);
  }
  m.Regions.SpeechCandidates.resize(2);
  const std::string record = dir.File("talk-LUFS-16-processed.json").string();
  ASSERT_FALSE(WriteRunRecordSidecars(&m, record));

  const std::string intervals = testutil::ReadFile(IntervalsSidecarPath(record));
  std::istringstream lines(intervals);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line, m.Regions.IntervalSamples[static_cast<size_t>(n)].MarshalJSON());
    ++n;
  }
  EXPECT_EQ(n, 300);
  EXPECT_NE(intervals.find(R"("rms_level":null)"), std::string::npos);
  const std::string candidates = testutil::ReadFile(CandidatesSidecarPath(record));
  EXPECT_EQ(std::count(candidates.begin(), candidates.end(), '\n'), 2);
}

TEST(SidecarFilesTest, NothingToWriteStillMakesEmptyFiles) {
  testutil::TempDir dir;
  const std::string record = dir.File("a-analysis.json").string();
  ASSERT_FALSE(WriteRunRecordSidecars(nullptr, record));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a-analysis.candidates.jsonl", "a-analysis.intervals.jsonl"}));
  EXPECT_EQ(testutil::ReadFile(CandidatesSidecarPath(record)), "");
}

TEST(SidecarFilesTest, FailedIntervalsSidecarSkipsTheCandidates) {
  testutil::TempDir dir;
  const std::string record = (dir.Path() / "missing" / "x.json").string();
  const Error err = WriteRunRecordSidecars(nullptr, record);
  EXPECT_EQ(err.Message(), "failed to create intervals sidecar " + IntervalsSidecarPath(record) +
                               ": failed to create temporary output next to " + IntervalsSidecarPath(record) +
                               ": open " + (dir.Path() / "missing" / ".artefact-*.tmp.jsonl").string() +
                               ": No such file or directory");
  EXPECT_TRUE(dir.Entries().empty());
}

}  // namespace
}  // namespace murmel::processor
