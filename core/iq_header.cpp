/*
 * Builds the Winrad and Linrad headers as byte arrays and does the time arithmetic that goes with
 * them. Both builders push their fields through one sequential writer, so the order of the calls
 * is the file layout, and a value too large for its integer field throws instead of wrapping.
 * Calendar fields for time records and file name stamps come from the same split of a microsecond
 * count. The stop time is computed separately from the data size and handed to the Winrad builder
 * by the caller.
 */
#include "iq_header.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace iq_header {

namespace {

// The writer copies values as they lie in memory, so a big-endian machine would swap every
// multi-byte field.
static_assert(std::endian::native == std::endian::little, "header fields are written in native order");

// Appends fields at a running position in a buffer it does not own. It does not know the buffer's
// size: the caller must provide room for everything written, and adding, dropping or reordering a
// call shifts all later fields.
class FieldWriter {
public:
    explicit FieldWriter(std::uint8_t* out) : out_(out) {}

    void bytes(std::string_view text) {
        std::memcpy(out_ + pos_, text.data(), text.size());
        pos_ += text.size();
    }
    void zeros(std::size_t n) {
        std::memset(out_ + pos_, 0, n);
        pos_ += n;
    }
    // Takes a signed 64-bit value so that a negative or oversized number is still visible to the
    // check before the cast narrows it.
    void u16(std::int64_t v, const char* what) { put(static_cast<std::uint16_t>(checked(v, 0xFFFF, what))); }
    void u32(std::int64_t v, const char* what) { put(static_cast<std::uint32_t>(checked(v, 0xFFFFFFFFLL, what))); }
    void f64(double v) { put(v); }
    void i8(std::int8_t v) { put(v); }
    // A name cut to the field's width, filled up with zero bytes.
    void name(std::string_view text) {
        // A name of 48 bytes or more fills the field completely and leaves no terminating zero.
        const std::size_t n = text.size() < WINRAD_NAME_FIELD_BYTES ? text.size() : WINRAD_NAME_FIELD_BYTES;
        bytes(text.substr(0, n));
        zeros(WINRAD_NAME_FIELD_BYTES - n);
    }
    void time_record(UtcTime time) {
        write_time_record(out_ + pos_, time);
        // Eight 16-bit fields; write_time_record uses a writer of its own, so this position must
        // be advanced here.
        pos_ += 16;
    }

private:
    static std::int64_t checked(std::int64_t v, std::int64_t max, const char* what) {
        if (v < 0 || v > max) throw std::out_of_range(std::string("header field out of range: ") + what);
        return v;
    }
    // The type of the argument sets the field width, hence the casts in the callers. Copying with
    // memcpy also allows unaligned positions, such as the Linrad time at byte 4.
    template <typename T>
    void put(T v) {
        std::memcpy(out_ + pos_, &v, sizeof v);
        pos_ += sizeof v;
    }

    std::uint8_t* out_;
    std::size_t pos_ = 0;
};

struct TimeFields {
    std::int64_t year, month, weekday, day, hour, minute, second, millisecond;
};

TimeFields split_time(UtcTime time) {
    using namespace std::chrono;
    // Day and time of day by floored division of the count itself: the
    // start of the first day lies before the earliest time point.
    constexpr std::int64_t us_per_day = 86400LL * 1000000LL;
    std::int64_t day_count = time.time_since_epoch().count() / us_per_day;
    std::int64_t us_of_day = time.time_since_epoch().count() % us_per_day;
    // C++ division truncates toward zero, so times before 1970 need a correction: -1 µs first
    // gives day 0 and -1, then day -1 and 86399999999, the last microsecond of 1969-12-31.
    if (us_of_day < 0) {
        day_count -= 1;
        us_of_day += us_per_day;
    }
    const sys_days day_start{days{day_count}};
    const year_month_day ymd{day_start};
    // A calendar year holds -32767 to 32767; past that the date wraps.
    if (!ymd.ok() || sys_days{ymd} != day_start) throw std::out_of_range("header field out of range: year");
    const hh_mm_ss<microseconds> tod{microseconds{us_of_day}};
    return TimeFields{static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()),
                      weekday{day_start}.c_encoding(),  // 0 Sunday .. 6 Saturday
                      static_cast<unsigned>(ymd.day()),
                      tod.hours().count(),
                      tod.minutes().count(),
                      tod.seconds().count(),
                      tod.subseconds().count() / 1000};
}

