// Text-to-number conversions of the device class.
//
// They behave like std::stoi, std::stoul and std::stod (leading blanks
// skipped, a sign accepted, conversion stops at the first character that does
// not fit, std::invalid_argument when nothing converts, std::out_of_range when
// the number does not fit) but never depend on the C locale.
#pragma once

#include <cstdint>
#include <string>

namespace tqv650_convert {

int32_t to_int(const std::string& text);
// Like strtoul: a leading '-' negates modulo 2^64.
uint64_t to_ulong(const std::string& text);
// Accepts decimal and exponent forms, "inf" and "nan".
double to_double(const std::string& text);

}  // namespace tqv650_convert
