// TQV650Control: the recording controller.
//
// Turns the stored preferences into a receiver configuration, owns the
// communication object (TQV650Comm) and the I/Q file writer (IqWriter), and
// drives one recording after another. It needs no window: a whole recording
// runs from code as
//
//   TQV650Control control(log_function);
//   if (control.prepare() && control.connect()) {
//       control.startup();
//       control.enable_recording();
//       ... control.poll_data() every few ms, control.poll_status() every s ...
//       control.disable_recording();
//       control.shutdown();
//   }
//
// Everything is reported to the owner as log lines through one callback,
// ("log", message, level) with level "info", "warning" or "error"; an error
// latches error_occurred(), which the owner sees as "error" in the control
// status and which only the next prepare() clears. No exception leaves a
// public method: failures of the preferences, of the number texts and of the
// file writer are logged as errors and latch the error flag.
//
// All methods run on one thread (the GUI thread). The communication object's
// reader thread never calls the controller; it only fills the queue that
// poll_data() drains. After shut-down the queue's pool of blocks goes back
// to the system on a thread of its own, joined at the next shut-down and by
// the destructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tqv650_comm.h"

class IqWriter;

namespace tqv650control {

// Firmware from which the ADC clock may use 0.1 MHz steps.
inline constexpr std::int64_t FW_VERSION_FRACTIONAL_CLOCK = 0x222;
// Firmware below which an update is recommended, 24-bit on HF2 and HF1+2
// and automatic attenuation are reported as errors.
inline constexpr std::int64_t FW_VERSION_CURRENT = 0x225;
// The KTA7 antenna needs this long in control mode before its tuning word.
inline constexpr std::chrono::milliseconds KTA7_SETTLE_TIME{8000};
// Items one poll_data() hands on at most, and the drains at enabling and at
// shut-down.
inline constexpr std::size_t POLL_DATA_MAX_ITEMS = 2000;
inline constexpr std::size_t DRAIN_MAX_ITEMS = 1000000;
// A poll_data() takes no new item after this long: a slow disk must not
// hold the window up; what is left waits for the next poll.
inline constexpr std::chrono::milliseconds POLL_DATA_TIME_BUDGET{50};
// Silence from a streaming receiver that is worth a warning while recording.
inline constexpr std::chrono::seconds DATA_STALL_TIME{5};
// Received samples that a stop leaves unwritten are reported from this many
// bytes on. The data polling aims at about 100 blocks a tick, at most a
// second apart: a stop with the disk keeping up finds at most about that
// many queued. Twice that means the disk had fallen behind.
inline constexpr std::int64_t UNWRITTEN_REPORT_MIN_BYTES = 200 * static_cast<std::int64_t>(tqv650comm::BLOCK_BYTES);

// Flags of the last receiver status ("OverflowCH1", "OverflowCH2",
// "AutoATT").
struct TQV650Flags {
    bool overflow_ch1 = false;
    bool overflow_ch2 = false;
    bool auto_att = false;
    bool operator==(const TQV650Flags&) const = default;
};

// What poll_status() gives the owner.
struct ControlStatus {
    double temperature = 50.0;
    bool gps_locked = false;
    TQV650Flags tqv650_flags;
    std::int64_t packets_received = 0;  // accepted bytes / 4080
    bool error = false;
};

// What get_overflow_count() gives: sums since the previous call.
struct OverflowCount {
    std::int64_t ch1 = 0;
    std::int64_t ch2 = 0;
    std::int64_t packets = 0;
    bool operator==(const OverflowCount&) const = default;
};

}  // namespace tqv650control

class TQV650Control {
public:
    using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;
    // (event, message, level); the event is always "log".
    using GuiCallback =
        std::function<void(const std::string& event, const std::string& message, const std::string& level)>;
    // Blocks the calling thread for the given time (the KTA7 wait).
    using SleepFunc = std::function<void(std::chrono::milliseconds)>;

    explicit TQV650Control(GuiCallback gui_callback);
    // With another way to the receiver and another sleep (tests). A null
    // backend means SoapySDR, an empty sleep the real one.
    TQV650Control(GuiCallback gui_callback, std::shared_ptr<CommBackend> backend, SleepFunc sleep = {});
    // Shuts everything down (antenna power, stream, receiver, file).
    ~TQV650Control();

