/*
 * Scans bytes that may be broken UTF-8 without ever stopping on them. decode checks the whole
 * sequence before it moves the index by more than one byte, so after a bad lead the scan resumes
 * at the very next byte. displayable loops over decode and uses the distance moved to tell a
 * replaced byte from a genuine U+FFFD.
 */
#include "utf8_text.h"

namespace utf8_text {

// i must be below text.size(): the first byte is read unchecked.
char32_t decode(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, cp = c & 0x1F, minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, cp = c & 0x0F, minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, cp = c & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char cc = byte(i + k);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    // The bytes E0 80 80 pass the loop and give 0, below the 0x800 minimum, so they are refused.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return cp;
}

std::string displayable(std::string_view text) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t cp = decode(text, i);
        if (cp == 0 || (cp == 0xFFFD && i - start == 1)) {  // a real U+FFFD takes three bytes
            out += replacement;
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace utf8_text
