/*
 * Parses numbers in two steps: skip_sign takes blanks and the sign, then std::from_chars reads the
 * unsigned rest. The integer functions share magnitude, which yields 64 bits, and apply the sign
 * and their own limits afterwards. Failures leave through not_a_number or out_of_range, which
 * differ in exception type.
 */
#include "soapy_tqv650_convert.h"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace tqv650_convert {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Skips leading blanks and one sign; returns the position of the number.
const char* skip_sign(const std::string& text, bool& negative) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end && is_blank(*p)) ++p;
    negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    return p;
}

[[noreturn]] void not_a_number(const std::string& key, const char* form, const std::string& text) {
    throw std::invalid_argument("TQV650: " + key + " must be " + form + ", got '" + text + "'");
}

[[noreturn]] void out_of_range(const std::string& key, const char* form, const std::string& text) {
    throw std::out_of_range("TQV650: " + key + " must be " + form + ", got '" + text + "'");
}

constexpr const char* kWhole = "a whole number";
constexpr const char* kInt32 = "a whole number from -2147483648 to 2147483647";
constexpr const char* kUint64 = "a whole number below 18446744073709551616";

// Magnitude of the leading digits.
uint64_t magnitude(const std::string& key, const std::string& text, bool& negative, const char* range) {
    const char* p = skip_sign(text, negative);
    const char* end = text.data() + text.size();
    // Requiring a digit here refuses an empty text, a lone sign and a second sign such as "+-5".
    if (p == end || *p < '0' || *p > '9') not_a_number(key, kWhole, text);
    uint64_t value = 0;
    // The end position is not looked at, so "12abc" gives 12.
    const auto result = std::from_chars(p, end, value, 10);
    if (result.ec == std::errc::result_out_of_range) out_of_range(key, range, text);
    if (result.ec != std::errc()) not_a_number(key, kWhole, text);
    return value;
}

}  // namespace

int32_t to_int(const std::string& key, const std::string& text) {
    bool negative = false;
    const uint64_t m = magnitude(key, text, negative, kInt32);
    if (negative) {
        // The negative side reaches one further: "-2147483648" has the magnitude 2147483648, which
        // is allowed here but refused without the sign.
        if (m > uint64_t(std::numeric_limits<int32_t>::max()) + 1) out_of_range(key, kInt32, text);
        // Negated in 64 bits, because 2147483648 does not fit an int32_t before the minus is
        // applied.
        return int32_t(-int64_t(m));
    }
    if (m > uint64_t(std::numeric_limits<int32_t>::max())) out_of_range(key, kInt32, text);
    return int32_t(m);
}

uint64_t to_ulong(const std::string& key, const std::string& text) {
    bool negative = false;
    const uint64_t m = magnitude(key, text, negative, kUint64);
    // Never wrapped round: -5 must not become 2^64 - 5.
    if (negative && m != 0) throw std::out_of_range("TQV650: " + key + " must not be negative, got '" + text + "'");
    return m;
}

double to_double(const std::string& key, const std::string& text) {
    bool negative = false;
    const char* p = skip_sign(text, negative);
    const char* end = text.data() + text.size();
    // from_chars takes its own '-'; after our sign only the number may follow.
    if (p == end || *p == '+' || *p == '-') not_a_number(key, "a number", text);
    double value = 0.0;
    const auto result = std::from_chars(p, end, value, std::chars_format::general);
    // "1e999" ends here: its form is right but its value is too large.
    if (result.ec == std::errc::result_out_of_range) out_of_range(key, "a number that a double can hold", text);
    if (result.ec != std::errc()) not_a_number(key, "a number", text);
    // Negating the double keeps the sign of zero, so "-0" gives -0.0.
    return negative ? -value : value;
}

}  // namespace tqv650_convert
