// TQV650Control at run time: the communication callback, the file writer,
// enabling and disabling recording, data and status polls, overflow counts,
// folder sessions and shut-down.

#include <exception>
#include <limits>
#include <span>
#include <utility>

#include "iq_writer.h"
#include "number_text.h"
#include "preferences.h"
#include "sample_layout.h"
#include "tqv650_control.h"

using preferences::get_pref_bool;
using preferences::get_pref_string;
using namespace tqv650control;

namespace {

// The driver's counters are texts from outside: their sum stays at the end
// of the range instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

// ---------------------------------------------------------------------------
// Communication events

void TQV650Control::tqv650comm_callback(const std::string& event, CommPayload data) {
    // Called inside the communication object's calls: whatever goes wrong
    // here is reported, never thrown into them.
    try {
        if (event == "data") {
            if (auto* block = std::get_if<SampleBlock>(&data)) {
                accept_data(std::move(*block));
                return;
            }
        } else if (event == "status" || event == "warning" || event == "error") {
            const auto* text = std::get_if<std::string>(&data);
            const std::string message = text ? *text : std::string();
            if (event == "status") {
                log(message, "info");
            } else if (event == "warning") {
                if (recording_enabled_) log(message, "warning");
            } else {
                log(message, "error");
                error_occurred_ = true;
            }
            return;
        }
        log("Error: Unknown callback event " + event, "error");
        error_occurred_ = true;
    } catch (...) {
        report_exception("the receiver event handler");
    }
}

void TQV650Control::accept_data(SampleBlock&& block) {
    if (!recording_enabled_) return;
    bytes_received_ += static_cast<std::int64_t>(block.bytes.size());
    packets_received_ = bytes_received_ / static_cast<std::int64_t>(tqv650comm::PACKET_PAYLOAD_BYTES);
    if (recording_inhibited_) return;
    const UtcTime received = utc_time_of(block.received);
    if (!iq_writer_ && !iq_writer_setup(block.bytes.size(), received)) {
        // Every later block is counted and dropped as well.
        recording_inhibited_ = true;
        return;
    }
    try {
        if (write_hook_) write_hook_(block.bytes);
    } catch (...) {
        writer_failed(current_writer_failure());
        return;
    }
    // Written at the end of the poll, together with the blocks around it.
    pending_bytes_ += block.bytes.size();
    pending_blocks_.push_back(std::move(block.bytes));
    pending_received_.push_back(received);
    if (pending_blocks_.size() >= IqWriter::WRITE_BATCH_BLOCKS ||
        pending_bytes_ + tqv650comm::BLOCK_BYTES > IqWriter::WRITE_BATCH_BYTES)
        write_pending();
}

void TQV650Control::write_pending() {
    if (pending_blocks_.empty()) return;
    pending_spans_.clear();
    for (const ByteBlock& b : pending_blocks_) pending_spans_.emplace_back(b.data(), b.size());
    std::optional<std::string> failure;
    try {
        if (iq_writer_) iq_writer_->write_blocks(pending_spans_, pending_received_);
    } catch (...) {
        failure = current_writer_failure();
    }
    pending_spans_.clear();
    pending_blocks_.clear();
    pending_received_.clear();
    pending_bytes_ = 0;
    if (failure) writer_failed(*failure);
}

void TQV650Control::writer_failed(const std::string& message) {
    // The writer has finalised what it could. Hold the recording back so
    // that the failure is reported once, not once per block; the owner ends
    // the recording at its next status poll.
    log(message, "error");
    error_occurred_ = true;
    recording_inhibited_ = true;
    stop_writer();
}

void TQV650Control::check_writer() {
    write_pending();
    if (!iq_writer_) return;
    try {
        iq_writer_->checkpoint();
    } catch (...) {
        writer_failed(current_writer_failure());
    }
}

std::string TQV650Control::current_writer_failure() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Writing the recording failed.";
    }
}

// ---------------------------------------------------------------------------
// File writer

TQV650Control::UtcTime TQV650Control::utc_time_of(std::chrono::steady_clock::time_point time) {
    if (pending_blocks_.empty()) {
        clocks_steady_ = std::chrono::steady_clock::now();
        clocks_utc_ = std::chrono::system_clock::now();
    }
    return std::chrono::floor<std::chrono::microseconds>(
        clocks_utc_ - std::chrono::duration_cast<std::chrono::system_clock::duration>(clocks_steady_ - time));
}

