#include "tui/program.h"

#include <unistd.h>

#include <csignal>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "term/colour.h"
#include "term/text.h"
#include "tui/terminal.h"

namespace murmel::tui {
namespace {

const int kSignalDomain = 0;

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return fmt::format("{}", sig);
  }
}

// Ticks waiting for their time, earliest first; ticks due at the same time
// keep the order they were armed in.
class Timers {
 public:
  void Arm(const Cmd& tick) { pending_.emplace(Clock::now() + tick.Span(), tick); }

  std::optional<Clock::time_point> Next() const {
    if (pending_.empty()) {
      return std::nullopt;
    }
    return pending_.begin()->first;
  }

  // Appends the messages of every tick due by now.
  void TakeDue(Clock::time_point now, std::deque<Msg>& out) {
    while (!pending_.empty() && pending_.begin()->first <= now) {
      auto node = pending_.extract(pending_.begin());
      if (Msg msg = node.mapped().Resolve(node.key())) {
        out.push_back(std::move(msg));
      }
    }
  }

 private:
  std::multimap<Clock::time_point, Cmd> pending_;
};

// Runs a command: ticks are armed, the messages of quit and of functions are
// collected in order.
void execute(const Cmd& cmd, Timers& timers, std::vector<Msg>& produced) {
  if (cmd.IsTick()) {
    timers.Arm(cmd);
  } else if (cmd.IsBatch()) {
    for (const Cmd& child : cmd.Children()) {
      execute(child, timers, produced);
    }
  } else if (cmd) {
    if (Msg msg = cmd.Resolve()) {
      produced.push_back(std::move(msg));
    }
  }
}

class Loop {
 public:
  // Without an output (not a terminal) nothing is drawn and the model's
  // View is never asked; printed lines then go to plain, when given, as
  // plain text.
  Loop(const Options& options, detail::Inbox& inbox, const detail::Hooks& hooks, term::Writer* out, term::Writer* plain,
       Renderer& renderer)
      : options_(options), inbox_(inbox), hooks_(hooks), out_(out), plain_(plain), renderer_(renderer) {}

  Error Run() {
    // Senders learn at once that the loop is over: from here on a send is
    // refused rather than queued for nobody.
    struct CloseInbox {
      detail::Inbox& inbox;
      ~CloseInbox() { inbox.Close(); }
    } closeInbox{inbox_};

    run(hooks_.init());
    draw(false);
    while (true) {
      if (queue_.empty()) {
        wait();
      }
      while (!queue_.empty()) {
        Msg msg = std::move(queue_.front());
        queue_.pop_front();
        if (msg.Is<QuitMsg>()) {
          draw(true);
          return Error();
        }
        if (const auto* signal = msg.As<detail::SignalMsg>()) {
          return Error::WithCode(fmt::format("stopped by signal {}", signalName(signal->Signal)), &kSignalDomain,
                                 signal->Signal);
        }
        if (const auto* failure = msg.As<detail::InputErrorMsg>()) {
          return failure->Err;
        }
        if (const auto* line = msg.As<PrintLineMsg>()) {
          // The frame comes back at once, so it is never missing for long.
          if (out_ != nullptr) {
            out_->Write(renderer_.Print(line->Text));
          } else if (plain_ != nullptr) {
            printPlain(line->Text);
          }
          draw(true);
          continue;
        }
        if (const auto* size = msg.As<WindowSizeMsg>()) {
          renderer_.Resize(size->Width, size->Height);
        }
        run(hooks_.update(msg));
      }
      draw(false);
    }
  }

 private:
  // Messages produced by a command come right after the message that gave
  // the command.
  void run(const Cmd& cmd) {
    std::vector<Msg> produced;
    execute(cmd, timers_, produced);
    queue_.insert(queue_.begin(), std::make_move_iterator(produced.begin()), std::make_move_iterator(produced.end()));
  }

  void wait() {
    std::optional<Clock::time_point> deadline = timers_.Next();
    if (drawPending_) {
      const Clock::time_point drawAt = lastDraw_ + options_.FrameInterval;
      deadline = deadline ? std::min(*deadline, drawAt) : drawAt;
    }
    std::deque<Msg> taken = inbox_.Take(deadline);
    queue_.insert(queue_.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    timers_.TakeDue(Clock::now(), queue_);
  }

  // One line per line of the text, without escape sequences. A dumb
  // terminal keeps its output processing (see runLoop), so "\n" is a whole
  // newline there too.
  void printPlain(std::string_view text) {
    std::string out;
    const std::string plain = term::Strip(text);
    for (std::string_view line : term::SplitLines(plain)) {
      out += line;
      out += '\n';
    }
    plain_->Write(out);
  }

  void draw(bool now) {
    if (out_ == nullptr) {
      return;
    }
    const Clock::time_point t = Clock::now();
    if (!now && drawn_ && t < lastDraw_ + options_.FrameInterval) {
      drawPending_ = true;
      return;
    }
    drawPending_ = false;
    const std::string bytes = renderer_.Render(hooks_.view());
    if (!bytes.empty()) {
      out_->Write(bytes);
      lastDraw_ = t;
      drawn_ = true;
    }
  }

  const Options& options_;
  detail::Inbox& inbox_;
  const detail::Hooks& hooks_;
  term::Writer* out_;
  term::Writer* plain_;
  Renderer& renderer_;
  Timers timers_;
  std::deque<Msg> queue_;
  bool drawn_ = false;
  bool drawPending_ = false;
  Clock::time_point lastDraw_{};
};

// Writes the renderer's exit sequences on every way out of the loop; nothing
// without an output.
class FinishGuard {
 public:
  FinishGuard(term::Writer* out, Renderer& renderer) : out_(out), renderer_(renderer) {
    if (out_ != nullptr) {
      out_->Write(renderer_.Start());
    }
  }
  ~FinishGuard() {
    if (out_ != nullptr) {
      out_->Write(renderer_.Finish());
    }
  }
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;