    TQV650Control(const TQV650Control&) = delete;
    TQV650Control& operator=(const TQV650Control&) = delete;

    // --- Start of a recording, in this order. ---

    // Resets the per-recording state, checks the settings and computes the
    // ADC clock plan. False when a setting is invalid or no clock fits.
    bool prepare();
    // Opens the first receiver found (a connection still open is shut down
    // first) and reads its firmware version. False when that fails.
    bool connect();
    // Configures the receiver from the settings and starts streaming.
    // Failures show only in the log and the error flag.
    void startup();

    // --- Running. ---

    // Drops what is queued, then accepts data (held back while waiting for
    // GPS lock).
    void enable_recording();
    // Stops accepting data and finalises the current file.
    void disable_recording();
    // Hands queued items to the recording, for at most
    // POLL_DATA_MAX_ITEMS items and POLL_DATA_TIME_BUDGET; nothing without
    // a connection.
    std::optional<std::size_t> poll_data();
    // The last poll_data() stopped at one of those limits with items still
    // queued (a disk slower than the receiver, or a backlog): its count
    // tells how fast the disk took them, not how fast they come.
    bool poll_data_cut_short() const { return poll_data_cut_short_; }
    // Reads the receiver status (a failure of the reader thread is taken
    // first, ahead of the queued data); nothing without a connection.
    std::optional<tqv650control::ControlStatus> poll_status();
    // Overflow sums since the previous call; nothing without a connection.
    std::optional<tqv650control::OverflowCount> get_overflow_count();

    void begin_folder_session();
    void end_folder_session();
    bool folder_session_active() const { return folder_session_active_; }
    // The path for the post-recording tasks: the last started writer's file,
    // or its folder when files are split; empty before the first.
    std::string get_file_path_for_tasks() const { return file_path_for_tasks_; }

    // Switches antenna power off by the stored settings, stops streaming,
    // drains the queue, closes the receiver and finalises the file. Nothing
    // without a connection. After a stop (disable_recording) of a recording
    // that was writing, the samples received before the stop and still
    // queued are discarded; from UNWRITTEN_REPORT_MIN_BYTES on, a warning
    // says how much.
    void shutdown();
    // The sample bytes that the last such stop left unwritten, and its
    // warning, if it gave one (until the next prepare()).
    std::int64_t bytes_unwritten_at_stop() const { return bytes_unwritten_at_stop_; }
    const std::optional<std::string>& unwritten_report() const { return unwritten_report_; }

    // Byte budget of the queue between the reader thread and the recording
    // (tqv650comm::default_queue_budget() when not set), for the
    // connections made from now on.
    void set_queue_budget(std::uint64_t bytes) { queue_budget_ = bytes; }
    // Called with every block before it is written (tests: a slow disk).
    using WriteHook = std::function<void(const ByteBlock& block)>;
    void set_write_hook(WriteHook hook) { write_hook_ = std::move(hook); }

    // --- Read-only views (owner's summary, tests). ---
    bool connected() const { return rc_ != nullptr; }
    bool writer_active() const { return iq_writer_ != nullptr; }
    bool recording_enabled() const { return recording_enabled_; }
    bool recording_inhibited() const { return recording_inhibited_; }
    bool recording_wait_gps() const { return recording_wait_gps_; }
    bool gps_locked() const { return gps_locked_; }
    bool error_occurred() const { return error_occurred_; }
    std::int64_t packets_received() const { return packets_received_; }
    std::int64_t bytes_received() const { return bytes_received_; }
    double bandwidth_mhz() const { return bandwidth_mhz_; }
    int decimation_rate() const { return decimation_rate_; }
    double adc_speed_mhz() const { return adc_speed_mhz_; }
    std::int64_t sampling_rate_hz() const { return sampling_rate_hz_; }
    std::int64_t lo_frequency_hz() const { return lo_frequency_hz_; }
    const std::string& fw_version_string() const { return fw_version_string_; }
    std::int64_t fw_version() const { return fw_version_; }
    double temperature() const { return temperature_; }
    const std::optional<std::string>& session_sub_folder() const { return session_sub_folder_; }
    // The communication object of the open connection (tests), or null.
    TQV650Comm* comm() const { return rc_.get(); }

private:
    // Part of prepare(): every setting that the controller and the writer
    // use, checked against its choices and ranges; logs each bad one.
    bool check_settings();
    bool prepare_steps();
    bool connect_steps();
    void startup_steps();
    void shutdown_steps();
    // Part of shutdown_steps(), after the drain: reports what the stop left
    // unwritten.
    void report_unwritten();

