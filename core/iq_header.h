// Headers of the I/Q recording files.
//
// Winrad-style RIFF/WAVE header (".wav", 216 bytes, with an "auxi" chunk
// carrying start and stop time, centre frequency and the names of the
// neighbouring files of a split recording) and the Linrad header (".raw",
// 41 bytes). Both are built into fixed-size byte arrays, little-endian, with
// no padding; the file writer puts them on disk.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace iq_header {

// A UTC date and time with microseconds (no time zone attached).
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

inline constexpr std::size_t WINRAD_HEADER_BYTES = 216;
inline constexpr std::size_t LINRAD_HEADER_BYTES = 41;
// Stands for an unknown size; also the largest size the fields hold.
inline constexpr std::uint64_t WINRAD_UNKNOWN_SIZE = 0xFFFFFFF8u;
inline constexpr std::size_t WINRAD_NAME_FIELD_BYTES = 48;

using WinradHeader = std::array<std::uint8_t, WINRAD_HEADER_BYTES>;
using LinradHeader = std::array<std::uint8_t, LINRAD_HEADER_BYTES>;

// What a header says about the samples behind it.
struct IqFormat {
    int num_channels = 1;               // receiver channels, 1 or 2
    int iq_data_bytesize = 2;           // bytes of one I or Q value, 2 or 3
    std::int64_t sampling_rate_hz = 0;  // per channel
    std::int64_t lo_frequency_hz = 0;   // centre frequency

    // Bytes of one frame: the I and Q values of every channel.
    std::int64_t bytes_per_sample() const { return static_cast<std::int64_t>(iq_data_bytesize) * num_channels * 2; }
};

// RIFF size for a data size (at most WINRAD_UNKNOWN_SIZE).
std::uint32_t winrad_riff_size(std::uint64_t data_size_bytes);

// Writes the 16-byte time record (Windows SYSTEMTIME layout) to out.
void write_time_record(std::uint8_t* out, UtcTime time);

// The Winrad header. date_end nullopt means the same as date. Throws
// std::out_of_range when a value does not fit its field.
WinradHeader winrad_header(const IqFormat& format, UtcTime date, std::optional<UtcTime> date_end,
                           std::uint64_t data_size_bytes, std::string_view file_name_next,
                           std::string_view file_name_previous);

// The Linrad header with the given time in seconds since the epoch. Throws
// std::out_of_range when a value does not fit its field.
LinradHeader linrad_header(const IqFormat& format, double time_seconds);

// Seconds since 1970-01-01 00:00:00 UTC with the fraction.
double epoch_seconds(UtcTime time);

// How long the whole frames of data_size_bytes of samples last, rounded to
// the nearest microsecond (ties to even). Throws std::out_of_range for a
// rate that is not positive or a duration past 64 bits of microseconds.
std::chrono::microseconds data_duration(const IqFormat& format, std::uint64_t data_size_bytes);

// Stop time of a Winrad file: the start time plus the duration of its whole
// frames (data_duration). Throws std::out_of_range when it lies past the
// latest time point.
UtcTime winrad_end_time(const IqFormat& format, UtcTime start, std::uint64_t data_size_bytes);

// "%Y%m%d_%H%M%S", for example 20240131_235959. Throws std::out_of_range
// for a time outside the years -32767 to 32767.
std::string time_stamp(UtcTime time);

}  // namespace iq_header
