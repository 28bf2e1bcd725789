// Recording controller: preparation, connection and start-up. The receiver
// is the simulated one behind the real SoapySDR and the test module; every
// configuration call is recorded on its way there. Cases that the driver
// can't produce (odd firmware texts, a clock read-back that differs) use the
// scripted receiver instead.

#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <tuple>

#include "tqv650_control_fixture.h"

namespace {

using namespace ctltest;

// ---------------------------------------------------------------------------
// Start-up by source, sample width and firmware

// Firmware word as the receiver reports it: lower-case hexadecimal digits.
std::string hex(unsigned firmware) {
    // to_chars writes no terminating zero, so the string is built from the range up to r.ptr.
    // Sixteen characters hold any 32-bit value, which needs at most eight digits; 0x225 gives
    // "225".
    char text[16];
    auto r = std::to_chars(text, text + sizeof text, firmware, 16);
    return std::string(text, r.ptr);
}

// The parameters are signal source, sample width in bits and firmware number. GetParam hands them
// to the test body, which passes the same three to expected_startup.
class TQV650ControlStartup : public TQV650ControlTest,
                             public testing::WithParamInterface<std::tuple<std::string, int, unsigned>> {};

// The calls of one start-up as the receiver configuration tables give them,
// written out here independently of the controller.
Calls expected_startup(const std::string& source, int bits, unsigned firmware) {
    // From 0x225 on, start-up also sends the automatic attenuation block further down; lower
    // numbers skip it entirely.
    const bool current = firmware >= 0x225;
    // A 1.1 MHz bandwidth plans 70.4 MHz / 64; firmware below 222 gets 70 MHz.
    const std::string rate = firmware < 0x222 ? "1093750.0" : "1100000.0";
    // The order counts, because the test compares whole lists. The clock source comes before the
    // rate, the rate is set on channel 0 alone, and both channels are tuned to the same frequency.
    Calls c = {"setClockSource gpsdo",       "setSampleRate " + rate + " ch0", "setFrequency 1122500.0 ch0",
               "setFrequency 1122500.0 ch1", "writeSetting phase_mag=8192",    "writeSetting phase_deg=0.0d"};
    // atten_hf1 = 1, atten_hf2 = 2, atten_vhf = 3 (the gain is the negative).
    const std::string a0 = source == "HF2" ? "-2.0" : source == "VHF" ? "-3.0" : "-1.0";
    // The two channels differ only in their fallback: channel 0 takes the HF1 value and channel 1
    // the HF2 value unless the source overrides it. HF1+2 thus gives -1.0 and -2.0, while a single
    // source puts its own value on both channels.
    const std::string a1 = source == "HF1" ? "-1.0" : source == "VHF" ? "-3.0" : "-2.0";
    c.push_back("setGain ATT " + a0 + " ch0");
    c.push_back("setGain ATT " + a1 + " ch1");
    c.push_back("writeSetting adc2_clock_phase='false'");
    // The test switches vhf_preamp on for every source, so the 0.0 expected for the HF sources
    // shows that the setting takes effect with VHF alone.
    c.push_back(std::string("setGain PREAMP ") + (source == "VHF" ? "1.0" : "0.0") + " ch0");
    std::string mode;
    if (source == "HF1") {
        c.insert(c.end(), {"setAntenna HF1 ch0", "setAntenna ADC1 ch1", "writeSetting ant_power_ch1='12V'"});
        // With 24 bits HF1 runs in PARALLEL and with 16 bits in ADC1. VHF follows the same rule,
        // whereas HF2 and HF1+2 keep one mode for both widths.
        mode = bits == 24 ? "PARALLEL" : "ADC1";
    } else if (source == "HF2") {
        // HF2 is received on channel 1, so the power call names ch2. It is OFF because the test
        // sets no antenna_hf2, unlike the +12V given for the other two inputs.
        c.insert(c.end(), {"setAntenna HF1 ch0", "setAntenna HF2 ch1", "writeSetting ant_power_ch2='OFF'"});
        mode = "ADC2";
    } else if (source == "VHF") {
        c.insert(c.end(), {"setAntenna VHF ch0", "setAntenna ADC1 ch1", "writeSetting ant_power_ch1='12V'"});
        mode = bits == 24 ? "PARALLEL" : "ADC1";
    } else {
        // With both inputs in use each antenna is followed directly by its own power setting,
        // channel 0 first. Both power calls appear here; the single sources send one.
        c.insert(c.end(), {"setAntenna HF1 ch0", "writeSetting ant_power_ch1='12V'", "setAntenna HF2 ch1",
                           "writeSetting ant_power_ch2='OFF'"});
        mode = "SEPARATE";
    }
    c.push_back("writeSetting dsp_mode='" + mode + "'");
    c.push_back("writeSetting iq_bits=" + std::to_string(bits));
    if (current) {
        // "Disabled" still sends the automatic attenuation, switched off;
        // 10 ms at 70.4 MHz.
        c.insert(c.end(), {"writeSetting autoatt_threshold=0", "writeSetting autoatt_hold=704000",
                           "writeSetting autoatt_correction='16.0'", "setGainMode false ch0"});
    }
    // SEPARATE opens channels 0 and 1 in one stream, the other modes channel 0 alone. 24-bit
    // samples travel in the 32-bit format, so HF1+2 at 24 bits expects "setupStream 01 CS32".
    c.push_back(std::string("setupStream ") + (mode == "SEPARATE" ? "01" : "0") + (bits == 16 ? " CS16" : " CS32"));
    // This call is expected even where the driver refuses it, since a call is recorded on its way
    // to the driver and not by its outcome.
    c.push_back("activateStream");
    return c;
}

TEST_P(TQV650ControlStartup, CallsValuesAndLogLines) {
    const auto& [source, bits, firmware] = GetParam();
    const int rx = add_receiver(firmware);
    set("adc", "bandwidth_mhz", 1.1);
    set("adc", "data_width", bits == 16 ? "16-bit" : "24-bit");
    set("input", "signal_source", source);
    set("input", "atten_hf1", 1);
    set("input", "atten_hf2", 2);
    set("input", "atten_vhf", 3);
    set("input", "vhf_preamp", true);
    set("input", "antenna_hf1", "+12V");
    set("input", "antenna_vhf", "+12V");
    auto& c = make();

    // These are the planned values, worked out before the firmware is known: 70.4 MHz / 64 = 1.1
    // MHz. Start-up may still lower them, which is checked again at the end.
    ASSERT_TRUE(c.prepare());
    EXPECT_EQ(c.decimation_rate(), 64);
    EXPECT_EQ(c.adc_speed_mhz(), 70.4);
    EXPECT_EQ(c.sampling_rate_hz(), 1100000);
    ASSERT_TRUE(c.connect());
    // Taking the calls also empties the recorder, so the comparison after startup() sees nothing
    // from connect().
    EXPECT_EQ(calls->take(), (Calls{"make driver=tqv650,serial=123456"}));
    c.startup();

    // The whole list is compared, so an extra, missing or reordered call fails as well as a wrong
    // value.
    EXPECT_EQ(calls->take(), expected_startup(source, bits, firmware));
    std::vector<LogLine> expected = {{"info", "Found 1 device(s)."},
                                     {"info", "Serial number: 123456, Firmware version: " + hex(firmware) + "."}};
    // The two firmware limits are independent: 0x221 expects both warnings in this order, 0x224
    // only the first, 0x225 neither.
    if (firmware < 0x225) expected.push_back({"warning", "Firmware update required!"});
    if (firmware < 0x222)
        expected.push_back(
            {"warning", "ADC clock reduced to 70 MHz (firmware 222 or newer required for 0.1 MHz steps)"});
    // The controller's rule only logs and goes on; the driver then refuses
    // to stream 24-bit data from ADC2 with that firmware.
    const bool refused = firmware < 0x225 && bits == 24 && (source == "HF2" || source == "HF1+2");
    // This holds for four of the 24 combinations: HF2 and HF1+2, at 24 bits, with firmware 0x221
    // and 0x224.
    if (refused) {
        expected.push_back({"error", "Firmware version 225 or higher required for 24-bit mode on " + source});
        expected.push_back(
            {"error", "activateStream failed: STREAM_ERROR (-2), no reason given - see the SoapySDR log"});
    }
    EXPECT_EQ(take_log(), expected);

    EXPECT_EQ(c.fw_version(), firmware);
    EXPECT_EQ(c.lo_frequency_hz(), 1122500);
    // The firmware rules only log: only the failed call latches the error.
    EXPECT_EQ(c.error_occurred(), refused);
    // The controller now reports what the receiver was given. For firmware 0x221 that is 70 MHz /
    // 64 = 1093750 Hz, while bandwidth_mhz() keeps the requested 1.1.
    EXPECT_EQ(c.adc_speed_mhz(), firmware < 0x222 ? 70.0 : 70.4);
    EXPECT_EQ(c.sampling_rate_hz(), firmware < 0x222 ? 1093750 : 1100000);
    EXPECT_EQ(c.bandwidth_mhz(), 1.1);

    const auto state = tqvsim::state(rx);
    // This looks at the simulated receiver itself, so it checks that the calls had their effect
    // and not merely that they were made. Channel count and width are checked only when a stream
    // is running.
    EXPECT_EQ(state.streaming, !refused);
    if (!refused) {
        EXPECT_EQ(state.channels, source == "HF1+2" ? 2 : 1);
        EXPECT_EQ(state.iq_bits, bits);
    }
    EXPECT_EQ(state.auto_att_set, firmware >= 0x225);
    EXPECT_EQ(state.lo_hz[0], 1122500u);
    EXPECT_TRUE(tqvsim::protocol_errors(rx).empty());
}

// Four sources, two widths and three firmware numbers make 24 tests. The firmware numbers lie on
// either side of the limits 0x222 and 0x225.
INSTANTIATE_TEST_SUITE_P(SourceWidthFirmware, TQV650ControlStartup,
                         testing::Combine(testing::Values("HF1", "HF2", "VHF", "HF1+2"), testing::Values(16, 24),
                                          testing::Values(0x221u, 0x224u, 0x225u)),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in parameter
                             // names, so the plus sign has to be replaced. A full name reads
                             // HF1and2_24bit_fw225.
                             std::string source = std::get<0>(info.param);
                             if (source == "HF1+2") source = "HF1and2";
                             return source + "_" + std::to_string(std::get<1>(info.param)) + "bit_fw" +
                                    hex(std::get<2>(info.param));
                         });

