// TQV650Comm: the program's only contact with the receiver.
//
// It opens the first TQV650 receiver found, configures it (clock, tuning,
// inputs, attenuation, antenna power, automatic attenuation, channel mode),
// streams its samples on a reader thread of its own into a queue, and reads
// its status. Everything reaches the owner through one callback:
//
//   "status"  text    opening: how many receivers were found
//   "error"   text    a failed call; a stream error of the reader
//   "warning" text    lost packets while streaming (also the blocks that
//                     the reader dropped because the queue was full)
//   "data"    block   one block of samples in file layout, with the time
//                     the reader received it
//
// "status" and "error" of open, the setters, start_streaming and get_status
// arrive inside those calls; "data", "warning" and the reader's "error"
// arrive only inside poll() and flush_loss_report(), on the thread that
// polls. All methods are called from one thread (the GUI thread); failures
// of the receiver are reported once through the callback and never thrown.
//
// Loss warnings cannot flood the owner: the first loss of a burst is
// reported at once, those that follow are merged into at most one warning a
// second with the packets lost since the previous one (given by a poll once
// its second has passed), and whatever is still merged is reported when a
// poll finds the stream stopped and the queue empty, or when the owner asks
// (flush_loss_report).
//
// The queue between the reader and the owner holds at most its byte budget
// of sample blocks (queued or still in the owner's hands): when the owner
// falls behind, the reader drops the blocks that don't fit and counts them.
// Every poll reports what was dropped since the last one as lost packets at
// once, ahead of the queued backlog (a backlog can take the owner seconds to
// work through); the driver's own losses are reported in their place in the
// queue. A failure of the reader goes ahead of the queued data too, so that
// the owner learns of it at once. A "data" block goes back to the pool when
// the owner drops it; an owner that keeps blocks keeps their share of the
// budget.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "loss_report.h"
#include "sample_layout.h"
#include "tqv650_comm_device.h"

namespace tqv650comm {

// Sample bytes carried by one USB data packet; also the unit in which
// received sample bytes are counted as packets.
inline constexpr size_t PACKET_PAYLOAD_BYTES = 4080;
// USB packets' worth of frames that one stream read asks for.
inline constexpr size_t PACKETS_PER_READ = 16;
// Time-out of one stream read.
inline constexpr long READ_TIMEOUT_US = 100000;
// Bytes of the largest block a read makes, in every layout (file layout).
inline constexpr size_t BLOCK_BYTES = PACKET_PAYLOAD_BYTES * PACKETS_PER_READ;
// The queue's default byte budget: 1 GiB or a quarter of the machine's
// memory, whichever is smaller.
uint64_t default_queue_budget();

// The decimal integer a text holds, with an optional sign and blanks around
// it; the empty text gives 0. Anything else throws std::invalid_argument.
int64_t to_int(std::string_view text);

}  // namespace tqv650comm

// The samples of one stream read in file layout, and when the read returned
// them: the time at which the block's last sample had arrived (steady
// clock), read once per block by the reader.
struct SampleBlock {
    ByteBlock bytes;
    std::chrono::steady_clock::time_point received;
};

// Payload of a communication event: the samples of "data" or the text of
// every other event.
using CommPayload = std::variant<SampleBlock, std::string>;
using CommCallback = std::function<void(const std::string& event, CommPayload payload)>;

// What open() found out about the receiver.
struct ReceiverInfo {
    std::string serial_no;
    std::string fw_version;  // hexadecimal digits such as "225"
};

// What the receiver set for a requested clock: the ADC clock in MHz and the
// sample rate in whole Hz (rounded half to even).
struct ClockSetting {
    double adc_clock_mhz = 0.0;
    int64_t sample_rate_hz = 0;
};

