// The terminal state a running loop holds: raw mode of the input terminal,
// the signal handlers, and the thread that reads keys and signals. Internal
// to the loop (program.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <termios.h>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "tui/input.h"
#include "tui/msg.h"

namespace murmel::tui::detail {

// A signal that ends the loop, as the reader thread reports it.
struct SignalMsg {
  int Signal = 0;
};

// A failed read of the input, which ends the loop.
struct InputErrorMsg {
  Error Err;
};

// The size of the terminal behind fd, or nothing when fd is not a terminal
// or reports no size.
std::optional<WindowSizeMsg> QuerySize(int fd);

// Raw mode, signal handlers and the restore-on-crash state for one loop; a
// process has at most one at a time. Close (also run by the destructor)
// undoes everything Open did, in reverse order, once.
class TerminalSession {
 public:
  struct Config {
    int Input = -1;   // raw mode when it is a terminal
    int Output = -1;  // where a crash handler writes the restore sequences; -1 for nowhere
    // Raw mode leaves the terminal's output processing as it was, so that
    // "\n" still returns the carriage. For a loop that prints plain lines
    // rather than drawing frames: those lines may reach this terminal
    // through a pipe (`| tee log.txt`) and cannot carry their own "\r".
    bool KeepOutputProcessing = false;
    bool Signals = false;  // route SIGINT, SIGTERM, SIGHUP, SIGQUIT to SignalFd
    bool Resize = false;   // also route SIGWINCH
  };

  TerminalSession() = default;
  ~TerminalSession() { Close(); }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Errors: another session is open; the terminal's mode or a signal handler
  // cannot be set; no pipe for the signals.
  Error Open(const Config& config);
  void Close();

  // The read end of the pipe on which routed signals arrive, one byte each;
  // -1 without signal routing.
  int SignalFd() const { return signalRead_.Get(); }

 private:
  bool open_ = false;
  bool raw_ = false;
  bool signals_ = false;
  bool resize_ = false;
  int rawFd_ = -1;
  termios saved_{};
  FileDescriptor signalRead_;
  FileDescriptor signalWrite_;  // what the signal handlers write to
  std::vector<int> installed_;
};

// Reads the input and the signal pipe on its own thread and hands what it
// finds to deliver: keys and mouse events, the ctrl+c key on SIGINT, window
// sizes on SIGWINCH (asked of the size descriptors in turn), SignalMsg for
// the other signals, InputErrorMsg for a
// failed read. End of input stops the reading of keys, not the thread. Stop
// (also run by the destructor) ends the thread and waits for it.
class InputReader {
 public:
  InputReader(int input, int signalFd, int sizeFd1, int sizeFd2, std::function<void(Msg)> deliver);
  ~InputReader() { Stop(); }
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // Errors: no pipe for waking the thread.
  Error Start();
  void Stop();

 private:
  void run();
  void handleSignal(int sig);

  int input_;
  int signalFd_;
  int sizeFds_[2];
  std::function<void(Msg)> deliver_;
  InputParser parser_;
  FileDescriptor wakeRead_;
  FileDescriptor wakeWrite_;
  std::thread thread_;
};

}  // namespace murmel::tui::detail
