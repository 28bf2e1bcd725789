#include "tqv650_comm.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "number_text.h"
#include "osapi_memory.h"
#include "osapi_process.h"
#include "soapy_constants.h"
#include "soapy_error.h"

using soapy_lib::SoapyError;

namespace tqv650comm {

int64_t to_int(std::string_view text) {
    if (text.empty()) return 0;
    std::string_view digits = numtext::trim(text);
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
    if (auto value = numtext::parse_int(digits)) return *value;
    throw std::invalid_argument("not a decimal integer: '" + std::string(text) + "'");
}

uint64_t default_queue_budget() {
    constexpr uint64_t one_gib = uint64_t{1} << 30;
    const uint64_t physical = osapi_memory::physical_memory_bytes();
    return physical == 0 ? one_gib : std::min(one_gib, physical / 4);
}

}  // namespace tqv650comm

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kNotConnected = ": not connected to device";

// Why the first receiver listed cannot be opened, told with what to do
// about it where the driver knows the cause (its "unavailable" key).
std::string unavailable_message(const std::string& cause) {
    if (cause == "permission")
        return "No permission to open the receiver's USB device. Give your account access with a "
               "udev rule: see \"No permission to open the receiver\" in the manual (Help > Open "
               "Manual).";
    if (cause == "busy")
        return "The receiver is held by another program or driver. Close the program that uses "
               "it, then start again.";
    return "Device is already opened by another process.";
}
constexpr const char* kStatusFailed = "Failed to read TQV650 status: ";

// A value converted toward zero; refuses what has no integer value.
int64_t truncated(double value, const char* what) {
    // 2^63 is exact as a double; every finite double below it fits.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(value) || value >= limit || value < -limit)
        throw std::invalid_argument(std::string(what) + " is not a finite integer value: " + numtext::repr(value));
    return static_cast<int64_t>(value);
}

double to_double(std::string_view text) {
    std::string_view number = numtext::trim(text);
    if (number.size() > 1 && number.front() == '+' && number[1] != '-') number.remove_prefix(1);
    if (auto value = numtext::parse_double(number)) return *value;
    throw std::invalid_argument("not a number: '" + std::string(text) + "'");
}

void name_this_thread(const char* name) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name);
#elif defined(__APPLE__)
    pthread_setname_np(name);
#else
    (void)name;
#endif
}

}  // namespace

TQV650Comm::TQV650Comm(CommCallback callback) : TQV650Comm(std::move(callback), soapy_backend()) {}

TQV650Comm::TQV650Comm(CommCallback callback, std::shared_ptr<CommBackend> backend)
    : callback_(std::move(callback)),
      backend_(std::move(backend)),
      pool_(BlockPool::create(tqv650comm::BLOCK_BYTES, tqv650comm::default_queue_budget())) {}

TQV650Comm::~TQV650Comm() {
    // Never let the reader thread outlive the object, nor leave the
    // receiver open. Nothing is reported from here.
    try {
        stop_streaming();
    } catch (...) {
    }
    if (device_) {
        device_->close();
        device_.reset();
    }
}

// ---------------------------------------------------------------------------
// Events

void TQV650Comm::send_status(const std::string& message) { callback_("status", message); }

void TQV650Comm::send_error(const std::string& message) { callback_("error", message); }

// ---------------------------------------------------------------------------
// Opening and closing

