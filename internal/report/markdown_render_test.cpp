// The written report read back through a GFM parser, as a reader's viewer
// would show it: every image link must lead to the image beside the report,
// and file names and glosses must show as their own text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "processor/processor.h"
#include "processor/runrecord.h"
#include "processor/spectrogram.h"
#include "report/metrics.h"
#include "report/report.h"
#include "testutil/testutil.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace murmel::report {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The report as HTML, rendered by cmark-gfm with GitHub's extensions.
std::string renderGFM(const fs::path& markdown, const testutil::TempDir& scratch) {
  std::vector<std::string> args{MURMEL_CMARK_GFM_PROGRAM,
                                "-e",
                                "table",
                                "-e",
                                "strikethrough",
                                "-e",
                                "autolink",
                                "-e",
                                "tagfilter",
                                "--to",
                                "html",
                                markdown.string()};
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const std::string out = scratch.File("rendered.html").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "could not start " << args[0];
    return "";
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << " failed on " << markdown;
  return testutil::ReadFile(out);
}

std::string htmlUnescape(const std::string& s) {
  static const std::pair<std::string_view, char> kEntities[] = {{"&amp;", '&'},  {"&lt;", '<'},    {"&gt;", '>'},
                                                                {"&quot;", '"'}, {"&#x27;", '\''}, {"&#39;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool matched = false;
    for (const auto& [entity, c] : kEntities) {
      if (s.compare(i, entity.size(), entity) == 0) {
        out += c;
        i += entity.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      out += s[i++];
    }
  }
  return out;
}

// The texts between each open and close tag in text, in order.
std::vector<std::string> elements(const std::string& text, std::string_view open, std::string_view close) {
  std::vector<std::string> out;
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    const size_t end = text.find(close, at);
    if (end == std::string::npos) {
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + close.size();
  }
  return out;
}

// The cells of every table body row, as rendered HTML.
std::vector<std::vector<std::string>> tableRows(const std::string& html) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& row : elements(html, "<tr>", "</tr>")) {
    std::vector<std::string> cells = elements(row, "<td>", "</td>");
    if (!cells.empty()) {
      rows.push_back(std::move(cells));
    }
  }
  return rows;
}

// The second cell of the row whose first cell is label, as the reader sees
// it; a cell holding markup (emphasis, HTML, a link) is reported as such.
std::string cellAfter(const std::vector<std::vector<std::string>>& rows, const std::string& label) {
  for (const auto& row : rows) {
    if (row.size() >= 2 && row[0] == label) {
      if (row[1].find('<') != std::string::npos) {
        return "markup: " + row[1];
      }
      return htmlUnescape(row[1]);
    }
  }
  return "no row " + label;
}

// The file an image link leads to, resolved against the report's folder as
// a browser resolves a relative reference (RFC 3986): a scheme, a bad
// percent escape or a path that does not name a file in dir gives "".
std::string linkedFile(const std::string& src, const fs::path& dir) {
  const size_t colon = src.find(':');
  if (colon != std::string::npos && src.find('/') > colon) {
    return "";  // the first segment reads as a scheme
  }
  std::string path = src.substr(0, src.find_first_of("?#"));
  if (path.starts_with("./")) {
    path.erase(0, 2);
  }
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      return "";
    }
    decoded += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  if (decoded.empty() || decoded.find('/') != std::string::npos || !fs::is_regular_file(dir / decoded)) {
    return "";
  }
  return decoded;
}

std::vector<std::string> imageSources(const std::string& html) {
  std::vector<std::string> srcs;
  for (const std::string& src : elements(html, "<img src=\"", "\"")) {
    srcs.push_back(htmlUnescape(src));
  }
  return srcs;
}

std::vector<std::string> linkTargets(const std::string& html) {
  std::vector<std::string> hrefs;
  for (const std::string& href : elements(html, "<a href=\"", "\"")) {
    hrefs.push_back(htmlUnescape(href));
  }
  return hrefs;
}

