// Runs the built program as a user would, with standard input from
// /dev/null and standard output and error redirected to files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file_descriptor.h"
#include "testutil/loudness_meter.h"
#include "testutil/terminal.h"
#include "testutil/testutil.h"

// POSIX leaves the declaration of environ to the program. Both spawns below pass it on, so the
// child runs with the environment of the test process.
extern char** environ;

namespace murmel::cmd {
namespace {

namespace fs = std::filesystem;

struct runResult {
  // Stays -1 when the program could not be started. A real run cannot give that value: exit codes
  // are 0 to 255 and a death by signal is stored as 128 plus its number.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs murmel-tone with the arguments in the working directory, without a
// shell, standard input read from stdinPath.
runResult runProgram(const std::vector<std::string>& args, const fs::path& cwd,
                     const std::string& stdinPath = "/dev/null") {
  // The captured output gets a folder of its own, because the tests compare the listing of the
  // working directory name by name and two extra files there would fail them.
  testutil::TempDir capture;
  const std::string outPath = capture.File("stdout").string();
  const std::string errPath = capture.File("stderr").string();
  posix_spawn_file_actions_t actions;
  // The child carries out these actions in the order they were added. The change of directory
  // comes last, so a relative stdinPath would be looked up from the test's own directory and not
  // from cwd.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> argv = {MURMEL_TONE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers lead into the strings of argv, so argv must not be changed or destroyed before
  // the spawn. The array has to end with a null pointer, which is how the callee finds its length.
  std::vector<char*> cargv;
  for (std::string& a : argv) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);