std::optional<ReceiverInfo> TQV650Comm::open(const std::optional<std::string>& serial_number) {
    // A receiver left from an earlier open is closed first, not leaked.
    shutdown();

    std::string filter = "driver=tqv650";
    if (serial_number && !serial_number->empty()) filter += ",serial=" + *serial_number;

    const auto entries = backend_->enumerate_devices(filter);
    if (entries.empty()) {
        send_error("No TQV650 device found.");
        return std::nullopt;
    }
    send_status("Found " + std::to_string(entries.size()) + " device(s).");

    const auto& first = entries.front();
    const auto field = [&first](const char* key) {
        auto it = first.find(key);
        return it == first.end() ? std::string() : it->second;
    };
    const std::string serial = field("serial");
    if (field("label").find("in use") != std::string::npos) {
        send_error(unavailable_message(field("unavailable")));
        return std::nullopt;
    }

    std::unique_ptr<CommDevice> device;
    try {
        device = backend_->make_device("driver=tqv650,serial=" + serial);
    } catch (const SoapyError& e) {
        send_error(e.what());
        return std::nullopt;
    }
    device_ = std::move(device);

    const auto info = device_->get_hardware_info();
    const auto value = [&info](const char* key) {
        auto it = info.find(key);
        return it == info.end() ? std::string() : it->second;
    };
    serial_no_ = value("serial");
    fw_version_string_ = value("firmware");
    return ReceiverInfo{serial_no_, fw_version_string_};
}

void TQV650Comm::shutdown() {
    if (!device_) return;
    stop_streaming();
    device_->close();
    device_.reset();
}

// ---------------------------------------------------------------------------
// Configuration

bool TQV650Comm::call(const std::string& what, const std::function<void(CommDevice&)>& function) {
    if (!device_) {
        send_error(what + kNotConnected);
        return false;
    }
    try {
        function(*device_);
    } catch (const SoapyError& e) {
        send_error(e.what());
        return false;
    }
    return true;
}

bool TQV650Comm::write_setting(const std::string& key, CommDevice::SettingValue value) {
    return call("writeSetting(" + key + ")", [&](CommDevice& d) { d.write_setting(key, value); });
}

std::optional<ClockSetting> TQV650Comm::set_clock(double adc_speed_mhz, int decimation_rate, bool gps_correction) {
    const std::string source = gps_correction ? "gpsdo" : "internal";
    if (!call("setClockSource", [&](CommDevice& d) { d.set_clock_source(source); })) return std::nullopt;
    if (decimation_rate <= 0)
        throw std::invalid_argument("decimation rate must be positive, not " + std::to_string(decimation_rate));
    const double rate = adc_speed_mhz * 1000000.0 / decimation_rate;
    if (!call("setSampleRate", [&](CommDevice& d) { d.set_sample_rate(rate, 0); })) return std::nullopt;
    ClockSetting result;
    result.adc_clock_mhz = device_->get_master_clock_rate() / 1000000.0;
    const double actual = numtext::round_even(device_->get_sample_rate(0));
    result.sample_rate_hz = truncated(actual, "sample rate");
    return result;
}

bool TQV650Comm::set_lo(double lo_frequency_hz) {
    if (!call("setFrequency", [&](CommDevice& d) { d.set_frequency(lo_frequency_hz, 0); })) return false;
    return call("setFrequency", [&](CommDevice& d) { d.set_frequency(lo_frequency_hz, 1); });
}

bool TQV650Comm::set_attenuation(int channel, double attenuation_db) {
    // Negated as a double (the most negative 64-bit integer has no positive
    // counterpart); 0 dB stays a positive zero.
    const int64_t attenuation = truncated(attenuation_db, "attenuation");
    const double gain = attenuation == 0 ? 0.0 : -static_cast<double>(attenuation);
    return call("setGain(ATT)", [&](CommDevice& d) { d.set_gain("ATT", gain, static_cast<size_t>(channel)); });
}

bool TQV650Comm::set_input(int channel, const std::string& source) {
    return call("setAntenna", [&](CommDevice& d) { d.set_antenna(source, static_cast<size_t>(channel)); });
}

bool TQV650Comm::set_vhf_preamp(bool enable) {
    return call("setGain(PREAMP)", [&](CommDevice& d) { d.set_gain("PREAMP", enable ? 1.0 : 0.0, 0); });
}

bool TQV650Comm::set_adc2_clock_phase(bool inverse_phase) {
    return write_setting("adc2_clock_phase", std::string(inverse_phase ? "true" : "false"));
}

bool TQV650Comm::set_phase(double magnitude, double phase_degree) {
    if (!write_setting("phase_mag", truncated(magnitude, "phase magnitude"))) return false;
    return write_setting("phase_deg", phase_degree);
}