    void update_sampling_rate();
    void reset_counters();
    void antenna_control_hf1();
    void antenna_control_hf2();
    void antenna_control_vhf();

    // Warns once when a streaming receiver has sent nothing for
    // DATA_STALL_TIME while recording, and once when data comes back.
    void check_data_flow();

    void tqv650comm_callback(const std::string& event, CommPayload data);
    void accept_data(SampleBlock&& block);
    // The first file starts with the first sample of the block of
    // first_block_bytes received at `received`.
    bool iq_writer_setup(std::size_t first_block_bytes, UtcTime received);
    // The wall clock's time at a steady-clock time point, from a reading of
    // both clocks taken at the first block of each batch.
    UtcTime utc_time_of(std::chrono::steady_clock::time_point time);
    // Hands the accepted blocks not yet written to the writer in one call.
    void write_pending();
    // At each status poll: the file still has its name, its header is
    // brought up to date.
    void check_writer();
    // A failed writer: logged, latched, the recording held back (so the
    // failure is reported once) and the file closed.
    void writer_failed(const std::string& message);
    // Finalises and drops the writer (after writing what is pending); a
    // failure is logged and latched.
    void stop_writer();
    // The text of the writer's exception being handled.
    static std::string current_writer_failure();

    void log(const std::string& message, const std::string& level = "info");
    // A failure that escaped one of the steps: logged, latched.
    void report_exception(const char* where);

    GuiCallback gui_callback_;
    std::shared_ptr<CommBackend> backend_;
    SleepFunc sleep_;

    std::unique_ptr<TQV650Comm> rc_;
    // Drops the pool of each connection's sample blocks after shut-down.
    PoolRelease pool_release_;
    std::unique_ptr<IqWriter> iq_writer_;
    // Accepted blocks waiting for the writer, written together at the end
    // of each poll (or when a kernel write's worth has gathered).
    std::vector<ByteBlock> pending_blocks_;
    std::vector<std::span<const std::uint8_t>> pending_spans_;
    // When each of them was received (its last sample had arrived).
    std::vector<UtcTime> pending_received_;
    // Both clocks read together, for utc_time_of().
    std::chrono::steady_clock::time_point clocks_steady_{};
    std::chrono::system_clock::time_point clocks_utc_{};
    std::size_t pending_bytes_ = 0;
    bool poll_data_cut_short_ = false;
    bool recording_enabled_ = false;
    bool recording_inhibited_ = false;
    bool recording_wait_gps_ = false;
    bool gps_locked_ = false;
    bool error_occurred_ = false;
    std::int64_t packets_received_ = 0;
    std::int64_t bytes_received_ = 0;
    double bandwidth_mhz_ = 0.0;
    int decimation_rate_ = 0;
    double adc_speed_mhz_ = 0.0;
    std::int64_t sampling_rate_hz_ = 0;
    std::int64_t lo_frequency_hz_ = 0;
    std::string file_path_for_tasks_;
    bool folder_session_active_ = false;
    std::optional<std::string> session_sub_folder_;
    std::string fw_version_string_;
    std::int64_t fw_version_ = 0;
    // A stop of a recording that was writing: what it left queued, to be
    // reported by the shut-down.
    bool unwritten_report_due_ = false;
    std::int64_t bytes_unwritten_at_stop_ = 0;
    std::optional<std::string> unwritten_report_;
    std::optional<std::uint64_t> queue_budget_;
    WriteHook write_hook_;
    // Watching the data flow: since when, and whether silence was reported
    // (the last data before it).
    std::chrono::steady_clock::time_point data_watch_since_{};
    bool data_stall_reported_ = false;

    // The six counters of reset_counters().
    tqv650control::TQV650Flags tqv650_flags_;
    std::int64_t overflow_count_ch1_ = 0;
    std::int64_t overflow_count_ch2_ = 0;
    std::int64_t overflow_count_packets_start_ = 0;
    std::int64_t packets_streamed_ = 0;
    double temperature_ = 50.0;
};