// ---------------------------------------------------------------------------
// Automatic attenuation

TEST_F(TQV650ControlTest, AutomaticAttenuationByThresholdAndFirmware) {
    // The threshold text becomes a step number, 6 dB a step: -6dB gives 1 and -30dB gives 5. With
    // firmware 0x224 nothing is sent, and the error line appears only if attenuation was actually
    // asked for.
    struct Case {
        const char* threshold;
        unsigned firmware;
        Calls calls;  // automatic-attenuation calls
        bool error_line;
    } cases[] = {
        {"-6dB",
         0x225,
         {"writeSetting autoatt_threshold=1", "writeSetting autoatt_hold=35200",
          "writeSetting autoatt_correction='18.0'", "setGainMode true ch0"},
         false},
        {"-30dB",
         0x226,
         {"writeSetting autoatt_threshold=5", "writeSetting autoatt_hold=35200",
          "writeSetting autoatt_correction='18.0'", "setGainMode true ch0"},
         false},
        {"-18dB", 0x224, {}, true},
        {"Disabled", 0x224, {}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.threshold);
        // Each pass starts with an empty simulator, so connect() finds just the receiver with this
        // case's firmware.
        tqvsim::reset();
        add_receiver(k.firmware);
        set("adc", "bandwidth_mhz", 1.1);
        set("input", "autoatt_threshold", k.threshold);
        set("input", "autoatt_time_ms", 0.5);         // 0.5 ms at 70.4 MHz
        set("input", "autoatt_correction_db", 20.0);  // limited to 18 dB
        auto& c = make();
        ASSERT_TRUE(c.prepare());
        ASSERT_TRUE(c.connect());
        // Calls and log lines of connect() are dropped here, leaving those of startup() to be
        // examined.
        calls->take();
        take_log();
        c.startup();
        Calls got;
        // setGainMode has no "autoatt" in its text, so it is matched by its start; rfind with
        // position 0 accepts a match only at the very beginning.
        for (const auto& call : calls->take())
            if (call.find("autoatt") != std::string::npos || call.rfind("setGainMode", 0) == 0) got.push_back(call);
        EXPECT_EQ(got, k.calls);
        EXPECT_EQ(logged("error", "Firmware version 225 or higher required for automatic attenuation"), k.error_line);
        // Asking for attenuation the firmware lacks is logged as an error but does not latch the
        // error state.
        EXPECT_FALSE(c.error_occurred());
        // The controller is destroyed before the next pass resets the simulator, so its destructor
        // closes the connection while the receiver still exists.
        control.reset();
    }
}

