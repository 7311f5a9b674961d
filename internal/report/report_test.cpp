/*
 * Tests the report as a whole: which sections appear and how they are spaced, the name derived
 * from an input path, and how the file is written. Rendering is checked at two extremes, an almost
 * empty record and one from fullRecord with its optional blocks filled. The write tests reuse
 * fullRecord, compare the file with what RenderMarkdown returns, and use a fresh temporary
 * directory each. Two failures are provoked, one when the temporary file is created and one when
 * it is renamed.
 */
#include "report/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testutil/testutil.h"

namespace murmel::report {
namespace {

using namespace std::chrono_literals;
using processor::RunRecord;

// A record in which every block is present.
RunRecord fullRecord() {
  // Most blocks are default-constructed: what matters to the tests is that a block is present, not
  // the values in it.
  RunRecord r;
  r.Run.InputFile = "ep-LUFS-16-processed.flac";
  r.Run.Version = "0.1.0";
  r.Run.DurationS = 61;
  r.Run.SampleRateHz = 48000;
  r.Run.Channels = 2;
  r.Loudness.Stages.Input = processor::InputLoudnessMetrics{};
  r.Loudness.Stages.Filtered = processor::OutputLoudnessMetrics{};
  r.Loudness.Stages.Final = processor::OutputLoudnessMetrics{};
  r.Dynamics.Stages.Input = processor::DynamicsMetrics{};
  r.Spectral.Stages.Input = processor::SpectralMetrics{};
  r.Noise = processor::NoiseMetrics{};
  processor::RegionsBlock regions;
  regions.RoomTone.Elected = processor::noiseProfileRecord(processor::NoiseProfile{});
  regions.RoomTone.Samples.Input = processor::RegionSample{};
  regions.Speech.Elected = processor::speechProfileRecord(processor::SpeechCandidateMetrics{});
  // The room tone gets no such summary, which is why the expected headings list "**Candidates**"
  // under Speech alone.
  regions.Speech.CandidatesSummary = processor::CandidatesSummary{4, 0.75};
  regions.Speech.Samples.Final = processor::RegionSample{};
  regions.GateStatistics = processor::GateStatistics{};
  r.Regions = regions;
  r.Filters = processor::FiltersBlock{};
  // Filters has to be assigned first, as the arrow needs a block to reach into.
  r.Filters->Diagnostics = processor::AdaptiveDiagnostics{};
  processor::NormalisationResult n;
  // Set before the conversion below, which builds the record from n.
  n.LoudnormParsed = processor::LoudnormMeasured{};
  r.Normalisation = processor::normalisationRecord(n);
  r.IntervalSummary = processor::IntervalSummary{10, processor::RMSDistribution{}, 2.5};
  r.Spectrograms = {{"whole", "before", "a.png"}, {"whole", "after", "b.png"}};
  return r;
}

TEST(RenderMarkdownTest, AbsentRecordGivesNothing) { EXPECT_EQ(RenderMarkdown(nullptr, Timings{}), ""); }

TEST(RenderMarkdownTest, MinimalRecordHasTheFourAlwaysPresentSections) {
  RunRecord r;
  // A raw line break would split the table row in two; the expected cell shows a space in its
  // place.
  r.Run.InputFile = "take\none.wav";
  const std::string doc = RenderMarkdown(&r, Timings{});
  std::vector<std::string> headings;
  for (const std::string& line : testutil::LinesOf(doc)) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (line.rfind("#", 0) == 0) {
      headings.push_back(line);
    }
  }
  // With every timing at zero the processing summary is skipped, and the blocks this record lacks
  // add no headings.
  EXPECT_EQ(headings, (std::vector<std::string>{"# Audio Processing Report", "## Run", "## Loudness", "## Dynamics",
                                                "## Spectral"}));
  EXPECT_NE(doc.find("| Input file | take one.wav |\n"), std::string::npos);
  // One search string spans the end of one section and the start of the next, so it checks the
  // blank line between them as well as the table header, which has just the Input column here.
  EXPECT_NE(doc.find("| Input channels | 0 channels |\n\n## Loudness\n\n| Metric | Definition | Input |\n"),
            std::string::npos);
  EXPECT_NE(doc.find("|\n\n## Dynamics\n\n"), std::string::npos);
  EXPECT_TRUE(
      doc.ends_with("| Spectral roll-off | Frequency below which 85% of the cumulative magnitude lies. (Hz) "
                    "| - |\n"));
}

TEST(RenderMarkdownTest, FullRecordJoinsElevenSectionsWithSingleBlankLines) {
  const RunRecord r = fullRecord();
  Timings t;
  // One pass time above zero is enough to bring in the processing summary.
  t.Pass1 = 2s;
  t.RealTimeFactor = 30;
  const std::string doc = RenderMarkdown(&r, t);
  const std::vector<std::string> lines = testutil::LinesOf(doc);
  std::vector<std::string> headings;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Bold lines count as headings here too, since they title the smaller tables.
    if (lines[i].rfind("#", 0) == 0 || lines[i].rfind("**", 0) == 0) {
      headings.push_back(lines[i]);
      // Each heading is followed by exactly one blank line.
      ASSERT_LT(i + 2, lines.size());
      EXPECT_EQ(lines[i + 1], "") << lines[i];
      // Fails on a second blank line as well as on a heading with nothing after it. Another
      // heading may follow, as "### Room Tone" does after "## Regions".
      EXPECT_NE(lines[i + 2], "") << lines[i];
    }
  }
  EXPECT_EQ(headings, (std::vector<std::string>{
                          "# Audio Processing Report",
                          "## Run",
                          "## Processing Summary",
                          "## Loudness",
                          "## Dynamics",
                          "## Spectral",
                          "## Noise Floor",
                          "## Regions",
                          "### Room Tone",
                          "**Elected profile**",
                          "**Samples**",
                          "### Speech",
                          "**Elected profile**",
                          "**Candidates**",
                          "**Samples**",
                          "### Gate Statistics",
                          "## Spectrograms",
                          "### Whole file",
                          "**Before**",
                          "**After**",
                          "## Interval Summary",
                          "## Filter Chain",
                          "### Downmix",
                          "### Rumble high-pass",
                          "### Band-limit low-pass",
                          "### Noise removal",
                          "### Speech gate",
                          "### Levelling compressor",
                          "### De-esser",
                          "### Adaptation diagnostics",
                          "## Peak Limiter",
                          "## Loudnorm",
                          "## Click Remover",
                      }));
  // Three newlines in a row would mean two blank lines somewhere, including places the heading
  // loop doesn't look at.
  EXPECT_EQ(doc.find("\n\n\n"), std::string::npos);
  EXPECT_TRUE(doc.ends_with("| Method (m) | s |\n"));
  // With all three loudness stages present, the table gains the Filtered and Final columns.
  EXPECT_NE(doc.find("| Metric | Definition | Input | Filtered | Final |"), std::string::npos);
}