bool TQV650Comm::set_antenna_power(int channel, const std::string& mode) {
    return write_setting("ant_power_ch" + std::to_string(channel + 1), mode);
}

bool TQV650Comm::send_uart_command(int channel, double uart_command) {
    const int64_t command = truncated(uart_command, "UART command");
    return write_setting("uart_ch" + std::to_string(channel + 1), command);
}

bool TQV650Comm::set_operation_mode(const std::string& channel_mode, int iq_data_bitsize) {
    channels_ = channel_mode == "SEPARATE" ? 2 : 1;
    iq_bits_ = iq_data_bitsize;
    if (!write_setting("dsp_mode", channel_mode)) return false;
    return write_setting("iq_bits", int64_t{iq_data_bitsize});
}

bool TQV650Comm::set_auto_attenuation(bool enable, double threshold_index, double hold_time_adc_clocks,
                                      double correction_db) {
    const int64_t threshold = truncated(threshold_index, "threshold index");
    const int64_t hold = truncated(hold_time_adc_clocks, "hold time");
    if (!write_setting("autoatt_threshold", threshold)) return false;
    if (!write_setting("autoatt_hold", hold)) return false;
    if (!write_setting("autoatt_correction", numtext::fixed(correction_db, 1))) return false;
    return call("setGainMode", [&](CommDevice& d) { d.set_gain_mode(enable, 0); });
}

// ---------------------------------------------------------------------------
// Streaming

bool TQV650Comm::start_streaming() {
    if (!device_) {
        send_error(std::string("setupStream") + kNotConnected);
        return false;
    }
    // One reader at a time: a second thread would read the same stream and
    // the first would be lost (std::thread refuses to be overwritten).
    if (reader_thread_.joinable()) {
        send_error("TQV650 stream already running.");
        return false;
    }
    const int channels = channels_;
    const int iq_bits = iq_bits_;
    // The reader sizes its buffers and blocks from the width: any other
    // value would divide by zero or write past the block.
    if (iq_bits != 16 && iq_bits != 24) {
        send_error("TQV650 stream: sample width must be 16 or 24 bits, not " + std::to_string(iq_bits) + ".");
        return false;
    }
    std::vector<size_t> stream_channels;
    for (int c = 0; c < channels; ++c) stream_channels.push_back(static_cast<size_t>(c));
    try {
        device_->setup_stream(stream_channels, iq_bits == 16 ? soapy_lib::FORMAT_CS16 : soapy_lib::FORMAT_CS32);
        device_->activate_stream();
    } catch (const SoapyError& e) {
        send_error(e.what());
        return false;
    }
    bytes_received_.store(0, std::memory_order_relaxed);
    bytes_handed_ = 0;
    packets_lost_total_ = 0;
    driver_lost_total_ = 0;
    // The driver's counter starts from 0 again. A count still merged from
    // an earlier stream stays to be reported.
    loss_counter_stale_ = false;
    bytes_dropped_.store(0, std::memory_order_relaxed);
    packets_dropped_seen_ = 0;
    last_data_ticks_.store(0, std::memory_order_relaxed);
    pool_->reset_peak();
    reader_stop_.store(false, std::memory_order_release);
    reader_thread_ = std::thread(&TQV650Comm::reader, this, device_.get(), channels, iq_bits);
    return true;
}

void TQV650Comm::stop_streaming() {
    if (reader_thread_.joinable()) {
        reader_stop_.store(true, std::memory_order_release);
        reader_thread_.join();
        reader_thread_ = std::thread();
    }
    if (device_) device_->close_stream();
}

void TQV650Comm::enqueue(ItemKind kind, CommPayload payload) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    data_queue_.push_back(QueueItem{kind, std::move(payload)});
}

void TQV650Comm::enqueue_error(std::string text) noexcept {
    // Ahead of the queued data: the owner must not first work through a
    // backlog to learn that the reader has ended.
    try {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        data_queue_.push_front(QueueItem{ItemKind::error, std::move(text)});
        return;
    } catch (...) {
    }
    reader_failed_unqueued_.store(true, std::memory_order_release);
}