 private:
  term::Writer* out_;
  Renderer& renderer_;
};

}  // namespace

namespace {

bool dumbTerminal(const Options& options) {
  const term::EnvLookup env = options.Environment ? options.Environment : term::ProcessEnvironment();
  return env("TERM").value_or("") == "dumb";
}

}  // namespace

bool DrawsFrames(const Options& options) {
  if (options.Writer != nullptr) {
    return options.Writer->IsTerminal() && !dumbTerminal(options);
  }
  return options.Output >= 0 && ::isatty(options.Output) == 1 && !dumbTerminal(options);
}

int StoppedBySignal(const Error& err) {
  const Error found = err.FindDomain(&kSignalDomain);
  return found ? static_cast<int>(found.Code()) : 0;
}

namespace detail {

bool Inbox::Push(Msg msg) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return false;
    }
    queue_.push_back(std::move(msg));
  }
  ready_.notify_one();
  return true;
}

void Inbox::PushFront(Msg msg) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    queue_.push_front(std::move(msg));
  }
  ready_.notify_one();
}

std::deque<Msg> Inbox::Take(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return !queue_.empty(); };
  if (deadline) {
    ready_.wait_until(lock, *deadline, ready);
  } else {
    ready_.wait(lock, ready);
  }
  return std::exchange(queue_, {});
}

bool Inbox::Close() {
  std::deque<Msg> dropped;
  std::lock_guard lock(mu_);
  const bool wasOpen = !closed_;
  closed_ = true;
  dropped.swap(queue_);
  return wasOpen;
}

bool Inbox::IsClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

Error runLoop(const Options& options, Inbox& inbox, const Hooks& hooks) {
  if (inbox.IsClosed()) {
    return Error::New("the program has already run");
  }
  // Also when the loop cannot start, the program is over for the senders.
  struct CloseInbox {
    Inbox& inbox;
    ~CloseInbox() { inbox.Close(); }
  } closeInbox{inbox};

  const int input =
      options.Input == kStandardInputIfTerminal ? (isatty(STDIN_FILENO) == 1 ? STDIN_FILENO : -1) : options.Input;
  std::optional<term::FdWriter> fdWriter;
  term::Writer* out = options.Writer;
  if (out == nullptr && options.Output >= 0) {
    out = &fdWriter.emplace(options.Output);
  }
  term::Writer* plain = nullptr;
  if (out != nullptr && (!out->IsTerminal() || dumbTerminal(options))) {
    plain = out;
    out = nullptr;
  }
  const int outputFd = options.Writer == nullptr && out != nullptr ? options.Output : -1;
  const term::ColourProfile profile =
      options.Profile ? *options.Profile : term::DetectColourProfile(out != nullptr, term::ProcessEnvironment());
  const bool watchResize = !options.Size.has_value();

  // Keys are read raw in any case (ctrl+c is a key for the model, not a
  // signal for the whole pipeline), but only frames, which place every line
  // themselves, need the output raw too. Without frames the printed lines
  // reach the terminal plain, often through a pipe (`| cat`, `| tee`) whose
  // reader knows nothing of raw mode.
  TerminalSession session;
  if (Error err = session.Open({.Input = input,
                                .Output = outputFd,
                                .KeepOutputProcessing = out == nullptr,
                                .Signals = options.HandleSignals,
                                .Resize = options.HandleSignals && watchResize})) {
    return err;
  }

  std::optional<WindowSizeMsg> size = options.Size;
  if (!size) {
    size = QuerySize(outputFd);
  }
  if (!size) {
    size = QuerySize(input);
  }
  if (size) {
    inbox.PushFront(*size);
  }

  InputReader reader(input, session.SignalFd(), watchResize ? outputFd : -1, watchResize ? input : -1,
                     [&inbox](Msg msg) { inbox.Push(std::move(msg)); });
  if (Error err = reader.Start()) {
    return err;
  }

  Renderer renderer(profile);
  FinishGuard finish(out, renderer);
  try {
    return Loop(options, inbox, hooks, out, plain, renderer).Run();
  } catch (const std::exception& e) {
    return Errorf("the view failed: {}", e.what());
  } catch (...) {
    return Error::New("the view failed with an unknown exception");
  }
}

}  // namespace detail
}  // namespace murmel::tui
