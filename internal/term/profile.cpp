/*
 * Works out how much colour an output can show and rewrites styled text to match.
 * DetectColourProfile picks a profile from the terminal flag and the environment; Downgrade then
 * walks the text, copies plain bytes and passes each SGR sequence through downgradeSgr, which
 * replaces 24-bit and palette colours by the nearest ones the profile has. ProfileWriter applies
 * this to a stream: its pending_ buffer holds an unfinished escape sequence between writes, so its
 * remainder has to be flushed at the end.
 */
#include "term/profile.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/file_descriptor.h"
#include "term/text.h"

namespace murmel::term {
namespace {

// xterm's default values of the 16 basic colours.
constexpr std::array<Rgb, 16> kAnsi16 = {{
    {0, 0, 0},
    {205, 0, 0},
    {0, 205, 0},
    {205, 205, 0},
    {0, 0, 238},
    {205, 0, 205},
    {0, 205, 205},
    {229, 229, 229},
    {127, 127, 127},
    {255, 0, 0},
    {0, 255, 0},
    {255, 255, 0},
    {92, 92, 255},
    {255, 0, 255},
    {0, 255, 255},
    {255, 255, 255},
}};

// The levels are uneven (a gap of 95, then gaps of 40), so an index cannot be had by plain
// division.
constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// The squared distance orders colours just as the distance would, without a root. The channels are
// promoted to int, so differences may be negative, and the largest sum, 3 * 255 * 255 = 195075,
// fits.
int distance2(Rgb a, Rgb b) {
  const int dr = a.R - b.R, dg = a.G - b.G, db = a.B - b.B;
  return dr * dr + dg * dg + db * db;
}

// A tie keeps the lower level: 155 is 20 away from both 135 and 175 and gives index 2.
int nearestCubeIndex(uint8_t v) {
  int best = 0;
  for (int i = 1; i < 6; ++i) {
    if (std::abs(kCubeLevels[i] - v) < std::abs(kCubeLevels[best] - v)) {
      best = i;
    }
  }
  return best;
}

// Expects an index from 0 to 255; callers clamp values that come from text. The ranges are 0 to 15
// basic, 16 to 231 cube and 232 to 255 grey.
Rgb ansi256ToRgb(int index) {
  if (index < 16) {
    return kAnsi16[static_cast<size_t>(index)];
  }
  if (index < 232) {
    // The offset is a base-6 number with red as its highest digit: 196 gives i = 180, digits 5, 0,
    // 0 and so (255, 0, 0).
    const int i = index - 16;
    return {static_cast<uint8_t>(kCubeLevels[i / 36]), static_cast<uint8_t>(kCubeLevels[(i / 6) % 6]),
            static_cast<uint8_t>(kCubeLevels[i % 6])};
  }
  const auto grey = static_cast<uint8_t>(8 + 10 * (index - 232));
  return {grey, grey, grey};
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One SGR parameter group as written: a number, empty (0), or a colon form.
struct sgrParam {
  // A view into the string given to splitParams, which must outlive the list.
  std::string_view text;
  // Unset unless the whole text is a decimal number that fits an int; such a parameter can then be
  // handled only by its text.
  std::optional<int> number;
};

// Splits at semicolons and keeps empty fields, so "1;;4" gives 1, 0 and 4. The result has at least
// one entry.
std::vector<sgrParam> splitParams(std::string_view params) {
  std::vector<sgrParam> out;
  size_t start = 0;
  while (true) {
    const size_t semi = params.find(';', start);
    const std::string_view p =
        params.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    sgrParam param{p, std::nullopt};
    if (p.empty()) {
      param.number = 0;
    } else {
      int n = 0;
      const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
      if (ec == std::errc{} && end == p.data() + p.size()) {
        param.number = n;
      }
    }
    out.push_back(param);
    if (semi == std::string_view::npos) {
      return out;
    }
    start = semi + 1;
  }
}

// The SGR parameters for a colour in the given role (38 foreground, 48
// background, 58 underline) lowered to the profile; empty when the profile
// shows no colour there.
std::string colourParams(int role, Rgb c, ColourProfile profile) {
  switch (profile) {
    case ColourProfile::TrueColour:
      return std::to_string(role) + ";2;" + std::to_string(c.R) + ";" + std::to_string(c.G) + ";" + std::to_string(c.B);
    case ColourProfile::Ansi256:
      return std::to_string(role) + ";5;" + std::to_string(NearestAnsi256(c));
    case ColourProfile::Ansi16: {
      if (role == 58) {
        return {};  // the basic colours have no underline-colour form
      }
      const int i = NearestAnsi16(c);
      // Role 58 has already returned, so a role other than 38 means the background here.
      const int base = role == 38 ? 30 : 40;
      // Bright colours 8 to 15 start 60 above the normal ones: index 9 as a foreground is 30 + 60
      // + 9 - 8 = 91.
      return std::to_string(i < 8 ? base + i : base + 60 + i - 8);
    }
    default:
      return {};
  }
}

// The rewritten parameter list of one SGR sequence; nullopt when nothing of
// it is left to write.
std::optional<std::string> downgradeSgr(std::string_view params, ColourProfile profile) {
  if (params.empty()) {
    return std::string();  // a plain reset
  }
  const std::vector<sgrParam> list = splitParams(params);
  std::vector<std::string> kept;
  for (size_t i = 0; i < list.size(); ++i) {
    const sgrParam& p = list[i];
    if (!p.number) {
      // A colon form: colours in it (38:..., 48:..., 58:...) only survive in
      // full colour; other forms (such as underline styles) pass.
      const bool colour = p.text.starts_with("38:") || p.text.starts_with("48:") || p.text.starts_with("58:");
      if (!colour || profile == ColourProfile::TrueColour) {
        kept.emplace_back(p.text);
      }
      continue;
    }
    const int n = *p.number;
    // An extended colour spans several parameters and has to be consumed as a unit, or its
    // components would be read as attributes of their own, such as a red value of 1 as bold.
    if ((n == 38 || n == 48 || n == 58) && i + 1 < list.size() && list[i + 1].number) {
      const int kind = *list[i + 1].number;
      std::optional<Rgb> rgb;
      // Counts the parameters taken after the role. It starts at 1 so that an unknown kind is
      // dropped together with its role.
      size_t used = 1;
      if (kind == 5 && i + 2 < list.size() && list[i + 2].number) {
        rgb = ansi256ToRgb(std::clamp(*list[i + 2].number, 0, 255));
        used = 2;
        // The index is already in this palette, so it is copied. Going through RGB would move the
        // basic colours, as NearestAnsi256 returns 16 or more: 9 would become 196.
        if (profile == ColourProfile::Ansi256) {
          kept.push_back(std::to_string(n) + ";5;" + std::to_string(std::clamp(*list[i + 2].number, 0, 255)));
          i += used;
          continue;
        }
      } else if (kind == 2 && i + 4 < list.size() && list[i + 2].number && list[i + 3].number && list[i + 4].number) {
        rgb = Rgb{static_cast<uint8_t>(std::clamp(*list[i + 2].number, 0, 255)),
                  static_cast<uint8_t>(std::clamp(*list[i + 3].number, 0, 255)),
                  static_cast<uint8_t>(std::clamp(*list[i + 4].number, 0, 255))};
        used = 4;
      }
      // The loop's own increment steps past the role, so only the parameters after it are added
      // here.
      i += used;
      if (rgb) {
        // An empty result means the profile cannot show this colour, for example an underline
        // colour with 16 colours.
        if (std::string c = colourParams(n, *rgb, profile); !c.empty()) {
          kept.push_back(std::move(c));
        }
      }
      continue;
    }
    // Basic colours and the resets to the default colour pass through unchanged in every profile
    // that has colour.
    const bool basicColour = (n >= 30 && n <= 37) || (n >= 40 && n <= 47) || (n >= 90 && n <= 97) ||
                             (n >= 100 && n <= 107) || n == 39 || n == 49 || n == 59;
    if (basicColour && profile == ColourProfile::NoColour) {
      continue;
    }
    kept.emplace_back(p.text);
  }
  // Returning an empty string here would make the caller write "\x1b[m", a full reset that would
  // also end attributes such as bold.
  if (kept.empty()) {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) {
      out += ';';
    }
    out += kept[i];
  }
  return out;
}

// The start of an escape sequence cut off at the end of the text, or npos.
size_t incompleteTail(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const EscapeSpan esc = EscapeSequenceAt(text, i);
    if (esc.length == 0) {
      ++i;
      continue;
    }
    if (!esc.complete) {
      return i;
    }
    i += esc.length;
  }
  return std::string_view::npos;
}

}  // namespace