bool TQV650Control::iq_writer_setup(std::size_t first_block_bytes, UtcTime received) {
    std::optional<std::string> sub_folder;
    if (folder_session_active_) sub_folder = session_sub_folder_;
    std::pair<bool, std::string> started;
    try {
        iq_writer_ = std::make_unique<IqWriter>(
            sampling_rate_hz_, lo_frequency_hz_, sub_folder,
            [this](const std::string& message, const std::string& level) { log(message, level); });
        started = iq_writer_->start(iq_writer_->first_sample_time(first_block_bytes, received));
    } catch (...) {
        iq_writer_.reset();
        report_exception("the file writer set-up");
        return false;
    }
    if (!started.first) {
        log(started.second, "error");
        iq_writer_.reset();
        error_occurred_ = true;
        return false;
    }
    log(started.second, "info");
    pending_blocks_.reserve(IqWriter::WRITE_BATCH_BLOCKS);
    pending_spans_.reserve(IqWriter::WRITE_BATCH_BLOCKS);
    pending_received_.reserve(IqWriter::WRITE_BATCH_BLOCKS);
    if (folder_session_active_ && get_pref_bool("path", "create_sub_folder"))
        session_sub_folder_ = iq_writer_->get_destination_path();
    file_path_for_tasks_ = iq_writer_->get_file_path_for_tasks();
    return true;
}

void TQV650Control::stop_writer() {
    write_pending();
    if (!iq_writer_) return;
    auto writer = std::move(iq_writer_);
    try {
        writer->stop();
    } catch (...) {
        log(current_writer_failure(), "error");
        error_occurred_ = true;
    }
}

// ---------------------------------------------------------------------------
// Enabling and disabling

void TQV650Control::enable_recording() {
    try {
        // Whatever was queued before is dropped by the callback, which still
        // sees recording disabled.
        if (rc_) {
            rc_->poll(DRAIN_MAX_ITEMS);
            // Losses from before are not this recording's: the first loss
            // while recording is reported at once.
            rc_->flush_loss_report();
        }
    } catch (...) {
        report_exception("enable_recording");
    }
    recording_enabled_ = true;
    if (recording_wait_gps_) recording_inhibited_ = true;
    data_watch_since_ = std::chrono::steady_clock::now();
    data_stall_reported_ = false;
}

void TQV650Control::disable_recording() {
    // Loss warnings still merged belong to this recording: they are logged
    // while it is still enabled.
    try {
        if (rc_ && recording_enabled_) {
            rc_->flush_loss_report();
            // Received before the stop and not written: the queue the disk
            // had not got through, which the shut-down discards. (Not when
            // nothing was written anyway: held back for GPS, or after a
            // writer failure, which was reported.)
            unwritten_report_due_ = !recording_inhibited_;
            bytes_unwritten_at_stop_ = unwritten_report_due_ ? static_cast<std::int64_t>(rc_->bytes_waiting()) : 0;
        }
    } catch (...) {
        report_exception("disable_recording");
    }
    recording_enabled_ = false;
    stop_writer();
}

// ---------------------------------------------------------------------------
// Polls

std::optional<std::size_t> TQV650Control::poll_data() {
    poll_data_cut_short_ = false;
    if (!rc_) return std::nullopt;
    std::size_t handled = 0;
    try {
        handled = rc_->poll(POLL_DATA_MAX_ITEMS, POLL_DATA_TIME_BUDGET);
        poll_data_cut_short_ = rc_->last_poll_cut_short();
        write_pending();
        check_data_flow();
    } catch (...) {
        report_exception("poll_data");
    }
    return handled;
}