// The calendar already bounds the other fields, while split_time also delivers negative years.
// Checking before the first write leaves the output untouched on failure.
void check_time(const TimeFields& t) {
    if (t.year < 0 || t.year > 0xFFFF) throw std::out_of_range("header field out of range: year");
}

// The width is a minimum: 7 with width 2 gives "07", and longer numbers are not cut. The buffer
// holds any 64-bit value with its sign, so the conversion cannot run out of room.
void append_digits(std::string& out, std::int64_t v, int width) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    const int n = static_cast<int>(res.ptr - buf);
    for (int i = n; i < width; ++i) out.push_back('0');
    out.append(buf, res.ptr);
}

}  // namespace

std::uint32_t winrad_riff_size(std::uint64_t data_size_bytes) {
    if (data_size_bytes > WINRAD_UNKNOWN_SIZE) throw std::out_of_range("header field out of range: data size");
    if (data_size_bytes == WINRAD_UNKNOWN_SIZE) return static_cast<std::uint32_t>(WINRAD_UNKNOWN_SIZE);
    // The RIFF size leaves out its own 8-byte chunk header, so 1000 data bytes give 1208. From
    // 4294967080 data bytes on, the sum reaches the unknown-size value and stays there.
    const std::uint64_t riff = data_size_bytes + (WINRAD_HEADER_BYTES - 8);
    return static_cast<std::uint32_t>(riff < WINRAD_UNKNOWN_SIZE ? riff : WINRAD_UNKNOWN_SIZE);
}

void write_time_record(std::uint8_t* out, UtcTime time) {
    const TimeFields t = split_time(time);
    check_time(t);
    FieldWriter w(out);
    w.u16(t.year, "year");
    w.u16(t.month, "month");
    w.u16(t.weekday, "day of week");
    w.u16(t.day, "day");
    w.u16(t.hour, "hour");
    w.u16(t.minute, "minute");
    w.u16(t.second, "second");
    w.u16(t.millisecond, "milliseconds");
}

WinradHeader winrad_header(const IqFormat& format, UtcTime date, std::optional<UtcTime> date_end,
                           std::uint64_t data_size_bytes, std::string_view file_name_next,
                           std::string_view file_name_previous) {
    const UtcTime end = date_end.value_or(date);
    // Runs first so that an oversized data size throws here, which also keeps the signed cast for
    // the data chunk within range.
    const std::uint32_t riff_size_bytes = winrad_riff_size(data_size_bytes);
    const std::int64_t bytes_per_sample = format.bytes_per_sample();

    WinradHeader header{};
    FieldWriter w(header.data());
    // RIFF header
    w.bytes("RIFF");
    w.u32(riff_size_bytes, "riff size");
    w.bytes("WAVE");
    // fmt chunk
    w.bytes("fmt ");
    w.u32(16, "fmt size");
    w.u16(1, "format tag");
    w.u16(static_cast<std::int64_t>(format.num_channels) * 2, "channels");
    w.u32(format.sampling_rate_hz, "sample rate");
    // Guard the product against overflow before it is range-checked.
    if (format.sampling_rate_hz > 0xFFFFFFFFLL) throw std::out_of_range("header field out of range: byte rate");
    w.u32(format.sampling_rate_hz * bytes_per_sample, "byte rate");
    w.u16((bytes_per_sample * 8 + 7) / 8, "block align");
    w.u16(static_cast<std::int64_t>(format.iq_data_bytesize) * 8, "bits per sample");
    // auxi chunk
    w.bytes("auxi");
    // Must match the fields that follow: 16 + 16 + 4 + 32 + 48 + 48 = 164.
    w.u32(164, "auxi size");
    w.time_record(date);
    w.time_record(end);
    w.u32(format.lo_frequency_hz, "centre frequency");
    w.zeros(32);
    w.name(file_name_next);
    w.name(file_name_previous);
    // data chunk header
    w.bytes("data");
    w.u32(static_cast<std::int64_t>(data_size_bytes), "data size");
    return header;
}

