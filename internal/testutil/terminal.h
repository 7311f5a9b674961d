// Test helpers for what a user sees in a terminal: a pseudo-terminal whose
// controller side the test holds, and a small emulator that applies what
// the views write to a screen with its scrollback.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "term/text.h"

namespace murmel::testutil {

// A terminal of fixed size that understands what the terminal UI writes:
// text (wrapped at the right edge), carriage return, line feed (which
// scrolls the top row into the scrollback at the bottom), cursor up, cursor
// position (home without a position),
// erase to the end of the line, erase below, clear screen and the alternate
// screen. Like tmux and VTE terminals, it keeps a screen cleared whole
// (erase below from the top-left corner, or clear screen) in the scrollback.
// Colours and the other modes are ignored. A wide character takes two cells.
class TerminalScreen {
 public:
  TerminalScreen(int width, int height) : width_(width), height_(height) { main_.lines.resize(height); }

  void Feed(std::string_view bytes) {
    pending_ += bytes;
    size_t i = 0;
    while (i < pending_.size()) {
      const size_t used = step(std::string_view(pending_).substr(i));
      if (used == 0) {
        break;  // an incomplete sequence: wait for more bytes
      }
      i += used;
    }
    pending_.erase(0, i);
  }

  // Every line of the main screen's scrollback and screen, top to bottom,
  // without trailing blanks and without the empty rows below the last text.
  std::vector<std::string> Lines() const { return text(main_, 0); }
  // The rows on screen now (the alternate screen while it is shown).
  std::vector<std::string> Screen() const {
    const buffer& b = alt_ ? altBuf_ : main_;
    std::vector<std::string> rows = text(b, b.top, b.top + height_);
    return rows;
  }
  // The lines that scrolled off the top of the main screen.
  std::vector<std::string> Scrollback() const { return text(main_, 0, main_.top); }

 private:
  struct buffer {
    std::vector<std::vector<std::string>> lines;  // cells; "" after a wide cell
    int top = 0;                                  // the first line on screen
    int row = 0;                                  // the cursor, on screen
    int col = 0;
  };

  buffer& cur() { return alt_ ? altBuf_ : main_; }

  static std::string joined(const std::vector<std::string>& cells) {
    std::string out;
    for (const std::string& c : cells) {
      out += c;
    }
    const size_t end = out.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : out.substr(0, end + 1);
  }

  static std::vector<std::string> text(const buffer& b, int from, int to = -1) {
    std::vector<std::string> out;
    const int end = to < 0 ? static_cast<int>(b.lines.size()) : std::min(to, static_cast<int>(b.lines.size()));
    for (int i = from; i < end; ++i) {
      out.push_back(joined(b.lines[static_cast<size_t>(i)]));
    }
    if (to < 0) {
      while (!out.empty() && out.back().empty()) {
        out.pop_back();
      }
    }
    return out;
  }

  std::vector<std::string>& line(buffer& b) { return b.lines[static_cast<size_t>(b.top + b.row)]; }

  void lineFeed() {
    buffer& b = cur();
    if (b.row + 1 < height_) {
      ++b.row;
      return;
    }
    ++b.top;  // the top row goes into the scrollback
    b.lines.resize(static_cast<size_t>(b.top + height_));
  }

  void put(std::string cell, int w) {
    buffer& b = cur();
    if (w == 0) {
      std::vector<std::string>& l = line(b);
      if (b.col > 0 && static_cast<size_t>(b.col) <= l.size()) {
        l[static_cast<size_t>(b.col - 1)] += cell;
      }
      return;
    }
    if (b.col + w > width_) {
      b.col = 0;
      lineFeed();
    }
    std::vector<std::string>& l = line(b);
    if (l.size() < static_cast<size_t>(b.col + w)) {
      l.resize(static_cast<size_t>(b.col + w), " ");
    }
    l[static_cast<size_t>(b.col)] = std::move(cell);
    if (w == 2) {
      l[static_cast<size_t>(b.col + 1)] = "";
    }
    b.col += w;
  }

  // Moves the screen's rows up to the last one with text into the
  // scrollback and leaves the screen empty.
  void pushScreen(buffer& b) {
    int used = 0;
    for (int r = 0; r < height_; ++r) {
      if (!joined(b.lines[static_cast<size_t>(b.top + r)]).empty()) {
        used = r + 1;
      }
    }
    b.top += used;
    b.lines.resize(static_cast<size_t>(b.top + height_));
  }

  void eraseRight() {
    buffer& b = cur();
    std::vector<std::string>& l = line(b);
    if (l.size() > static_cast<size_t>(b.col)) {
      l.resize(static_cast<size_t>(b.col));
    }
  }

