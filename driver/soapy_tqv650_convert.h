// Text-to-number conversions of the device class, for device arguments and
// settings.
//
// They read numbers like std::stoi, std::stoul and std::stod (leading blanks
// skipped, a sign accepted, conversion stops at the first character that does
// not fit) but never depend on the C locale. A text that holds no number
// throws std::invalid_argument, and a number that does not fit throws
// std::out_of_range; both texts name the key and quote the value, such as
// "TQV650: buffers must be a whole number, got 'many'".
#pragma once

#include <cstdint>
#include <string>

namespace tqv650_convert {

int32_t to_int(const std::string& key, const std::string& text);
// A negative number throws std::out_of_range ("-0" is 0).
uint64_t to_ulong(const std::string& key, const std::string& text);
// Accepts decimal and exponent forms, "inf" and "nan".
double to_double(const std::string& key, const std::string& text);

}  // namespace tqv650_convert