void TQV650Comm::set_queue_budget(uint64_t bytes) { pool_->set_budget(bytes); }

std::optional<SteadyClock::time_point> TQV650Comm::last_data_time() const {
    const auto ticks = last_data_ticks_.load(std::memory_order_relaxed);
    if (ticks == 0) return std::nullopt;
    return SteadyClock::time_point(SteadyClock::duration(ticks));
}

size_t TQV650Comm::queued_items() const {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return data_queue_.size();
}

void TQV650Comm::reader(CommDevice* device, int channels, int iq_bits) noexcept {
    name_this_thread("TQV650 reader");
    try {
        osapi_process::set_thread_priority(osapi_process::PRIO_HIGH);
    } catch (const std::exception& e) {
        std::fputs("TQV650 reader: cannot raise the thread priority: ", stderr);
        std::fputs(e.what(), stderr);
        std::fputs("\n", stderr);
    }
    // Whatever goes wrong in here ends the thread with an "error" item, so
    // that the owner learns of it instead of recording silence.
    // An allocation failure included: with no memory left even the text of
    // the error may not be made, and poll() reports it without one.
    try {
        read_loop(*device, channels, iq_bits);
    } catch (const std::exception& e) {
        try {
            enqueue_error("TQV650 reader failed: " + std::string(e.what()));
        } catch (...) {
            reader_failed_unqueued_.store(true, std::memory_order_release);
        }
    } catch (...) {
        try {
            enqueue_error("TQV650 reader failed: unknown exception");
        } catch (...) {
            reader_failed_unqueued_.store(true, std::memory_order_release);
        }
    }
    if (reader_failed_unqueued_.load(std::memory_order_acquire))
        std::fputs("TQV650 reader failed and its error could not be queued\n", stderr);
}

void TQV650Comm::read_loop(CommDevice& device, int channels, int iq_bits) {
    const size_t frame_bytes = sample_layout::frame_bytes(channels, iq_bits);
    const size_t frames_per_read = tqv650comm::PACKET_PAYLOAD_BYTES / frame_bytes * tqv650comm::PACKETS_PER_READ;
    // Where the stream's buffer already is the file layout, the read goes
    // straight into the block; the channel buffers then only take the reads
    // that are dropped.
    const bool direct = sample_layout::direct_read(channels, iq_bits);

    // Channel buffers for the whole run, contents not initialised.
    std::unique_ptr<int16_t[]> narrow[2];
    std::unique_ptr<int32_t[]> wide[2];
    void* buffers[2] = {nullptr, nullptr};
    for (int c = 0; c < channels; ++c) {
        if (iq_bits == 16) {
            narrow[c] = std::make_unique_for_overwrite<int16_t[]>(frames_per_read * 2);
            buffers[c] = narrow[c].get();
        } else {
            wide[c] = std::make_unique_for_overwrite<int32_t[]>(frames_per_read * 2);
            buffers[c] = wide[c].get();
        }
    }

    while (!reader_stop_.load(std::memory_order_acquire)) {
        // The block comes first, so that a block that doesn't fit costs no
        // allocation: its read goes into the channel buffers and is dropped.
        std::optional<ByteBlock> block = pool_->acquire();
        void* direct_buffer[2] = {block ? block->data() : nullptr, nullptr};
        void* const* targets = direct && block ? direct_buffer : buffers;

        const int result = device.read_stream(targets, frames_per_read, tqv650comm::READ_TIMEOUT_US).first;
        if (result == soapy_lib::SOAPY_SDR_TIMEOUT) continue;
        if (result == soapy_lib::SOAPY_SDR_OVERFLOW) {
            enqueue(ItemKind::lost, std::string());
            continue;
        }
        if (result < 0) {
            enqueue_error("TQV650 stream error: " + device.last_error(result));
            return;
        }
        const auto frames = static_cast<size_t>(result);
        if (frames > frames_per_read) {
            // The driver claims more than the buffers hold: the samples
            // can't be trusted, and laying them out would read past them.
            enqueue_error("TQV650 stream error: read delivered " + std::to_string(frames) + " frames, more than the " +
                          std::to_string(frames_per_read) + " requested");
            return;
        }
        // The read has just returned: the block's last sample has arrived.
        const auto received = SteadyClock::now();
        if (frames > 0) last_data_ticks_.store(received.time_since_epoch().count(), std::memory_order_relaxed);
        if (!block) {
            // Counted only: the next poll reports it, ahead of the backlog.
            bytes_dropped_.fetch_add(frames * frame_bytes, std::memory_order_relaxed);
            continue;
        }
        block->resize(frames * frame_bytes);
        if (!direct) sample_layout::to_file_layout(buffers, channels, iq_bits, frames, block->data());
        bytes_received_.fetch_add(block->size(), std::memory_order_relaxed);
        enqueue(ItemKind::data, SampleBlock{std::move(*block), received});
    }
}

