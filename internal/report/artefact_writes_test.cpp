// Every artefact written beside an input is whole or absent: a write that
// fails part-way (here: the file-size limit, as a full disk would) leaves the
// earlier whole file, or none, and no temporary.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/file_descriptor.h"
#include "processor/runrecord.h"
#include "processor/sidecars.h"
#include "processor/spectrogram.h"
#include "report/report.h"
#include "testutil/testutil.h"

namespace murmel::report {
namespace {

namespace fs = std::filesystem;

// Runs write in a child process that may not grow any file past limit bytes;
// with SIGXFSZ ignored the write that would fails with EFBIG. The child's
// status: 1 when write reported an error, 0 when it reported none.
int writeWithFileLimit(rlim_t limit, const std::function<Error()>& write) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::_exit(write() ? 1 : 0);
  }
  int status = 0;
  RetryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ArtefactWritesTest, AWriteThatFailsPartWayLeavesTheEarlierWholeFileAndNoTemporary) {
  testutil::TempDir sources;
  const std::string tone = sources.File("tone.flac").string();
  ASSERT_TRUE(testutil::MakeAudio(tone, "sine=frequency=440:sample_rate=44100:duration=1", {"-c:a", "flac"}));

  processor::AudioMeasurements m;
  for (int i = 0; i < 300; ++i) {
    processor::IntervalSample s;
    s.Timestamp = processor::Nanoseconds(int64_t{i} * 250'000'000);
    m.Regions.IntervalSamples.push_back(s);
  }
  const processor::RunRecord record = processor::NewAnalysisRunRecord("/rec/talk.wav", &m);
  constexpr rlim_t kLimit = 512;  // far less than any of the artefacts below
  ASSERT_GT(RenderMarkdown(&record, Timings{}).size(), kLimit);

  const struct {
    const char* name;
    const char* file;  // the artefact that fails
    std::function<Error(const fs::path& dir)> write;
    bool earlierStays;  // a failed render removes its image instead
  } cases[] = {
      {"report", "talk-wav-analysis.md",
       [&](const fs::path& dir) { return WriteMarkdownReport(&record, Timings{}, (dir / "talk-wav-analysis.md")); },
       true},
      {"record", "talk-wav-analysis.json",
       [&](const fs::path& dir) { return processor::WriteRunRecord(&record, dir / "talk-wav-analysis.json"); }, true},
      {"sidecars", "talk-wav-analysis.intervals.jsonl",
       [&](const fs::path& dir) { return processor::WriteRunRecordSidecars(&m, dir / "talk-wav-analysis.json"); },
       true},
      {"spectrogram", "talk-wav-analysis.spectrogram-whole-input.png",
       [&](const fs::path& dir) {
         return processor::generateSpectrogram(std::stop_token(), tone, std::nullopt,
                                               dir / "talk-wav-analysis.spectrogram-whole-input.png");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const fs::path artefact = dir.File(c.file);
    testutil::WriteFile(artefact, "an earlier whole artefact");
    EXPECT_EQ(writeWithFileLimit(kLimit, [&] { return c.write(dir.Path()); }), 1) << "the failure is reported";
    if (c.earlierStays) {
      EXPECT_EQ(testutil::ReadFile(artefact), "an earlier whole artefact");
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{c.file}) << "no temporary remains";
    } else {
      EXPECT_TRUE(dir.Entries().empty()) << ::testing::PrintToString(dir.Entries());
    }

    // And without the limit the same write replaces the earlier file whole.
    ASSERT_FALSE(c.write(dir.Path()));
    EXPECT_GT(fs::file_size(artefact), kLimit);
  }
}

}  // namespace
}  // namespace murmel::report
