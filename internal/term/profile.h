// Colour capability of an output and the writer that adapts styled text to
// it: text is always styled with 24-bit colours, and a ProfileWriter lowers
// them to what the output can show, or removes every escape sequence when the
// output is not a terminal (redirected output carries none).
#pragma once

#include <string>
#include <string_view>

#include "term/colour.h"

namespace murmel::term {

enum class ColourProfile {
  NoTerminal,  // not a terminal: every escape sequence is removed
  NoColour,    // a terminal without colour (NO_COLOR): attributes stay, colours go
  Ansi16,      // the 16 basic colours
  Ansi256,     // the xterm 256-colour palette
  TrueColour,  // 24-bit colour
};

// The profile of an output: NoTerminal when it is not a terminal or TERM is
// "dumb" (a terminal that understands no escape sequence at all); NoColour
// when NO_COLOR is set and not empty; TrueColour when
// COLORTERM is "truecolor" or "24bit" or TERM names a direct-colour terminal;
// Ansi256 when TERM contains "256color"; Ansi16 otherwise.
ColourProfile DetectColourProfile(bool isTerminal, const EnvLookup& env);

// The text with its SGR colour sequences lowered to the profile (other
// attributes and other escape sequences kept), or, for NoTerminal, with all
// escape sequences removed.
std::string Downgrade(std::string_view text, ColourProfile profile);

// The nearest colour of the xterm 256-colour cube or grey ramp (16 to 255),
// and of the 16 basic colours (0 to 15).
int NearestAnsi256(Rgb c);
int NearestAnsi16(Rgb c);

// Where output goes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view text) = 0;
  // Whether the output is a terminal; false unless the writer knows better.
  virtual bool IsTerminal() const { return false; }
  // The terminal's width in columns; 0 when unknown or not a terminal.
  virtual int Columns() const { return 0; }
};

// Writes to a file descriptor (all of the text, retrying short writes; write
// errors are ignored, as for any terminal output).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view text) override;
  bool IsTerminal() const override;
  int Columns() const override;

 private:
  int fd_;
};

// Standard output and standard error.
Writer& Stdout();
Writer& Stderr();

// Collects everything written into a string.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(bool terminal = false, int columns = 0) : terminal_(terminal), columns_(columns) {}
  void Write(std::string_view text) override { text_ += text; }
  bool IsTerminal() const override { return terminal_; }
  int Columns() const override { return terminal_ ? columns_ : 0; }
  const std::string& Text() const { return text_; }

 private:
  bool terminal_;
  int columns_;
  std::string text_;
};

// Passes text to a target writer adapted to a colour profile. An escape
// sequence cut off at the end of one Write is held back until the next, so it
// is adapted whole; Flush (also run by the destructor) writes what is held.
class ProfileWriter final : public Writer {
 public:
  ProfileWriter(Writer& target, ColourProfile profile) : target_(target), profile_(profile) {}
  ~ProfileWriter() override { Flush(); }
  ProfileWriter(const ProfileWriter&) = delete;
  ProfileWriter& operator=(const ProfileWriter&) = delete;

  void Write(std::string_view text) override;
  bool IsTerminal() const override { return target_.IsTerminal(); }
  int Columns() const override { return target_.Columns(); }
  void Flush();
  ColourProfile Profile() const { return profile_; }

 private:
  Writer& target_;
  ColourProfile profile_;
  std::string pending_;
};

// A ProfileWriter for the target with the profile detected from the target
// and the process environment.
ProfileWriter NewProfileWriter(Writer& target);

}  // namespace murmel::term
