/*
 * Walks text piece by piece, a piece being a whole escape sequence or one grapheme cluster, and
 * builds measuring, cutting and wrapping on that walk. EscapeSequenceAt finds the sequences from
 * their bytes, clusterAt measures the clusters with utf8proc, and scan hands both to callbacks in
 * their original order. Width, Truncate and Wrap first split the text with SplitLines and work on
 * one line at a time. No state outlives a call; the views from SplitLines point into the caller's
 * text.
 */
#include "term/text.h"

#include <utf8proc.h>

#include <algorithm>

namespace murmel::term {
namespace {

constexpr char kEsc = '\x1b';

// A string sequence (OSC and the like) ends at BEL or at ESC \.
EscapeSpan stringSequenceAt(std::string_view text, size_t i) {
  for (size_t j = i + 2; j < text.size(); ++j) {
    if (text[j] == '\a') {
      return {j + 1 - i, true};
    }
    // An ESC followed by anything but a backslash does not end the string, so the search goes on.
    if (text[j] == kEsc && j + 1 < text.size() && text[j + 1] == '\\') {
      return {j + 2 - i, true};
    }
  }
  return {text.size() - i, false};
}

EscapeSpan csiAt(std::string_view text, size_t i) {
  for (size_t j = i + 2; j < text.size(); ++j) {
    const auto c = static_cast<unsigned char>(text[j]);
    if (c >= 0x40 && c <= 0x7e) {
      return {j + 1 - i, true};
    }
    // For ESC [ 1 and a newline the length is 3, and the newline remains ordinary text.
    if (c < 0x20 || c > 0x3f) {
      // Not a parameter or intermediate byte: the sequence is malformed and
      // ends before this byte.
      return {j - i, true};
    }
  }
  return {text.size() - i, false};
}

// One grapheme cluster (or one invalid byte) starting at text[i]: its length
// in bytes and its width in cells. Stops before an escape sequence.
struct Cluster {
  // At least 1 in what clusterAt returns, which keeps scan moving forward.
  size_t length = 0;
  int width = 0;
};

Cluster clusterAt(std::string_view text, size_t i) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(bytes + i, size - static_cast<utf8proc_ssize_t>(i), &cp);
  if (n <= 0) {
    return {1, 1};  // an invalid byte shows as one replacement cell
  }
  Cluster cluster{static_cast<size_t>(n), std::max(utf8proc_charwidth(cp), 0)};
  bool emojiPresentation = false;
  // Carries what utf8proc must remember between neighbouring code points, so it starts at 0 for
  // each cluster and goes through every call in order.
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = cp;
  size_t j = i + static_cast<size_t>(n);
  while (j < text.size() && text[j] != kEsc) {
    utf8proc_int32_t next = 0;
    const utf8proc_ssize_t m = utf8proc_iterate(bytes + j, size - static_cast<utf8proc_ssize_t>(j), &next);
    if (m <= 0 || utf8proc_grapheme_break_stateful(prev, next, &state)) {
      break;
    }
    // The widest code point counts, not the sum: "e" with a combining accent is max(1, 0) = 1
    // cell.
    cluster.width = std::max(cluster.width, utf8proc_charwidth(next));
    emojiPresentation = emojiPresentation || next == 0xFE0F;
    prev = next;
    j += static_cast<size_t>(m);
  }
  cluster.length = j - i;
  if (emojiPresentation && cluster.width == 1) {
    cluster.width = 2;
  }
  return cluster;
}

// Calls onEscape(piece) or onCluster(piece, width) for each part of one line.
template <typename OnEscape, typename OnCluster>
void scan(std::string_view line, OnEscape onEscape, OnCluster onCluster) {
  size_t i = 0;
  while (i < line.size()) {
    // Escapes are tested first, or their bytes would be measured as visible clusters. Both
    // branches advance by at least one byte, so the loop ends.
    if (const EscapeSpan esc = EscapeSequenceAt(line, i); esc.length > 0) {
      onEscape(line.substr(i, esc.length));
      i += esc.length;
      continue;
    }
    const Cluster c = clusterAt(line, i);
    onCluster(line.substr(i, c.length), c.width);
    i += c.length;
  }
}

int lineWidth(std::string_view line) {
  int width = 0;
  scan(
      line, [](std::string_view) {}, [&](std::string_view, int w) { width += w; });
  return width;
}

std::string truncateLine(std::string_view line, int width) {
  std::string out;
  int used = 0;
  bool cut = false;
  scan(
      line, [&](std::string_view esc) { out += esc; },
      [&](std::string_view piece, int w) {
        // Once one cluster is too wide, later narrower ones are dropped too. At width 3, a wide
        // character, another wide one and "a" give just the first, though "a" would still fit.
        if (!cut && used + w <= width) {
          out += piece;
          used += w;
        } else {
          cut = true;
        }
      });
  return out;
}

// Greedy word wrapping of one line (no newline inside).
class lineWrapper {
 public:
  // Use one object per line, since Run moves line_ away at its end. The caller keeps breakChars
  // and out alive meanwhile; finished lines are appended to out.
  lineWrapper(int width, std::string_view breakChars, std::vector<std::string>& out)
      : width_(width), breakChars_(breakChars), out_(out) {}