  runResult r;
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, so rc itself goes into the
  // failure message. It takes the path as given and does not search PATH.
  const int rc = posix_spawn(&pid, MURMEL_TONE_BINARY, &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << rc;
    return r;
  }
  int status = 0;
  // A signal to the test process can make waitpid return early. Without the retry, status would
  // keep its 0 and the unfinished run would look like a success.
  RetryOnInterrupt([&] { return waitpid(pid, &status, 0); });
  // Follows the shell's convention, so one number covers both endings: an exit with 80 gives 80,
  // an abort by SIGABRT (6) gives 134.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = testutil::ReadFile(outPath);
  r.err = testutil::ReadFile(errPath);
  return r;
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

constexpr const char* kUsage = "Usage:\n  murmel-tone [<files> ...] [flags]\n";
// An expression for FFmpeg's aevalsrc: a 220 Hz tone whose level swings with a period of 2 s, over
// faint noise, for 4 s. The factor 0.6+0.4*sin runs from 0.2 to 1.0, so the tone's amplitude moves
// between 0.06 and 0.3. One expression makes one channel.
constexpr const char* kVoiceLike = "aevalsrc=0.3*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*0.5*t))+0.003*random(0):s=44100:d=4";

TEST(ProgramTest, NoInputFilesIsStatusOneWithTheErrorAndTheHelpAndNoLog) {
  testutil::TempDir dir;
  // The flag is a valid one, so this is a run that lacks files and not a command line that fails
  // to parse. That is why the status is 1 here and 80 in the next test.
  const runResult r = runProgram({"--debug"}, dir.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No input files specified\n");
  EXPECT_TRUE(contains(r.out, kUsage)) << r.out;
  EXPECT_TRUE(dir.Entries().empty()) << "no debug log without input files";
}

TEST(ProgramTest, CommandLineErrorsAreStatus80WithTheHelpThenTheErrorLine) {
  testutil::TempDir dir;
  fs::create_directory(dir.File("folder"));
  // One byte is enough, since the cases below are refused over their arguments and the content
  // plays no part in what they expect.
  std::ofstream(dir.File("take.wav")) << "x";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The arguments are relative names while the expected messages hold the full path. The second
  // case puts a good file first, so one missing file is enough to refuse the whole command line;
  // the third shows that --version does not skip the check of the files.
  const std::vector<Case> cases = {
      {{"folder"}, "murmel-tone: error: \"" + dir.File("folder").string() + "\" exists but is a directory\n"},
      {{"take.wav", "missing.wav"},
       "murmel-tone: error: stat " + dir.File("missing.wav").string() + ": No such file or directory\n"},
      {{"--version", "missing.wav"},
       "murmel-tone: error: stat " + dir.File("missing.wav").string() + ": No such file or directory\n"},
      {{"--no-such-flag", "take.wav"}, "murmel-tone: error: The following argument was not expected: --no-such-flag\n"},
  };
  for (const Case& c : cases) {
    const runResult r = runProgram(c.args, dir.Path());
    EXPECT_EQ(r.status, 80) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(contains(r.out, kUsage)) << c.args[0];
    EXPECT_TRUE(r.out.ends_with("\n\n")) << "an empty line after the help";
  }
}

TEST(ProgramTest, VersionAndHelpAreStatusZero) {
  testutil::TempDir dir;
  std::ofstream(dir.File("take.wav")) << "x";
  // The file has to exist even though the version is all that is asked for: with a missing one the
  // status would be 80, as in the test above. Its content is no audio, and the run still succeeds.
  const runResult version = runProgram({"take.wav", "-v"}, dir.Path());
  EXPECT_EQ(version.status, 0);
  // The comparison is byte for byte, including U+FE0F after the symbol, which asks for its emoji
  // form. A new version number has to be entered here too.
  EXPECT_EQ(version.out, "Murmel Tone \U0001F5E3\uFE0F\nVersion: 0.7.1\n\n");
  EXPECT_EQ(version.err, "");

  const runResult help = runProgram({"--help"}, dir.Path());
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, kUsage));
  EXPECT_TRUE(contains(help.out, "Enable debug logging to murmel-tone-debug.log"));
  EXPECT_EQ(help.err, "");
}

TEST(ProgramTest, AnalysisOnlyWithRedirectedOutputWritesTheReportAndRecordBesideTheInput) {
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::MakeAudio(dir.File("take.wav"), kVoiceLike));
  const runResult r = runProgram({"-a", "--debug", "take.wav"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Analysing 1 files…\n🗸 take.wav → take-wav-analysis.md\n   Recording  "))
      << r.out;
  // Two newlines belong to the lines matched above, the third ends the line that begins with
  // "Recording", and one more follows.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "redirected output carries no escape sequences";
  // The whole listing is compared, so a stray file fails the test as surely as a missing one. The
  // order is that of the bytes: "take-" sorts before "take." because '-' is 0x2D and '.' is 0x2E.
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"murmel-tone-debug.log", "take-wav-analysis.json",
                                                     "take-wav-analysis.md", "take.wav"}));
  const std::string log = testutil::ReadFile(dir.File("murmel-tone-debug.log"));
  EXPECT_TRUE(contains(log, "[ANALYSIS] No TTY available, running without progress UI\n"));
  EXPECT_TRUE(contains(
      log, "[take.wav] [ANALYSIS-POOL] Starting AnalyseOnlyDetailed for " + dir.File("take.wav").string() + "\n"))
      << "the pipeline gets the absolute path";
}

TEST(ProgramTest, AnalysisOnlyDiagnosticsAddTheSidecarsAndTheInputSpectrograms) {
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::MakeAudio(dir.File("take.wav"), kVoiceLike));
  const runResult r = runProgram({"-a", "--diagnostics", "take.wav"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* name : {"take-wav-analysis.md", "take-wav-analysis.json", "take-wav-analysis.intervals.jsonl",
                           "take-wav-analysis.candidates.jsonl", "take-wav-analysis.spectrogram-whole-input.png"}) {
    EXPECT_TRUE(fs::exists(dir.File(name))) << name;
  }
  const std::string record = testutil::ReadFile(dir.File("take-wav-analysis.json"));
  // Goes through what is really in the folder instead of a fixed list, so a further picture would
  // also have to be in the record. The quotes around the name make the match a whole JSON string
  // and not the tail of a longer one.
  for (const std::string& entry : dir.Entries()) {
    if (entry.ends_with(".png")) {
      EXPECT_TRUE(contains(record, "\"" + entry + "\"")) << entry << " is listed in the record";
    }
    EXPECT_FALSE(entry.starts_with(".")) << "no temporary file is left: " << entry;
  }
  // The report, written again after the render, links the picture.
  const std::string report = testutil::ReadFile(dir.File("take-wav-analysis.md"));
  // The leading "](" makes this the target of a Markdown link; the bare file name in the text
  // would not do.
  EXPECT_TRUE(contains(report, "](take-wav-analysis.spectrogram-whole-input.png)")) << report;
  EXPECT_FALSE(contains(report, "Not made yet")) << report;
}

