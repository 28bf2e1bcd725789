/*
 * Pins down how numbers become text, how they are rounded and how text is read back. The three
 * tests are independent and share no state: each passes literal values to the numtext functions
 * and compares the results. The parsers return an optional, so refused text can be told from a
 * valid zero.
 */
#include "number_text.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(NumberText, ReprMatchesShortestRoundTripConvention) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {12.0, "12.0"},
        {-3.5, "-3.5"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e6, "1000000.0"},
        {123456789012345.0, "123456789012345.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e100, "1e+100"},
        {0.30000000000000004, "0.30000000000000004"},
        {250.5, "250.5"},
        {NAN, "nan"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    // Comparing text also covers nan, which is unequal to itself, and -0.0, which equals 0.0 as a
    // number.
    for (const auto& c : cases) EXPECT_EQ(numtext::repr(c.v), c.text) << c.text;
}

TEST(NumberText, RoundingIsHalfEvenOnTheBinaryValue) {
    EXPECT_EQ(numtext::fixed(2.675, 2), "2.67");  // 2.67499999... in binary
    EXPECT_EQ(numtext::fixed(0.125, 2), "0.12");  // exact tie goes to even
    EXPECT_EQ(numtext::fixed(0.375, 2), "0.38");
    EXPECT_EQ(numtext::fixed(-1.5, 0), "-2");
    EXPECT_EQ(numtext::fixed(7.1, 1), "7.1");
    EXPECT_DOUBLE_EQ(numtext::round_to(1.234565, 5), 1.23456);  // below the tie in binary
    // The tie between 0 and 1 goes to the even 0.
    EXPECT_DOUBLE_EQ(numtext::round_to(0.5, 0), 0.0);
    EXPECT_DOUBLE_EQ(numtext::round_to(14.123456789, 5), 14.12346);
    EXPECT_EQ(numtext::round_even(2.5), 2.0);
    EXPECT_EQ(numtext::round_even(3.5), 4.0);
    EXPECT_EQ(numtext::round_even(-2.5), -2.0);
    EXPECT_TRUE(std::isnan(numtext::round_to(NAN, 5)));
}

TEST(NumberText, StrictParsing) {
    EXPECT_EQ(numtext::parse_double("7.1"), 7.1);
    EXPECT_EQ(numtext::parse_double("-1e-05"), -1e-05);
    EXPECT_TRUE(std::isinf(*numtext::parse_double("Infinity")));
    EXPECT_TRUE(std::isnan(*numtext::parse_double("NaN")));
    for (const char* bad : {"", " 7", "7 ", "7,1", "+7", "1.2.3", "abc", "0x10"})
        EXPECT_FALSE(numtext::parse_double(bad).has_value()) << bad;

    EXPECT_EQ(numtext::parse_int("225", 16), 0x225);
    EXPECT_EQ(numtext::parse_int("-42"), -42);
    // "22g" must fail as a whole instead of giving 0x22. Twenty hexadecimal nines need 80 bits, so
    // the last text fails by overflow.
    for (const char* bad : {"", "22g", " 1", "1 ", "99999999999999999999"})
        EXPECT_FALSE(numtext::parse_int(bad, 16).has_value()) << bad;
    EXPECT_EQ(numtext::trim(" \t a b \n"), "a b");
}