  void Run(std::string_view line) {
    scan(
        line, [&](std::string_view esc) { word_ += esc; },
        [&](std::string_view piece, int w) {
          // Only the plain blank separates words; a tab is part of its word. In a run of blanks
          // the second finds an empty word, and flushWord then returns early without resetting
          // spaces_, so the run is counted in full.
          if (piece == " ") {
            flushWord();
            spaces_ += 1;
            return;
          }
          word_ += piece;
          wordWidth_ += w;
          // A word may break after a break character, but not after one
          // that starts it (a path's leading "/" stays with the path).
          if (piece.size() == 1 && wordWidth_ > 1 && breakChars_.find(piece[0]) != std::string_view::npos) {
            // The flush leaves spaces_ at 0, so the rest of the word follows without a blank if it
            // fits. At width 7 "room-" takes 5 cells and "tone/" would make 10, so it starts a new
            // line.
            flushWord();
          }
        });
    flushWord();
    if (lineWidth_ + spaces_ <= width_) {
      line_.append(static_cast<size_t>(spaces_), ' ');
    }
    // Pushed even when empty, so an empty input line still gives one output line.
    out_.push_back(std::move(line_));
  }

 private:
  void flushWord() {
    // For "ab", a blank, a reset, a blank and "cd", the reset lands right after "ab" and both
    // blanks follow it.
    if (wordWidth_ == 0) {
      // Only escape sequences: they stay on the current line, and the blanks
      // before them stay pending.
      line_ += word_;
      word_.clear();
      return;
    }
    if (lineWidth_ + spaces_ + wordWidth_ <= width_) {
      line_.append(static_cast<size_t>(spaces_), ' ');
      line_ += word_;
      lineWidth_ += spaces_ + wordWidth_;
    } else {
      // Without this check, a long word at the very start would leave an empty line before it.
      if (lineWidth_ > 0) {
        out_.push_back(std::move(line_));
      }
      line_.clear();
      lineWidth_ = 0;
      if (wordWidth_ <= width_) {
        line_ = word_;
        lineWidth_ = wordWidth_;
      } else {
        splitLongWord();
      }
    }
    // Resets the count on both paths: the blanks were either written above or are dropped at the
    // break.
    spaces_ = 0;
    word_.clear();
    wordWidth_ = 0;
  }

  // Cuts the pending word into full lines of the width; the last piece stays
  // open on the current line. A single cluster wider than the width gets a
  // line of its own.
  void splitLongWord() {
    scan(
        word_, [&](std::string_view esc) { line_ += esc; },
        [&](std::string_view piece, int w) {
          // At width 4 "abcdefghij" gives "abcd" and "efgh", while "ij" stays open for the next
          // word. The test for a non-empty line keeps an overwide cluster from pushing an empty
          // line first.
          if (lineWidth_ > 0 && lineWidth_ + w > width_) {
            out_.push_back(std::move(line_));
            // A moved-from string has no specified content, so it is cleared before reuse.
            line_.clear();
            lineWidth_ = 0;
          }
          line_ += piece;
          lineWidth_ += w;
        });
  }

  int width_;
  std::string_view breakChars_;
  std::vector<std::string>& out_;
  std::string line_;
  int lineWidth_ = 0;
  // Blanks seen since the last word, not yet in line_ nor counted in lineWidth_.
  int spaces_ = 0;
  std::string word_;
  int wordWidth_ = 0;
};

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out += '\n';
    }
    out += lines[i];
  }
  return out;
}

}  // namespace