// Finds the best cube entry and the best grey separately and takes the closer one, with ties going
// to the cube. For (128, 128, 128) the cube offers 102, which is (135, 135, 135), and the ramp
// offers 244, an exact match, so 244 wins.
int NearestAnsi256(Rgb c) {
  const int r = nearestCubeIndex(c.R), g = nearestCubeIndex(c.G), b = nearestCubeIndex(c.B);
  const int cube = 16 + 36 * r + 6 * g + b;
  const int average = (c.R + c.G + c.B) / 3;
  // Grey step s has the value 8 + 10 * s, so subtracting 3 before dividing rounds to the nearest
  // step: 13 to 22 give step 1, which is 18. The clamp matters for white, where the division gives
  // 25.
  const int greyStep = std::clamp((average - 3) / 10, 0, 23);
  const int grey = 232 + greyStep;
  return distance2(c, ansi256ToRgb(grey)) < distance2(c, ansi256ToRgb(cube)) ? grey : cube;
}

// Compares against xterm's default values, so a terminal with its own palette may show another
// shade. Ties keep the lower index.
int NearestAnsi16(Rgb c) {
  int best = 0;
  for (int i = 1; i < 16; ++i) {
    if (distance2(c, kAnsi16[static_cast<size_t>(i)]) < distance2(c, kAnsi16[static_cast<size_t>(best)])) {
      best = i;
    }
  }
  return best;
}

