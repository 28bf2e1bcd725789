// The number texts against the C library's own conversions, where the two
// are meant to agree (this program never changes the C locale, so the C
// library reads and writes a decimal point here):
// - a text that parse_double/parse_int accept is one that strtod/strtoll
//   read whole, to the same value; a plain decimal text that the C library
//   reads whole and in range is accepted;
// - repr reads back to the same double; fixed matches printf's "%.*f"
//   (both round the exact binary value half to even); round_to is that
//   text read back.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "number_text.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A plain decimal number: -?(digits(.digits?)?|.digits)([eE][+-]?digits)?
bool plain_decimal(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    std::size_t digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == t.size();
}

bool plain_integer(std::string_view t) {
    std::size_t i = t.starts_with('-') ? 1 : 0;
    if (i == t.size()) return false;
    for (; i < t.size(); ++i) {
        if (!is_digit(t[i])) return false;
    }
    return true;
}

void check_parsers(const std::string& text) {
    const bool has_nul = text.find('\0') != std::string::npos;

    const auto d = numtext::parse_double(text);
    errno = 0;
    char* end = nullptr;
    const double c_value = std::strtod(text.c_str(), &end);
    const bool c_whole = !has_nul && !text.empty() && end == text.c_str() + text.size();
    const bool c_in_range = errno == 0;
    if (d) {
        check(c_whole);
        check(same_double(*d, c_value) || (std::isnan(*d) && std::isnan(c_value)));
    } else if (plain_decimal(text)) {
        check(!(c_whole && c_in_range));
    }

    const auto i = numtext::parse_int(text);
    errno = 0;
    const long long c_int = std::strtoll(text.c_str(), &end, 10);
    const bool c_int_whole = !has_nul && !text.empty() && end == text.c_str() + text.size();
    if (i) {
        check(c_int_whole && errno == 0 && *i == c_int);
    } else if (plain_integer(text)) {
        check(!(c_int_whole && errno == 0));
    }

    const std::string_view trimmed = numtext::trim(text);
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    check(trimmed.empty() || (!space(trimmed.front()) && !space(trimmed.back())));
    check(text.find(trimmed) != std::string::npos);
}

void check_writers(double v, int decimals) {
    const std::string shortest = numtext::repr(v);
    const auto back = numtext::parse_double(shortest);
    check(back.has_value());
    check(same_double(*back, v));
    if (!std::isfinite(v)) return;
    check(shortest.find('.') != std::string::npos || shortest.find('e') != std::string::npos);

    char c_text[512];
    std::snprintf(c_text, sizeof c_text, "%.*f", decimals, v);
    check(numtext::fixed(v, decimals) == c_text);
    check(same_double(numtext::round_to(v, decimals), std::strtod(c_text, nullptr)));
    check(same_double(numtext::round_even(v), std::nearbyint(v)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 9) {
        double v = 0;
        std::memcpy(&v, data, sizeof v);
        check_writers(v, data[8] % 18);
    }
    check_parsers(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
