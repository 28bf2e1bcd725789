/*
 * Checks the Winrad and Linrad headers, and the time arithmetic behind them, against results fixed
 * in advance. Whole headers are compared byte by byte with tables, while single fields are read
 * back through the separate reader in iq_file_reader.h, so that a mistake in writing is not hidden
 * by the same mistake in reading. For a finished Winrad file the path is format, start time and
 * data length into winrad_end_time, then its result into winrad_header. Values that do not fit
 * their field or the calendar are expected to throw std::out_of_range.
 */
#include "iq_header.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "iq_file_reader.h"

using namespace iq_header;
using namespace std::chrono;

namespace {

// The time of day is added as plain durations to midnight of the date, down to the microsecond.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
    return UtcTime{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// Turns a header into a vector, so that it can be compared with the tables and gtest can print
// both.
std::vector<std::uint8_t> bytes(const auto& a) { return std::vector<std::uint8_t>(a.begin(), a.end()); }

// Built from the header table by an independent script: one channel of
// 16-bit samples at 1.5 MHz, 1122500 Hz, started 2023-12-31 23:59:59.5 (a
// Sunday), 1500001 frames and two stray bytes, so the stop time crosses into
// the next year at 00:00:00.500001 (a Monday); a 49-character previous name.
const std::vector<std::uint8_t> kWinradGolden = {
    0x52, 0x49, 0x46, 0x46, 0x56, 0x8e, 0x5b, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74, 0x20, 0x10, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x60, 0xe3, 0x16, 0x00, 0x80, 0x8d, 0x5b, 0x00, 0x04, 0x00, 0x10, 0x00,
    0x61, 0x75, 0x78, 0x69, 0xa4, 0x00, 0x00, 0x00, 0xe7, 0x07, 0x0c, 0x00, 0x00, 0x00, 0x1f, 0x00, 0x17, 0x00,
    0x3b, 0x00, 0x3b, 0x00, 0xf4, 0x01, 0xe8, 0x07, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xf4, 0x01, 0xc4, 0x20, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x74, 0x71, 0x76, 0x36, 0x35, 0x30, 0x5f, 0x32, 0x30, 0x32, 0x34, 0x30, 0x31, 0x30,
    0x31, 0x5f, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x5f, 0x63, 0x31, 0x31, 0x32, 0x32, 0x35, 0x30, 0x30, 0x5f,
    0x73, 0x31, 0x35, 0x30, 0x30, 0x30, 0x30, 0x30, 0x2e, 0x77, 0x61, 0x76, 0x00, 0x00, 0x00, 0x00, 0x78, 0x78,
    0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78,
    0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78,
    0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x64, 0x61, 0x74, 0x61, 0x86, 0x8d, 0x5b, 0x00,
};

// Two channels of 24-bit samples at 12345678 Hz, 145 MHz, a fresh file
// (unknown sizes, stop = start) on 2024-02-29 12:00:00.999999, no names.
const std::vector<std::uint8_t> kWinradOpenGolden = {
    0x52, 0x49, 0x46, 0x46, 0xf8, 0xff, 0xff, 0xff, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74, 0x20, 0x10, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x4e, 0x61, 0xbc, 0x00, 0xa8, 0x8f, 0xd4, 0x08, 0x0c, 0x00, 0x18, 0x00,
    0x61, 0x75, 0x78, 0x69, 0xa4, 0x00, 0x00, 0x00, 0xe8, 0x07, 0x02, 0x00, 0x04, 0x00, 0x1d, 0x00, 0x0c, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xe7, 0x03, 0xe8, 0x07, 0x02, 0x00, 0x04, 0x00, 0x1d, 0x00, 0x0c, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xe7, 0x03, 0x40, 0x86, 0xa4, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x61, 0x74, 0x61, 0xf8, 0xff, 0xff, 0xff,
};

TEST(WinradHeader, FinalisedHeaderMatchesGolden) {
    const IqFormat fmt{1, 2, 1500000, 1122500};
    const UtcTime start = at(2023, 12, 31, 23, 59, 59, 500000);
    const std::uint64_t data = 1500001ull * 4 + 2;
    // The two stray bytes make no whole frame. 1500001 frames at 1.5 MHz last 1000000.67 us,
    // rounded to 1000001, which takes the start at 59.5 s to 0.500001 s in the new year.
    const UtcTime stop = winrad_end_time(fmt, start, data);
    EXPECT_EQ(stop, at(2024, 1, 1, 0, 0, 0, 500001));
    // The first name has 44 characters, so four zeros follow it. The last character of the second,
    // the y, is beyond the field and must not appear.
    const auto h = winrad_header(fmt, start, stop, data, "tqv650_20240101_000000_c1122500_s1500000.wav",
                                 std::string(48, 'x') + "y");
    EXPECT_EQ(bytes(h), kWinradGolden);
}

TEST(WinradHeader, NewFileHeaderMatchesGolden) {
    const IqFormat fmt{2, 3, 12345678, 145000000};
    // Without a stop time the start is written in both records, and the unknown length appears as
    // f8 ff ff ff in both size fields. The 999999 us are cut to 999 ms (e7 03), not rounded up to
    // a full second.
    const auto h = winrad_header(fmt, at(2024, 2, 29, 12, 0, 0, 999999), std::nullopt, WINRAD_UNKNOWN_SIZE, "", "");
    EXPECT_EQ(bytes(h), kWinradOpenGolden);
}

TEST(WinradHeader, SizeFieldsAtTheLimit) {
    const IqFormat fmt{1, 2, 1000000, 0};
    const UtcTime t = at(2024, 1, 1, 0, 0, 0, 0);
    struct Case {
        std::uint64_t data;
        std::uint32_t riff;
    };
    // The RIFF size is the data length plus 208, the header without its first 8 bytes, held at
    // 4294967288. 4294967080 + 208 meets that limit exactly; one byte more leaves the RIFF size
    // where it is while the data size goes on growing. The data size has the same limit, so
    // 4294967289 is refused.
    for (const Case& c :
         {Case{0, 208}, Case{1, 209}, Case{4294967079ull, 4294967287u}, Case{4294967080ull, 4294967288u},
          Case{4294967081ull, 4294967288u}, Case{4294967287ull, 4294967288u}, Case{4294967288ull, 4294967288u}}) {
        const auto w = iqtest::parse_winrad(bytes(winrad_header(fmt, t, t, c.data, "", "")));
        ASSERT_TRUE(w);
        EXPECT_EQ(w->riff_size, c.riff) << c.data;
        EXPECT_EQ(w->data_size, c.data);
    }
    EXPECT_THROW(winrad_header(fmt, t, t, 4294967289ull, "", ""), std::out_of_range);
}

TEST(WinradHeader, NameFieldsCutAndFilled) {
    const IqFormat fmt{1, 2, 1000000, 0};
    const UtcTime t = at(2024, 1, 1, 0, 0, 0, 0);
    const std::string n48(48, 'a'), n49 = std::string(48, 'b') + "c";
    const auto h = winrad_header(fmt, t, t, 0, n48, n49);
    EXPECT_EQ(std::string(h.begin() + 112, h.begin() + 160), n48);
    EXPECT_EQ(std::string(h.begin() + 160, h.begin() + 208), n49.substr(0, 48));
    // The data tag in its place shows that the overlong name did not spill out of its field.
    EXPECT_EQ(std::string(h.begin() + 208, h.begin() + 212), "data");
    const auto e = winrad_header(fmt, t, t, 0, "short", "");
    EXPECT_EQ(std::string(e.begin() + 112, e.begin() + 117), "short");
    // "short" ends at offset 116, so the rest of its field and the whole empty second name must be
    // zero.
    for (int i = 117; i < 208; ++i) EXPECT_EQ(e[i], 0) << i;
}

TEST(WinradHeader, TimeRecordWeekdaysAndMilliseconds) {
    struct Case {
        UtcTime t;
        iqtest::TimeRecord r;
    };
    // Weekdays count from Sunday as 0 to Saturday as 6. Microseconds are cut to milliseconds:
    // 999999 gives 999, 1000 gives 1 and 999 gives 0.
    for (const Case& c : {Case{at(2024, 3, 3, 1, 2, 3, 999999), {2024, 3, 0, 3, 1, 2, 3, 999}},    // Sunday
                          Case{at(2024, 3, 9, 23, 59, 59, 1000), {2024, 3, 6, 9, 23, 59, 59, 1}},  // Saturday
                          Case{at(2024, 3, 4, 0, 0, 0, 999), {2024, 3, 1, 4, 0, 0, 0, 0}}}) {      // Monday
        std::uint8_t rec[16];
        write_time_record(rec, c.t);
        EXPECT_EQ(iqtest::time_record(rec), c.r);
    }
}

TEST(WinradHeader, FieldOutOfRangeThrows) {
    const UtcTime t = at(2024, 1, 1, 0, 0, 0, 0);
    // 0x100000000 is one more than 32 bits hold. In the next case the rate itself fits, but at 12
    // bytes a frame the byte rate is 4800000000, which does not.
    EXPECT_THROW(winrad_header(IqFormat{1, 2, 0x100000000LL, 0}, t, t, 0, "", ""), std::out_of_range);
    EXPECT_THROW(winrad_header(IqFormat{2, 3, 400000000, 0}, t, t, 0, "", ""), std::out_of_range);  // byte rate
    EXPECT_THROW(winrad_header(IqFormat{1, 2, 1000, -1}, t, t, 0, "", ""), std::out_of_range);
    EXPECT_THROW(winrad_header(IqFormat{1, 2, 1000, 0x100000000LL}, t, t, 0, "", ""), std::out_of_range);
}

TEST(WinradEndTime, FramesOverRateRoundedToMicroseconds) {
    const UtcTime start = at(2024, 12, 31, 23, 59, 59, 999999);
    struct Case {
        IqFormat fmt;
        std::uint64_t data;
        std::int64_t us;
    };
    // The expected time is whole frames divided by the rate. For example, 4294967288 bytes are
    // 1073741822 frames, which at 1.5 MHz last 715827881.33 us and round to 715827881. Exact
    // halves go to the even neighbour.
    for (const Case& c :
         {Case{{1, 2, 1500000, 0}, 0, 0}, Case{{1, 2, 1500000, 0}, 3, 0},                      // less than one frame
          Case{{1, 2, 1500000, 0}, 4, 1},                                                      // 0.666.. us -> 1
          Case{{2, 3, 1000000, 0}, 12 * 1000001ull, 1000001}, Case{{1, 2, 2000000, 0}, 4, 0},  // 0.5 us, tie -> even 0
          Case{{1, 2, 2000000, 0}, 12, 2},                                                     // 1.5 us, tie -> even 2
          Case{{1, 2, 1500000, 0}, 4294967288ull, 715827881},
          Case{{1, 2, 1500000, 0}, 6000000000ull, 1000000000}}) {  // beyond 4 GiB
        EXPECT_EQ(winrad_end_time(c.fmt, start, c.data), start + microseconds{c.us}) << c.data;
    }
    // A duration past what a time holds is refused, not wrapped around.
    EXPECT_THROW(winrad_end_time(IqFormat{1, 2, 1000, 0}, start, ~std::uint64_t{0}), std::out_of_range);
    // So is a stop time past the latest time point.
    const UtcTime last = UtcTime::max();
    // Three bytes are less than a frame, so nothing is added and the latest time is still allowed.
    // Four bytes add 1 us, which is too much.
    EXPECT_EQ(winrad_end_time(IqFormat{1, 2, 1000000, 0}, last, 3), last);
    EXPECT_THROW(winrad_end_time(IqFormat{1, 2, 1000000, 0}, last, 4), std::out_of_range);
    // 40 bytes are 10 frames, or 6.67 us, rounded to 7, with only 5 us left before the latest
    // time.
    EXPECT_THROW(winrad_end_time(IqFormat{1, 2, 1500000, 0}, last - microseconds{5}, 40), std::out_of_range);
    // The earliest time must not be refused by the range check; adding to it is harmless.
    EXPECT_EQ(winrad_end_time(IqFormat{1, 2, 1000000, 0}, UtcTime::min(), 4), UtcTime::min() + microseconds{1});
    // Crossing midnight at the year's end carries into every field.
    std::uint8_t rec[16];
    // The start is 1 us before midnight, so a single frame at 1 MHz is enough.
    write_time_record(rec, winrad_end_time(IqFormat{1, 2, 1000000, 0}, start, 4));
    EXPECT_EQ(iqtest::time_record(rec), (iqtest::TimeRecord{2025, 1, 3, 1, 0, 0, 0, 0}));  // Wednesday
}

TEST(LinradHeader, MatchesGoldenForEachInputMode) {
    // From the table: time 1706745599.5, 145 MHz, 1.5 MHz, one channel of
    // 16-bit samples; the other modes differ in three fields only.
    const std::vector<std::uint8_t> base = {
        0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0xe0, 0xbf, 0xb7, 0x6e, 0xd9, 0x41, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x20, 0x62, 0x40, 0x01, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x60, 0xe3, 0x16, 0x00, 0x00,
    };
    struct Case {
        int channels, bytesize;
        std::uint8_t mode;
    };
    for (const Case& c : {Case{1, 2, 36}, Case{2, 2, 38}, Case{1, 3, 45}, Case{2, 3, 47}}) {
        std::vector<std::uint8_t> expected = base;
        expected[24] = c.mode;
        expected[28] = static_cast<std::uint8_t>(c.channels);
        expected[32] = static_cast<std::uint8_t>(c.channels * 2);
        // The frequency goes in as Hz but is stored as a double in MHz: 145000000 becomes 145.0.
        const auto h = linrad_header(IqFormat{c.channels, c.bytesize, 1500000, 145000000}, 1706745599.5);
        EXPECT_EQ(bytes(h), expected) << "mode " << int(c.mode);
    }
}

TEST(HeaderTimes, EpochSecondsAndTimeStamp) {
    EXPECT_EQ(epoch_seconds(at(2024, 1, 31, 23, 59, 59, 500000)), 1706745599.5);
    EXPECT_EQ(epoch_seconds(at(1970, 1, 1, 0, 0, 0, 250000)), 0.25);
    // A quarter of a second into the last second before 1970: the whole seconds floor to -1 and
    // adding 0.25 gives -0.75.
    EXPECT_EQ(epoch_seconds(at(1969, 12, 31, 23, 59, 59, 250000)), -0.75);
    // The earliest time point: seconds floored, fraction added, no overflow.
    EXPECT_EQ(epoch_seconds(UtcTime::min()), -9223372036854.775808);
    // The stamp drops the fraction of a second; 59.999999 stays 59 and does not carry into the
    // next day.
    EXPECT_EQ(time_stamp(at(2024, 1, 31, 23, 59, 59, 999999)), "20240131_235959");
    // A year below 1000 is filled with a zero to four digits, while 32767 further down takes five.
    EXPECT_EQ(time_stamp(at(987, 2, 3, 4, 5, 6, 0)), "09870203_040506");
    // Times past the calendar's years are refused, not wrapped around.
    EXPECT_EQ(time_stamp(at(32767, 12, 31, 23, 59, 59, 0)), "327671231_235959");
    std::uint8_t rec[16];
    // 32767 is the last year std::chrono::year can hold. One day after its end is refused, just
    // like the extremes of the time type, both by the stamp and by the time record.
    for (const UtcTime t : {UtcTime::max(), UtcTime::min(), at(32767, 12, 31, 0, 0, 0, 0) + hours{24}}) {
        EXPECT_THROW(time_stamp(t), std::out_of_range);
        EXPECT_THROW(write_time_record(rec, t), std::out_of_range);
    }
}

}  // namespace