std::shared_ptr<processor::AudioMeasurements> measurementsWithBothRegions() {
  auto m = std::make_shared<processor::AudioMeasurements>();
  m->Loudness.InputI = -23;
  m->Duration = 30;
  processor::NoiseProfile room;
  room.Start = 1s;
  room.Duration = 2s;
  m->Regions.Noise = room;
  m->Regions.ElectedRoomToneSample = processor::RegionSample{};
  processor::SpeechCandidateMetrics speech;
  speech.Region = {5s, 15s, 10s};
  m->Regions.SpeechCandidates = {speech};
  m->Regions.SpeechProfileIndex = 0;
  return m;
}

// Empty stand-ins for the rendered images, beside the report.
void touchImages(const processor::RunRecord& rec, const fs::path& dir) {
  for (const processor::SpectrogramImage& image : rec.Spectrograms) {
    std::ofstream(dir / image.Path).put('\n');
  }
}

struct writtenReport {
  fs::path path;
  processor::RunRecord record;
};

// The processing-mode report of an input called name, with the names the
// orchestration gives its output, report and spectrograms.
writtenReport writeProcessingReport(const fs::path& dir, const std::string& name) {
  processor::ProcessingResult result;
  result.InputPath = (dir / name).string();
  result.OutputPath = processor::generateLUFSOutputPath(result.InputPath, 16);
  result.Measurements = measurementsWithBothRegions();
  result.InputMetadata = {48000, 1, 30, 0, {}};
  result.FilteredMeasurements = processor::OutputMeasurements{};
  processor::NormalisationResult norm;
  norm.EffectiveTargetI = -16;
  norm.FinalMeasurements = processor::OutputMeasurements{};
  result.NormResult = norm;
  writtenReport out{fs::path(), processor::NewRunRecord(result)};
  const std::string stem = result.OutputPath.substr(0, result.OutputPath.size() - std::string_view(".flac").size());
  out.record.Spectrograms = processor::DeriveSpectrogramImages(&out.record, stem, {"before", "after"});
  touchImages(out.record, dir);
  out.path = stem + ".md";
  Timings timings;
  timings.Pass1 = 2s;
  EXPECT_FALSE(WriteMarkdownReport(&out.record, timings, out.path.string()));
  return out;
}

// The analysis-only report of an input called name.
writtenReport writeAnalysisReport(const fs::path& dir, const std::string& name) {
  const std::string input = (dir / name).string();
  const auto measurements = measurementsWithBothRegions();
  writtenReport out{AnalysisReportPath(input), processor::NewAnalysisRunRecord(input, measurements.get())};
  std::string stem = out.path.string();
  stem.resize(stem.size() - std::string_view(".md").size());
  out.record.Spectrograms = processor::DeriveSpectrogramImages(&out.record, stem, {"input"});
  touchImages(out.record, dir);
  EXPECT_FALSE(WriteMarkdownReport(&out.record, Timings{}, out.path.string()));
  return out;
}

// Names a podcaster's recorder, a guest or a shell can produce; each breaks
// a link destination or reads as Markdown when written as it stands.
const std::vector<std::string>& awkwardNames() {
  static const std::vector<std::string> names{
      "Episode #12.wav",
      "what?.wav",
      "100% take.wav",
      "we:ird.wav",
      "star*bold*.wav",
      "a<b>.wav",
      "_under_ score_.wav",
      "pipe|name.wav",
      "back\\slash.wav",
      "[link](x).wav",
      "paren(.wav",
      "amp&amp;.wav",
      "&copy; tick`code`.wav",
      "~~struck~~ ~one~.wav",
      "\xC3\x89pisode \xC3\xBCn\xC3\xAF.flac",
      "<http:x>.wav",
      "trail\\",
      "take.2.flac",
  };
  return names;
}

