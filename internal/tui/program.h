// The model/update/view loop of the terminal UI.
//
// A model has Init (the first command), Update (the answer to one message:
// the model changes in place and returns a command) and View (the frame to
// show). A Program runs a model on the calling thread: it hands Update the
// terminal's keys, mouse events and window sizes, the messages of expired
// ticks and commands, and the messages other threads send through a Sender,
// one at a time; after each batch of messages it draws the View when it
// changed. Run returns the final model once a Quit command was handled.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "term/profile.h"
#include "tui/msg.h"
#include "tui/renderer.h"

namespace murmel::tui {

template <typename M>
concept Model = std::movable<M> && requires(M& m, const M& cm, const Msg& msg) {
  { m.Init() } -> std::convertible_to<Cmd>;
  { m.Update(msg) } -> std::convertible_to<Cmd>;
  { cm.View() } -> std::convertible_to<Frame>;
};

// Options::Input's default: standard input, but only when it is a terminal.
// Piped or redirected input (`echo q |`, the list a shell loop reads) is
// data for someone else, never keystrokes.
inline constexpr int kStandardInputIfTerminal = -2;

struct Options {
  // Keys are read from this descriptor (put in raw mode when it is a
  // terminal; its output processing is kept unless frames are drawn); -1
  // for no input.
  int Input = kStandardInputIfTerminal;
  // Frames are written to this descriptor, unless Writer is set; it is also
  // asked for the window size. Frames are drawn only to a terminal that is
  // not dumb (TERM=dumb): to anything else (a file, a pipe, a dumb terminal)
  // the loop writes only the printed lines (Println), as plain lines without
  // any escape sequence, since cursor and screen sequences mean nothing
  // there. -1 for no output.
  int Output = 1;
  // Takes the frames instead of Output (tests); drawn to only when it says
  // it is a terminal.
  term::Writer* Writer = nullptr;
  // Where TERM is looked up; the process environment when empty.
  term::EnvLookup Environment;
  // The colour profile the frames are adapted to; detected from the output
  // and the environment when not set.
  std::optional<term::ColourProfile> Profile;
  // A fixed window size, sent when the loop starts; the terminal is then not
  // asked and resizes are not watched.
  std::optional<WindowSizeMsg> Size;
  // Whether the loop handles signals while it runs: SIGINT reaches the model
  // as the "ctrl+c" key (as ctrl+c does in raw mode); SIGTERM, SIGHUP and
  // SIGQUIT end the loop with an error (StoppedBySignal); crash signals put
  // the terminal back before they take their course.
  bool HandleSignals = true;
  // The least time between two frames written; changes in between are drawn
  // when it has passed.
  std::chrono::nanoseconds FrameInterval = std::chrono::nanoseconds(16'666'666);
};

// Whether a loop with these options draws frames: its output is a terminal
// that is not dumb. Otherwise only printed lines reach the output, plain.
bool DrawsFrames(const Options& options);

// The signal that stopped a loop when err is, or wraps, the error Run returns
// for it; 0 otherwise.
int StoppedBySignal(const Error& err);

namespace detail {

// The loop's queue: open for pushes from any thread until closed; pushes
// after closing are dropped.
class Inbox {
 public:
  bool Push(Msg msg);
  void PushFront(Msg msg);
  // Waits until a message is queued or the deadline (if any) has passed, then
  // takes every queued message.
  std::deque<Msg> Take(std::optional<Clock::time_point> deadline);
  // Drops what is queued; later pushes are dropped too. Returns whether it
  // was open.
  bool Close();
  bool IsClosed();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Msg> queue_;
  bool closed_ = false;
};

struct Hooks {
  std::function<Cmd()> init;
  std::function<Cmd(const Msg&)> update;
  std::function<Frame()> view;
};

Error runLoop(const Options& options, Inbox& inbox, const Hooks& hooks);

}  // namespace detail

// Sends messages into a program's loop from any thread. A default Sender,
// like one whose program has ended, drops everything; no send ever blocks.
class Sender {
 public:
  Sender() = default;

  // Queues the message for the loop; false when it was dropped because the
  // loop has ended (or there is none). Messages sent before the loop starts
  // wait for it.
  bool Send(Msg msg) const { return inbox_ != nullptr && inbox_->Push(std::move(msg)); }

  explicit operator bool() const { return inbox_ != nullptr; }

 private:
  template <Model M>
  friend class Program;
  explicit Sender(std::shared_ptr<detail::Inbox> inbox) : inbox_(std::move(inbox)) {}

  std::shared_ptr<detail::Inbox> inbox_;
};

template <typename M>
struct RunResult {
  M Model;
  // Why the loop ended when it was not a Quit: the terminal could not be set
  // up or read, a signal (StoppedBySignal), an exception from the model
  // (its text), or a second Run.
  Error Err;
};

template <Model M>
class Program {
 public:
  explicit Program(M model, Options options = {})
      : model_(std::move(model)), options_(std::move(options)), inbox_(std::make_shared<detail::Inbox>()) {}

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // A handle for other threads; valid for as long as they keep it.
  Sender GetSender() const { return Sender(inbox_); }

  bool Send(Msg msg) const { return inbox_->Push(std::move(msg)); }

  // Runs the loop on this thread until the model quits, the terminal fails
  // or a signal ends it; the terminal is restored on every way out. Runs
  // once: afterwards every send is dropped.
  RunResult<M> Run() {
    detail::Hooks hooks{
        [this] { return Cmd(model_.Init()); },
        [this](const Msg& msg) { return Cmd(model_.Update(msg)); },
        [this] { return Frame(std::as_const(model_).View()); },
    };
    Error err = detail::runLoop(options_, *inbox_, hooks);
    return RunResult<M>{std::move(model_), std::move(err)};
  }

 private:
  M model_;
  Options options_;
  std::shared_ptr<detail::Inbox> inbox_;
};

// Runs the model in a new program.
template <Model M>
RunResult<M> Run(M model, Options options = {}) {
  Program<M> program(std::move(model), std::move(options));
  return program.Run();
}

}  // namespace murmel::tui
