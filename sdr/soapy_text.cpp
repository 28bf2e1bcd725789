/*
 * Turns arbitrary bytes into valid UTF-8 and quotes text for messages. Decoding and quoting both
 * step through their input with next_code_point, which takes one code point or one ill-formed
 * piece and always moves the index forward, so their loops end. append_utf8 writes code points
 * back out, and the NON_PRINTABLE table decides which ones above ASCII are escaped when quoting.
 */
#include "soapy_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace soapy_lib {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes the code point at bytes[i]; advances i past it, or past the
// maximal ill-formed subpart (then returns REPLACEMENT).
char32_t next_code_point(std::string_view bytes, size_t& i) {
    // char may be signed; without the cast, bytes from 0x80 up could compare as negative numbers.
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
    // This read is unchecked: the caller must keep i below bytes.size().
    const uint8_t lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    size_t length;
    char32_t cp;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        // A stray continuation byte or an impossible lead is replaced on its own, one byte at a
        // time.
        ++i;
        return REPLACEMENT;
    }
    size_t k = i + 1;
    for (size_t n = 1; n < length; ++n, ++k) {
        if (k >= bytes.size()) {
            i = k;
            return REPLACEMENT;
        }
        const uint8_t b = byte(k);
        const uint8_t lo = n == 1 ? low : 0x80, hi = n == 1 ? high : 0xBF;
        if (b < lo || b > hi) {
            // The offending byte is not consumed, as it may start the next character: E2 82 41
            // gives U+FFFD and then "A".
            i = k;
            return REPLACEMENT;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i = k;
    return cp;
}

struct Range {
    char32_t first, last;
};
// Must be sorted by first and free of overlaps, or the binary search in printable goes wrong.
constexpr Range NON_PRINTABLE[] = {
#include "unicode_printable.inc"
};

bool printable(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    // Finds the first range that starts after cp; the range before it is then the only one that
    // can contain cp.
    auto it = std::upper_bound(std::begin(NON_PRINTABLE), std::end(NON_PRINTABLE), cp,
                               [](char32_t v, const Range& r) { return v < r.first; });
    if (it == std::begin(NON_PRINTABLE)) return true;
    --it;
    return cp > it->last;
}

void append_hex(std::string& out, char32_t value, int digits) {
    static constexpr char HEX[] = "0123456789abcdef";
    // Writes the highest digit first and drops bits beyond the given width, so callers pick a
    // width that fits: 0x1b with 2 digits gives "1b".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

}  // namespace

std::string decode_utf8(std::string_view bytes) {
    std::string out;
    // Only a first estimate: an invalid byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        // Fast path over ASCII runs.
        if (static_cast<uint8_t>(bytes[i]) < 0x80) {
            out += bytes[i++];
            continue;
        }
        append_utf8(out, next_code_point(bytes, i));
    }
    return out;
}

std::string decode_c_string(const char* text) { return text == nullptr ? std::string() : decode_utf8(text); }

std::string quote_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Text holding both kinds of quote gets single quotes, and its own single quotes are escaped
    // below.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = next_code_point(text, i);
        // Tested before printable, which would let the quote and the backslash through unescaped.
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (printable(cp)) {
            append_utf8(out, cp);
        } else if (cp <= 0xFF) {
            out += "\\x";
            append_hex(out, cp, 2);
        } else if (cp <= 0xFFFF) {
            out += "\\u";
            append_hex(out, cp, 4);
        } else {
            out += "\\U";
            append_hex(out, cp, 8);
        }
    }
    out += quote;
    return out;
}

}  // namespace soapy_lib