TEST(ProgramTest, ProcessingDiagnosticsLeaveAReportThatLinksEveryPictureMade) {
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::MakeAudio(dir.File("take.wav"), kVoiceLike));
  const runResult r = runProgram({"--diagnostics", "take.wav"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string report = testutil::ReadFile(dir.File("take-LUFS-16-processed.md"));
  // A malformed or empty record makes parse throw, which GoogleTest reports as a failure of this
  // test.
  const nlohmann::json record = nlohmann::json::parse(testutil::ReadFile(dir.File("take-LUFS-16-processed.json")));
  // Without this lower limit an empty list would skip the loop and the test would pass with no
  // picture checked.
  ASSERT_GE(record["spectrograms"].size(), 2U);
  for (const auto& image : record["spectrograms"]) {
    const std::string path = image["path"].get<std::string>();
    ASSERT_TRUE(fs::exists(dir.File(path))) << path;
    // The expected text is an image wrapped in a link to itself, [![kind stage](path)](path), with
    // the three values taken from the record. Report and record must therefore agree on name, kind
    // and stage.
    EXPECT_TRUE(contains(report, "[![" + image["kind"].get<std::string>() + " " + image["stage"].get<std::string>() +
                                     "](" + path + ")](" + path + ")"))
        << path;
  }
  EXPECT_FALSE(contains(report, "Not made yet")) << report;
  EXPECT_FALSE(contains(report, "could not be made")) << report;
}

TEST(ProgramTest, AnalysisOnlyCountsAFileThatCannotBeOpened) {
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::MakeAudio(dir.File("good.wav"), kVoiceLike));
  std::ofstream(dir.File("notes.wav")) << "not audio at all";
  // The unreadable file comes first on purpose: the report and record of good.wav then show that
  // one failure does not end the run, although the status is still 1.
  const runResult r = runProgram({"--analysis-only", "notes.wav", "good.wav"}, dir.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Analysis failed for " + dir.File("notes.wav").string() +
                                ": failed to open input file: "))
      << r.err;
  EXPECT_TRUE(fs::exists(dir.File("good-wav-analysis.md")));
  EXPECT_TRUE(fs::exists(dir.File("good-wav-analysis.json")));
  EXPECT_FALSE(fs::exists(dir.File("notes-wav-analysis.md")));
}

TEST(ProgramTest, ProcessingWithoutATerminalPublishesTheFileItsReportAndRecord) {
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::MakeAudio(dir.File("take.wav"), kVoiceLike));
  const runResult r = runProgram({"take.wav"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::vector<std::string> entries = dir.Entries();
  // Four entries are the input, the FLAC file, its report and its record. The checks below index
  // into the list, so the count has to hold before they run.
  ASSERT_EQ(entries.size(), 4U) << ::testing::PrintToString(entries);
  // "take-LUFS-<n>-processed.flac" comes first in name order.
  const std::string& flac = entries[0];
  ASSERT_TRUE(flac.starts_with("take-LUFS-") && flac.ends_with("-processed.flac")) << ::testing::PrintToString(entries);
  // 10 is the length of "take-LUFS-". For "take-LUFS-16-processed.flac", 27 characters long, the
  // count is 27 - 10 - 15 = 2, which leaves "16".
  const std::string digits = flac.substr(10, flac.size() - 10 - std::string("-processed.flac").size());
  ASSERT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << flac;
  // Drops the 5 characters of ".flac". The three outputs must share this stem, and the comparison
  // that follows relies on ".flac", ".json" and ".md" being in name order.
  const std::string stem = flac.substr(0, flac.size() - 5);
  EXPECT_EQ(entries, (std::vector<std::string>{stem + ".flac", stem + ".json", stem + ".md", "take.wav"}));
  // This key is also what earlierArtefactReason looks for before it takes a JSON file for a run
  // record.
  EXPECT_TRUE(contains(testutil::ReadFile(dir.File(stem + ".json")), "\"schema_version\": 1"));
  // The view closed because every file was done, so the summary follows it.
  EXPECT_TRUE(contains(r.out, stem + ".flac")) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos)
      << "redirected output carries no screen, cursor or colour sequence: " << ::testing::PrintToString(r.out);
}

