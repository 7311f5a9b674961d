// Display-width aware text operations for terminal output: measuring, cutting,
// wrapping and joining texts that carry escape sequences and wide characters.
//
// Widths are counted in terminal cells per grapheme cluster: East-Asian wide
// and full-width characters take two cells, East-Asian ambiguous ones one,
// combining marks none, and a cluster with the emoji presentation selector
// U+FE0F takes two. Escape sequences take no cell.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murmel::term {

// The extent of an escape sequence that starts at text[i]: its length in bytes
// and whether it is complete (a sequence cut off by the end of the text runs
// to the end). Length 0 when text[i] is not ESC. Recognised: CSI (ESC [ ...
// final byte), OSC/DCS/APC/PM/SOS strings (ended by BEL or ESC \), and the
// two-byte and intermediate forms (ESC ( B); a lone ESC is one byte.
struct EscapeSpan {
  size_t length = 0;
  bool complete = true;
};
EscapeSpan EscapeSequenceAt(std::string_view text, size_t i);

// The display width of the widest line of the text.
int Width(std::string_view text);

// The number of lines of the text: its newlines plus one.
int Height(std::string_view text);

// The text without its escape sequences.
std::string Strip(std::string_view text);

// Each line of the text cut to at most width cells, without a tail mark. All
// escape sequences are kept, also those after the cut, so styles still end
// where they ended; a wide character that would cross the limit is dropped.
std::string Truncate(std::string_view text, int width);

// Word-wraps every line of the text to width cells (at least 1). Lines may
// break at blanks, which are dropped at the break, and after any character of
// breakChars, which stays at the end of its line. A word wider than the width
// starts a new line and is cut into pieces of the width. Escape sequences take
// no cell; existing newlines stay; lines that fit are left as they are.
std::string Wrap(std::string_view text, int width, std::string_view breakChars = "");

// The prefix and the text word-wrapped (as Wrap) to width cells, the lines
// after the first indented by as many blanks as the prefix is wide, so they
// stand under the text's first word. Lines break at blanks and after "/"
// (so a long path breaks between its folders). The prefix and the text
// unchanged for a width of 0 or less (no known width).
std::string WrapHanging(std::string_view prefix, std::string_view text, int width);

// The text when it fits width cells, else cut so that it ends in "…" within
// them, so that a cut is always seen. Unchanged for a width of 0 or less.
std::string Ellipsis(std::string_view text, int width);

// The blocks side by side, aligned at the top: each block's lines are padded
// with blanks to the block's width, and shorter blocks are filled below with
// blank lines of their width. Lines are joined by "\n", without a trailing one.
std::string JoinHorizontal(const std::vector<std::string>& blocks);

// The text split at "\n" (an empty text is one empty line).
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace murmel::term