// Telemetry of get_status(); the counts are those since the previous call.
struct ReceiverStatus {
    double temperature = 50.0;  // degrees Celsius
    bool gps_locked = false;
    int64_t auto_att = 0;          // packets with the automatic attenuator engaged
    int64_t overflow_ch1 = 0;      // packets with ADC1 overflowing
    int64_t overflow_ch2 = 0;      // packets with ADC2 overflowing
    int64_t packets_received = 0;  // sample bytes since streaming started / 4080
};

class TQV650Comm {
public:
    explicit TQV650Comm(CommCallback callback);
    // With another way to the receiver (tests).
    TQV650Comm(CommCallback callback, std::shared_ptr<CommBackend> backend);
    // Stops the reader thread and closes the receiver.
    ~TQV650Comm();

    TQV650Comm(const TQV650Comm&) = delete;
    TQV650Comm& operator=(const TQV650Comm&) = delete;

    // Opens the first receiver found (or the one with this serial number).
    // Returns nothing when that failed; the reason has been reported.
    std::optional<ReceiverInfo> open(const std::optional<std::string>& serial_number = std::nullopt);
    // Stops streaming and closes the receiver; nothing when none is open.
    void shutdown();

    // Clock source ("gpsdo" with GPS correction, else "internal") and sample
    // rate adc_speed_mhz * 1e6 / decimation_rate; returns what the receiver
    // set. A decimation of 0 or less throws std::invalid_argument.
    std::optional<ClockSetting> set_clock(double adc_speed_mhz, int decimation_rate, bool gps_correction);

    // Setters: true on success; a failure has been reported as "error".
    // Values described as truncated are converted toward zero; a value that
    // is not finite or does not fit a 64-bit integer throws
    // std::invalid_argument.
    bool set_lo(double lo_frequency_hz);
    bool set_attenuation(int channel, double attenuation_db);
    bool set_input(int channel, const std::string& source);
    bool set_vhf_preamp(bool enable);
    bool set_adc2_clock_phase(bool inverse_phase);
    bool set_phase(double magnitude, double phase_degree);
    bool set_antenna_power(int channel, const std::string& mode);
    bool send_uart_command(int channel, double uart_command);
    bool set_operation_mode(const std::string& channel_mode, int iq_data_bitsize);
    bool set_auto_attenuation(bool enable, double threshold_index, double hold_time_adc_clocks, double correction_db);

    // Sets up and activates the stream and starts the reader thread.
    bool start_streaming();
    // Ends and joins the reader thread, then closes the stream. Queued items
    // stay queued.
    void stop_streaming();
    // Hands up to max_items queued items to the callback (loss items become
    // "warning" events and are not counted); returns the number handed on.
    size_t poll(size_t max_items = 2000);
    // The same, and no new item is taken once time_budget has passed since
    // the call began.
    size_t poll(size_t max_items, std::chrono::steady_clock::duration time_budget);
    // The last poll stopped at its item limit or its time budget with items
    // still queued: what it handed on says how fast the owner got through
    // them, not how fast they come.
    bool last_poll_cut_short() const { return last_poll_cut_short_; }
    // Hands a failure of the reader thread to the callback, if one is
    // waiting; true when it did.
    bool poll_error();
    // Reports the losses merged since the last warning now, with the
    // driver's counter read afresh, so that the warnings so far add up to
    // every packet lost; the next loss is reported at once. For the end of a
    // recording: what is still queued is not looked at.
    void flush_loss_report();
    // The shortest time between two loss warnings of a burst (one second
    // unless set; zero reports every loss at once).
    void set_loss_report_interval(std::chrono::steady_clock::duration interval);

    // The receiver's telemetry, or nothing after a reported error.
    std::optional<ReceiverStatus> get_status();

    const std::string& serial_no() const { return serial_no_; }
    const std::string& fw_version_string() const { return fw_version_string_; }
    int channels() const { return channels_; }
    int iq_bits() const { return iq_bits_; }
    bool is_open() const { return device_ != nullptr; }
    bool reader_running() const { return reader_thread_.joinable(); }
    uint64_t bytes_received() const { return bytes_received_.load(std::memory_order_relaxed); }
    int64_t packets_lost_total() const { return packets_lost_total_; }
    size_t queued_items() const;

