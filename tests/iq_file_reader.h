// A reader of the recorder's I/Q file headers for the tests, written from
// the header tables alone (independent of the code that writes them).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace iqtest {

// A file that cannot be opened gives an empty vector, which the parsers below refuse as too short.
inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Low byte first: e7 07 gives 0x07e7, or 2023.
inline std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t u32(const std::uint8_t* p) {
    // Each byte is widened before the shift; left as a promoted int, a top byte of 0x80 or more
    // would be shifted into the sign bit. Example: 60 e3 16 00 gives 0x0016e360, or 1500000.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline double f64(const std::uint8_t* p) {
    std::uint64_t bits = 0;
    // Begins with the last byte, so p[7] ends up in the highest bits. The pattern is then copied
    // into the double rather than converted as a number.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

struct TimeRecord {
    // The members stand in file order, weekday before day, because time_record fills them by
    // position.
    int year, month, weekday, day, hour, minute, second, millisecond;
    bool operator==(const TimeRecord&) const = default;
};

inline TimeRecord time_record(const std::uint8_t* p) {
    return TimeRecord{u16(p), u16(p + 2), u16(p + 4), u16(p + 6), u16(p + 8), u16(p + 10), u16(p + 12), u16(p + 14)};
}

// A name field: the bytes up to the first zero, at most 48.
inline std::string name_field(const std::uint8_t* p) {
    // A full field has no closing zero, so the limit of 48 keeps the scan from running into the
    // next field.
    std::size_t n = 0;
    while (n < 48 && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

struct WinradInfo {
    bool tags_ok = false;  // RIFF/WAVE/fmt /auxi/data ids and the fixed lengths
    std::uint32_t riff_size = 0;
    int format_tag = 0, channels = 0, block_align = 0, bits = 0;
    std::uint32_t sample_rate = 0, byte_rate = 0;
    TimeRecord start{}, stop{};
    std::uint32_t centre_frequency = 0;
    bool reserved_zero = false;
    std::string next_name, previous_name;
    std::uint32_t data_size = 0;
};

inline std::optional<WinradInfo> parse_winrad(const std::vector<std::uint8_t>& b) {
    // 216 is the sum of 12 bytes of RIFF header, 24 of format chunk, 172 of auxi chunk and the 8
    // that open the data chunk.
    if (b.size() < 216) return std::nullopt;
    const std::uint8_t* p = b.data();
    WinradInfo w;
    // A wrong tag does not stop the parsing; the fields are still filled in, so callers have to
    // look at tags_ok themselves.
    w.tags_ok = !std::memcmp(p, "RIFF", 4) && !std::memcmp(p + 8, "WAVE", 4) && !std::memcmp(p + 12, "fmt ", 4) &&
                u32(p + 16) == 16 && !std::memcmp(p + 36, "auxi", 4) && u32(p + 40) == 164 &&
                !std::memcmp(p + 208, "data", 4);
    w.riff_size = u32(p + 4);
    w.format_tag = u16(p + 20);
    w.channels = u16(p + 22);
    w.sample_rate = u32(p + 24);
    w.byte_rate = u32(p + 28);
    w.block_align = u16(p + 32);
    w.bits = u16(p + 34);
    w.start = time_record(p + 44);
    w.stop = time_record(p + 60);
    w.centre_frequency = u32(p + 76);
    w.reserved_zero = true;
    for (int i = 80; i < 112; ++i) w.reserved_zero = w.reserved_zero && p[i] == 0;
    // The two name fields adjoin: 112 to 159 and 160 to 207, directly before the data tag at 208.
    w.next_name = name_field(p + 112);
    w.previous_name = name_field(p + 160);
    w.data_size = u32(p + 212);
    return w;
}

struct LinradInfo {
    std::uint32_t proprietary = 0;
    double time = 0, passband_center_mhz = 0;
    std::uint32_t one = 0, rx_input_mode = 0, rx_rf_channels = 0, rx_ad_channels = 0, rx_ad_speed_hz = 0;
    int save_init_flag = -1;
};

inline std::optional<LinradInfo> parse_linrad(const std::vector<std::uint8_t>& b) {
    // 41 is 4 bytes, two doubles, five 32-bit values and one flag byte.
    if (b.size() < 41) return std::nullopt;
    const std::uint8_t* p = b.data();
    // Filled by position, so the order must follow the struct. The flag byte is read as signed:
    // 0xff would give -1.
    return LinradInfo{u32(p),      f64(p + 4),  f64(p + 12),
                      u32(p + 20), u32(p + 24), u32(p + 28),
                      u32(p + 32), u32(p + 36), static_cast<std::int8_t>(p[40])};
}

}  // namespace iqtest