size_t TQV650Comm::poll(size_t max_items) { return poll(max_items, SteadyClock::duration::max()); }

size_t TQV650Comm::poll(size_t max_items, SteadyClock::duration time_budget) {
    const auto start = SteadyClock::now();
    const auto over_time = [&] {
        return time_budget != SteadyClock::duration::max() && SteadyClock::now() - start >= time_budget;
    };
    size_t handled = 0;
    size_t losses = 0;
    bool counter_read = false;
    bool drained = false;
    last_poll_cut_short_ = false;
    // What the reader dropped is told first: the blocks queued ahead of the
    // drops may take the owner a long time to work through.
    report_drops();
    // Loss items count against their own limit, and the driver's loss
    // counter is read once per call at most, so that a storm of losses can't
    // hold the caller up.
    while (handled < max_items) {
        if ((handled > 0 || losses > 0) && over_time()) break;
        QueueItem item;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (data_queue_.empty()) {
                drained = true;
                break;
            }
            if (data_queue_.front().kind == ItemKind::lost && losses >= max_items) break;
            item = std::move(data_queue_.front());
            data_queue_.pop_front();
        }
        if (item.kind == ItemKind::lost) {
            const bool read_counter = !counter_read;
            counter_read = true;
            if (!read_counter) loss_counter_stale_ = true;
            report_loss(read_counter);
            ++losses;
            continue;
        }
        ++handled;
        if (item.kind == ItemKind::data) bytes_handed_ += std::get<SampleBlock>(item.payload).bytes.size();
        callback_(item.kind == ItemKind::data ? "data" : "error", std::move(item.payload));
    }
    if (handled < max_items && poll_error()) ++handled;
    if (!drained) {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        last_poll_cut_short_ = !data_queue_.empty();
    }
    if (loss_reports_.pending() || loss_counter_stale_) {
        bool ended = false;
        if (!reader_thread_.joinable()) {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            ended = data_queue_.empty();
        }
        if (ended) {
            // The stream has stopped and every loss item is handled.
            flush_loss_report();
        } else if (loss_reports_.ready(SteadyClock::now())) {
            // Merged losses are told within their second even when no more
            // come; the counter read now gives the latest count.
            if (loss_counter_stale_) {
                const int64_t more = read_loss_counter();
                if (more > 0) loss_reports_.add(static_cast<uint64_t>(more), SteadyClock::now());
            }
            send_loss_warning(loss_reports_.due(SteadyClock::now()));
        }
    }
    return handled;
}

void TQV650Comm::flush_loss_report() {
    report_drops();
    if (loss_counter_stale_) {
        const int64_t more = read_loss_counter();
        if (more > 0) send_loss_warning(loss_reports_.add(static_cast<uint64_t>(more), SteadyClock::now()));
        // One try: a counter that can't be read is not asked again until
        // the next loss.
        loss_counter_stale_ = false;
    }
    send_loss_warning(loss_reports_.flush());
}

void TQV650Comm::set_loss_report_interval(SteadyClock::duration interval) {
    loss_reports_ = loss_report::Coalescer(interval);
}

