/*
 * Turns doubles and integers into text and back through std::to_chars and std::from_chars, which
 * ignore the locale. The writers settle nan and the infinities before asking for digits, and
 * round_to takes its result from the text that fixed makes, so both round alike. A parser accepts
 * a text only when the conversion consumed all of it, so padded input has to pass through trim
 * first. The functions share no state.
 */
#include "number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace numtext {

std::string repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";

    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+03".
    std::array<char, 64> buf{};
    // The longest result has 24 characters (sign, 17 digits, point, "e-308"), so the conversion
    // cannot run out of room.
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<size_t>(res.ptr - buf.data()));

    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // std::from_chars refuses a leading '+' and would leave the exponent at 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);

    // Position of the decimal point relative to the digit string.
    const int decpt = exponent + 1;
    std::string out = negative ? "-" : "";
    // 0.0001 has exponent -4, so decpt is -3 and it prints in full; 1e-05 has decpt -4 and keeps
    // its exponent. At the upper end 1e15 (decpt 16) is the last power of ten written out.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-decpt), '0');
            out += digits;
        } else if (static_cast<size_t>(decpt) >= digits.size()) {
            // 1500 has digits "15" and decpt 4, which gives "15", "00" and ".0".
            out += digits;
            out.append(static_cast<size_t>(decpt) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<size_t>(decpt));
            out += '.';
            out += digits.substr(static_cast<size_t>(decpt));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int mag = std::abs(exponent);
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
}

std::string fixed(double v, int decimals) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (decimals < 0) decimals = 0;
    // The largest double has 309 digits before the point; with sign, point and 17 decimals that
    // makes 328 characters.
    std::array<char, 400> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
    return std::string(buf.data(), res.ptr);
}

double round_to(double v, int decimals) {
    if (!std::isfinite(v)) return v;
    const std::string text = fixed(v, decimals);
    double out = v;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

double round_even(double v) {
    return std::nearbyint(v);  // the default rounding mode is to nearest, ties to even
}

namespace {
// Only a is folded to lower case, so b must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}
}  // namespace

std::optional<double> parse_double(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view body = text;
    const bool negative = body.front() == '-';
    if (negative) body.remove_prefix(1);
    if (iequals(body, "nan")) return negative ? -std::nan("") : std::nan("");
    if (iequals(body, "inf") || iequals(body, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
    double v = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    // A number too large for a double, such as "1e999", is refused here and does not become
    // infinity; "12 " fails because the blank is left over.
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// No base prefix is understood: "0x1F" in base 16 stops after the "0" and is refused, as is a
// value beyond 64 bits.
std::optional<int64_t> parse_int(std::string_view text, int base) {
    if (text.empty()) return std::nullopt;
    int64_t v = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// The result points into the caller's characters and must not outlive them; a text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace numtext
