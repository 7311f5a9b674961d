/*
 * Runs whole loops around a small recording model and checks three things afterwards: the messages
 * the model saw, the bytes that reached the output, and the state of the terminal and signal
 * handlers. Keys come from a pipe or a pseudo-terminal, filled before the run or typed during it,
 * and frames go to an in-memory writer or a real descriptor. The model writes each message down as
 * text and hands it to a per-test hook, whose returned command drives the next step. Since the
 * loop moves the model in and gives it back in its result, tests read the record from that result
 * once the loop has ended. Several tests change process-wide state, such as standard input or
 * signals, and put it back themselves.
 */
#include "tui/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testutil/terminal.h"

namespace murmel::tui {
namespace {

using namespace std::chrono_literals;

// A message type of the tests' own, which the loop carries without knowing it. N tells one from
// another, so order and loss can be checked.
struct Note {
  int N = 0;
};
struct Ticked {};

// Turns a message into a short text, so that a whole run compares as one list of strings:
// WindowSizeMsg{80, 24} becomes "size 80x24". Mouse events lose their details, and a type not
// listed here becomes "other", so a new message type needs its own branch to be told apart.
std::string describe(const Msg& msg) {
  if (const auto* key = msg.As<KeyMsg>()) {
    return "key " + key->String();
  }
  if (const auto* size = msg.As<WindowSizeMsg>()) {
    return fmt::format("size {}x{}", size->Width, size->Height);
  }
  if (const auto* note = msg.As<Note>()) {
    return fmt::format("note {}", note->N);
  }
  if (msg.Is<Ticked>()) {
    return "tick";
  }
  if (msg.Is<MouseMsg>()) {
    return "mouse";
  }
  return "other";
}

// Records what it is handed and shows how many messages it saw. Quits on "q"
// and "ctrl+c"; the hooks add behaviour per test.
struct Recorder {
  std::vector<std::string> Seen;
  Cmd InitCmd;
  // Gets the recorder as an argument because the model is moved into the program: a reference to
  // the test's own variable would point at the moved-from object, not at the one that runs.
  std::function<Cmd(Recorder&, const Msg&)> OnMsg;
  bool FullScreen = false;
  MouseMode Mouse = MouseMode::None;

  Cmd Init() { return InitCmd; }

  Cmd Update(const Msg& msg) {
    // Recorded before anything else, so the quit key itself is the last entry, and OnMsg already
    // finds the current message counted in Seen.
    Seen.push_back(describe(msg));
    if (const auto* key = msg.As<KeyMsg>()) {
      if (key->String() == "q" || key->String() == "ctrl+c") {
        return Quit();
      }
    }
    // Calling an empty std::function throws, so a recorder without a hook answers with an empty
    // command. The quit keys return above and never get here.
    return OnMsg ? OnMsg(*this, msg) : Cmd();
  }

