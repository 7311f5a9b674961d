/*
 * Decodes a terminal's byte stream into key and mouse messages. Feed joins the tail held in
 * pending_ with the new bytes and walks the text once, sending ordinary bytes through plainKeyAt
 * and escape sequences through csiMessage or ss3Message. Those helpers keep no state, so pending_
 * is all that carries over between calls. It is filled only when a CSI or SS3 sequence runs out of
 * bytes, and it then begins with ESC. Flush belongs at the end of the input, when nothing more can
 * complete that tail.
 */
#include "tui/input.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "base/utf8.h"

namespace murmel::tui {
namespace {

constexpr char kEsc = '\x1b';

KeyMsg named(std::string name) { return KeyMsg{.Text = "", .Name = std::move(name), .Alt = false}; }

KeyMsg typed(std::string text) {
  std::string name = text == " " ? "space" : text;
  return KeyMsg{.Text = std::move(text), .Name = std::move(name), .Alt = false};
}

// The key of one control byte (below 0x20, or DEL).
KeyMsg controlKey(unsigned char c) {
  switch (c) {
    case 0x00:
      return named("ctrl+@");
    case 0x09:
      return named("tab");
    case 0x0d:
      return named("enter");
    case 0x1b:
      return named("esc");
    case 0x1c:
      return named("ctrl+\\");
    case 0x1d:
      return named("ctrl+]");
    case 0x1e:
      return named("ctrl+^");
    case 0x1f:
      return named("ctrl+_");
    case 0x7f:
      return named("backspace");
    default:
      // The remaining bytes count up from 'a': 0x03 gives 'a' + 3 - 1, which is 'c'. Bytes with a
      // key of their own are taken above, so 0x09 is tab and never ctrl+i.
      return named(std::string("ctrl+") + static_cast<char>('a' + c - 1));
  }
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The key at text[i] that is neither ESC nor the start of a sequence: its
// length in bytes (0 for a byte that is not UTF-8) and the key.
std::pair<size_t, std::optional<KeyMsg>> plainKeyAt(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (isControl(c)) {
    return {1, controlKey(c)};
  }
  const size_t n = Utf8SequenceLength(text, i);
  if (n == 0) {
    // A length of 1 without a key makes Feed step over the byte and go on: a, 0xff, b yields a and
    // b.
    return {1, std::nullopt};
  }
  return {n, typed(std::string(text.substr(i, n)))};
}

// The numbers of a CSI parameter text split at ';' (an empty field is 0).
std::vector<int> csiNumbers(std::string_view params) {
  std::vector<int> numbers;
  size_t start = 0;
  // The body runs at least once, even for empty params, so the result is never empty and
  // csiMessage may read numbers[0].
  while (true) {
    const size_t end = params.find(';', start);
    const std::string_view field = params.substr(start, end == std::string_view::npos ? end : end - start);
    int value = 0;
    // from_chars leaves value alone when the field has no number or one too large for int, so such
    // a field counts as 0.
    std::from_chars(field.data(), field.data() + field.size(), value);
    numbers.push_back(value);
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return numbers;
}

// "ctrl+", "alt+" and "shift+" from an xterm modifier parameter (1 + bits).
std::string modifierPrefix(const std::vector<int>& numbers) {
  // A missing or empty second field and the value 1 all mean no modifier.
  if (numbers.size() < 2 || numbers[1] <= 1) {
    return "";
  }
  // Parameter 6 leaves bits 5, that is 4 + 1, so "1;6A" becomes "ctrl+shift+up".
  const int bits = numbers[1] - 1;
  std::string prefix;
  if (bits & 4) {
    prefix += "ctrl+";
  }
  if (bits & 2) {
    prefix += "alt+";
  }
  if (bits & 1) {
    prefix += "shift+";
  }
  return prefix;
}

std::optional<Msg> sgrMouse(std::string_view params, char final) {
  // The caller has checked that params starts with '<'; it is cut off so that the first field
  // parses as a number.
  const std::vector<int> n = csiNumbers(params.substr(1));
  if (n.size() != 3) {
    return std::nullopt;
  }
  const int b = n[0];
  MouseMsg m;
  // Reports count cells from 1 and MouseMsg from 0: 10;5 becomes 9,4.
  m.X = n[1] - 1;
  m.Y = n[2] - 1;
  m.Shift = (b & 4) != 0;
  m.Alt = (b & 8) != 0;
  m.Ctrl = (b & 16) != 0;
  // With the wheel bit set, the low two bits pick a direction instead of a button: 65 is 64 + 1,
  // wheel down, and 84 is 64 + 16 + 4, wheel up with ctrl and shift.
  if (b & 64) {
    static constexpr MouseButton kWheels[] = {MouseButton::WheelUp, MouseButton::WheelDown, MouseButton::WheelLeft,
                                              MouseButton::WheelRight};
    m.Button = (b & 128) ? MouseButton::None : kWheels[b & 3];
  } else if (b & 128) {
    m.Button = MouseButton::None;
  } else {
    static constexpr MouseButton kButtons[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                               MouseButton::None};
    m.Button = kButtons[b & 3];
  }
  // The motion bit wins over the final byte. For example 34 is 32 + 2, a move with the right
  // button held, although it ends in 'M' like a press.
  if (b & 32) {
    m.Action = MouseAction::Motion;
  } else {
    m.Action = final == 'm' ? MouseAction::Release : MouseAction::Press;
  }
  return m;
}

// The message of a complete CSI sequence with its parameter bytes and final
// byte; nothing for sequences this parser does not know.
std::optional<Msg> csiMessage(std::string_view params, char final) {
  if (!params.empty() && params[0] == '<') {
    if (final == 'M' || final == 'm') {
      return sgrMouse(params, final);
    }
    return std::nullopt;
  }
  const std::vector<int> numbers = csiNumbers(params);
  const std::string prefix = modifierPrefix(numbers);
  switch (final) {
    case 'A':
      return named(prefix + "up");
    case 'B':
      return named(prefix + "down");
    case 'C':
      return named(prefix + "right");
    case 'D':
      return named(prefix + "left");
    case 'H':
      return named(prefix + "home");
    case 'F':
      return named(prefix + "end");
    // The name already contains its shift, so the prefix is not added.
    case 'Z':
      return named("shift+tab");
    // Here the first number names the key and the second the modifier: "5;5~" is "ctrl+pgup".
    case '~':
      switch (numbers[0]) {
        case 1:
        case 7:
          return named(prefix + "home");
        case 2:
          return named(prefix + "insert");
        case 3:
          return named(prefix + "delete");
        case 4:
        case 8:
          return named(prefix + "end");
        case 5:
          return named(prefix + "pgup");
        case 6:
          return named(prefix + "pgdown");
        default:
          return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

// This form has a single byte after ESC O and no parameters, hence no modifier prefix.
std::optional<Msg> ss3Message(char final) {
  switch (final) {
    case 'A':
      return named("up");
    case 'B':
      return named("down");
    case 'C':
      return named("right");
    case 'D':
      return named("left");
    case 'H':
      return named("home");
    case 'F':
      return named("end");
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<Msg> InputParser::Feed(std::string_view bytes) {
  std::string text = std::move(pending_);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  pending_.clear();
  text.append(bytes);

  std::vector<Msg> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != kEsc) {
      auto [length, key] = plainKeyAt(text, i);
      if (key) {
        out.emplace_back(std::move(*key));
      }
      i += length;
      continue;
    }
    // An ESC that ends the bytes is reported at once; holding it back would delay the esc key
    // until the next call.
    if (i + 1 == text.size()) {
      out.emplace_back(named("esc"));
      break;
    }
    const char next = text[i + 1];
    if (next == '[') {
      size_t j = i + 2;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x3f) {
        ++j;
      }
      if (j == text.size()) {
        // The tail is kept from its ESC on, so the next call parses the whole sequence again from
        // the start.
        pending_ = text.substr(i);
        break;
      }
      const auto final = static_cast<unsigned char>(text[j]);
      // The odd byte is not consumed because it may itself be a key or the ESC of a new sequence.
      // As j is at least i + 2, the loop still advances.
      if (final < 0x40 || final > 0x7e) {
        i = j;  // malformed: drop what came so far and read on from this byte
        continue;
      }
      // For ESC [ 1 ; 5 A the parameters are "1;5". An unknown sequence adds no message but is
      // skipped whole, so its bytes don't show up as typed text.
      if (std::optional<Msg> msg = csiMessage(std::string_view(text).substr(i + 2, j - i - 2), text[j])) {
        out.push_back(std::move(*msg));
      }
      i = j + 1;
      continue;
    }
    if (next == 'O') {
      if (i + 2 == text.size()) {
        pending_ = text.substr(i);
        break;
      }
      if (std::optional<Msg> msg = ss3Message(text[i + 2])) {
        out.push_back(std::move(*msg));
      }
      i += 3;
      continue;
    }
    // Only the first ESC is consumed, since the second may open a sequence: ESC ESC [ A gives esc
    // and then up.
    if (next == kEsc) {
      out.emplace_back(named("esc"));
      ++i;
      continue;
    }
    auto [length, key] = plainKeyAt(text, i + 1);
    if (key) {
      key->Alt = true;
      out.emplace_back(std::move(*key));
    }
    // length covers the key alone; the 1 is for the ESC before it.
    i += 1 + length;
  }
  return out;
}

std::vector<Msg> InputParser::Flush() {
  std::vector<Msg> out;
  // Only the introducer itself means something alone: alt and the bracket
  // or the letter O.
  if (pending_ == "\x1b[" || pending_ == "\x1bO") {
    KeyMsg key = typed(pending_.substr(1));
    key.Alt = true;
    out.emplace_back(std::move(key));
  }
  // Any other tail is discarded, and the parser can be fed again from a clean start.
  pending_.clear();
  return out;
}

}  // namespace murmel::tui