  void csi(std::string_view params, char final) {
    buffer& b = cur();
    const bool isPrivate = !params.empty() && params.front() == '?';
    const int n = params.empty() || isPrivate ? 0 : std::atoi(std::string(params).c_str());
    switch (final) {
      case 'A':
        b.row = std::max(b.row - std::max(n, 1), 0);
        break;
      case 'H': {
        // "row;column", each from 1; missing ones are 1.
        const size_t semi = params.find(';');
        const int row = params.empty() ? 1 : std::atoi(std::string(params.substr(0, semi)).c_str());
        const int col = semi == std::string_view::npos ? 1 : std::atoi(std::string(params.substr(semi + 1)).c_str());
        b.row = std::clamp(row, 1, height_) - 1;
        b.col = std::clamp(col, 1, width_) - 1;
        break;
      }
      case 'K':
        eraseRight();
        break;
      case 'J':
        if (n == 2 || (b.row == 0 && b.col == 0)) {
          // Clearing the whole screen keeps what it showed in the
          // scrollback, as tmux and VTE terminals do.
          if (!alt_) {
            pushScreen(b);
          } else {
            for (int r = 0; r < height_; ++r) {
              b.lines[static_cast<size_t>(b.top + r)].clear();
            }
          }
        } else {
          eraseRight();
          for (int r = b.row + 1; r < height_; ++r) {
            b.lines[static_cast<size_t>(b.top + r)].clear();
          }
        }
        break;
      case 'h':
      case 'l':
        if (params == "?1049") {
          alt_ = final == 'h';
          if (alt_) {
            altBuf_ = buffer{};
            altBuf_.lines.resize(static_cast<size_t>(height_));
          }
        }
        break;
      default:
        break;  // colours and other modes
    }
  }

  // Applies one character or sequence at the start of s; the bytes used, 0
  // when s holds only the beginning of one.
  size_t step(std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == '\r') {
      cur().col = 0;
      return 1;
    }
    if (c == '\n') {
      lineFeed();
      return 1;
    }
    if (c == 0x1b) {
      if (s.size() < 2) {
        return 0;
      }
      if (s[1] == '[') {
        for (size_t i = 2; i < s.size(); ++i) {
          if (s[i] >= 0x40 && s[i] <= 0x7e) {
            csi(s.substr(2, i - 2), s[i]);
            return i + 1;
          }
        }
        return 0;
      }
      if (s[1] == ']') {  // an operating-system command, up to BEL or ST
        for (size_t i = 2; i < s.size(); ++i) {
          if (s[i] == '\a') {
            return i + 1;
          }
          if (s[i] == 0x1b && i + 1 < s.size() && s[i + 1] == '\\') {
            return i + 2;
          }
        }
        return 0;
      }
      return 2;
    }
    if (c < 0x20) {
      return 1;
    }
    const size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (s.size() < len) {
      return 0;
    }
    const std::string cell(s.substr(0, len));
    put(cell, term::Width(cell));
    return len;
  }

  int width_;
  int height_;
  buffer main_;
  buffer altBuf_;
  bool alt_ = false;
  std::string pending_;
};

// A pseudo-terminal: the code under test gets Terminal() as its input and
// output, the test types into the controller side and collects what is
// written to it, from the start or, with reading false, from StartReading
// on (a test that forks first wants its child to copy one thread).
class PseudoTerminal {
 public:
  PseudoTerminal(int cols, int rows, bool reading = true) {
    controller_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller_ < 0 || grantpt(controller_) != 0 || unlockpt(controller_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(controller_, name, sizeof name) != 0) {
      throw std::runtime_error("no pseudo-terminal name");
    }
    terminal_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0) {
      throw std::runtime_error("cannot open the pseudo-terminal");
    }
    Resize(cols, rows);
    if (reading) {
      StartReading();
    }
  }
  ~PseudoTerminal() { Finish(); }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int Terminal() const { return terminal_; }

  void Resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(controller_, TIOCSWINSZ, &ws);
  }

  void StartReading() {
    reader_ = std::thread([this] { collect(); });
  }

  bool Type(std::string_view bytes) {
    return write(controller_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Everything written to the terminal so far.
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }

  // Waits until the output satisfies the condition; false when it has not
  // within the limit (a guard against a hang, not a measure of speed).
  bool WaitFor(const std::function<bool(const std::string&)>& done,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return grown_.wait_for(lock, limit, [&] { return done(output_); });
  }

  // Closes the terminal side and returns everything written to it.
  std::string Finish() {
    if (terminal_ >= 0) {
      close(terminal_);
      terminal_ = -1;
    }
    if (reader_.joinable()) {
      reader_.join();
    }
    if (controller_ >= 0) {
      close(controller_);
      controller_ = -1;
    }
    return Output();
  }

 private:
  void collect() {
    char buf[4096];
    ssize_t n;
    while ((n = read(controller_, buf, sizeof buf)) > 0) {
      {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<size_t>(n));
      }
      grown_.notify_all();
    }
  }

  int controller_ = -1;
  int terminal_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable grown_;
  std::string output_;
};

}  // namespace murmel::testutil
