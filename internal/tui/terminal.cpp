/*
 * Holds a terminal for one running loop and turns what arrives on it into messages. A signal
 * handler cannot reach the session object, so Open leaves the descriptors and the saved mode in
 * file-level variables before it installs the handlers, and Close clears the descriptors after
 * removing them. A routed signal becomes one byte in a pipe; the thread in InputReader::run polls
 * that pipe next to the input and calls deliver outside signal context. A fatal signal skips the
 * pipe and restores the terminal inside the handler.
 */
#include "tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <system_error>
#include <vector>

namespace murmel::tui::detail {
namespace {

constexpr int kRoutedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Everything a crash handler cannot know the state of is switched off.
constexpr char kRestoreAll[] = "\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1049l\x1b[?25h\r\n";

std::atomic<bool> gSessionOpen{false};

// Read by the signal handlers; written only while they are not installed.
volatile sig_atomic_t gSignalWrite = -1;
int gCrashTermFd = -1;
int gCrashOutFd = -1;
termios gCrashSaved{};
// Indexed by signal number. Filled when a handler is installed, and read both by Close and by the
// crash handler to bring the earlier disposition back.
struct sigaction gOldActions[NSIG];

void onRoutedSignal(int sig) {
  // The handler can interrupt code between a failed call and its look at errno, and write may
  // change errno.
  const int savedErrno = errno;
  const int fd = gSignalWrite;
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    // write may be called in a signal handler, and Open makes the pipe non-blocking, so a full
    // pipe cannot hang the interrupted thread.
    const ssize_t written = write(fd, &byte, 1);
    (void)written;  // a full pipe already holds a signal to act on
  }
  errno = savedErrno;
}

// Puts the terminal back and hands the signal to the disposition it had
// before: a fault repeats when the handler returns, a sent signal is raised
// again.
void onFatalSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (gCrashTermFd >= 0) {
    tcsetattr(gCrashTermFd, TCSANOW, &gCrashSaved);
  }
  if (gCrashOutFd >= 0) {
    const ssize_t written = write(gCrashOutFd, kRestoreAll, sizeof kRestoreAll - 1);
    (void)written;
  }
  // The old disposition must be back before the signal comes again, or it would end up here once
  // more. A bad memory access has a positive si_code and repeats when the instruction is retried;
  // a signal sent by kill or abort has a code of 0 or less and would not come back without the
  // raise.
  sigaction(sig, &gOldActions[sig], nullptr);
  if (info == nullptr || info->si_code <= 0) {
    raise(sig);
  }
  errno = savedErrno;
}

Error install(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(sig, &action, &gOldActions[sig]) != 0) {
    return Errorf("installing the handler of signal {}: {}", sig, LastSystemError().message());
  }
  return Error();
}

Error installFatal(int sig) {
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  sigemptyset(&action.sa_mask);
  // SA_ONSTACK lets the handler run after a stack overflow if the thread has set up an alternate
  // signal stack; otherwise it changes nothing.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  if (sigaction(sig, &action, &gOldActions[sig]) != 0) {
    return Errorf("installing the handler of signal {}: {}", sig, LastSystemError().message());
  }
  return Error();
}

void makeRaw(termios& t, bool keepOutputProcessing) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  if (!keepOutputProcessing) {
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  }
  // With ISIG off, ctrl+c arrives as an input byte instead of SIGINT; with ICANON off, bytes
  // arrive without waiting for the end of a line.
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  // A read blocks until at least one byte is there, with no timeout.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

}  // namespace

std::optional<WindowSizeMsg> QuerySize(int fd) {
  if (fd < 0) {
    return std::nullopt;
  }
  winsize ws{};
  // Zero columns count as no size at all; the row count is passed on unchecked.
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) {
    return std::nullopt;
  }
  return WindowSizeMsg{ws.ws_col, ws.ws_row};
}

Error TerminalSession::Open(const Config& config) {
  // exchange tests and claims in one step. A session refused here never sets open_, so its
  // destructor does not release the claim of the one that is running.
  if (gSessionOpen.exchange(true)) {
    return Error::New("another terminal UI is running");
  }
  // Set before the first step that can fail, because the error paths below rely on Close to undo
  // what was done and release the claim.
  open_ = true;

  if (config.Input >= 0 && isatty(config.Input)) {
    if (tcgetattr(config.Input, &saved_) != 0) {
      Error err = Errorf("reading the terminal mode: {}", LastSystemError().message());
      Close();
      return err;
    }
    termios raw = saved_;
    makeRaw(raw, config.KeepOutputProcessing);
    if (tcsetattr(config.Input, TCSANOW, &raw) != 0) {
      Error err = Errorf("setting the terminal to raw mode: {}", LastSystemError().message());
      Close();
      return err;
    }
    raw_ = true;
    rawFd_ = config.Input;
  }

  if (!config.Signals) {
    return Error();
  }
  std::expected<Pipe, std::error_code> pipe = OpenPipe(O_CLOEXEC | O_NONBLOCK);
  if (!pipe) {
    Error err = Errorf("creating the signal pipe: {}", pipe.error().message());
    Close();
    return err;
  }
  signalRead_ = std::move(pipe->read);
  signalWrite_ = std::move(pipe->write);
  // A signal may arrive as soon as its handler is installed, so the handlers' variables are filled
  // first.
  gSignalWrite = signalWrite_.Get();
  gCrashTermFd = raw_ ? rawFd_ : -1;
  gCrashSaved = saved_;
  // The restore sequences go to a terminal only, so redirected output gets no escape codes.
  gCrashOutFd = config.Output >= 0 && isatty(config.Output) ? config.Output : -1;
  signals_ = true;
  resize_ = config.Resize;

  std::vector<int> routed(std::begin(kRoutedSignals), std::end(kRoutedSignals));
  if (resize_) {
    routed.push_back(SIGWINCH);
  }
  for (int sig : routed) {
    if (Error err = install(sig, onRoutedSignal)) {
      Close();
      return err;
    }
    // Recorded only after success: Close restores the saved action of each signal listed here, and
    // a failed install has saved none.
    installed_.push_back(sig);
  }
  for (int sig : kFatalSignals) {
    if (Error err = installFatal(sig)) {
      Close();
      return err;
    }
    installed_.push_back(sig);
  }
  return Error();
}