// ---------------------------------------------------------------------------
// The KTA7 antenna

TEST_F(TQV650ControlTest, Kta7WaitsThenSendsTheTuningWord) {
    add_receiver();
    set("adc", "center_freq_mhz", 8.2);
    set("input", "signal_source", "VHF");
    set("input", "antenna_vhf", "KTA7");
    auto& c = make();
    ASSERT_TRUE(c.prepare());
    ASSERT_TRUE(c.connect());
    calls->take();
    c.startup();
    // The wait is recorded in the same list as the driver calls, which lets the test check its
    // place between them.
    const Calls got = calls->take();
    // The nearest double to 8.2 times 1e6 falls just under 8200000, so truncation loses one hertz.
    EXPECT_EQ(c.lo_frequency_hz(), 8199999);  // 8.2 x 1e6 truncated
    const auto at = std::find(got.begin(), got.end(), "writeSetting ant_power_ch1='CONTROL'");
    ASSERT_NE(at, got.end()) << testing::PrintToString(got);
    // The two entries after the power call are read next, so the test stops here if the list ends
    // too early.
    ASSERT_LT(at + 2, got.end());
    EXPECT_EQ(*(at + 1), "sleep 8000 ms");
    EXPECT_EQ(*(at + 2), "writeSetting uart_ch1=81");
    EXPECT_EQ(std::count(got.begin(), got.end(), "setFrequency 8199999.0 ch0"), 1);
}

