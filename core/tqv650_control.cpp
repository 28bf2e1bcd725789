// TQV650Control: construction, the settings check, and the three steps that
// bring a recording up (prepare, connect, startup).

#include "tqv650_control.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "adc_clock_plan.h"
#include "iq_writer.h"
#include "number_text.h"
#include "preferences.h"

using preferences::get_pref;
using preferences::get_pref_bool;
using preferences::get_pref_double;
using preferences::get_pref_string;
using namespace tqv650control;

namespace {

// These texts are matched letter for letter in check_settings() and again as literals in
// startup_steps(). A text changed in only one of the two places would pass the check and then fall
// into an else branch there, which for a source means HF1+2.
const char* const kSources[] = {"HF1", "HF2", "VHF", "HF1+2"};
const char* const kDataWidths[] = {"16-bit", "24-bit"};
const char* const kAntennaHf[] = {"OFF", "+12V"};
const char* const kAntennaVhf[] = {"OFF", "KTA7", "+12V"};
const char* const kThresholds[] = {"Disabled", "-6dB", "-12dB", "-18dB", "-24dB", "-30dB"};
const char* const kFileFormats[] = {"Linrad", "Winrad"};
// The order counts: check_settings() takes entry 1 as the split by size and entry 2 as the split
// by time.
const char* const kFileSplits[] = {"No split", "Split by size (Gigabytes)", "Split by time (Minutes)"};

// Highest centre frequency of the receiver, MHz.
constexpr double kCenterFreqMaxMhz = 250.0;
// Attenuator range of the receiver, dB.
constexpr double kAttenuationMinDb = -7.0;
constexpr double kAttenuationMaxDb = 28.0;

// Floor division, as the threshold index needs it.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // C++ division cuts toward zero, so a negative quotient with a remainder is one too high: -7 /
    // 6 gives -1 with rest -1, and the step below makes it -2. Exact quotients and operands of
    // equal sign stay as they are. b must not be zero.
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The threshold index of "-6dB" .. "-30dB": one leading "-" and one
// trailing "dB" removed, the rest a decimal integer divided by 6 (floor).
std::optional<std::int64_t> threshold_index(std::string_view text) {
    // "-18dB" becomes "18" and then index 3; "-6dB" gives 1 and "-30dB" gives 5. "Disabled" has no
    // index, so startup_steps() tests for it before calling here.
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    if (text.size() >= 2 && text.substr(text.size() - 2) == "dB") text.remove_suffix(2);
    const auto value = numtext::parse_int(text);
    if (!value) return std::nullopt;
    return floor_div(*value, 6);
}

// The text of the exception being handled, for the log.
std::string current_exception_text() {
    try {
        // Rethrows the exception in flight to sort it by type, so this may run only inside a catch
        // handler; with no exception active, a bare throw ends the process. The two preferences
        // exceptions derive from std::runtime_error and must therefore be caught ahead of
        // std::exception.
        throw;
    } catch (const TQV650RECPrefNoSuchModuleException&) {
        return "the preferences lack a module";
    } catch (const TQV650RECPrefNoSuchKeyException&) {
        return "the preferences lack a key";
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

TQV650Control::TQV650Control(GuiCallback gui_callback) : TQV650Control(std::move(gui_callback), nullptr) {}

TQV650Control::TQV650Control(GuiCallback gui_callback, std::shared_ptr<CommBackend> backend, SleepFunc sleep)
    : gui_callback_(std::move(gui_callback)), backend_(std::move(backend)), sleep_(std::move(sleep)) {
    // An empty function is replaced here, so antenna_control_vhf() can call sleep_ without testing
    // it. A function passed in takes the place of the real wait.
    if (!sleep_) sleep_ = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
    reset_counters();
}

TQV650Control::~TQV650Control() {
    try {
        // A destructor is noexcept by default, so an exception leaving it would end the process;
        // hence the catch-all around the shutdown.
        shutdown_steps();
    } catch (...) {
        // Nothing can be reported once the owner is going away.
    }
}

// ---------------------------------------------------------------------------
// Logging

void TQV650Control::log(const std::string& message, const std::string& level) {
    // Without a callback the message is dropped, not sent to stderr.
    if (!gui_callback_) return;
    try {
        // Runs on the calling thread. An exception from the callback is held here because
        // report_exception() logs from inside catch handlers, where it would otherwise escape from
        // prepare(), connect() or startup().
        gui_callback_("log", message, level);
    } catch (...) {
        // The owner's log failed; the message has nowhere else to go.
        std::fputs("TQV650Control: log callback failed for: ", stderr);
        std::fputs(message.c_str(), stderr);
        std::fputs("\n", stderr);
    }
}

void TQV650Control::report_exception(const char* where) {
    // Set before the message is built, so the flag stands even if the logging fails. Call this
    // only from a catch handler, since the text comes from the exception being handled.
    error_occurred_ = true;
    log(std::string("Error in ") + where + ": " + current_exception_text(), "error");
}

// ---------------------------------------------------------------------------
// Small helpers of the data model

void TQV650Control::update_sampling_rate() {
    // Output samples per second: a 100.0 MHz clock with decimation 64 gives 1562500 Hz. Call it
    // again after either value changes, and only once prepare_steps() has set a decimation rate,
    // because the code divides by it.
    sampling_rate_hz_ = static_cast<std::int64_t>(numtext::round_even(adc_speed_mhz_ * 1000000.0 / decimation_rate_));
}

void TQV650Control::reset_counters() {
    tqv650_flags_ = TQV650Flags{};
    overflow_count_ch1_ = 0;
    overflow_count_ch2_ = 0;
    overflow_count_packets_start_ = 0;
    packets_streamed_ = 0;
    temperature_ = 50.0;
}

// ---------------------------------------------------------------------------
// Settings check

bool TQV650Control::check_settings() {
    // A bad value does not end the check, so one pass logs all bad settings. A key missing from
    // the store is different: get_pref() throws and prepare() reports it.
    bool ok = true;
    auto bad = [&](std::string_view module, std::string_view key, const preferences::Value& value,
                   const std::string& expected) {
        log("Invalid setting " + std::string(module) + "/" + std::string(key) + ": " +
                preferences::to_file_text(value) + " " + expected + ".",
            "error");
        ok = false;
    };
    // A finite number, optionally within [low, high].
    auto number = [&](std::string_view module, std::string_view key, std::optional<double> low,
                      std::optional<double> high) {
        // Reads the raw value on purpose: get_pref_double() would quietly put the default in place
        // of a value of the wrong kind, and the error would never show.
        const auto value = get_pref(module, key);
        if (value.is_number()) {
            // Integers count as numbers too. The finite test is needed because the file may hold
            // NaN or Infinity. Both limits are inclusive: a centre frequency of 250 passes, 250.1
            // does not.
            const double v = value.get<double>();
            if (std::isfinite(v) && (!low || v >= *low) && (!high || v <= *high)) return;
        }
        if (low && high)
            bad(module, key, value, "is not a number from " + numtext::repr(*low) + " to " + numtext::repr(*high));
        else
            bad(module, key, value, "is not a finite number");
    };
    // A text among the choices.
    auto choice_list = [&](std::string_view module, std::string_view key, const auto& choices) {
        const auto value = get_pref(module, key);
        if (value.is_string()) {
            // A reference into the local copy above, valid until the lambda returns. The
            // comparison is exact, so "hf1" is refused.
            const auto& text = value.get_ref<const std::string&>();
            for (const char* c : choices)
                if (text == c) return true;
        }
        std::string list;
        for (const char* c : choices) list += std::string(list.empty() ? "" : ", ") + "\"" + c + "\"";
        bad(module, key, value, "is not one of " + list);
        return false;
    };

    // No range is given here because prepare_steps() lets choose_adc_clock() decide whether a
    // bandwidth can be served.
    number("adc", "bandwidth_mhz", std::nullopt, std::nullopt);
    number("adc", "center_freq_mhz", 0.0, kCenterFreqMaxMhz);
    choice_list("adc", "data_width", kDataWidths);
    choice_list("input", "signal_source", kSources);
    // All three attenuators are checked, whatever the source, so a bad value for an unused input
    // also refuses the recording. The antenna settings below are treated alike.
    for (const char* key : {"atten_hf1", "atten_hf2", "atten_vhf"})
        number("input", key, kAttenuationMinDb, kAttenuationMaxDb);
    choice_list("input", "antenna_hf1", kAntennaHf);
    choice_list("input", "antenna_hf2", kAntennaHf);
    choice_list("input", "antenna_vhf", kAntennaVhf);
    choice_list("input", "autoatt_threshold", kThresholds);
    // Checked even with the threshold "Disabled", since startup_steps() converts the time and the
    // correction in either case.
    number("input", "autoatt_time_ms", std::nullopt, std::nullopt);
    number("input", "autoatt_correction_db", std::nullopt, std::nullopt);
    choice_list("path", "file_format", kFileFormats);
    // The amount is looked at only when the split text itself is valid, and only for the split
    // chosen; with "No split" neither amount matters.
    if (choice_list("path", "file_split", kFileSplits)) {
        // The amount of the chosen split must be a number up to its first
        // blank ("4.0 GB", "10 Minutes"), or the writer could not start.
        const std::string split = get_pref_string("path", "file_split");
        // Without a blank, find() returns npos and the whole text is taken. The result is a view
        // into the argument, so it must be parsed within the same expression when the argument is
        // a temporary string; kept longer, it would dangle.
        auto amount = [](const std::string& text) { return std::string_view(text).substr(0, text.find(' ')); };
        if (split == kFileSplits[1]) {
            const auto value = get_pref("path", "file_split_size");
            // A value that is not a text counts as unreadable. Fractions such as "4.5 GB" are
            // accepted, zero and negative sizes are not.
            const auto gb = value.is_string() ? numtext::parse_double(amount(value.get<std::string>())) : std::nullopt;
            if (!gb || !std::isfinite(*gb) || *gb <= 0.0) bad("path", "file_split_size", value, "is not a size in GB");
        } else if (split == kFileSplits[2]) {
            const auto value = get_pref("path", "file_split_time");
            // Minutes are read as a whole number, unlike the size above, so "1.5 Minutes" is
            // refused.
            const auto minutes =
                value.is_string() ? numtext::parse_int(amount(value.get<std::string>())) : std::nullopt;
            if (!minutes || *minutes <= 0) bad("path", "file_split_time", value, "is not a time in minutes");
        }
    }
    return ok;
}

// ---------------------------------------------------------------------------
// prepare

bool TQV650Control::prepare() {
    try {
        return prepare_steps();
    } catch (...) {
        report_exception("prepare");
        return false;
    }
}

bool TQV650Control::prepare_steps() {
    // Must be cleared before connect(), which fails whenever this flag is set; an error left from
    // an earlier recording would otherwise block the new one.
    error_occurred_ = false;
    gps_locked_ = false;
    recording_inhibited_ = false;
    recording_enabled_ = false;
    packets_received_ = 0;
    bytes_received_ = 0;
    lo_frequency_hz_ = 0;
    unwritten_report_due_ = false;
    bytes_unwritten_at_stop_ = 0;
    unwritten_report_.reset();
    reset_counters();

    // Values outside the choices would configure the receiver one way and
    // the files another (an unknown source streams two channels into a
    // one-channel file): refuse them before anything starts.
    if (!check_settings()) return false;

    recording_wait_gps_ = get_pref_bool("adc", "wait_gps_lock");
    // Waiting needs both settings. With frequency control off, the wait is dropped with a warning
    // and the recording still goes ahead.
    if (recording_wait_gps_ && !get_pref_bool("adc", "gps_freq_control")) {
        log("Waiting for GPS lock requires GPS-based frequency control, recording starts immediately.", "warning");
        recording_wait_gps_ = false;
    }
    if (recording_wait_gps_) log("Start of recording postponed until GPS lock.", "info");

    const double requested = get_pref_double("adc", "bandwidth_mhz");
    const auto plan = choose_adc_clock(requested);
    if (!plan) {
        log("No suitable ADC clock found", "error");
        return false;
    }
    // Clock and decimation must both be in place before update_sampling_rate() below, which
    // derives the rate from them.
    decimation_rate_ = plan->decimation;
    adc_speed_mhz_ = plan->adc_clock_mhz;
    bandwidth_mhz_ = plan->bandwidth_mhz;
    // Compared exactly, so any departure from the requested bandwidth is reported. The planned
    // value applies to this recording only; the stored preference keeps the requested one.
    if (bandwidth_mhz_ != requested) log("Bandwidth set to " + numtext::repr(bandwidth_mhz_) + " MHz", "warning");
    update_sampling_rate();
    return true;
}

// ---------------------------------------------------------------------------
// connect

bool TQV650Control::connect() {
    try {
        return connect_steps();
    } catch (...) {
        report_exception("connect");
        // A connection that failed part way is shut down and dropped, so that a non-empty rc_
        // means connected, as startup_steps() assumes. A second exception from the shutdown is
        // ignored: the first is already reported, and the reset must still happen.
        if (rc_) {
            try {
                rc_->shutdown();
            } catch (...) {
            }
            rc_.reset();
        }
        return false;
    }
}

bool TQV650Control::connect_steps() {
    // A connection still open is ended properly: antenna power, stream,
    // receiver and file, never just dropped.
    if (rc_) shutdown_steps();

    // The callback holds a plain pointer to this object, so the object must stay alive and in
    // place for as long as rc_ can deliver events.
    CommCallback callback = [this](const std::string& event, CommPayload data) {
        tqv650comm_callback(event, std::move(data));
    };
    // Each connect builds a new TQV650Comm. A backend that was passed in is shared, not handed
    // over, and so serves later connects too.
    rc_ = backend_ ? std::make_unique<TQV650Comm>(std::move(callback), backend_)
                   : std::make_unique<TQV650Comm>(std::move(callback));

    if (queue_budget_) rc_->set_queue_budget(*queue_budget_);
    const auto info = rc_->open(std::nullopt);
    // The error flag counts even when open() returned its info, so an error noted since the last
    // prepare() also fails the connect.
    if (error_occurred_ || !info) {
        rc_->shutdown();
        rc_.reset();
        return false;
    }
    log("Serial number: " + info->serial_no + ", Firmware version: " + info->fw_version + ".", "info");
    fw_version_string_ = info->fw_version;
    // The version text is read as hexadecimal: "225" becomes 0x225, or 549, so limits compared
    // with it must be written in hex as well. An unreadable text gives 0 and is treated as old
    // firmware.
    fw_version_ = numtext::parse_int(fw_version_string_, 16).value_or(0);
    if (fw_version_ < FW_VERSION_CURRENT) log("Firmware update required!", "warning");
    return true;
}

// ---------------------------------------------------------------------------
// startup

void TQV650Control::startup() {
    try {
        // Nothing is returned, so a failure shows only in the log and in error_occurred_. Unlike
        // connect(), an exception here leaves rc_ in place.
        startup_steps();
    } catch (...) {
        report_exception("startup");
    }
}

void TQV650Control::startup_steps() {
    if (!rc_) {
        log("Error: not connected to a receiver.", "error");
        error_occurred_ = true;
        return;
    }
    const bool use_gps = get_pref_bool("adc", "gps_freq_control");

    // Older firmware takes whole MHz only: 98.7 becomes 98. The sampling rate is derived again at
    // once, so that the comparison after set_clock() uses the reduced clock.
    if (fw_version_ < FW_VERSION_FRACTIONAL_CLOCK && adc_speed_mhz_ != std::trunc(adc_speed_mhz_)) {
        adc_speed_mhz_ = std::trunc(adc_speed_mhz_);
        update_sampling_rate();
        log("ADC clock reduced to " + std::to_string(static_cast<std::int64_t>(adc_speed_mhz_)) +
                " MHz (firmware 222 or newer required for 0.1 MHz steps)",
            "warning");
    }

    // An empty answer keeps the planned clock and rate.
    if (const auto clock = rc_->set_clock(adc_speed_mhz_, decimation_rate_, use_gps)) {
        // The clock is compared at one decimal, so tiny floating differences raise no warning,
        // while the sampling rate must match to the hertz.
        if (numtext::round_to(clock->adc_clock_mhz, 1) != numtext::round_to(adc_speed_mhz_, 1) ||
            clock->sample_rate_hz != sampling_rate_hz_) {
            log("ADC clock set to " + numtext::fixed(clock->adc_clock_mhz, 1) + " MHz, sampling rate " +
                    std::to_string(clock->sample_rate_hz) + " Hz",
                "warning");
        }
        // The receiver's answer replaces the plan, and the attenuation hold time further down is
        // computed from this clock.
        adc_speed_mhz_ = numtext::round_to(clock->adc_clock_mhz, 1);
        sampling_rate_hz_ = clock->sample_rate_hz;
    }

    // Whole hertz, with any fraction cut off: 7.5 MHz gives 7500000. It has to be set before the
    // antenna step, because antenna_control_vhf() derives its tuning command from it.
    lo_frequency_hz_ = static_cast<std::int64_t>(std::trunc(get_pref_double("adc", "center_freq_mhz") * 1000000.0));
    rc_->set_lo(static_cast<double>(lo_frequency_hz_));
    rc_->set_phase(8192, 0);

    const std::string source = get_pref_string("input", "signal_source");
    const int iq_bits = get_pref_string("adc", "data_width") == "16-bit" ? 16 : 24;

    // A single source uses its own attenuator setting for both channels. Only HF1+2, the last case
    // below, splits them: HF1's setting on channel 0 and HF2's on channel 1.
    const char* atten0 = "atten_hf1";
    const char* atten1 = "atten_hf1";
    if (source == "HF2") {
        atten0 = atten1 = "atten_hf2";
    } else if (source == "VHF") {
        atten0 = atten1 = "atten_vhf";
    } else if (source != "HF1") {
        atten1 = "atten_hf2";
    }
    rc_->set_attenuation(0, get_pref_double("input", atten0));
    rc_->set_attenuation(1, get_pref_double("input", atten1));
    rc_->set_adc2_clock_phase(false);
    // The preference is read for VHF only; for other sources the preamplifier is switched off
    // explicitly, whatever the setting says.
    rc_->set_vhf_preamp(source == "VHF" ? get_pref_bool("input", "vhf_preamp") : false);

    std::string channel_mode;
    if (source == "HF1") {
        rc_->set_input(0, "HF1");
        rc_->set_input(1, "ADC1");
        antenna_control_hf1();
        // With 24-bit data HF1 and VHF run in "PARALLEL" mode, with 16-bit data on "ADC1" alone.
        // HF2 and HF1+2 keep one mode for both widths.
        channel_mode = iq_bits == 24 ? "PARALLEL" : "ADC1";
    } else if (source == "HF2") {
        if (iq_bits == 24 && fw_version_ < FW_VERSION_CURRENT)
            log("Firmware version 225 or higher required for 24-bit mode on HF2", "error");
        rc_->set_input(0, "HF1");
        rc_->set_input(1, "HF2");
        antenna_control_hf2();
        channel_mode = "ADC2";
    } else if (source == "VHF") {
        rc_->set_input(0, "VHF");
        rc_->set_input(1, "ADC1");
        antenna_control_vhf();
        channel_mode = iq_bits == 24 ? "PARALLEL" : "ADC1";
    } else {
        if (iq_bits == 24 && fw_version_ < FW_VERSION_CURRENT)
            log("Firmware version 225 or higher required for 24-bit mode on HF1+2", "error");
        rc_->set_input(0, "HF1");
        antenna_control_hf1();
        rc_->set_input(1, "HF2");
        antenna_control_hf2();
        channel_mode = "SEPARATE";
    }
    rc_->set_operation_mode(channel_mode, iq_bits);

    const std::string threshold = get_pref_string("input", "autoatt_threshold");
    // Zero means automatic attenuation is off. It stays zero for "Disabled" and for firmware that
    // lacks the function.
    std::int64_t index = 0;
    const double correction = autoatt_correction_db(get_pref_double("input", "autoatt_correction_db"));
    // Needs the clock as settled by set_clock() above, so it cannot move ahead of that call.
    const std::int64_t hold = autoatt_hold_clocks(get_pref_double("input", "autoatt_time_ms"), adc_speed_mhz_);
    if (threshold != "Disabled") {
        if (fw_version_ < FW_VERSION_CURRENT) {
            log("Firmware version 225 or higher required for automatic attenuation", "error");
        } else if (const auto parsed = threshold_index(threshold)) {
            index = *parsed;
        } else {
            // Never offered by the settings dialog; prepare() refuses it.
            log("Invalid setting input/autoatt_threshold: \"" + threshold + "\"", "error");
            error_occurred_ = true;
        }
    }
    // Also sent with index 0, which switches the function off in the receiver. Older firmware is
    // not sent this command at all.
    if (fw_version_ >= FW_VERSION_CURRENT)
        rc_->set_auto_attenuation(index != 0, static_cast<double>(index), static_cast<double>(hold), correction);

    // Comes last, so that clock, frequency, inputs and operation mode are set before data flows.
    rc_->start_streaming();
}

// ---------------------------------------------------------------------------
// Antenna controls of the inputs in use

void TQV650Control::antenna_control_hf1() {
    // The setting's "+12V" is "12V" for the receiver; any other text switches the power off.
    rc_->set_antenna_power(0, get_pref_string("input", "antenna_hf1") == "+12V" ? "12V" : "OFF");
}

void TQV650Control::antenna_control_hf2() {
    rc_->set_antenna_power(1, get_pref_string("input", "antenna_hf2") == "+12V" ? "12V" : "OFF");
}

void TQV650Control::antenna_control_vhf() {
    const std::string control = get_pref_string("input", "antenna_vhf");
    if (control == "KTA7") {
        // Control mode comes first, then the settling time, which blocks the calling thread, and
        // only then the tuning command. Its value is cut to a whole number: 145550000 Hz gives
        // 1455.
        rc_->set_antenna_power(0, "CONTROL");
        sleep_(KTA7_SETTLE_TIME);
        // The tuning frequency in units of 100 kHz.
        rc_->send_uart_command(0, std::trunc(static_cast<double>(lo_frequency_hz_) / 100000.0));
    } else if (control == "+12V") {
        rc_->set_antenna_power(0, "12V");
    } else {
        rc_->set_antenna_power(0, "OFF");
    }
}