    // The queue's byte budget (tqv650comm::default_queue_budget() until
    // set); a change applies to the blocks taken from then on.
    void set_queue_budget(uint64_t bytes);
    uint64_t queue_budget() const { return pool_->budget(); }
    // Bytes of the blocks out now (queued or in the owner's hands), and the
    // most there were since streaming started.
    uint64_t queue_bytes() const { return pool_->bytes_out(); }
    uint64_t queue_peak_bytes() const { return pool_->peak_bytes_out(); }
    // The pool of the queue's blocks.
    std::shared_ptr<BlockPool> block_pool() const { return pool_; }
    // Sample bytes the reader dropped since streaming started because they
    // didn't fit the budget.
    uint64_t bytes_dropped() const { return bytes_dropped_.load(std::memory_order_relaxed); }
    // Sample bytes received in this stream and not yet handed to the owner:
    // those of the queued blocks (and of one about to be queued).
    uint64_t bytes_waiting() const { return bytes_received() - bytes_handed_; }
    // When the reader last got samples from the receiver in this stream;
    // nothing before the first.
    std::optional<std::chrono::steady_clock::time_point> last_data_time() const;

private:
    enum class ItemKind { data, lost, error };
    struct QueueItem {
        ItemKind kind;
        CommPayload payload;
    };

    bool call(const std::string& what, const std::function<void(CommDevice&)>& function);
    bool write_setting(const std::string& key, CommDevice::SettingValue value);
    void send_status(const std::string& message);
    void send_error(const std::string& message);

    void reader(CommDevice* device, int channels, int iq_bits) noexcept;
    void read_loop(CommDevice& device, int channels, int iq_bits);
    void enqueue(ItemKind kind, CommPayload payload);
    void enqueue_error(std::string text) noexcept;
    bool take_error(std::string& text);
    // Reports the reader's drops since the last look as lost packets.
    void report_drops();
    void report_loss(bool read_counter);
    // Reads the driver's lost-packet counter into packets_lost_total_ and
    // returns the packets it adds (0 when it cannot be read).
    int64_t read_loss_counter();
    // packets_lost_total_ from the driver's count and the dropped packets;
    // returns the packets it adds.
    int64_t update_loss_total(int64_t driver_total);
    void send_loss_warning(std::optional<uint64_t> lost);

    CommCallback callback_;
    std::shared_ptr<CommBackend> backend_;
    std::unique_ptr<CommDevice> device_;
    std::string serial_no_;
    std::string fw_version_string_;
    int channels_ = 1;
    int iq_bits_ = 16;

    mutable std::mutex queue_mutex_;
    std::deque<QueueItem> data_queue_;
    std::thread reader_thread_;
    std::atomic<bool> reader_stop_{false};
    std::atomic<uint64_t> bytes_received_{0};
    // Sample bytes handed to the owner since streaming started (owner's thread).
    uint64_t bytes_handed_ = 0;
    int64_t packets_lost_total_ = 0;
    bool last_poll_cut_short_ = false;
    // The driver's lost-packet counter at its last reading.
    int64_t driver_lost_total_ = 0;
    // Loss warnings merged in a burst (owner's thread). A loss item was
    // handled since the counter was last read: the counter may hold more.
    loss_report::Coalescer loss_reports_;
    bool loss_counter_stale_ = false;

    std::shared_ptr<BlockPool> pool_;
    // Dropped bytes, raised by the reader. The packets' worth of them (a
    // part-packet as a whole one) that the warnings took in (owner's thread).
    std::atomic<uint64_t> bytes_dropped_{0};
    uint64_t packets_dropped_seen_ = 0;
    // The reader failed and its error could not even be queued.
    std::atomic<bool> reader_failed_unqueued_{false};
    // steady_clock time of the last samples, in its ticks; 0 before.
    std::atomic<std::chrono::steady_clock::rep> last_data_ticks_{0};
};