TEST(ProgramTest, PipedStandardInputIsNoKeystroke) {
  // `echo q | murmel-tone take.wav`, or a shell loop reading a list: the
  // input is not the user's keys.
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::MakeAudio(dir.File("take.wav"), kVoiceLike));
  std::ofstream(dir.File("keys.txt")) << "q\n";
  const runResult r = runProgram({"take.wav"}, dir.Path(), dir.File("keys.txt").string());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> entries = dir.Entries();
  // Counts the processed files instead of comparing the listing, because the folder also holds
  // keys.txt.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) { return e.ends_with("-processed.flac"); }),
            1)
      << ::testing::PrintToString(entries);
  // "Not processed" is what a stopped run prints under a file it did not finish, as the Ctrl-C
  // test below expects. Its absence shows that the "q" was not taken for a key.
  EXPECT_FALSE(contains(r.out, "Not processed")) << r.out;
}

// What a pipe brings back from the program, as it comes.
class pipeReader {
 public:
  // The descriptor is borrowed and is not closed here, so it must stay open until the thread has
  // ended. The thread ends when the pipe does, which takes the closing of every write end, the
  // caller's own included.
  explicit pipeReader(int fd) : fd_(fd), thread_([this] { collect(); }) {}
  // Destroying a std::thread that is still joinable ends the process, so the join is needed. It
  // blocks until the writer has closed the pipe.
  ~pipeReader() { thread_.join(); }
  pipeReader(const pipeReader&) = delete;
  pipeReader& operator=(const pipeReader&) = delete;

  // Waits until the text holds piece or the writer has closed the pipe;
  // true when it holds it (the limit guards against a hang).
  bool WaitFor(const std::string& piece) {
    // The predicate runs with the mutex held and searches the whole text each time, so a piece
    // that arrived split over two reads is still found.
    std::unique_lock lock(mu_);
    grown_.wait_for(lock, std::chrono::minutes(2), [&] { return closed_ || contains(text_, piece); });
    return contains(text_, piece);
  }

  // Blocks until the end of the pipe and then returns the complete output. WaitFor, in contrast,
  // may return while more is still to come.
  std::string Finish() {
    thread_.join();
    // The destructor joins without asking, and joining a thread twice throws. An empty thread
    // takes the place of the finished one so that the second join has something to wait for.
    thread_ = std::thread([] {});
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  void collect() {
    char buf[4096];
    ssize_t n;
    // The read itself happens without the mutex, so a waiting test can search the text while the
    // pipe is silent. A result of 0 is the end of the pipe and a negative one an error; both end
    // the loop.
    while ((n = RetryOnInterrupt([&] { return read(fd_, buf, sizeof buf); })) > 0) {
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<size_t>(n));
      grown_.notify_all();
    }
    // closed_ changes under the mutex. Otherwise it could be set between a waiter's test of the
    // predicate and its going to sleep, and the wake-up would be lost until the time limit.
    std::lock_guard lock(mu_);
    closed_ = true;
    grown_.notify_all();
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable grown_;
  std::string text_;
  bool closed_ = false;
  // Has to stay the last member. Members are initialised in the order of their declaration and the
  // thread starts in the initialiser list, so a mutex or string declared after it could be used
  // before it exists.
  std::thread thread_;
};

// termios has no comparison of its own. This one covers the four flag words; the control
// characters and line speeds are not compared.
bool sameTerminalMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag;
}