EscapeSpan EscapeSequenceAt(std::string_view text, size_t i) {
  if (i >= text.size() || text[i] != kEsc) {
    return {0, true};
  }
  if (i + 1 >= text.size()) {
    return {1, false};
  }
  const auto next = static_cast<unsigned char>(text[i + 1]);
  // These introducers also lie in the range 0x30 to 0x7e, so they must be handled before the
  // two-byte form below, which would end them too early.
  switch (next) {
    case '[':
      return csiAt(text, i);
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_':
      return stringSequenceAt(text, i);
    default:
      break;
  }
  if (next >= 0x20 && next <= 0x2f) {  // intermediates, then one final byte
    size_t j = i + 1;
    while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
           static_cast<unsigned char>(text[j]) <= 0x2f) {
      ++j;
    }
    if (j >= text.size()) {
      return {j - i, false};
    }
    return {j + 1 - i, true};
  }
  if (next >= 0x30 && next <= 0x7e) {
    return {2, true};
  }
  // Before a control or non-ASCII byte only the ESC is taken, so a second ESC can start a sequence
  // of its own.
  return {1, true};
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    // After a final newline start equals the size, which find and substr accept, so "a\n" gives
    // "a" and an empty line.
    start = nl + 1;
  }
}

int Width(std::string_view text) {
  int widest = 0;
  for (std::string_view line : SplitLines(text)) {
    widest = std::max(widest, lineWidth(line));
  }
  return widest;
}

int Height(std::string_view text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1; }

std::string Strip(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const EscapeSpan esc = EscapeSequenceAt(text, i);
    if (esc.length > 0) {
      i += esc.length;
    } else {
      // Copying single bytes is enough, as no byte of a multi-byte UTF-8 character equals ESC.
      out += text[i++];
    }
  }
  return out;
}

std::string Truncate(std::string_view text, int width) {
  std::vector<std::string> lines;
  for (std::string_view line : SplitLines(text)) {
    lines.push_back(truncateLine(line, std::max(width, 0)));
  }
  return joinLines(lines);
}

std::string Wrap(std::string_view text, int width, std::string_view breakChars) {
  std::vector<std::string> lines;
  for (std::string_view line : SplitLines(text)) {
    lineWrapper(std::max(width, 1), breakChars, lines).Run(line);
  }
  return joinLines(lines);
}

std::string WrapHanging(std::string_view prefix, std::string_view text, int width) {
  if (width <= 0) {
    return std::string(prefix) + std::string(text);
  }
  const int indent = Width(prefix);
  const std::string pad(static_cast<size_t>(indent), ' ');
  std::string out(prefix);
  bool first = true;
  // At width 30 a prefix of 10 cells leaves 20 for the text. The result needs a name because the
  // loop's views point into it.
  const std::string wrapped = Wrap(text, std::max(width - indent, 1), "/");
  for (std::string_view line : SplitLines(wrapped)) {
    if (!first) {
      out += "\n" + pad;
    }
    out += line;
    first = false;
  }
  return out;
}

std::string Ellipsis(std::string_view text, int width) {
  if (width <= 0 || Width(text) <= width) {
    return std::string(text);
  }
  // One cell is kept for the mark. Four wide characters at width 6 get 5 cells, which hold two of
  // them, so the result is 5 wide.
  return truncateLine(text, width - 1) + "…";
}

std::string JoinHorizontal(const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string_view>> split;
  std::vector<int> widths;
  size_t rows = 0;
  for (const std::string& block : blocks) {
    split.push_back(SplitLines(block));
    widths.push_back(Width(block));
    rows = std::max(rows, split.back().size());
  }
  std::string out;
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) {
      out += '\n';
    }
    for (size_t b = 0; b < split.size(); ++b) {
      const std::string_view line = r < split[b].size() ? split[b][r] : std::string_view{};
      out += line;
      // Never negative, since widths[b] is the block's widest line; a row below a shorter block is
      // all blanks.
      out.append(static_cast<size_t>(widths[b] - lineWidth(line)), ' ');
    }
  }
  return out;
}

}  // namespace murmel::term
