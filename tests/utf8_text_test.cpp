/*
 * Checks that displayable() leaves well-formed UTF-8 alone and replaces malformed bytes and NUL
 * with U+FFFD, and that decode() returns one code point a call and moves the caller's index on.
 */
#include "utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Utf8Text, InvalidSequencesAndNulBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    // The NUL case needs the s suffix: made from a plain char pointer, the string would end after
    // "a".
    const std::pair<std::string, std::string> cases[] = {
        {"plain /tmp/x", "plain /tmp/x"},
        {"J\xC3\xBCrgen \xE6\x97\xA5 \xF0\x9D\x84\x9E \xEF\xBF\xBD",
         "J\xC3\xBCrgen \xE6\x97\xA5 \xF0\x9D\x84\x9E \xEF\xBF\xBD"},
        {"/tmp/\xFF\xFE", "/tmp/" + r + r},
        {"a\0b"s, "a" + r + "b"},
        {"\xC3", r},                          // cut short at the end
        {"\xC3(", r + "("},                   // cut short by an ASCII byte
        {"\xC0\xAF", r + r},                  // overlong
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\x80x", r + "x"},                   // stray continuation byte
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(utf8_text::displayable(text), expected) << text;
}

TEST(Utf8Text, DecodeGivesCodePointsAndMovesOn) {
    // The first three characters take 1 + 2 + 4 = 7 bytes; the lone 0xFF takes one more, which
    // brings the index to the size, 8.
    const std::string text = "A\xC3\xBC\xF0\x9D\x84\x9E\xFF";
    std::size_t i = 0;
    EXPECT_EQ(utf8_text::decode(text, i), U'A');
    EXPECT_EQ(utf8_text::decode(text, i), U'\u00FC');
    EXPECT_EQ(utf8_text::decode(text, i), U'\U0001D11E');
    EXPECT_EQ(i, 7u);
    EXPECT_EQ(utf8_text::decode(text, i), U'\uFFFD');
    EXPECT_EQ(i, text.size());
}

}  // namespace