// Long enough to be still running when the short take is done.
constexpr const char* kLongRunVoiceLike =
    "aevalsrc=0.3*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*0.5*t))+0.003*random(0):s=16000:d=300";

TEST(ProgramTest, OutputPipedToTheTerminalKeepsItsNewlinesAndCtrlCStillStopsTheRun) {
  // `murmel-tone short.wav long.wav | tee log.txt` typed in a terminal: the
  // keys come from the terminal, the lines go through a pipe that ends on
  // it, so the terminal must still turn each "\n" into a whole newline.
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::MakeAudio(dir.File("short.wav"), kVoiceLike));
  ASSERT_TRUE(testutil::MakeAudio(dir.File("long.wav"), kLongRunVoiceLike));
  testutil::PseudoTerminal pty(100, 30);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.Terminal(), &before), 0);
  // The test wants to see that output processing is left on. If it were off from the start, the
  // comparison of c_oflag below would prove nothing.
  ASSERT_NE(before.c_oflag & OPOST, 0u);

  // With close-on-exec the child gives up its copies of both pipe ends when the program starts.
  // The duplicate made on descriptor 1 does not inherit that flag and stays open.
  std::expected<Pipe, std::error_code> piped = OpenPipe(O_CLOEXEC);
  ASSERT_TRUE(piped) << piped.error().message();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keys and errors are on the terminal and standard output alone goes into the pipe, just as in
  // the command line above.
  posix_spawn_file_actions_adddup2(&actions, pty.Terminal(), 0);
  posix_spawn_file_actions_adddup2(&actions, piped->write.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, pty.Terminal(), 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.Path().c_str());
  std::vector<std::string> argv = {MURMEL_TONE_BINARY, "short.wav", "long.wav"};
  std::vector<char*> cargv;
  for (std::string& a : argv) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, MURMEL_TONE_BINARY, &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0) << "posix_spawn failed";
  // The test's own write end has to go before anything waits for the end of the pipe. While it is
  // open, read does not report the end, and Finish would block for ever even after the program had
  // exited.
  piped->write.Close();
  pipeReader out(piped->read.Get());

  // The result is kept and asserted after the program has been stopped and waited for, so a
  // failure here can still print the complete output.
  const bool shortDone = out.WaitFor("short-LUFS-");
  termios during{};
  // Taken between the end of the short file and the keystroke, while the long one should still be
  // in work. This is the mode the program itself has set.
  ASSERT_EQ(tcgetattr(pty.Terminal(), &during), 0);
  // 0x03 is the byte Ctrl-C sends. With ISIG off the terminal does not turn it into SIGINT, so the
  // program has to read it as a key and stop by itself.
  EXPECT_TRUE(pty.Type("\x03"));
  int status = 0;
  RetryOnInterrupt([&] { return waitpid(pid, &status, 0); });
  const std::string text = out.Finish();
  ASSERT_TRUE(shortDone) << text;

  // The mask tests three flags at once: ICANON (input by whole lines), ECHO and ISIG. The result
  // is 0 when none of them is set.
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "keys are read raw while the run goes on";
  EXPECT_EQ(during.c_oflag, before.c_oflag) << "the output processing is left as it was";
  // 130 is 128 plus SIGINT's number 2, but it has to come from an ordinary exit. A program killed
  // by the signal would fail WIFEXITED, and it would have had no chance to restore the terminal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << "status " << status << "\n" << text;
  EXPECT_TRUE(contains(text, "long.wav\n   Not processed\n")) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << ::testing::PrintToString(text);
  termios after{};
  ASSERT_EQ(tcgetattr(pty.Terminal(), &after), 0);
  EXPECT_TRUE(sameTerminalMode(before, after)) << "the terminal's mode is restored";

  // The finished take is kept; nothing of the stopped one is left.
  const std::vector<std::string> entries = dir.Entries();
  // The two inputs plus the FLAC file, record and report of the short one. In name order the
  // outputs fill places 1 to 3, between long.wav and short.wav.
  ASSERT_EQ(entries.size(), 5U) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[0], "long.wav");
  EXPECT_TRUE(entries[1].starts_with("short-LUFS-") && entries[1].ends_with("-processed.flac"))
      << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[4], "short.wav");
}

