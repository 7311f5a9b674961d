/*
 * Checks the debug log by reading back what reaches the disk, and checks the worker count with
 * given CPU numbers. The log tests build the same chain as the program, from file to sink to
 * logger to prefixed logger. Those that use the fixed log name first switch into a temporary
 * directory, so no log is left where the tests were started. A threaded test then confirms that
 * lines stay whole and in order.
 */
#include "debugsink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testutil/testutil.h"

namespace murmel::cmd {
namespace {

// Runs the test body in another working directory and returns to the old one.
class ScopedChdir {
 public:
  // The old directory is recorded in the initializer, before the body changes it. The working
  // directory belongs to the whole process, so tests using this class must not run in parallel
  // threads.
  explicit ScopedChdir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::filesystem::path old_;
};

TEST(DebugLogTest, WithoutDebugNoFileIsCreatedAndEveryLineIsDiscarded) {
  testutil::TempDir dir;
  // Declared after dir and so destroyed first: the process leaves the temporary directory before
  // dir's own destructor runs.
  ScopedChdir cd(dir.Path());
  std::expected<std::shared_ptr<logFile>, Error> log = openDebugLog(false);
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, nullptr);
  auto sink = std::make_shared<debugSink>(*log);
  EXPECT_TRUE(sink->Disabled());
  const processor::debugLogger logger = sinkLogger(sink);
  EXPECT_FALSE(logger) << "the disabled sink gives the empty logger";
  // Calling an empty logger must be harmless, since code that logs doesn't have to test for it
  // first.
  logger.Logf("dropped {}", 1);
  withFilePrefix("/in/a.wav", logger).Logf("dropped too");
  EXPECT_FALSE(withFilePrefix("/in/a.wav", logger));
  sink->Logf("dropped as well");
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(DebugLogTest, WithDebugAPreviousLogIsTruncatedAndEachCallIsOneLine) {
  testutil::TempDir dir;
  ScopedChdir cd(dir.Path());
  {
    std::ofstream old{std::string(kDebugLogName)};
    old << "a previous run's lines\nmore\n";
  }
  std::expected<std::shared_ptr<logFile>, Error> log = openDebugLog(true);
  ASSERT_TRUE(log) << log.error().Message();
  ASSERT_NE(*log, nullptr);
  auto sink = std::make_shared<debugSink>(*log);
  const processor::debugLogger logger = sinkLogger(sink);
  logger.Logf("[POOL] Sending AllCompleteMsg");
  withFilePrefix("/in/ep 1.wav", logger).Logf("[POOL] Starting ProcessAudio for {}", "/in/ep 1.wav");
  (*log)->Close();
  (*log)->Close();  // a second close does nothing
  EXPECT_EQ(testutil::ReadFile(dir.File(std::string(kDebugLogName))),
            "[POOL] Sending AllCompleteMsg\n[ep 1.wav] [POOL] Starting ProcessAudio for /in/ep 1.wav\n");
}

TEST(DebugLogTest, AnUncreatableLogIsReportedWithItsNameAndCause) {
  testutil::TempDir dir;
  // The parent folder doesn't exist, and O_CREAT creates a file but no directories, so the open
  // fails with ENOENT.
  const std::string path = (dir.Path() / "missing" / "log.txt").string();
  std::expected<std::shared_ptr<logFile>, Error> log = openDebugLogAt(path);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().Message(),
            "failed to open debug log " + path + ": open " + path + ": No such file or directory");
  EXPECT_TRUE(log.error().Unwrap()) << "the cause stays wrapped";
}

TEST(DebugLogTest, FilePrefixIsTheBaseNameTakenLiterally) {
  struct Case {
    std::string path;
    std::string want;
  };
  // The name full of braces and percent signs would break or change the output if the prefix were
  // used as a format string. A trailing slash is ignored, so "/in/dir/" gives "dir".
  const std::vector<Case> cases = {
      {"/in/show.wav", "[show.wav] line 7"},
      {"relative/take.flac", "[take.flac] line 7"},
      {"/in/100% {raw} %s%d.wav", "[100% {raw} %s%d.wav] line 7"},
      {"/in/dir/", "[dir] line 7"},
      {"-", "[-] line 7"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    processor::debugLogger base([&](std::string_view line) { lines.emplace_back(line); });
    withFilePrefix(c.path, base).Logf("line {}", 7);
    ASSERT_EQ(lines.size(), 1U) << c.path;
    EXPECT_EQ(lines[0], c.want);
  }
}

TEST(DebugLogTest, LinesOfManyThreadsNeverInterleave) {
  testutil::TempDir dir;
  const std::filesystem::path path = dir.File("log.txt");
  std::expected<std::shared_ptr<logFile>, Error> log = openDebugLogAt(path.string());
  ASSERT_TRUE(log);
  auto sink = std::make_shared<debugSink>(*log);
  const processor::debugLogger logger = sinkLogger(sink);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string payload(300, 'x');
  {
    // The jthreads join when this scope ends, so all lines are written before the file is closed
    // and read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop variable changes while earlier threads are still
      // running.
      threads.emplace_back([&, t] {
        const processor::debugLogger fileLog = withFilePrefix("/in/t" + std::to_string(t) + ".wav", logger);
        for (int i = 0; i < kLines; ++i) {
          fileLog.Logf("{} {} {}", i, payload, t);
        }
      });
    }
  }
  (*log)->Close();

  // Each line must be exactly "[t<T>.wav] <i> <payload> <T>".
  std::istringstream in(testutil::ReadFile(path));
  // The next line number expected from each thread.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    // The checks rely on a one-digit thread number: "[t" fills positions 0 and 1, the digit
    // position 2, ".wav] " positions 3 to 8, and the message starts at 9. More than ten threads
    // would need a different parser.
    ASSERT_TRUE(line.starts_with("[t") && line.size() > 9 && line.substr(3, 6) == ".wav] ") << line.substr(0, 80);
    const int t = line[2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    const std::string rest = line.substr(9);
    const size_t blank = rest.find(' ');
    ASSERT_NE(blank, std::string::npos);
    const int i = std::stoi(rest.substr(0, blank));
    ASSERT_EQ(rest.substr(blank + 1), payload + " " + std::to_string(t)) << line.substr(0, 80);
    // Lines of different threads may alternate freely, but within one thread the numbers must run
    // 0, 1, 2 without a gap or a repeat.
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << "each thread's lines keep their order";
  }
  // 8 threads with 400 lines each make 3200, so a lost line at the end of a thread's output is
  // noticed too.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(ResolveJobsTest, FileCountCappedAtTheCPUsAndAtLeastOne) {
  struct Case {
    int64_t files, cpus, want;
  };
  const std::vector<Case> cases = {{2, 1, 1}, {5, 8, 5}, {8, 8, 8}, {20, 8, 8}, {0, 8, 1}, {1, 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(resolveJobsFor(c.files, c.cpus), c.want) << c.files << " files on " << c.cpus << " CPUs";
  }
  EXPECT_GE(availableCPUs(), 1);
  EXPECT_EQ(resolveJobs(1), 1);
  // Assumes a machine with at most 100000 CPUs, so that the CPU count is the limit that applies.
  EXPECT_EQ(resolveJobs(100000), availableCPUs());
}

}  // namespace
}  // namespace murmel::cmd