void TerminalSession::Close() {
  if (!open_) {
    return;
  }
  if (signals_) {
    for (auto it = installed_.rbegin(); it != installed_.rend(); ++it) {
      sigaction(*it, &gOldActions[*it], nullptr);
    }
    installed_.clear();
    // The handlers are gone; the write end goes only once they can no
    // longer reach it.
    gSignalWrite = -1;
    signalWrite_.Close();
    signalRead_.Close();
    gCrashTermFd = -1;
    gCrashOutFd = -1;
    signals_ = false;
  }
  if (raw_) {
    tcsetattr(rawFd_, TCSANOW, &saved_);
    raw_ = false;
  }
  open_ = false;
  // Released last, so that another session cannot fill the shared variables while this one is
  // still clearing them.
  gSessionOpen = false;
}

InputReader::InputReader(int input, int signalFd, int sizeFd1, int sizeFd2, std::function<void(Msg)> deliver)
    : input_(input), signalFd_(signalFd), sizeFds_{sizeFd1, sizeFd2}, deliver_(std::move(deliver)) {}

Error InputReader::Start() {
  std::expected<Pipe, std::error_code> pipe = OpenPipe(O_CLOEXEC);
  if (!pipe) {
    return Errorf("creating the input wake-up pipe: {}", pipe.error().message());
  }
  wakeRead_ = std::move(pipe->read);
  wakeWrite_ = std::move(pipe->write);
  thread_ = std::thread(&InputReader::run, this);
  return Error();
}

// Does nothing to the thread when Start was not called or the thread is already joined. It must
// not be called from deliver, which runs on the thread being joined. The pipe closes after the
// join because run polls it until then.
void InputReader::Stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)wakeWrite_.Write(std::string_view(&byte, 1));  // the pipe is empty, so the byte always fits
    thread_.join();
  }
  wakeRead_.Close();
  wakeWrite_.Close();
}

void InputReader::handleSignal(int sig) {
  if (sig == SIGINT) {
    // Without raw mode ctrl+c comes as a signal; the model sees it as the key
    // it is in raw mode.
    deliver_(KeyMsg{.Text = "", .Name = "ctrl+c", .Alt = false});
    return;
  }
  if (sig != SIGWINCH) {
    deliver_(SignalMsg{sig});
    return;
  }
  // The first descriptor that reports a size wins; when none does, no message is sent.
  for (int fd : sizeFds_) {
    if (std::optional<WindowSizeMsg> size = QuerySize(fd)) {
      deliver_(*size);
      return;
    }
  }
}

void InputReader::run() {
  bool inputOpen = input_ >= 0;
  char buf[4096];
  while (true) {
    pollfd fds[3] = {};
    nfds_t n = 0;
    // The wake-up pipe keeps slot 0, while the other slots depend on what is open: without a
    // signal pipe the input sits in slot 1, with one in slot 2.
    fds[n++] = {wakeRead_.Get(), POLLIN, 0};
    int signalAt = -1;
    int inputAt = -1;
    if (signalFd_ >= 0) {
      signalAt = static_cast<int>(n);
      fds[n++] = {signalFd_, POLLIN, 0};
    }
    if (inputOpen) {
      inputAt = static_cast<int>(n);
      fds[n++] = {input_, POLLIN, 0};
    }
    if (RetryOnInterrupt([&] { return poll(fds, n, -1); }) < 0) {
      deliver_(InputErrorMsg{Errorf("waiting for terminal input: {}", LastSystemError().message())});
      return;
    }
    // Checked first, so Stop takes effect even when signals or input are waiting; those stay
    // unread.
    if (fds[0].revents != 0) {
      return;
    }
    if (signalAt >= 0 && (fds[signalAt].revents & POLLIN) != 0) {
      unsigned char sigs[64];
      const ssize_t got = RetryOnInterrupt([&] { return read(signalFd_, sigs, sizeof sigs); });
      for (ssize_t i = 0; i < got; ++i) {
        handleSignal(sigs[i]);
      }
    }
    // poll also reports hang-ups and errors that were not asked for, so any event leads to the
    // read, which tells end of input from failure.
    if (inputAt < 0 || fds[inputAt].revents == 0) {
      continue;
    }
    if ((fds[inputAt].revents & POLLNVAL) != 0) {
      deliver_(InputErrorMsg{Error::New("reading terminal input: not an open file")});
      inputOpen = false;
      continue;
    }
    const ssize_t got = RetryOnInterrupt([&] { return read(input_, buf, sizeof buf); });
    if (got > 0) {
      for (Msg& msg : parser_.Feed(std::string_view(buf, static_cast<size_t>(got)))) {
        deliver_(std::move(msg));
      }
    } else if (got == 0) {
      for (Msg& msg : parser_.Flush()) {
        deliver_(std::move(msg));
      }
      // An input at its end stays ready, so polling it further would spin; from here on the loop
      // waits for signals and Stop only.
      inputOpen = false;
    } else if (errno != EAGAIN) {
      // EAGAIN means that nothing was there after all, and the input stays open for the next poll.
      deliver_(InputErrorMsg{Errorf("reading terminal input: {}", LastSystemError().message())});
      inputOpen = false;
    }
  }
}

}  // namespace murmel::tui::detail
