#include "soapy_tqv650_convert.h"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace tqv650_convert {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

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

// Magnitude of the leading digits; throws like the standard conversions.
uint64_t magnitude(const std::string& text, bool& negative, const char* name) {
    const char* p = skip_sign(text, negative);
    const char* end = text.data() + text.size();
    if (p == end || *p < '0' || *p > '9') throw std::invalid_argument(name);
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(p, end, value, 10);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) throw std::out_of_range(name);
    if (ec != std::errc()) throw std::invalid_argument(name);
    return value;
}

}  // namespace

int32_t to_int(const std::string& text) {
    bool negative = false;
    const uint64_t m = magnitude(text, negative, "stoi");
    if (negative) {
        if (m > uint64_t(std::numeric_limits<int32_t>::max()) + 1) throw std::out_of_range("stoi");
        return int32_t(-int64_t(m));
    }
    if (m > uint64_t(std::numeric_limits<int32_t>::max())) throw std::out_of_range("stoi");
    return int32_t(m);
}

uint64_t to_ulong(const std::string& text) {
    bool negative = false;
    const uint64_t m = magnitude(text, negative, "stoul");
    return negative ? uint64_t(0) - m : m;
}

double to_double(const std::string& text) {
    bool negative = false;
    const char* p = skip_sign(text, negative);
    const char* end = text.data() + text.size();
    // from_chars takes its own '-'; after our sign only the number may follow.
    if (p == end || *p == '+' || *p == '-') throw std::invalid_argument("stod");
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(p, end, value, std::chars_format::general);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) throw std::out_of_range("stod");
    if (ec != std::errc()) throw std::invalid_argument("stod");
    return negative ? -value : value;
}

}  // namespace tqv650_convert