  // The text changes with every message, so each one gives the loop something new to draw. After a
  // size and one key it reads "seen 2".
  Frame View() const { return Frame{fmt::format("seen {}", Seen.size()), FullScreen, Mouse}; }
};
// Makes a recorder that no longer fits the concept fail here instead of inside the program
// template.
static_assert(Model<Recorder>);

// Owns both ends of a pipe. As long as the write end is open, a reader that has drained the pipe
// waits for more and sees no end of input.
class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) {
      // A constructor cannot use the ASSERT macros, which return from the function, so failure is
      // thrown.
      throw std::runtime_error("pipe");
    }
  }
  ~Pipe() {
    CloseWrite();
    close(fds_[0]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int Read() const { return fds_[0]; }
  int WriteEnd() const { return fds_[1]; }
  void Write(std::string_view bytes) {
    // A failed ASSERT returns only from this function: the test is marked as failed but carries
    // on. The scripts are a few bytes long and fit into the pipe's buffer, so writing them before
    // anyone reads does not block.
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWrite() {
    if (fds_[1] >= 0) {
      close(fds_[1]);
      // Marks the end as closed, so that the destructor does not close the same number again after
      // CloseWrite; by then it could belong to another descriptor.
      fds_[1] = -1;
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// The options hold the pipe's descriptor and a pointer to the writer, so both must outlive the
// run. The fixed size and profile make the result independent of where the tests run, and the size
// is why the expected lists start with "size 80x24".
Options scripted(const Pipe& input, term::StringWriter& out) {
  Options o;
  o.Input = input.Read();
  o.Writer = &out;
  o.Profile = term::ColourProfile::TrueColour;
  o.Size = WindowSizeMsg{80, 24};
  return o;
}

using Texts = std::vector<std::string>;

TEST(ProgramTest, ScriptedKeysUpToQuit) {
  // In the first script the capital Q is an ordinary key and only the small q quits. In the
  // second, "\x1b[B" is the down arrow and "\x03" is ctrl+c, so the x behind it must never show up
  // in the list.
  const struct {
    std::string keys;
    Texts want;
  } cases[] = {
      {"jQq", {"size 80x24", "key j", "key Q", "key q"}},
      {"\x1b[B\x03x", {"size 80x24", "key down", "key ctrl+c"}},
  };
  for (const auto& c : cases) {
    Pipe input;
    input.Write(c.keys);
    term::StringWriter out(true);
    auto [model, err] = tui::Run(Recorder{}, scripted(input, out));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(model.Seen, c.want) << "nothing after the quit key reaches the model";
  }
}

TEST(ProgramTest, InlineFramesAndTheRestoredTerminal) {
  Pipe input;
  input.Write("q");
  term::StringWriter out(true);
  Options options = scripted(input, out);
  // Without a least time between frames, no frame is held back because another was just written.
  options.FrameInterval = 0ns;
  auto [model, err] = tui::Run(Recorder{}, options);
  ASSERT_FALSE(err) << err.Message();
  const std::string& text = out.Text();
  // The cursor is hidden before the first frame is drawn.
  EXPECT_TRUE(text.starts_with("\x1b[?25l")) << testing::PrintToString(text);
  EXPECT_NE(text.find("seen 2\x1b[K"), std::string::npos) << "the last model's view is drawn";
  // The size and the q make two messages, hence "seen 2". An inline frame stays on the screen: the
  // cursor moves to a new line below it and is then shown again.
  EXPECT_TRUE(text.ends_with("seen 2\x1b[K\r\n\x1b[?25h")) << testing::PrintToString(text);
}

TEST(ProgramTest, FullScreenWithMouseIsLeftOnExit) {
  Pipe input;
  // A mouse report (button 65, column 3, row 3) followed by the quit key, in one write: the reader
  // has to find where the report ends.
  input.Write("\x1b[<65;3;3Mq");
  term::StringWriter out(true);
  Recorder rec;
  rec.FullScreen = true;
  rec.Mouse = MouseMode::CellMotion;
  auto [model, err] = tui::Run(std::move(rec), scripted(input, out));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(model.Seen, (Texts{"size 80x24", "mouse", "key q"}));
  const std::string& text = out.Text();
  // The alternate screen is entered first, then mouse tracking and its extended coordinates are
  // turned on.
  EXPECT_NE(text.find("\x1b[?1049h\x1b[?1002h\x1b[?1006h"), std::string::npos);
  // On the way out the mouse is turned off while still on the alternate screen, and the cursor is
  // shown last.
  EXPECT_TRUE(text.ends_with("\x1b[?1002l\x1b[?1006l\x1b[?1049l\x1b[?25h")) << testing::PrintToString(text);
}

TEST(ProgramTest, MessagesFromAnotherThreadInOrderAndDroppedAfterTheEnd) {
  Pipe input;
  term::StringWriter out(true);
  Recorder rec;
  rec.OnMsg = [](Recorder&, const Msg& msg) {
    const auto* note = msg.As<Note>();
    return note != nullptr && note->N == 1000 ? Quit() : Cmd();
  };
  Program program(std::move(rec), scripted(input, out));
  const Sender sender = program.GetSender();

  // The sender keeps going until its sends are refused: it must never block
  // once the loop has ended.
  std::atomic<int> sent = 0;
  std::thread worker([&] {
    // Runs past 1000 until a send is refused, which happens once the loop has closed its queue.
    // The variable sent holds the last number that was accepted.
    for (int i = 1; sender.Send(Note{i}); ++i) {
      sent = i;
    }
  });
  auto [model, err] = program.Run();
  // Joined only after Run has returned: the worker stops on the first refused send, so joining
  // earlier would wait for an end that has not come.
  worker.join();
  ASSERT_FALSE(err) << err.Message();

  // One size and 1000 notes. This has to be an ASSERT, since the loop below indexes up to
  // Seen[1000].
  ASSERT_GE(model.Seen.size(), 1001u);
  EXPECT_EQ(model.Seen.front(), "size 80x24");
  for (int i = 1; i <= 1000; ++i) {
    // The size takes index 0, so note i sits exactly at index i.
    ASSERT_EQ(model.Seen[i], fmt::format("note {}", i));
  }
  EXPECT_EQ(model.Seen.size(), 1001u) << "messages after the quit are dropped";
  // May be more than 1000: notes queued before the loop closed were accepted, though the model
  // never saw them.
  EXPECT_GE(sent.load(), 1000);
  EXPECT_FALSE(sender.Send(Note{-1}));
  EXPECT_FALSE(program.Send(Note{-1}));
  EXPECT_FALSE(Sender().Send(Note{-1}));
}

TEST(ProgramTest, MessagesSentBeforeRunWaitForTheLoop) {
  Pipe input;
  term::StringWriter out(true);
  Program program(Recorder{}, scripted(input, out));
  EXPECT_TRUE(program.Send(Note{1}));
  // A key sent as a message is handled like one that was typed, so this q ends the loop without
  // any input in the pipe.
  EXPECT_TRUE(program.GetSender().Send(KeyMsg{.Text = "q", .Name = "q"}));
  auto [model, err] = program.Run();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(model.Seen, (Texts{"size 80x24", "note 1", "key q"})) << "the window size comes first";

  // The first run has moved the model out, so only the error of the second result means anything.
  // It is returned, not thrown.
  auto [again, againErr] = program.Run();
  EXPECT_EQ(againErr.Message(), "the program has already run");
}

TEST(ProgramTest, TickChainAndCommands) {
  Pipe input;
  term::StringWriter out(true);
  Recorder rec;
  // One Tick gives one message, so a chain needs a new command for each step.
  auto tick = [] { return Tick(1ms, [](Clock::time_point) { return Ticked{}; }); };
  rec.InitCmd = tick();
  // The count lives in the closure, hence mutable. The tick from InitCmd makes it 1, the next two
  // make it 2 and 3.
  rec.OnMsg = [tick, ticks = 0](Recorder&, const Msg& msg) mutable -> Cmd {
    if (!msg.Is<Ticked>()) {
      return Cmd();
    }
    ++ticks;
    // Counts 1 and 2 ask for another tick; at 3 the batch ends the run. Its second function
    // returns an empty message, which must leave no entry: the list ends with "note 7".
    if (ticks < 3) {
      return tick();
    }
    // The function's message comes right after this one, then the quit.
    return Batch({Func([] { return Note{7}; }), Func([] { return Msg(); }), Quit()});
  };
  auto [model, err] = tui::Run(std::move(rec), scripted(input, out));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(model.Seen, (Texts{"size 80x24", "tick", "tick", "tick", "note 7"}));
}

// Printed lines stay above the inline frame, in the order printed, however
// tall the frames are; the model never sees them as messages.
TEST(ProgramTest, PrintedLinesStayAboveTheInlineFrame) {
  Pipe input;
  term::StringWriter out(true);
  Recorder rec;
  rec.OnMsg = [](Recorder&, const Msg& msg) -> Cmd {
    const auto* note = msg.As<Note>();
    if (note == nullptr) {
      return Cmd();
    }
    // The last line is printed in the same batch as the quit, so it has to be written out before
    // the loop ends.
    if (note->N == 4) {
      return Batch({Println("line 4"), Quit()});
    }
    return Println(fmt::format("line {}", note->N));
  };
  Options options = scripted(input, out);
  // Four printed lines and the frame need five rows but the window has three, so the output has to
  // scroll.
  options.Size = WindowSizeMsg{20, 3};
  Program program(std::move(rec), options);
  // All four notes are queued before the loop starts, so several prints can fall between two
  // frames.
  for (int i = 1; i <= 4; ++i) {
    program.Send(Note{i});
  }
  auto [model, err] = program.Run();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(model.Seen, (Texts{"size 20x3", "note 1", "note 2", "note 3", "note 4"}));

  testutil::TerminalScreen screen(20, 3);
  // Replays the output on an emulated screen, so the test checks the resulting picture and not one
  // particular choice of escape sequences. One size and four notes make "seen 5".
  screen.Feed(out.Text());
  EXPECT_EQ(screen.Lines(), (Texts{"line 1", "line 2", "line 3", "line 4", "seen 5"}));
}

TEST(ProgramTest, EndOfInputDoesNotEndTheLoop) {
  Pipe input;
  input.CloseWrite();
  term::StringWriter out(true);
  Recorder rec;
  // The input is at its end from the start, and the delay gives the loop time to notice. If that
  // ended the loop, "note 1" would be missing.
  rec.InitCmd = Tick(20ms, [](Clock::time_point) { return Note{1}; });
  rec.OnMsg = [](Recorder&, const Msg& msg) { return msg.Is<Note>() ? Quit() : Cmd(); };
  auto [model, err] = tui::Run(std::move(rec), scripted(input, out));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(model.Seen, (Texts{"size 80x24", "note 1"}));
}

// Replaces standard input with the read end of a pipe holding the bytes, and
// puts the real one back when it goes.
class StdinFromPipe {
 public:
  // The pipe is a member declared before the saved descriptor, so it exists before standard input
  // is duplicated. The swap affects the whole process until the destructor runs.
  explicit StdinFromPipe(std::string_view bytes) : saved_(dup(STDIN_FILENO)) {
    pipe_.Write(bytes);
    // With no write end left, a read from standard input returns 0 once the byte is gone and does
    // not block.
    pipe_.CloseWrite();
    dup2(pipe_.Read(), STDIN_FILENO);
  }
  ~StdinFromPipe() {
    // Runs before the pipe member is destroyed, so standard input is the real one again by the
    // time the pipe closes.
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  StdinFromPipe(const StdinFromPipe&) = delete;
  StdinFromPipe& operator=(const StdinFromPipe&) = delete;

 private:
  Pipe pipe_;
  int saved_;
};

TEST(ProgramTest, PipedStandardInputIsNotReadAsKeys) {
  // `echo q | murmel-tone ...`: the q is someone else's data, and a shell
  // loop reading a list from standard input keeps every line.
  StdinFromPipe stdinPipe("q");
  term::StringWriter out(true);
  Options options;  // keys from standard input, as the program runs it
  options.Writer = &out;
  options.Size = WindowSizeMsg{80, 24};
  Recorder rec;
  // The delay leaves the loop time to read the q if it were going to; the run ends through the
  // note, not through a key.
  rec.InitCmd = Tick(30ms, [](Clock::time_point) { return Note{1}; });
  rec.OnMsg = [](Recorder&, const Msg& msg) { return msg.Is<Note>() ? Quit() : Cmd(); };
  auto [model, err] = tui::Run(std::move(rec), options);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(model.Seen, (Texts{"size 80x24", "note 1"}));
  char left = 0;
  EXPECT_EQ(read(STDIN_FILENO, &left, 1), 1) << "the byte is still there for whoever reads it";
  EXPECT_EQ(left, 'q');
}

TEST(ProgramTest, NothingIsWrittenToAnOutputThatIsNotATerminal) {
  struct Case {
    std::string name;
    bool fullScreen;
    MouseMode mouse;
  };
  const std::vector<Case> cases = {
      {"inline", false, MouseMode::None},
      {"full screen with the mouse", true, MouseMode::CellMotion},
  };
  for (const Case& c : cases) {
    Pipe input;
    input.Write("jq");
    term::StringWriter out(false);  // a file or a pipe
    Recorder rec;
    rec.FullScreen = c.fullScreen;
    rec.Mouse = c.mouse;
    Options options = scripted(input, out);
    // Leaves the colour profile to be detected, so that detection runs as well and must not write
    // anything.
    options.Profile.reset();
    auto [model, err] = tui::Run(std::move(rec), options);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(model.Seen, (Texts{"size 80x24", "key j", "key q"})) << c.name << ": the model runs as before";
    EXPECT_EQ(out.Text(), "") << c.name << ": no frame and no control sequence";
  }

  // The same through a descriptor: a redirected standard output.
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  Pipe input;
  input.Write("q");
  Options options;
  options.Input = input.Read();
  options.Output = fileno(file);
  // Full screen asks for the most control sequences, so an empty file says more than it would with
  // an inline model.
  Recorder rec;
  rec.FullScreen = true;
  auto [model, err] = tui::Run(std::move(rec), options);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(model.Seen, (Texts{"key q"})) << "a file has no window size";
  EXPECT_EQ(ftell(file), 0L);
  struct stat st {};
  // Asks the system for the file's length, which counts bytes written straight to the descriptor,
  // past the FILE object.
  ASSERT_EQ(fstat(fileno(file), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  fclose(file);
}

// A file, a pipe or a dumb terminal gets no frame and no control sequence,
// but every printed line, plain, as it is printed.
TEST(ProgramTest, PrintedLinesReachAnOutputWithoutFramesAsPlainLines) {
  struct Case {
    std::string name;
    bool terminal;
    std::string term;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a pipe", false, "xterm-256color", "first done\n   with a reason\nsecond done\n"},
      // The terminal keeps its output processing, which turns "\n" into a
      // whole newline.
      {"a dumb terminal", true, "dumb", "first done\n   with a reason\nsecond done\n"},
  };
  for (const Case& c : cases) {
    Pipe input;
    input.Write("abq");
    term::StringWriter out(c.terminal);
    Recorder rec;
    rec.FullScreen = true;
    rec.OnMsg = [](Recorder&, const Msg& msg) -> Cmd {
      const auto* key = msg.As<KeyMsg>();
      if (key != nullptr && key->String() == "a") {
        // The styling has to be gone from the output while the line break inside the text and the
        // indent after it stay.
        return Println("\x1b[1mfirst\x1b[0m done\n   with a reason");
      }
      if (key != nullptr && key->String() == "b") {
        return Println("\x1b[38;2;0;170;0msecond\x1b[0m done");
      }
      return {};
    };
    Options options = scripted(input, out);
    options.Profile.reset();
    // Answers for TERM only and says everything else is unset, so the environment of the test run
    // cannot change the result. The name is captured by copy.
    options.Environment = [term = c.term](const std::string& name) -> std::optional<std::string> {
      return name == "TERM" ? std::optional<std::string>(term) : std::nullopt;
    };
    EXPECT_EQ(DrawsFrames(options), false) << c.name;
    auto [model, err] = tui::Run(std::move(rec), options);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out.Text(), c.want) << c.name;
  }

  // The opposite case: a terminal whose TERM is not dumb does get frames.
  term::StringWriter terminal(true);
  Options drawn;
  drawn.Writer = &terminal;
  drawn.Environment = [](const std::string& name) -> std::optional<std::string> {
    return name == "TERM" ? std::optional<std::string>("xterm-256color") : std::nullopt;
  };
  EXPECT_TRUE(DrawsFrames(drawn));
}

TEST(ProgramTest, ExceptionFromTheModelIsAnErrorAndTheTerminalIsRestored) {
  Pipe input;
  input.Write("x");
  term::StringWriter out(true);
  Recorder rec;
  rec.FullScreen = true;
  rec.OnMsg = [](Recorder&, const Msg& msg) -> Cmd {
    if (msg.Is<KeyMsg>()) {
      // Thrown from inside Update. It must come back as the error of Run, with the model still
      // returned and the full screen left.
      throw std::runtime_error("boom");
    }
    return Cmd();
  };
  auto [model, err] = tui::Run(std::move(rec), scripted(input, out));
  EXPECT_EQ(err.Message(), "the view failed: boom");
  EXPECT_TRUE(out.Text().ends_with("\x1b[?1049l\x1b[?25h")) << testing::PrintToString(out.Text());
}

TEST(ProgramTest, SignalsEndTheLoopWithAnError) {
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction before {};
    // With no new action given, sigaction only reads the current one, here to compare it after the
    // run.
    sigaction(sig, nullptr, &before);

    Pipe input;
    term::StringWriter out(true);
    Recorder rec;
    rec.FullScreen = true;
    rec.OnMsg = [sig](Recorder&, const Msg& msg) {
      // The first message shows that the loop is running and has its handlers in place. Raised
      // before that, the signal's default action would end the test process.
      if (msg.Is<WindowSizeMsg>()) {
        raise(sig);
      }
      return Cmd();
    };
    auto [model, err] = tui::Run(std::move(rec), scripted(input, out));
    EXPECT_EQ(StoppedBySignal(err), sig) << err.Message();
    // The signal is still found when the caller has wrapped the error in its own text.
    EXPECT_EQ(StoppedBySignal(Errorf("UI error: {}", err)), sig);
    EXPECT_TRUE(out.Text().ends_with("\x1b[?1049l\x1b[?25h"));

    struct sigaction after {};
    sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the handler is put back for signal " << sig;
  }
  EXPECT_EQ(StoppedBySignal(Error::New("other")), 0);
}

TEST(ProgramTest, InterruptSignalIsTheCtrlCKey) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  Pipe input;
  term::StringWriter out(true);
  Recorder rec;
  rec.OnMsg = [](Recorder&, const Msg& msg) {
    if (msg.Is<WindowSizeMsg>()) {
      // The hook itself never quits: the run ends only because the signal comes back as "ctrl+c",
      // which the recorder answers with a quit. That is why no error is expected.
      raise(SIGINT);
    }
    return Cmd();
  };
  auto [model, err] = tui::Run(std::move(rec), scripted(input, out));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(model.Seen, (Texts{"size 80x24", "key ctrl+c"}));
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(ProgramTest, OneLoopAtATime) {
  Pipe input;
  term::StringWriter out(true);
  Error inner;
  Recorder rec;
  // Starts a second loop from within Update, while the outer one is running on the same thread.
  // The inner run has to return its error at once, and the outer one must go on unharmed and quit
  // normally.
  rec.OnMsg = [&](Recorder&, const Msg&) {
    Pipe innerInput;
    term::StringWriter innerOut;
    inner = tui::Run(Recorder{}, scripted(innerInput, innerOut)).Err;
    return Quit();
  };
  auto [model, err] = tui::Run(std::move(rec), scripted(input, out));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(inner.Message(), "another terminal UI is running");
}

// Compares the four flag words and the two values that govern reads without line buffering. Other
// members, such as the line speeds, are left out, and so is any padding a byte comparison would
// include.
bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// No size is given, so the loop asks the terminal and watches for resizes. TERM comes from the
// process environment here, so tests that expect frames need it to name a terminal that is not
// dumb.
Options onTerminal(const testutil::PseudoTerminal& pty) {
  Options o;
  o.Input = pty.Terminal();
  o.Output = pty.Terminal();
  o.Profile = term::ColourProfile::TrueColour;
  return o;
}

TEST(ProgramTest, RawModeOnATerminalAndItsRestoration) {
  testutil::PseudoTerminal pty(100, 30);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.Terminal(), &before), 0);
  // A terminal that started out raw would make the checks below pass without proving anything.
  ASSERT_NE(before.c_lflag & ICANON, 0u);

  termios during{};
  Recorder rec;
  rec.FullScreen = true;
  rec.OnMsg = [&](Recorder& self, const Msg& msg) -> Cmd {
    // The first size (100x30) takes the mode as it is during the run and triggers a resize; the
    // second (120x40) types ctrl+c. With the key that makes three messages, hence "seen 3" further
    // down.
    if (msg.Is<WindowSizeMsg>() && self.Seen.size() == 1) {
      tcgetattr(pty.Terminal(), &during);
      pty.Resize(120, 40);
      raise(SIGWINCH);
    } else if (msg.Is<WindowSizeMsg>()) {
      // In raw mode the terminal turns this byte into no signal, so it arrives as a plain key.
      EXPECT_TRUE(pty.Type("\x03"));
    }
    return Cmd();
  };
  auto [model, err] = tui::Run(std::move(rec), onTerminal(pty));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(model.Seen, (Texts{"size 100x30", "size 120x40", "key ctrl+c"}))
      << "the size is asked of the terminal, and again on SIGWINCH; ctrl+c arrives as a key";
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw while running";

  termios after{};
  ASSERT_EQ(tcgetattr(pty.Terminal(), &after), 0);
  EXPECT_TRUE(sameMode(before, after)) << "the terminal's mode is restored";

  const std::string output = pty.Finish();
  EXPECT_NE(output.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(output.find("seen 3"), std::string::npos);
  EXPECT_TRUE(output.ends_with("\x1b[?1049l\x1b[?25h")) << testing::PrintToString(output);
}

// Which modes a loop sets on the terminal its keys come from, for each kind
// of output: raw input whenever the keys are the terminal's, raw output only
// for frames. Printed lines reach the terminal plain, maybe through a pipe
// (`| cat`, `| tee log.txt`), and need "\n" to return the carriage.
TEST(ProgramTest, TerminalModesForEachInputAndOutput) {
  enum class In { Terminal, Pipe, None };
  enum class Out { Terminal, DumbTerminal, Pipe, File, None };
  struct Case {
    std::string name;
    In in;
    Out out;
    // What the mode should be while the loop runs: rawInput means line editing, echo and signal
    // keys are all off, outputProcessing means OPOST is still on.
    bool rawInput;
    bool outputProcessing;
  };
  const std::vector<Case> cases = {
      {"frames on the terminal", In::Terminal, Out::Terminal, true, false},
      {"a dumb terminal", In::Terminal, Out::DumbTerminal, true, true},
      {"output to a pipe", In::Terminal, Out::Pipe, true, true},
      {"output to a file", In::Terminal, Out::File, true, true},
      {"no output", In::Terminal, Out::None, true, true},
      {"keys from a pipe, frames on the terminal", In::Pipe, Out::Terminal, false, true},
      {"no keys, frames on the terminal", In::None, Out::Terminal, false, true},
  };
  for (const Case& c : cases) {
    testutil::PseudoTerminal pty(100, 30);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.Terminal(), &before), 0);
    ASSERT_NE(before.c_oflag & OPOST, 0u);
    ASSERT_NE(before.c_lflag & ICANON, 0u);

    Pipe keys;
    Pipe lines;
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    Options options;
    options.Profile = term::ColourProfile::TrueColour;
    options.Input = c.in == In::Terminal ? pty.Terminal() : c.in == In::Pipe ? keys.Read() : -1;
    switch (c.out) {
      // Both use the same descriptor and differ only in the TERM set below.
      case Out::Terminal:
      case Out::DumbTerminal:
        options.Output = pty.Terminal();
        break;
      case Out::Pipe:
        options.Output = lines.WriteEnd();
        break;
      case Out::File:
        options.Output = fileno(file);
        break;
      case Out::None:
        options.Output = -1;
        break;
    }
    const std::string termName = c.out == Out::DumbTerminal ? "dumb" : "xterm-256color";
    options.Environment = [termName](const std::string& name) -> std::optional<std::string> {
      return name == "TERM" ? std::optional<std::string>(termName) : std::nullopt;
    };

    termios during{};
    Recorder rec;
    rec.FullScreen = true;
    // A tick, and not the window size, triggers the check: a file, a pipe or no output has no size
    // to report, but the tick arrives in every case.
    rec.InitCmd = Tick(1ms, [](Clock::time_point) { return Note{1}; });
    rec.OnMsg = [&](Recorder&, const Msg& msg) -> Cmd {
      if (msg.Is<Note>()) {
        tcgetattr(pty.Terminal(), &during);
        return Quit();
      }
      return Cmd();
    };
    auto [model, err] = tui::Run(std::move(rec), options);
    // Closed before the ASSERT, which may return from the test.
    fclose(file);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();

    const tcflag_t rawLocal = ICANON | ECHO | ISIG;
    // Raw requires all three flags to be off; a single one left on counts as not raw.
    EXPECT_EQ((during.c_lflag & rawLocal) == 0, c.rawInput) << c.name;
    EXPECT_EQ((during.c_oflag & OPOST) != 0, c.outputProcessing) << c.name;
    if (c.outputProcessing) {
      // Stricter than the OPOST check: no other output flag may have changed either.
      EXPECT_EQ(during.c_oflag, before.c_oflag) << c.name << ": the output modes are left as they were";
    }
    if (!c.rawInput) {
      EXPECT_TRUE(sameMode(before, during)) << c.name << ": a terminal the loop reads no keys from is left alone";
    }
    termios after{};
    ASSERT_EQ(tcgetattr(pty.Terminal(), &after), 0);
    EXPECT_TRUE(sameMode(before, after)) << c.name << ": the terminal's mode is restored";
  }
}

// `murmel-tone *.wav | cat` in a terminal: the loop reads the keys of the
// terminal, and the lines it prints come back to that terminal through cat.
// Each must start at the left edge, not where the last one ended.
TEST(ProgramTest, LinesPrintedThroughAPipeToTheTerminalStartOnTheLeft) {
  testutil::PseudoTerminal pty(100, 30);
  Pipe lines;
  // What cat does: copy the pipe to the terminal.
  std::thread cat([&] {
    char buf[256];
    ssize_t n;
    // Read returns 0 once the write end is closed and the pipe is empty, which ends the thread.
    while ((n = read(lines.Read(), buf, sizeof buf)) > 0) {
      ASSERT_EQ(write(pty.Terminal(), buf, static_cast<size_t>(n)), n);
    }
  });
  Options options;
  options.Input = pty.Terminal();
  options.Output = lines.WriteEnd();
  Recorder rec;
  rec.FullScreen = true;
  rec.InitCmd = Batch({Println("first done\n   with a reason"), Println("second done"),
                       Tick(1ms, [](Clock::time_point) { return Note{1}; })});
  rec.OnMsg = [&](Recorder&, const Msg& msg) -> Cmd {
    if (!msg.Is<Note>()) {
      return Cmd();
    }
    // The lines reach the terminal while the loop still holds it.
    EXPECT_TRUE(pty.WaitFor([](const std::string& seen) { return seen.find("second done") != std::string::npos; }));
    return Quit();
  };
  auto [model, err] = tui::Run(std::move(rec), options);
  ASSERT_FALSE(err) << err.Message();
  // The order matters: closing the write end lets the copying thread finish, and joining it makes
  // sure every byte has reached the terminal before the output is collected.
  lines.CloseWrite();
  cat.join();
  const std::string seen = pty.Finish();
  // The loop writes a bare "\n"; the "\r" is added by the terminal's output processing, which has
  // to be still on.
  EXPECT_EQ(seen, "first done\r\n   with a reason\r\nsecond done\r\n") << testing::PrintToString(seen);
}

TEST(ProgramTest, CrashRestoresTheTerminal) {
  testutil::PseudoTerminal pty(100, 30, /*reading=*/false);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.Terminal(), &before), 0);

  // Forked before the reader thread starts, so the child copies one thread.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Recorder rec;
    rec.FullScreen = true;
    // Aborts on the first message, when the terminal is already raw and in full screen.
    rec.OnMsg = [](Recorder&, const Msg&) -> Cmd { std::abort(); };
    tui::Run(std::move(rec), onTerminal(pty));
    // Leaves without running the exit handlers copied from the parent. Status 3 is no signal, so
    // the check below would fail.
    _exit(3);  // not reached: the abort ends the child
  }
  pty.StartReading();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Having restored the terminal, the handler must let the signal take its course, so the parent
  // still sees SIGABRT.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;

  termios after{};
  // The mode belongs to the terminal and not to the process, so the parent can read what the dead
  // child left behind.
  ASSERT_EQ(tcgetattr(pty.Terminal(), &after), 0);
  EXPECT_TRUE(sameMode(before, after)) << "the crash handler restored the terminal's mode";
  const std::string output = pty.Finish();
  EXPECT_NE(output.find("\x1b[?1049l\x1b[?25h"), std::string::npos) << testing::PrintToString(output);
}

}  // namespace
}  // namespace murmel::tui
