// UTF-8 decoding shared by the text escapers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace murmel {

// The length of the valid UTF-8 sequence that starts at text[i] (1 for an
// ASCII byte), storing its code point; 0 when the bytes there are not valid
// UTF-8 (bad lead or continuation bytes, overlong forms, surrogates, values
// above U+10FFFF, a sequence cut off by the end of the text).
size_t Utf8SequenceLength(std::string_view text, size_t i, uint32_t* codePoint = nullptr);

}  // namespace murmel
