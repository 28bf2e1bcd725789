// Text rules of the SoapySDR binding: UTF-8 decoding with replacement and
// the quoted form of device arguments.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "soapy_text.h"

namespace {

using soapy_lib::decode_utf8;
using soapy_lib::quote_text;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(SoapyLibText, DecodeReplacesEachMaximalInvalidSequence) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"driver=tqv650", "driver=tqv650"},
        {"\xC2\xB0"
         "C",
         "\xC2\xB0"
         "C"},                                     // valid two-byte
        {"\xE2\x80\xA6", "\xE2\x80\xA6"},          // valid three-byte
        {"\xF0\x9F\x93\xBB", "\xF0\x9F\x93\xBB"},  // valid four-byte
        {"a\xFF"
         "b",
         "a" + R + "b"},                      // invalid lead byte
        {"\x80\xBF", R + R},                  // lone continuations
        {"\xC0\xAF", R + R},                  // overlong lead
        {"\xE0\x80\x80", R + R + R},          // overlong three-byte
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE2\x80"
         "x",
         R + "x"},                      // truncated, then ASCII
        {"\xF0\x9F\x93", R},            // truncated at the end
        {"\xE2\x28\xA1", R + "(" + R},  // bad second byte
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8(in), out) << in;
}

TEST(SoapyLibText, DecodeCStringOfNullIsEmpty) {
    EXPECT_EQ(soapy_lib::decode_c_string(nullptr), "");
    EXPECT_EQ(soapy_lib::decode_c_string("x\xFF"), "x" + R);
}

TEST(SoapyLibText, QuotedFormOfArgumentText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "''"},
        {"driver=tqv650,serial=123456", "'driver=tqv650,serial=123456'"},
        {"it's", "\"it's\""},          // single quote only: double quotes
        {"say \"x\"", "'say \"x\"'"},  // double quote only
        {"a'b\"c", "'a\\'b\"c'"},      // both: single quotes, escaped
        {"back\\slash", "'back\\\\slash'"},
        {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
        {std::string("nul\0x", 5), "'nul\\x00x'"},
        {"\x1b\x7f", "'\\x1b\\x7f'"},
        {"\xC2\xB0"
         "C \xC3\xA9",
         "'\xC2\xB0"
         "C \xC3\xA9'"},                             // printable: unchanged
        {"\xC2\x85", "'\\x85'"},                     // C1 control
        {"\xC2\xA0", "'\\xa0'"},                     // no-break space: separator
        {"\xC2\xAD", "'\\xad'"},                     // soft hyphen: format
        {"\xE2\x80\xA8", "'\\u2028'"},               // line separator
        {"\xEE\x80\x80", "'\\ue000'"},               // private use
        {"\xF0\x9F\x93\xBB", "'\xF0\x9F\x93\xBB'"},  // emoji: printable
        {"\xF3\xA0\x80\x81", "'\\U000e0001'"},       // language tag: format
        {"\xF4\x8F\xBF\xBF", "'\\U0010ffff'"},       // noncharacter
        {"\xFF", "'\xEF\xBF\xBD'"},                  // invalid byte decoded first
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quote_text(in), out) << in;
}

}  // namespace