void TQV650Control::check_data_flow() {
    if (!rc_ || !recording_enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    const auto last = rc_->last_data_time();
    if (!data_stall_reported_) {
        if (last && *last > data_watch_since_) data_watch_since_ = *last;
        if (now - data_watch_since_ >= DATA_STALL_TIME) {
            log("No data from TQV650 for 5 seconds.", "warning");
            data_stall_reported_ = true;
        }
    } else if (last && *last > data_watch_since_) {
        log("Receiving data from TQV650 again.", "info");
        data_stall_reported_ = false;
        data_watch_since_ = *last;
    }
}

std::optional<ControlStatus> TQV650Control::poll_status() {
    if (!rc_) return std::nullopt;
    std::optional<ReceiverStatus> status;
    try {
        rc_->poll_error();
        check_data_flow();
        status = rc_->get_status();
    } catch (...) {
        report_exception("poll_status");
    }
    check_writer();
    bool lock = gps_locked_;
    if (status) {
        temperature_ = status->temperature;
        tqv650_flags_ = TQV650Flags{status->overflow_ch1 > 0, status->overflow_ch2 > 0, status->auto_att > 0};
        overflow_count_ch1_ = saturating_add(overflow_count_ch1_, status->overflow_ch1);
        overflow_count_ch2_ = saturating_add(overflow_count_ch2_, status->overflow_ch2);
        packets_streamed_ = status->packets_received;
        lock = status->gps_locked;
    }
    ControlStatus result;
    result.temperature = temperature_;
    if (lock != gps_locked_) {
        if (lock)
            log("GPS locked.", "info");
        else
            log("GPS lock lost.", "warning");
        if (recording_inhibited_ && recording_wait_gps_) {
            log("Recording started after GPS lock.", "info");
            recording_inhibited_ = false;
        }
        gps_locked_ = lock;
    }
    result.gps_locked = lock;
    result.tqv650_flags = tqv650_flags_;
    result.packets_received = packets_received_;
    result.error = error_occurred_;
    return result;
}

std::optional<OverflowCount> TQV650Control::get_overflow_count() {
    if (!rc_) return std::nullopt;
    OverflowCount result{overflow_count_ch1_, overflow_count_ch2_,
                         saturating_sub(packets_streamed_, overflow_count_packets_start_)};
    overflow_count_ch1_ = 0;
    overflow_count_ch2_ = 0;
    overflow_count_packets_start_ = packets_streamed_;
    return result;
}

void TQV650Control::report_unwritten() {
    if (!unwritten_report_due_ || !rc_) return;
    unwritten_report_due_ = false;
    if (bytes_unwritten_at_stop_ < UNWRITTEN_REPORT_MIN_BYTES) return;
    const double bytes = static_cast<double>(bytes_unwritten_at_stop_);
    const double bytes_per_second =
        static_cast<double>(sampling_rate_hz_) * sample_layout::frame_bytes(rc_->channels(), rc_->iq_bits());
    std::string seconds;
    if (bytes_per_second > 0) seconds = " (" + numtext::fixed(bytes / bytes_per_second, 1) + " s of samples)";
    unwritten_report_ = "Discarded at the stop: " + numtext::fixed(bytes / 1e6, 1) + " MB" + seconds +
                        " received but not written, as the disk was slower than the receiver.";
    log(*unwritten_report_, "warning");
}

// ---------------------------------------------------------------------------
// Folder sessions

void TQV650Control::begin_folder_session() {
    folder_session_active_ = true;
    session_sub_folder_.reset();
}

void TQV650Control::end_folder_session() {
    folder_session_active_ = false;
    session_sub_folder_.reset();
}

// ---------------------------------------------------------------------------
// Shut-down

void TQV650Control::shutdown() {
    try {
        shutdown_steps();
    } catch (...) {
        report_exception("shutdown");
    }
}

void TQV650Control::shutdown_steps() {
    if (!rc_) return;
    // Each step runs even when an earlier one failed: the receiver is closed
    // and the file finalised whatever happens.
    try {
        // By the stored settings, whatever input was recorded.
        const std::string hf1 = get_pref_string("input", "antenna_hf1");
        const std::string vhf = get_pref_string("input", "antenna_vhf");
        const std::string hf2 = get_pref_string("input", "antenna_hf2");
        if (hf1 != "OFF" || vhf != "OFF") rc_->set_antenna_power(0, "OFF");
        if (hf2 != "OFF") rc_->set_antenna_power(1, "OFF");
    } catch (...) {
        report_exception("shutdown");
    }
    try {
        rc_->stop_streaming();
        // Still recording (an abort after an error): the rest goes into the
        // file, and the losses still merged are logged; otherwise the
        // callback drops them.
        rc_->poll(DRAIN_MAX_ITEMS);
        rc_->flush_loss_report();
        report_unwritten();
    } catch (...) {
        report_exception("shutdown");
    }
    unwritten_report_due_ = false;
    try {
        rc_->shutdown();
    } catch (...) {
        report_exception("shutdown");
    }
    // The pool of sample blocks can hold a full queue's worth of buffers,
    // whose return to the system would hold this thread up: it goes on a
    // thread of its own, once the writer has the last of its blocks.
    std::shared_ptr<BlockPool> pool = rc_->block_pool();
    rc_.reset();
    stop_writer();
    pool_release_.release(std::move(pool));
}