// ---------------------------------------------------------------------------
// prepare

TEST_F(TQV650ControlTest, PrepareGpsWaitAndBandwidth) {
    // The first three fields are settings, the rest are results. wait_result is true only when
    // waiting is asked for and GPS frequency control is on; waiting without it still prepares,
    // with a warning.
    struct Case {
        bool wait, gps;
        double bandwidth;
        bool ok;
        bool wait_result;
        std::vector<LogLine> log;
    } cases[] = {
        {false, true, 1.5, true, false, {}},
        {true, true, 1.5, true, true, {{"info", "Start of recording postponed until GPS lock."}}},
        {true,
         false,
         1.5,
         true,
         false,
         {{"warning", "Waiting for GPS lock requires GPS-based frequency control, recording starts immediately."}}},
        // 1.2296875 MHz is 78.7 MHz / 64, the fastest clock for 1.23.
        {false, true, 1.23, true, false, {{"warning", "Bandwidth set to 1.2296875 MHz"}}},
        {false, true, 0.5, false, false, {{"error", "No suitable ADC clock found"}}},
    };
    // One controller serves all the cases, and the checks after the loop depend on their order:
    // the failing 0.5 MHz case must come directly after the 1.23 MHz one whose plan is expected to
    // survive.
    auto& c = make();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.bandwidth);
        set("adc", "wait_gps_lock", k.wait);
        set("adc", "gps_freq_control", k.gps);
        set("adc", "bandwidth_mhz", k.bandwidth);
        EXPECT_EQ(c.prepare(), k.ok);
        EXPECT_EQ(c.recording_wait_gps(), k.wait_result);
        EXPECT_EQ(take_log(), k.log);
    }
    // A failed plan keeps the last good one.
    EXPECT_EQ(c.decimation_rate(), 64);
    // The next 0.1 MHz step, 78.8 MHz / 64 = 1.23125 MHz, would exceed the requested 1.23.
    EXPECT_EQ(c.adc_speed_mhz(), 78.7);
    EXPECT_EQ(c.sampling_rate_hz(), 1229688);  // 1229687.5, half to even
}

