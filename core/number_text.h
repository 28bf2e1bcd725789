// Number texts that look the same on every machine and in every locale.
//
// The recorder's texts (preferences, file names, log lines, task lists) use
// the conventions of a dynamic language: shortest round-trip output with ".0"
// on whole numbers, half-to-even rounding on the exact binary value, strict
// parsing. Nothing here depends on the C locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace numtext {

// Shortest text that reads back to the same double: "1.0", "0.0001",
// "1e-05", "1.5e+16", "-0.0", "nan", "inf", "-inf".
std::string repr(double v);

// Fixed notation with the given number of decimals (0..17), correctly
// rounded half-to-even on the exact binary value: fixed(2.675, 2) == "2.67".
std::string fixed(double v, int decimals);

// v rounded to the given number of decimals, like Python's round(v, n).
double round_to(double v, int decimals);

// v rounded half-to-even to a whole number (2.5 -> 2.0, 3.5 -> 4.0).
double round_even(double v);

// Strict parsers: the whole text must be a number, no surrounding blanks.
// parse_double accepts "nan", "inf", "infinity" in any case with an optional
// leading '-'; a leading '+' is refused.
std::optional<double> parse_double(std::string_view text);
std::optional<int64_t> parse_int(std::string_view text, int base = 10);

// The text without leading and trailing ASCII whitespace.
std::string_view trim(std::string_view text);

}  // namespace numtext