// The fields add up to exactly 41 bytes: six 32-bit values, two doubles and one final byte.
LinradHeader linrad_header(const IqFormat& format, double time_seconds) {
    LinradHeader header{};
    FieldWriter w(header.data());
    w.u32(0xFFFFFFFFLL, "remember_proprietary_chunk");
    w.f64(time_seconds);
    w.f64(static_cast<double>(format.lo_frequency_hz) / 1000000.0);
    w.u32(1, "unused");
    // The added bits do not overlap the base value: two channels give 38, 3-byte data gives 45,
    // and both give 47.
    std::int64_t rx_input_mode = 36;
    if (format.num_channels == 2) rx_input_mode |= 2;
    if (format.iq_data_bytesize == 3) rx_input_mode |= 9;
    w.u32(rx_input_mode, "rx_input_mode");
    w.u32(format.num_channels, "rx_rf_channels");
    w.u32(static_cast<std::int64_t>(format.num_channels) * 2, "rx_ad_channels");
    w.u32(format.sampling_rate_hz, "rx_ad_speed_hz");
    w.i8(0);
    return header;
}

double epoch_seconds(UtcTime time) {
    const std::int64_t us = time.time_since_epoch().count();
    // Whole seconds (floored) and fraction separately: exact for any
    // realistic date, and no overflow for any time point.
    std::int64_t s = us / 1000000;
    std::int64_t frac = us % 1000000;
    // Half a second before the epoch becomes second -1 plus 500000 µs, which adds up to -0.5.
    if (frac < 0) {
        s -= 1;
        frac += 1000000;
    }
    return static_cast<double>(s) + static_cast<double>(frac) / 1e6;
}

std::chrono::microseconds data_duration(const IqFormat& format, std::uint64_t data_size_bytes) {
    const std::uint64_t frame = static_cast<std::uint64_t>(format.bytes_per_sample());
    // Integer division drops an incomplete last frame: 10 bytes of 4-byte frames count as 2. A
    // frame size of 0 counts as no frames instead of dividing by zero.
    const std::uint64_t num_records = frame ? data_size_bytes / frame : 0;
    if (format.sampling_rate_hz <= 0) throw std::out_of_range("sample rate must be positive");
    const double seconds = static_cast<double>(num_records) / static_cast<double>(format.sampling_rate_hz);
    // Whole microseconds must fit 64 bits (about 292000 years).
    if (!(seconds < 9.0e12)) throw std::out_of_range("header field out of range: stop time");

    // Seconds as a double to whole microseconds, nearest with ties to even:
    // the integral seconds exactly, the fraction through one multiplication.
    double int_part = 0.0;
    double frac = std::modf(seconds, &int_part);
    std::int64_t us = static_cast<std::int64_t>(int_part) * 1000000;
    double leftover = 0.0;
    if (frac != 0.0) {
        double frac_us_int = 0.0;
        leftover = std::modf(frac * 1e6, &frac_us_int);
        us += static_cast<std::int64_t>(frac_us_int);
    }
    if (leftover != 0.0) {
        double whole = std::round(leftover);
        // On a tie, std::round goes away from zero, so the parity of the whole count decides
        // instead: 2 plus 0.5 stays 2, while 3 plus 0.5 becomes 4.
        if (std::fabs(whole - leftover) == 0.5) {
            const int odd = static_cast<int>(us & 1);
            whole = 2.0 * std::round((leftover + odd) * 0.5) - odd;
        }
        us += static_cast<std::int64_t>(whole);
    }
    return std::chrono::microseconds(us);
}

// IqWriter passes the full data size here and limits only the header's size field, so the stop
// time stays right for files beyond that limit.
UtcTime winrad_end_time(const IqFormat& format, UtcTime start, std::uint64_t data_size_bytes) {
    const std::chrono::microseconds duration = data_duration(format, data_size_bytes);
    // Compared by subtraction because start + duration could itself overflow.
    if (start > UtcTime::max() - duration) {  // the duration is never negative
        throw std::out_of_range("header field out of range: stop time");
    }
    return start + duration;
}

// Fractions of a second are dropped, so two times within one second share a stamp;
// IqWriter::create_file steps by whole seconds to reach a free name.
std::string time_stamp(UtcTime time) {
    const TimeFields t = split_time(time);
    std::string out;
    out.reserve(15);
    append_digits(out, t.year, 4);
    append_digits(out, t.month, 2);
    append_digits(out, t.day, 2);
    out.push_back('_');
    append_digits(out, t.hour, 2);
    append_digits(out, t.minute, 2);
    append_digits(out, t.second, 2);
    return out;
}

}  // namespace iq_header