// Covers names and directories together. In "rec.d/show" the dot belongs to the directory and must
// not be read as an extension, while "rec//a/../show.mp3" and "./show.wav" show that the directory
// part comes out in its shortest form.
TEST(AnalysisReportPathTest, Cases) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/rec/show.wav", "/rec/show-wav-analysis.md"},
      {"/rec/show", "/rec/show-analysis.md"},
      {"/rec/take.2.flac", "/rec/take.2-flac-analysis.md"},
      {"/rec/show.", "/rec/show--analysis.md"},
      {"/rec/.wav", "/rec/-wav-analysis.md"},
      {"show.wav", "show-wav-analysis.md"},
      {"./show.wav", "show-wav-analysis.md"},
      {"rec//a/../show.mp3", "rec/show-mp3-analysis.md"},
      {"../rec/show.m4a", "../rec/show-m4a-analysis.md"},
      {"/show.wav", "/show-wav-analysis.md"},
      {"rec.d/show", "rec.d/show-analysis.md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnalysisReportPath(c.in), c.want) << c.in;
  }
}

TEST(WriteMarkdownReportTest, WritesTheWholeReportWithMode0644) {
  testutil::TempDir dir;
  const std::filesystem::path path = dir.File("ep.md");
  {
    // The old content is long, so leftover bytes after a shorter report would show in the
    // comparison. The inner scope closes the stream, and so flushes it, before the report is
    // written.
    std::ofstream old(path);
    old << std::string(100000, 'x');
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const RunRecord r = fullRecord();
  EXPECT_FALSE(WriteMarkdownReport(&r, Timings{}, path.string()));
  EXPECT_EQ(testutil::ReadFile(path), RenderMarkdown(&r, Timings{}));

  // A new file gets 0644 before the umask.
  const std::filesystem::path fresh = dir.File("fresh.md");
  // The umask belongs to the whole process. It is cleared so that the requested mode arrives
  // unmasked, and restored before the ASSERT below, which could leave the test early.
  const mode_t old = ::umask(0);
  const Error err = WriteMarkdownReport(&r, Timings{}, fresh.string());
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644U);

  // A null record is no error: it renders as empty text, which replaces the report written above.
  EXPECT_FALSE(WriteMarkdownReport(nullptr, Timings{}, path.string()));
  EXPECT_EQ(testutil::ReadFile(path), "");
}

TEST(WriteMarkdownReportTest, FailureNamesThePathAndKeepsTheCause) {
  testutil::TempDir dir;
  const RunRecord r = fullRecord();
  // The report is written through a temporary beside it, then renamed.
  const std::string missing = dir.File("no-such-dir/ep.md").string();
  const Error err = WriteMarkdownReport(&r, Timings{}, missing);
  ASSERT_TRUE(err);
  // The message carries the name pattern with a literal star rather than a generated name, so the
  // whole text can be compared exactly.
  const std::string cause = "failed to create temporary output next to " + missing + ": open " +
                            dir.File("no-such-dir/.artefact-*.tmp.md").string() + ": No such file or directory";
  EXPECT_EQ(err.Message(), "failed to write Markdown report to " + missing + ": " + cause);
  // Unwrapping gives the inner error without the report's own prefix.
  ASSERT_TRUE(err.Unwrap());
  EXPECT_EQ(err.Unwrap().Message(), cause);
  // The failed write must neither create the missing directory nor leave a file behind.
  EXPECT_TRUE(dir.Entries().empty());

  // A directory as the target lets the temporary file be written but makes the rename fail. The
  // temporary's generated name sits in the middle of the message, so only its start and end are
  // compared.
  const std::string asDir = dir.Path().string();
  const Error dirErr = WriteMarkdownReport(&r, Timings{}, asDir);
  ASSERT_TRUE(dirErr);
  EXPECT_TRUE(dirErr.Message().starts_with("failed to write Markdown report to " + asDir +
                                           ": failed to publish output to " + asDir + ": rename "))
      << dirErr.Message();
  EXPECT_TRUE(dirErr.Message().ends_with(".tmp " + asDir + ": Is a directory")) << dirErr.Message();
}

}  // namespace
}  // namespace murmel::report
