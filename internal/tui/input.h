// Turns the bytes a terminal sends into key and mouse messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/msg.h"

namespace murmel::tui {

// Reads control bytes as ctrl keys ("ctrl+c" for 0x03), printable UTF-8 as
// text keys one character each, ESC and a key as that key with Alt, CSI and
// SS3 sequences as cursor and editing keys, and SGR mouse reports
// (ESC [ < b ; x ; y M/m) as mouse messages. Unknown sequences and bytes that
// are not UTF-8 are dropped.
class InputParser {
 public:
  // The messages of the bytes. A CSI or SS3 sequence cut off at the end is
  // held back and completed by the next call's bytes.
  std::vector<Msg> Feed(std::string_view bytes);

  // At the end of the input: what a held-back sequence stands for, if
  // anything.
  std::vector<Msg> Flush();

 private:
  std::string pending_;
};

}  // namespace murmel::tui