bool TQV650Comm::take_error(std::string& text) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!data_queue_.empty() && data_queue_.front().kind == ItemKind::error) {
            text = std::get<std::string>(std::move(data_queue_.front().payload));
            data_queue_.pop_front();
            return true;
        }
    }
    if (reader_failed_unqueued_.exchange(false, std::memory_order_acq_rel)) {
        text = "TQV650 reader failed: out of memory";
        return true;
    }
    return false;
}

bool TQV650Comm::poll_error() {
    std::string text;
    if (!take_error(text)) return false;
    callback_("error", std::move(text));
    return true;
}

void TQV650Comm::report_loss(bool read_counter) {
    const int64_t lost = read_counter ? read_loss_counter() : update_loss_total(driver_lost_total_);
    // A loss whose packets can't be told (counter unreadable, or already
    // counted for an earlier item) is merged as 0: it still makes a warning
    // when nothing is merged with it.
    send_loss_warning(loss_reports_.add(lost > 0 ? static_cast<uint64_t>(lost) : 0, SteadyClock::now()));
}

void TQV650Comm::report_drops() {
    const uint64_t dropped = bytes_dropped_.load(std::memory_order_relaxed);
    // The packets' worth of all bytes dropped so far, a part-packet as a
    // whole one: drops within a packet already reported add nothing.
    const uint64_t packets = (dropped + tqv650comm::PACKET_PAYLOAD_BYTES - 1) / tqv650comm::PACKET_PAYLOAD_BYTES;
    if (packets == packets_dropped_seen_) return;
    packets_dropped_seen_ = packets;
    report_loss(false);
}

int64_t TQV650Comm::read_loss_counter() {
    int64_t driver_total = driver_lost_total_;
    // Until it has been read, the counter may hold packets not yet told.
    loss_counter_stale_ = true;
    if (device_) {
        try {
            const std::string text = device_->read_sensor("packets_lost");
            // An empty text means the counter could not be read: keep the
            // running total rather than report the earlier losses again.
            if (!text.empty()) {
                driver_total = tqv650comm::to_int(text);
                loss_counter_stale_ = false;
            }
        } catch (const SoapyError&) {
        } catch (const std::invalid_argument&) {
        }
    }
    return update_loss_total(driver_total);
}

int64_t TQV650Comm::update_loss_total(int64_t driver_total) {
    driver_lost_total_ = driver_total;
    int64_t total = 0;
    if (__builtin_add_overflow(driver_total, static_cast<int64_t>(packets_dropped_seen_), &total))
        total = std::numeric_limits<int64_t>::max();
    int64_t lost = 0;
    if (__builtin_sub_overflow(total, packets_lost_total_, &lost)) lost = 0;
    packets_lost_total_ = total;
    return lost;
}

void TQV650Comm::send_loss_warning(std::optional<uint64_t> lost) {
    if (!lost) return;
    if (*lost > 0)
        callback_("warning", std::to_string(*lost) + " packet(s) lost");
    else
        callback_("warning", std::string("packet(s) lost"));
}

// ---------------------------------------------------------------------------
// Status

std::optional<ReceiverStatus> TQV650Comm::get_status() {
    if (!device_) {
        send_error(std::string(kStatusFailed) + "not connected to device");
        return std::nullopt;
    }
    ReceiverStatus status;
    std::string failure;
    try {
        const std::string t = device_->read_sensor("temperature");
        status.temperature = t.empty() ? 50.0 : to_double(t);
        status.gps_locked = device_->read_sensor("gps_locked") == "true";
        status.auto_att = tqv650comm::to_int(device_->read_sensor("auto_att"));
        status.overflow_ch1 = tqv650comm::to_int(device_->read_channel_sensor("adc_overflow", 0));
        status.overflow_ch2 = tqv650comm::to_int(device_->read_channel_sensor("adc_overflow", 1));
    } catch (const SoapyError& e) {
        failure = e.what();
    } catch (const std::invalid_argument& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        send_error(kStatusFailed + failure);
        return std::nullopt;
    }
    status.packets_received =
        static_cast<int64_t>(bytes_received_.load(std::memory_order_relaxed) / tqv650comm::PACKET_PAYLOAD_BYTES);
    return status;
}
