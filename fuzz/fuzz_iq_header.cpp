// The I/Q file headers from arbitrary formats, times, sizes and names:
// each builder either refuses with std::out_of_range or gives a header that
// an independent reader finds whole and holding what was asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "iq_file_reader.h"
#include "iq_header.h"

namespace {

// Aborts instead of using assert, so a failed condition still ends the run in builds with NDEBUG.
void check(bool condition) {
    if (!condition) std::abort();
}

// Takes fixed-size values off the front of the input, zeros when it ends.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    template <class T>
    T take() {
        // Zeroed first because fewer than sizeof v bytes may be left: with two remaining, a
        // uint64_t takes them as its first two bytes in memory and keeps zeros in the other six.
        T v{};
        const size_t n = size_ < sizeof v ? size_ : sizeof v;
        std::memcpy(&v, data_, n);
        data_ += n;
        size_ -= n;
        return v;
    }
    // The first byte gives the length, cut to max and then to what is left: a length byte of 200
    // with max 64 and ten bytes remaining gives ten characters. Zero bytes can occur inside the
    // text.
    std::string text(size_t max) {
        size_t n = take<uint8_t>();
        if (n > max) n = max;
        if (n > size_) n = size_;
        std::string out(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        size_ -= n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

using iq_header::UtcTime;

void check_winrad(const iq_header::IqFormat& format, UtcTime date, std::optional<UtcTime> end, uint64_t size,
                  const std::string& next, const std::string& previous) {
    iq_header::WinradHeader header;
    try {
        header = iq_header::winrad_header(format, date, end, size, next, previous);
    } catch (const std::out_of_range&) {
        // Only this exception type counts as a refusal; another type would go uncaught and end the
        // run.
        return;
    }
    const auto info = iqtest::parse_winrad(std::vector<uint8_t>(header.begin(), header.end()));
    check(info.has_value());
    check(info->tags_ok);
    check(info->reserved_zero);
    check(info->format_tag == 1);
    check(info->channels == format.num_channels * 2);
    // Compared at 64 bits, so a rate cut down to fit a narrower header field does not match.
    check(info->sample_rate == static_cast<uint64_t>(format.sampling_rate_hz));
    check(info->centre_frequency == static_cast<uint64_t>(format.lo_frequency_hz));
    check(info->data_size == size);
    check(info->riff_size == iq_header::winrad_riff_size(size));
    // A name is cut to its field; the reader stops at the first zero byte.
    check(std::string_view(next).starts_with(info->next_name));
    check(std::string_view(previous).starts_with(info->previous_name));
    check(info->start.month >= 1 && info->start.month <= 12 && info->start.day >= 1 && info->start.day <= 31);
    check(info->start.hour < 24 && info->start.minute < 60 && info->start.second < 60 &&
          info->start.millisecond < 1000 && info->start.weekday < 7);
    // The underscore is located from the end: it has index 8 in a stamp of 15 characters, and a
    // longer part in front of it does not change its distance to the end.
    const std::string stamp = iq_header::time_stamp(date);
    check(stamp.size() >= 15 && stamp[stamp.size() - 7] == '_');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    iq_header::IqFormat format;
    const uint8_t kind = in.take<uint8_t>();
    format.num_channels = (kind & 1) ? 2 : 1;
    format.iq_data_bytesize = (kind & 2) ? 3 : 2;
    format.sampling_rate_hz = in.take<int64_t>();
    format.lo_frequency_hz = in.take<int64_t>();
    const UtcTime date{std::chrono::microseconds(in.take<int64_t>())};
    const uint64_t data_size = in.take<uint64_t>();
    const std::string next = in.text(64);
    const std::string previous = in.text(64);

    std::optional<UtcTime> end;
    try {
        end = iq_header::winrad_end_time(format, date, data_size);
        // A sum that wrapped round could put the end before the start. When the call throws
        // instead, end stays empty and the header is still tried without it.
        check(*end >= date);
    } catch (const std::out_of_range&) {
    }
    check_winrad(format, date, end, data_size, next, previous);

    const double seconds = iq_header::epoch_seconds(date);
    check(seconds == seconds);
    try {
        const auto header = iq_header::linrad_header(format, seconds);
        const auto info = iqtest::parse_linrad(std::vector<uint8_t>(header.begin(), header.end()));
        check(info.has_value());
        check(info->proprietary == 0xFFFFFFFFu && info->one == 1 && info->save_init_flag == 0);
        // Exact equality requires the header to keep the double without rounding.
        check(info->time == seconds);
        check(info->rx_rf_channels == static_cast<uint32_t>(format.num_channels));
        check(info->rx_ad_speed_hz == static_cast<uint64_t>(format.sampling_rate_hz));
    } catch (const std::out_of_range&) {
    }
    return 0;
}