// 20 s, so that one damaged spot stays under 1% of the packets, as it does in
// any real take.
constexpr const char* kLongVoiceLike =
    "aevalsrc=0.3*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*0.5*t))+0.003*random(0):s=44100:d=20";

TEST(ProgramTest, ADamagedMP3IsProcessedWithAWarningAndTheCountInTheRecordAndReport) {
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::MakeAudio(dir.File("intact.mp3"), kLongVoiceLike, {"-c:a", "libmp3lame", "-b:a", "128k"}));
  ASSERT_TRUE(testutil::DamageCopy(dir.File("intact.mp3"), dir.File("guest.mp3"), {0.5}, 400));
  // The intact copy goes away so that the folder holds one input, which the count of four entries
  // further down relies on.
  fs::remove(dir.File("intact.mp3"));
  const runResult r = runProgram({"guest.mp3"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  // One line naming the file; how many packets one damaged spot spoils
  // depends on the encoder.
  const std::string path = dir.File("guest.mp3").string();
  // Looked for anywhere in standard error, since the warning need not be its first line. The text
  // is then cut at the next newline; if there were none, substr would stop at the end of the
  // string.
  const size_t at = r.err.find("Warning: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
  // Without a plural "s" the piece matches both "1 damaged packet" and "3 damaged packets".
  EXPECT_TRUE(contains(line, " damaged packet")) << line;
  EXPECT_TRUE(contains(line, " of " + path + " could not be decoded and ")) << line;
  const std::vector<std::string> entries = dir.Entries();
  ASSERT_EQ(entries.size(), 4U) << ::testing::PrintToString(entries);
  const std::string stem = entries[0].substr(0, entries[0].size() - std::string(".flac").size());
  EXPECT_TRUE(entries[0].starts_with("guest-LUFS-") && entries[0].ends_with("-processed.flac")) << entries[0];
  EXPECT_TRUE(contains(testutil::ReadFile(dir.File(stem + ".json")), "\"skipped_packets_count\": "));
  EXPECT_TRUE(contains(testutil::ReadFile(dir.File(stem + ".md")), "**Damaged input:** "));
}

TEST(ProgramTest, AnalysisOnlyWarnsOfACutFLACAndFailsATooDamagedMP3) {
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::MakeAudio(dir.File("intact.flac"), kLongVoiceLike, {"-c:a", "flac"}));
  // 0.7 of a 20 s file leaves about 14 s. The expected figures fit together: the audio read ends
  // at 13.9 s, and 13.9 + 6.1 gives the stated 20.0 s.
  ASSERT_TRUE(testutil::TruncateCopy(dir.File("intact.flac"), dir.File("take.flac"), 0.7));
  ASSERT_TRUE(testutil::MakeAudio(dir.File("intact.mp3"), kVoiceLike, {"-c:a", "libmp3lame", "-b:a", "128k"}));
  // Four spots in a short file, where the test above has one in a long file. 4 s at 44100 Hz are
  // about 153 MP3 frames of 1152 samples, so even one lost frame per spot is some 2.6%, well over
  // the 1% named above.
  ASSERT_TRUE(testutil::DamageCopy(dir.File("intact.mp3"), dir.File("ruined.mp3"), {0.2, 0.4, 0.6, 0.8}, 400));
  const runResult r = runProgram({"-a", "take.flac", "ruined.mp3"}, dir.Path());
  // The status comes from the MP3 file. The cut FLAC file counts as analysed despite its warning,
  // as its record and report below show.
  EXPECT_EQ(r.status, 1);
  // The cut costs the last, partial packet and the 30% of the recording
  // after it.
  EXPECT_TRUE(contains(r.err, "Warning: 1 damaged packet of " + dir.File("take.flac").string() +
                                  " could not be decoded and was skipped; 6.1 s of audio is missing, the first gap "
                                  "at 13.9 s\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "Error: Analysis failed for " + dir.File("ruined.mp3").string() +
                                  ": analysis failed: failed to read frame: too many damaged packets in file: " +
                                  dir.File("ruined.mp3").string() + " ("))
      << r.err;
  const std::string record = testutil::ReadFile(dir.File("take-flac-analysis.json"));
  // The match spans two lines, so it also fixes the order and indentation of the two keys. The
  // digits after "6." are left open.
  EXPECT_TRUE(contains(record, "\"skipped_packets_count\": 1,\n    \"missing_audio_s\": 6.")) << record;
  // The report's duration is that of the audio read, beside the stated one.
  EXPECT_TRUE(contains(testutil::ReadFile(dir.File("take-flac-analysis.md")), "| Duration | 13.9s (stated 20.0s) |"));
  EXPECT_FALSE(fs::exists(dir.File("ruined-mp3-analysis.md")));
}

// The one processed file of a folder, or an empty path.
fs::path processedFile(const testutil::TempDir& dir) {
  // The first match in name order wins. Callers test the result for empty before they use it,
  // because an empty path means that no processed file was published.
  for (const std::string& name : dir.Entries()) {
    if (name.ends_with("-processed.flac")) {
      return dir.File(name);
    }
  }
  return {};
}

TEST(ProgramTest, ADroppedOggPageIsMissingAudioWithAWarningTheRecordAndTheReportSay) {
  testutil::TempDir dir;
  // Ogg pages hold a second each here: damage in one makes the demuxer drop
  // it with only its own line on standard error.
  ASSERT_TRUE(testutil::MakeAudio(dir.File("intact.opus"),
                                  "aevalsrc=0.3*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*0.5*t))+0.003*random(0):s=48000:d=12",
                                  {"-c:a", "opus", "-strict", "-2"}));
  // One damaged spot costs one page here, hence the 1.0 s in the warning and the report and the
  // plain 1 in the record. The position of the gap is left open.
  ASSERT_TRUE(testutil::DamageCopy(dir.File("intact.opus"), dir.File("guest.opus"), {0.3}, 64));
  fs::remove(dir.File("intact.opus"));
  const runResult r = runProgram({"guest.opus"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(
      r.err, "Warning: 1.0 s of audio is missing from " + dir.File("guest.opus").string() + ", the first gap at "))
      << r.err;
  const fs::path published = processedFile(dir);
  ASSERT_FALSE(published.empty());
  const std::string stem = published.stem().string();
  EXPECT_TRUE(contains(testutil::ReadFile(dir.File(stem + ".json")), "\"missing_audio_s\": 1,\n")) << stem;
  EXPECT_TRUE(contains(testutil::ReadFile(dir.File(stem + ".md")), "**Damaged input:** 1.0 s of audio is missing"));
}

TEST(ProgramTest, AnEmptyFileAndOneThatIsNoRecordingSaySoInPlainWords) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.File("empty.wav"), "");
  testutil::WriteFile(dir.File("notes.mp3"), "Intro, interview, outro.\n");
  // Both messages are expected from a single run, so the failure of the first file must not keep
  // the second from being tried.
  const runResult r = runProgram({"-a", "empty.wav", "notes.mp3"}, dir.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: Analysis failed for " + dir.File("empty.wav").string() +
                                  ": failed to open input file: the file is empty\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "Error: Analysis failed for " + dir.File("notes.mp3").string() +
                                  ": failed to open input file: no audio stream in the file\n"))
      << r.err;
}