TEST(MarkdownRenderTest, ImageLinksReachTheirFilesAndNamesShowAsTheyAre) {
  for (const std::string& name : awkwardNames()) {
    for (const bool processing : {true, false}) {
      SCOPED_TRACE((processing ? "processing: " : "analysis-only: ") + name);
      testutil::TempDir dir;
      const writtenReport report =
          processing ? writeProcessingReport(dir.Path(), name) : writeAnalysisReport(dir.Path(), name);
      ASSERT_EQ(report.record.Spectrograms.size(), processing ? 6U : 3U);
      const std::string html = renderGFM(report.path, dir);

      const std::vector<std::string> srcs = imageSources(html);
      ASSERT_EQ(srcs.size(), report.record.Spectrograms.size()) << html;
      std::vector<std::string> broken;
      for (size_t i = 0; i < srcs.size(); ++i) {
        if (linkedFile(srcs[i], dir.Path()) != report.record.Spectrograms[i].Path) {
          broken.push_back(srcs[i]);
        }
      }
      EXPECT_TRUE(broken.empty()) << "links that miss their image: " << ::testing::PrintToString(broken);
      // Each picture links to its full-size file.
      const std::vector<std::string> hrefs = linkTargets(html);
      ASSERT_EQ(hrefs.size(), srcs.size()) << html;
      for (size_t i = 0; i < hrefs.size(); ++i) {
        EXPECT_EQ(linkedFile(hrefs[i], dir.Path()), report.record.Spectrograms[i].Path) << hrefs[i];
      }

      const auto rows = tableRows(html);
      EXPECT_EQ(cellAfter(rows, "Input file"), name);
      if (processing) {
        EXPECT_EQ(cellAfter(rows, "Output file"), fs::path(report.path).replace_extension(".flac").filename().string());
      } else {
        EXPECT_EQ(cellAfter(rows, "Output file"), "no row Output file");
      }
    }
  }
}

TEST(MarkdownRenderTest, APictureThatWasNotMadeIsNotLinked) {
  testutil::TempDir dir;
  writtenReport report = writeProcessingReport(dir.Path(), "talk.wav");
  // The speech render failed, and removed its file.
  std::vector<std::string> kept;
  for (processor::SpectrogramImage& image : report.record.Spectrograms) {
    if (image.Kind == "speech") {
      image.File = processor::SpectrogramFile::NotMade;
      fs::remove(dir.Path() / image.Path);
    } else {
      kept.push_back(image.Path);
    }
  }
  ASSERT_EQ(kept.size(), 4U);
  ASSERT_FALSE(WriteMarkdownReport(&report.record, Timings{}, report.path.string()));
  const std::string html = renderGFM(report.path, dir);
  std::vector<std::string> linked;
  for (const std::string& src : imageSources(html)) {
    linked.push_back(linkedFile(src, dir.Path()));
  }
  EXPECT_EQ(linked, kept);
  for (const std::string& href : linkTargets(html)) {
    EXPECT_NE(linkedFile(href, dir.Path()), "") << "a link to a picture that is not there: " << href;
  }
  EXPECT_EQ(elements(html, "<em>", "</em>"),
            (std::vector<std::string>{"The picture could not be made.", "The picture could not be made."}));
}

TEST(MarkdownRenderTest, GlossesShowAsWritten) {
  testutil::TempDir dir;
  const writtenReport report = writeProcessingReport(dir.Path(), "talk.wav");
  const auto rows = tableRows(renderGFM(report.path, dir));
  // The first row of each label; the glosses hold "*", "_", "|" and "[...]".
  const std::pair<const char*, metricKey> cases[] = {
      {"Dynamic range", "dynamic_range_db"}, {"Sample peak", "sample_peak_dbfs"}, {"Target offset", "target_offset_db"},
      {"Spectral centroid", "centroid_hz"},  {"Noise floor", "floor_dbfs"},       {"Min level", "min_level_dbfs"},
  };
  for (const auto& [label, key] : cases) {
    EXPECT_EQ(cellAfter(rows, label), definitionText(key)) << label;
  }
}

}  // namespace
}  // namespace murmel::report
