// Messages and commands of the terminal UI loop.
//
// A message is any value handed to a model's Update: the loop's own events
// (keys, mouse, window size) and whatever other threads send. A command is
// work the loop does for a model: a tick after a span, quitting, a function
// whose result becomes the next message, or several of these at once.
// Commands are plain values, so a test can look at the command an Update
// returned without running a loop.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace murmel::tui {

// A message of any type, shared between copies and read through As<T>.
class Msg {
 public:
  Msg() = default;

  template <typename T>
  requires(!std::same_as<std::remove_cvref_t<T>, Msg>)
      Msg(T&& value)  // NOLINT: implicit by design, so that any message value converts
      : value_(std::make_shared<const std::remove_cvref_t<T>>(std::forward<T>(value))),
        type_(&typeid(std::remove_cvref_t<T>)) {}

  // False for the empty message (no message).
  explicit operator bool() const { return value_ != nullptr; }

  template <typename T>
  bool Is() const {
    return type_ != nullptr && *type_ == typeid(T);
  }

  // The message as a T, or nullptr when it holds another type or nothing.
  template <typename T>
  const T* As() const {
    return Is<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }

 private:
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
};

// A key press. Printable keys carry their typed text; every key has a name.
struct KeyMsg {
  // What the key typed ("q", "Q", " ", "é"); empty for keys that type nothing.
  std::string Text{};
  // The keystroke name: the text itself for printable keys other than the
  // blank, "space" for the blank, otherwise "ctrl+c", "enter", "esc", "tab",
  // "backspace", "up", "down", "left", "right", "home", "end", "pgup",
  // "pgdown", "insert", "delete", "shift+tab", with "ctrl+", "alt+" and
  // "shift+" prefixes for modified cursor keys ("ctrl+up").
  std::string Name{};
  // Typed with the alt (meta) key, which terminals send as ESC and the key.
  bool Alt = false;

  // The text form: the typed text, or the name when the key types nothing or
  // a blank, with "alt+" in front for Alt: "q", "Q", "space", "ctrl+c",
  // "alt+x".
  std::string String() const;
};

enum class MouseButton { None, Left, Middle, Right, WheelUp, WheelDown, WheelLeft, WheelRight };
enum class MouseAction { Press, Release, Motion };

// A mouse event; X and Y are cell positions from 0 at the top left.
struct MouseMsg {
  int X = 0;
  int Y = 0;
  MouseButton Button = MouseButton::None;
  MouseAction Action = MouseAction::Press;
  bool Shift = false;
  bool Alt = false;
  bool Ctrl = false;

  bool IsWheel() const;
};

// The terminal's size in columns and rows; sent when the loop starts and
// whenever the terminal is resized.
struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
  constexpr bool operator==(const WindowSizeMsg&) const = default;
};

// Ends the loop once it is handled; what the Quit command yields.
struct QuitMsg {};

// A text for the terminal's scrollback; what the Println command yields. The
// loop prints it above the inline frame and draws the frame again below it;
// models never receive it.
struct PrintLineMsg {
  std::string Text{};
};

using Clock = std::chrono::steady_clock;

class Cmd;
Cmd Quit();
Cmd Tick(std::chrono::nanoseconds span, std::function<Msg(Clock::time_point)> fn);
Cmd Func(std::function<Msg()> fn);
Cmd Batch(std::vector<Cmd> cmds);
Cmd Println(std::string text);

// A command; the default is none.
class Cmd {
 public:
  Cmd() = default;

  // False for none.
  explicit operator bool() const { return kind_ != Kind::None; }

  bool IsQuit() const { return kind_ == Kind::Quit; }
  bool IsTick() const { return kind_ == Kind::Tick; }
  bool IsFunc() const { return kind_ == Kind::Func; }
  bool IsBatch() const { return kind_ == Kind::Batch; }

  // A tick's span; zero for other commands.
  std::chrono::nanoseconds Span() const { return span_; }

  // A batch's commands; empty for other commands.
  const std::vector<Cmd>& Children() const { return children_; }

  // The message the command yields, produced at once: a tick's message as if
  // its span ended at the given time, a function's result, QuitMsg for quit;
  // the empty message for none and for a batch (see Children).
  Msg Resolve(Clock::time_point at = Clock::now()) const;

 private:
  enum class Kind { None, Quit, Tick, Func, Batch };

  friend Cmd Quit();
  friend Cmd Tick(std::chrono::nanoseconds span, std::function<Msg(Clock::time_point)> fn);
  friend Cmd Func(std::function<Msg()> fn);
  friend Cmd Batch(std::vector<Cmd> cmds);

  Kind kind_ = Kind::None;
  std::chrono::nanoseconds span_{0};
  std::function<Msg(Clock::time_point)> fn_;
  std::vector<Cmd> children_;
};

// Ends the loop (yields QuitMsg).
Cmd Quit();

// A one-shot timer: after the span, fn's message (given the time the span
// ended) goes to Update. A function that is not set makes no command.
Cmd Tick(std::chrono::nanoseconds span, std::function<Msg(Clock::time_point)> fn);

// Calls fn on the loop's thread and hands its message (unless empty) to
// Update right after the current one. fn must not wait for the loop. A
// function that is not set makes no command.
Cmd Func(std::function<Msg()> fn);

// The commands run in order, as if each had been returned on its own. Nones
// are dropped; no command is left for no commands, and one stands for itself.
Cmd Batch(std::vector<Cmd> cmds);

// Prints the text and a line break above an inline frame, where it stays
// when the frame changes (what scrolls off the top goes into the terminal's
// scrollback, which a frame taller than the terminal cannot reach). Nothing
// is printed while the frame is full screen.
Cmd Println(std::string text);

}  // namespace murmel::tui