TEST_F(TQV650ControlTest, PrepareRefusesSettingsOutsideTheirChoices) {
    // Each case replaces one setting with a value of wrong choice, range or type. The message must
    // name module and key and quote the value, with texts in quotation marks and numbers without.
    struct Case {
        const char* module;
        const char* key;
        preferences::Value value;
        const char* message;
    } cases[] = {
        {"input", "signal_source", "HF3",
         "Invalid setting input/signal_source: \"HF3\" is not one of \"HF1\", \"HF2\", \"VHF\", \"HF1+2\"."},
        {"adc", "data_width", "32-bit",
         "Invalid setting adc/data_width: \"32-bit\" is not one of \"16-bit\", \"24-bit\"."},
        {"adc", "center_freq_mhz", 250.5,
         "Invalid setting adc/center_freq_mhz: 250.5 is not a number from 0.0 to 250.0."},
        {"adc", "bandwidth_mhz", std::numeric_limits<double>::quiet_NaN(),
         "Invalid setting adc/bandwidth_mhz: NaN is not a finite number."},
        {"input", "atten_vhf", 29, "Invalid setting input/atten_vhf: 29 is not a number from -7.0 to 28.0."},
        {"input", "antenna_hf2", "KTA7",
         "Invalid setting input/antenna_hf2: \"KTA7\" is not one of \"OFF\", \"+12V\"."},
        {"input", "autoatt_threshold", "-7dB",
         "Invalid setting input/autoatt_threshold: \"-7dB\" is not one of \"Disabled\", \"-6dB\", \"-12dB\", "
         "\"-18dB\", \"-24dB\", \"-30dB\"."},
        {"input", "autoatt_time_ms", "10", "Invalid setting input/autoatt_time_ms: \"10\" is not a finite number."},
        {"path", "file_format", "WAV",
         "Invalid setting path/file_format: \"WAV\" is not one of \"Linrad\", \"Winrad\"."},
        {"path", "file_split_size", "lots GB",
         "Invalid setting path/file_split_size: \"lots GB\" is not a size in GB."},
    };
    auto& c = make();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.key);
        // The reset removes the previous case's bad value, so exactly one setting is wrong in each
        // pass. It also clears the output path and split mode, which is why they are set again;
        // splitting by size is the mode that file_split_size belongs to.
        preferences::reset_for_tests();
        set("path", "output_path", out.string());
        set("path", "file_split", "Split by size (Gigabytes)");
        preferences::set_pref(k.module, k.key, k.value);
        EXPECT_FALSE(c.prepare());
        // Exactly one line is expected: a refused setting is not followed by further messages.
        EXPECT_EQ(take_log(), (std::vector<LogLine>{{"error", k.message}}));
        EXPECT_FALSE(c.connected());
    }
    preferences::reset_for_tests();
    // The same controller prepares again once the settings are back to their defaults, so a
    // refusal leaves nothing behind that blocks a later attempt.
    EXPECT_TRUE(c.prepare());
}

// ---------------------------------------------------------------------------
// connect

TEST_F(TQV650ControlTest, ConnectWithoutReceiverFails) {
    auto& c = make();
    ASSERT_TRUE(c.prepare());
    EXPECT_FALSE(c.connect());
    EXPECT_FALSE(c.connected());
    // Unlike the firmware rules, a missing receiver latches the error state.
    EXPECT_TRUE(c.error_occurred());
    EXPECT_EQ(take_log(), (std::vector<LogLine>{{"error", "No TQV650 device found."}}));
    // Nothing to poll, nothing to shut down.
    EXPECT_FALSE(c.poll_data());
    // Polling without a connection must return quietly, so a caller need not check connected()
    // first.
    EXPECT_FALSE(c.poll_status());
    EXPECT_FALSE(c.get_overflow_count());
}

TEST_F(TQV650ControlTest, ConnectOverAConnectionShutsTheOldOneDown) {
    add_receiver();
    set("input", "antenna_hf2", "+12V");
    auto& c = make();
    start();
    // Calls apart from closing the stream (which may repeat).
    auto main_calls = [this] {
        // take() empties the recorder, so each use of this lambda yields only the calls made since
        // the previous one.
        Calls got = calls->take();
        got.erase(std::remove(got.begin(), got.end(), "closeStream"), got.end());
        return got;
    };
    ASSERT_TRUE(c.connect());
    // Antenna power is switched off while the old device is still open, then that device is
    // closed, and only then is the new one made.
    EXPECT_EQ(main_calls(), (Calls{"writeSetting ant_power_ch2='OFF'", "close", "make driver=tqv650,serial=123456"}));
    // One open handle proves that the first device was released and not merely replaced.
    EXPECT_EQ(tqvsim::open_handles(), 1);
    // And the destructor ends the second one the same way.
    control.reset();
    EXPECT_EQ(main_calls(), (Calls{"writeSetting ant_power_ch2='OFF'", "close"}));
    EXPECT_EQ(tqvsim::open_handles(), 0);
}

// Firmware texts the driver never reports, and clock read-backs.
class TQV650ControlScripted : public TQV650ControlTest {
protected:
    // The test and the backend share one state object, so a test can change firmware text, clock
    // or failures after the controller has been built. The preset sample rate is 70.4 MHz / 64, in
    // agreement with the planned one.
    void SetUp() override {
        TQV650ControlTest::SetUp();
        state = std::make_shared<fake::State>();
        state->devices = {{{"driver", "tqv650"}, {"label", "TQV650 123456"}, {"serial", "123456"}}};
        state->master_clock = 70.4e6;
        state->sample_rate = 1100000.0;
        set("adc", "bandwidth_mhz", 1.1);
        make(std::make_shared<fake::Backend>(state));
    }
    std::shared_ptr<fake::State> state;
};

