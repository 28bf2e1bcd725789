// UTF-8 texts from outside (file names, preferences, program output) that
// may not be valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8_text {

// Decodes the UTF-8 sequence at text[i] and moves i past it. A sequence
// that is not valid UTF-8 (a stray or cut-short byte, an overlong form, a
// surrogate, a value past U+10FFFF) gives U+FFFD and consumes one byte.
char32_t decode(std::string_view text, std::size_t& i);

// The text as it can be shown: each invalid sequence and each NUL byte
// (which would end the text in a window) replaced by U+FFFD.
std::string displayable(std::string_view text);

}  // namespace utf8_text
