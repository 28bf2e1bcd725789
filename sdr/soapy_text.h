// Text rules at the SoapySDR boundary.
#pragma once

#include <string>
#include <string_view>

namespace soapy_lib {

// Decodes bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD;
// the result is valid UTF-8. Never fails.
std::string decode_utf8(std::string_view bytes);
// Reads a C string up to its NUL and decodes it; null gives empty text.
std::string decode_c_string(const char* text);

// The quoted form of a text as shown in messages: single quotes, or double
// quotes when the text holds a single quote and no double quote; backslash
// and the quote escaped, \t \n \r, other control characters and
// non-printable code points as \xhh, \uhhhh or \Uhhhhhhhh.
std::string quote_text(std::string_view text);

}  // namespace soapy_lib