TEST(ProgramTest, AQuiet24BitVoiceRecordingLandsOnTheTargetInLinearMode) {
  // Voiced phrases of 2 s with pauses over a quiet room, peaking near -40
  // dBFS in 24 bits: some 35 dB of gain away from the target.
  testutil::TempDir dir;
  // The voice is a fundamental with its 2nd, 3rd and 5th multiples. Their amplitudes add up to 1 +
  // 0.5 + 0.3 + 0.2 = 2.0, so the peak is at most 0.0112, about -39 dBFS. The factor
  // lt(mod(t,3.5),2) is 1 for 2 s and 0 for the next 1.5 s, which makes four phrases in 14 s.
  const std::string f0 = "(140+25*sin(2*PI*0.7*t))";
  const std::string voice = "0.0056*(sin(2*PI*" + f0 + "*t)+0.5*sin(4*PI*" + f0 + "*t+1)+0.3*sin(6*PI*" + f0 +
                            "*t+2)+0.2*sin(10*PI*" + f0 + "*t+3))*(0.6+0.4*sin(2*PI*4*t))*lt(mod(t,3.5),2)";
  // The single quotes around the expression keep the commas of lt and mod from being read as
  // separators between filters. normalize=0 stops amix from scaling its inputs down, which would
  // shift the levels chosen above.
  ASSERT_TRUE(testutil::MakeAudio(dir.File("quiet.wav"),
                                  "aevalsrc='" + voice +
                                      "':s=48000:d=14[v];anoisesrc=c=pink:r=48000:a=0.00018:d=14:seed=7[n];"
                                      "[v][n]amix=inputs=2:normalize=0",
                                  {"-c:a", "pcm_s24le"}));
  const runResult r = runProgram({"quiet.wav"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path flac = processedFile(dir);
  ASSERT_FALSE(flac.empty()) << ::testing::PrintToString(dir.Entries());

  const testutil::MeteredLoudness out = testutil::MeterFileLoudness(flac);
  ASSERT_TRUE(out.ok) << out.err;
  // The finished file is metered anew, so the test does not rest on the loudness the program
  // states in its own record.
  EXPECT_NEAR(out.integratedLufs, -16, 0.5);
  EXPECT_LE(out.truePeakDbtp, -1 + 0.1);
  EXPECT_EQ(out.channels, 1);
  // The input was made at 48000 Hz, so this also checks the conversion of the sample rate.
  EXPECT_EQ(out.sampleRate, 44100);
  const nlohmann::json record = nlohmann::json::parse(testutil::ReadFile(fs::path(flac).replace_extension(".json")));
  // loudnorm can fall back to its dynamic mode, where the gain changes over time. The loudness
  // alone would not reveal that, so both the program's own flag and the type reported by the
  // filter are checked.
  EXPECT_EQ(record["normalisation"]["actual_norm_dynamic"], false);
  EXPECT_EQ(record["normalisation"]["loudnorm_measured"]["normalization_type"], "linear");
}

TEST(ProgramTest, AStereoRecordingReadsItsOwnLoudness) {
  // EBU Tech 3341 case 1: a 1 kHz sine at -23 dBFS in both channels is
  // -23.0 LUFS; its mono downmix would read 3 LU more.
  testutil::TempDir dir;
  // 0.070795 is 10^(-23/20), the amplitude of a sine at -23 dBFS. The "|" separates the
  // expressions of the two channels.
  ASSERT_TRUE(testutil::MakeAudio(dir.File("sine.wav"),
                                  "aevalsrc=0.070795*sin(2*PI*1000*t)|0.070795*sin(2*PI*1000*t):s=48000:d=10",
                                  {"-c:a", "pcm_s24le"}));
  // The test file is metered first. If that fails, the fault lies in the generated audio or the
  // meter and not in the program.
  const testutil::MeteredLoudness meter = testutil::MeterFileLoudness(dir.File("sine.wav"));
  ASSERT_TRUE(meter.ok) << meter.err;
  EXPECT_NEAR(meter.integratedLufs, -23, 0.1);

  const runResult r = runProgram({"-a", "sine.wav"}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json record = nlohmann::json::parse(testutil::ReadFile(dir.File("sine-wav-analysis.json")));
  const double recorded = record["loudness"]["stages"]["input"]["integrated_lufs"].get<double>();
  EXPECT_NEAR(recorded, -23, 0.1);
  // Tighter than the two checks against -23 taken together: readings of -22.9 and -23.1 would pass
  // those and still lie 0.2 apart.
  EXPECT_NEAR(recorded, meter.integratedLufs, 0.1);
}

}  // namespace
}  // namespace murmel::cmd