ColourProfile DetectColourProfile(bool isTerminal, const EnvLookup& env) {
  if (!isTerminal) {
    return ColourProfile::NoTerminal;
  }
  const std::string noColour = env("NO_COLOR").value_or("");
  const std::string term = env("TERM").value_or("");
  // Tested before NO_COLOR, because a dumb terminal must lose attributes such as bold as well, not
  // just colours.
  if (term == "dumb") {
    return ColourProfile::NoTerminal;
  }
  if (!noColour.empty()) {
    return ColourProfile::NoColour;
  }
  // Asked before TERM, so "xterm-256color" together with COLORTERM=truecolor still gets full
  // colour.
  const std::string colorterm = env("COLORTERM").value_or("");
  if (colorterm == "truecolor" || colorterm == "24bit") {
    return ColourProfile::TrueColour;
  }
  for (std::string_view direct : {"truecolor", "24bit", "direct", "kitty", "alacritty", "wezterm", "ghostty"}) {
    if (contains(term, direct)) {
      return ColourProfile::TrueColour;
    }
  }
  if (contains(term, "256color")) {
    return ColourProfile::Ansi256;
  }
  return ColourProfile::Ansi16;
}

std::string Downgrade(std::string_view text, ColourProfile profile) {
  if (profile == ColourProfile::TrueColour) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const EscapeSpan esc = EscapeSequenceAt(text, i);
    if (esc.length == 0) {
      out += text[i++];
      continue;
    }
    const std::string_view seq = text.substr(i, esc.length);
    // Advancing here, before the branches, lets each of them continue without looping on the same
    // sequence.
    i += esc.length;
    if (profile == ColourProfile::NoTerminal) {
      continue;
    }
    // The shortest SGR sequence is "\x1b[m", three bytes; the size check also keeps seq.size() - 3
    // below from wrapping round.
    const bool sgr = esc.complete && seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm';
    if (!sgr) {
      out += seq;
      continue;
    }
    if (const std::optional<std::string> params = downgradeSgr(seq.substr(2, seq.size() - 3), profile)) {
      out += "\x1b[";
      out += *params;
      out += 'm';
    }
  }
  return out;
}

void FdWriter::Write(std::string_view text) { (void)WriteAll(fd_, text); }

bool FdWriter::IsTerminal() const { return ::isatty(fd_) == 1; }

int FdWriter::Columns() const {
  struct winsize ws {};
  if (::isatty(fd_) != 1 || ::ioctl(fd_, TIOCGWINSZ, &ws) != 0) {
    return 0;
  }
  return ws.ws_col;
}

// The writer is built on the first call and shared by all later ones.
Writer& Stdout() {
  static FdWriter writer(STDOUT_FILENO);
  return writer;
}

Writer& Stderr() {
  static FdWriter writer(STDERR_FILENO);
  return writer;
}

// Joins the text to what was held, sends everything before an unfinished sequence and keeps the
// rest. When nothing is unfinished, tail is npos and substr takes the whole buffer.
void ProfileWriter::Write(std::string_view text) {
  pending_ += text;
  const size_t tail = incompleteTail(pending_);
  const std::string_view ready = std::string_view(pending_).substr(0, tail);
  if (!ready.empty()) {
    target_.Write(Downgrade(ready, profile_));
  }
  // This must follow the write, since ready is a view into pending_.
  pending_.erase(0, ready.size());
}

// Held bytes form an unfinished sequence, which Downgrade passes on as it stands, or removes for
// NoTerminal.
void ProfileWriter::Flush() {
  if (!pending_.empty()) {
    target_.Write(Downgrade(pending_, profile_));
    pending_.clear();
  }
}

// ProfileWriter cannot be copied; the return works because the object is built directly in the
// caller's place. The target must outlive it, as the destructor still writes there.
ProfileWriter NewProfileWriter(Writer& target) {
  return ProfileWriter(target, DetectColourProfile(target.IsTerminal(), ProcessEnvironment()));
}

}  // namespace murmel::term
