/*
 * Implements the text form of keys and the builders of commands. Each builder sets the kind and
 * only the fields that kind uses, and Resolve later switches on the kind to produce the message. A
 * builder with nothing to do returns the default command.
 */
#include "tui/msg.h"

namespace murmel::tui {

std::string KeyMsg::String() const {
  std::string base;
  if (!Text.empty() && Text != " ") {
    base = Text;
  } else if (!Name.empty()) {
    base = Name;
  } else if (Text == " ") {
    base = "space";
  }
  return Alt ? "alt+" + base : base;
}

bool MouseMsg::IsWheel() const {
  return Button == MouseButton::WheelUp || Button == MouseButton::WheelDown || Button == MouseButton::WheelLeft ||
         Button == MouseButton::WheelRight;
}

Msg Cmd::Resolve(Clock::time_point at) const {
  switch (kind_) {
    case Kind::Quit:
      return QuitMsg{};
    case Kind::Tick:
    case Kind::Func:
      return fn_(at);
    case Kind::None:
    case Kind::Batch:
      // A batch has no single message; its children have to be resolved one by one.
      break;
  }
  return Msg();
}

Cmd Quit() {
  Cmd c;
  c.kind_ = Cmd::Kind::Quit;
  return c;
}

Cmd Tick(std::chrono::nanoseconds span, std::function<Msg(Clock::time_point)> fn) {
  Cmd c;
  if (!fn) {
    return c;
  }
  c.kind_ = Cmd::Kind::Tick;
  c.span_ = span;
  c.fn_ = std::move(fn);
  return c;
}

Cmd Func(std::function<Msg()> fn) {
  Cmd c;
  if (!fn) {
    return c;
  }
  c.kind_ = Cmd::Kind::Func;
  // The wrapper ignores the time, so that Resolve can call ticks and functions alike through fn_.
  c.fn_ = [fn = std::move(fn)](Clock::time_point) { return fn(); };
  return c;
}

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (Cmd& c : cmds) {
    if (c) {
      kept.push_back(std::move(c));
    }
  }
  if (kept.empty()) {
    return Cmd();
  }
  if (kept.size() == 1) {
    return std::move(kept.front());
  }
  Cmd c;
  c.kind_ = Cmd::Kind::Batch;
  c.children_ = std::move(kept);
  return c;
}

Cmd Println(std::string text) {
  // The text is copied into the message, not moved, so the command can be resolved again.
  return Func([text = std::move(text)] { return Msg(PrintLineMsg{text}); });
}

}  // namespace murmel::tui