TEST_F(TQV650ControlScripted, FirmwareTextReadAsHexadecimalStrictly) {
    // The whole text must be hexadecimal digits. A leading space, an 0x prefix, a trailing letter
    // beyond f or an empty text gives 0, not a partial number: "22g" is not read as 0x22.
    struct Case {
        const char* text;
        std::int64_t version;
    } cases[] = {{"225", 0x225}, {"abc", 0xabc}, {"224", 0x224}, {"222", 0x222}, {"221", 0x221},
                 {"", 0},        {"22g", 0},     {" 225", 0},    {"0x225", 0}};
    set("input", "autoatt_threshold", "-6dB");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        // The text is changed before connect(), which reads it; the version is already available
        // before startup().
        state->info["firmware"] = k.text;
        ASSERT_TRUE(control->prepare());
        ASSERT_TRUE(control->connect());
        EXPECT_EQ(control->fw_version(), k.version);
        // The text is kept exactly as reported, even when no number could be read from it.
        EXPECT_EQ(control->fw_version_string(), k.text);
        control->startup();
        const Calls got = state->take_calls();
        // An unreadable version counts as 0 and so falls under both limits: it gets the warnings,
        // the 70 MHz clock and no automatic attenuation, just like 0x221.
        const bool old = k.version < 0x225;
        EXPECT_EQ(logged("warning", "Firmware update required!"), old);
        EXPECT_EQ(logged("error", "Firmware version 225 or higher required for automatic attenuation"), old);
        EXPECT_EQ(std::count(got.begin(), got.end(), "setGainMode true ch0"), old ? 0 : 1);
        // The whole-MHz rule, below firmware 222 only: 70.4 MHz becomes 70 MHz.
        const bool whole_mhz = k.version < 0x222;
        EXPECT_EQ(logged("warning", "ADC clock reduced to 70 MHz (firmware 222 or newer required for 0.1 MHz steps)"),
                  whole_mhz);
        EXPECT_EQ(std::count(got.begin(), got.end(),
                             whole_mhz ? "setSampleRate 1093750.0 ch0" : "setSampleRate 1100000.0 ch0"),
                  1);
        // The log is emptied so that a line from this pass can't satisfy a check in the next, and
        // shutdown() frees the same controller for another connect().
        take_log();
        control->shutdown();
    }
}

TEST_F(TQV650ControlScripted, ClockReadBack) {
    // Rounds to the planned clock, same rate: no message, but the rounded
    // read-back is kept.
    state->master_clock = 70.40000001e6;
    start(false);
    EXPECT_EQ(control->adc_speed_mhz(), 70.4);
    EXPECT_FALSE(logged("warning", "ADC clock set to 70.4 MHz, sampling rate 1100000 Hz"));
    control->shutdown();
    take_log();

    // This read-back really differs from the plan: 70.1 MHz / 64 = 1095312.5 Hz. The controller
    // must warn and adopt the receiver's figures.
    state->master_clock = 70.1e6;
    state->sample_rate = 1095312.5;
    start(false);
    // The half is rounded to the even neighbour, here downwards to 1095312, where 1229687.5 goes
    // up to 1229688.
    EXPECT_TRUE(logged("warning", "ADC clock set to 70.1 MHz, sampling rate 1095312 Hz"));
    EXPECT_EQ(control->adc_speed_mhz(), 70.1);
    EXPECT_EQ(control->sampling_rate_hz(), 1095312);
    control->shutdown();

    // A clock that fails keeps the prepared values and goes on.
    state->failing.insert("setSampleRate");
    // Preparing again plans from the settings, which replaces the 70.1 MHz kept from the previous
    // run with 70.4.
    ASSERT_TRUE(control->prepare());
    ASSERT_TRUE(control->connect());
    state->take_calls();
    control->startup();
    EXPECT_TRUE(control->error_occurred());
    // The scripted receiver still holds 70.1 MHz, so 70.4 here shows that no read-back is adopted
    // after the failed call.
    EXPECT_EQ(control->adc_speed_mhz(), 70.4);
    EXPECT_EQ(control->sampling_rate_hz(), 1100000);
    const Calls got = state->take_calls();
    // The failure latches the error but does not cut start-up short: the last call is still the
    // one that starts the stream.
    EXPECT_EQ(got.back(), "activateStream");
}

}  // namespace
