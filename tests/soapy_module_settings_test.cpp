// Settings and sensors of the TQV650 SoapySDR module, with the bytes and the
// decoded state the receiver saw.
#include "soapy_module_fixture.h"
#include "wait_sim.h"

#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

using namespace soapy_test;

namespace {

// Shares the simulated receiver and the opened device of SimDeviceTest, and adds one helper for
// writes that must be refused. SensorTest builds on it too.
class SettingsTest : public SimDeviceTest {
protected:
    // Returns the text of the exception that the write throws, or an empty string if the write is
    // accepted, so comparing the result with an error text also fails on an acceptance. The log is
    // cleared first, so the frame check covers this write alone. Frames a caller still wants to
    // inspect must be fetched before calling it.
    std::string refusal(const std::string& key, const std::string& value) {
        tqvsim::clear_log(rx);
        try {
            device->writeSetting(key, value);
        } catch (const std::exception& e) {
            EXPECT_TRUE(tqvsim::command_frames(rx).empty()) << key << "=" << value;
            return e.what();
        }
        return "";
    }
};

}  // namespace

// The checks after the key list address the descriptions by position, so a setting inserted in the
// middle shifts all indexes behind it: 9 and 10 belong to channel 1, 11 and 12 to channel 2.
TEST_F(SettingsTest, DescriptionsListEverySettingInOrder) {
    const auto info = device->getSettingInfo();
    std::vector<std::string> keys;
    for (const auto& i : info) keys.push_back(i.key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"dsp_mode", "iq_bits", "autoatt_threshold", "autoatt_hold",
                                        "autoatt_correction", "adc_clock_correction_hz", "phase_deg", "phase_mag",
                                        "adc2_clock_phase", "ant_power_ch1", "uart_ch1", "ant_power_ch2", "uart_ch2"}));
    EXPECT_EQ(info[0].name, "DSP channel mode");
    EXPECT_EQ(info[0].type, SoapySDR::ArgInfo::STRING);
    // The same seven modes are written one by one in the next test.
    EXPECT_EQ(info[0].options.size(), 7u);
    EXPECT_EQ(info[1].options, (std::vector<std::string>{"16", "24"}));
    EXPECT_EQ(info[2].type, SoapySDR::ArgInfo::INT);
    EXPECT_EQ(info[2].range.maximum(), 5.0);
    EXPECT_EQ(info[3].units, "ADC clocks");
    // The default hold is 2^20 - 1, well inside the 24-bit limit of 16777215 that the clamping
    // tests expect.
    EXPECT_EQ(info[3].value, "1048575");
    EXPECT_EQ(info[4].range.maximum(), 36.0);
    EXPECT_EQ(info[6].range.minimum(), -180.0);
    EXPECT_EQ(info[8].type, SoapySDR::ArgInfo::BOOL);
    EXPECT_EQ(info[8].value, "false");
    EXPECT_EQ(info[11].name, "Antenna power, channel 2");
    EXPECT_EQ(info[11].options, (std::vector<std::string>{"OFF", "12V", "CONTROL"}));
    EXPECT_EQ(info[12].name, "UART word, channel 2");
    EXPECT_EQ(info[12].description, info[10].description);
}

// Mode and sample width are only stored while no stream runs. ADC1 is written last on purpose: the
// check after the refusals expects it to be still in place.
TEST_F(SettingsTest, StoredSettingsReadBackAndSendNothing) {
    tqvsim::clear_log(rx);
    for (const char* mode : {"ADC2", "SEPARATE", "PARALLEL", "SERIAL_U", "SERIAL_L", "DIVERSITY", "ADC1"}) {
        device->writeSetting("dsp_mode", mode);
        EXPECT_EQ(device->readSetting("dsp_mode"), mode);
    }
    // Parsing skips leading blanks and stops at the first character that is not part of the
    // number, so "24abc" is 24 and " 16" is 16. Text without a leading number is refused, as a
    // later test shows.
    device->writeSetting("iq_bits", "24abc");
    EXPECT_EQ(device->readSetting("iq_bits"), "24");
    device->writeSetting("iq_bits", " 16");
    EXPECT_EQ(device->readSetting("iq_bits"), "16");
    // Has to come before the refusals below, because each of them clears the log.
    EXPECT_TRUE(tqvsim::command_frames(rx).empty());

    // Mode names are matched with their case, so "separate" is not SEPARATE.
    EXPECT_EQ(refusal("dsp_mode", "separate"), "TQV650: unknown dsp_mode separate");
    EXPECT_EQ(refusal("iq_bits", "20"), "TQV650: iq_bits must be 16 or 24");
    EXPECT_EQ(refusal("gain", "1"), "TQV650: unknown setting gain");
    EXPECT_EQ(device->readSetting("dsp_mode"), "ADC1");
    EXPECT_EQ(device->readSetting("iq_bits"), "16");
    // These settings can be written but not read: they give the same empty text as a key that does
    // not exist.
    for (const char* key : {"adc_clock_correction_hz", "adc2_clock_phase", "uart_ch1", "nope"})
        EXPECT_EQ(device->readSetting(key), "") << key;
}

TEST_F(SettingsTest, AutomaticAttenuationSettingsAreClampedOrSentClamped) {
    // The correction is kept within 0 to 36 and reads back with six decimals.
    device->writeSetting("autoatt_correction", "40");
    EXPECT_EQ(device->readSetting("autoatt_correction"), "36.000000");
    device->writeSetting("autoatt_correction", "-3");
    EXPECT_EQ(device->readSetting("autoatt_correction"), "0.000000");
    device->writeSetting("autoatt_correction", "16.25");
    EXPECT_EQ(device->readSetting("autoatt_correction"), "16.250000");

    // The simulator's threshold and hold are looked at only with automatic gain switched on.
    device->setGainMode(SOAPY_SDR_RX, 0, true);
    device->writeSetting("autoatt_threshold", "7");
    EXPECT_EQ(device->readSetting("autoatt_threshold"), "5");
    EXPECT_EQ(tqvsim::state(rx).auto_att_threshold, 5);
    // 2^24 is one more than the 24-bit hold can carry and becomes 0xFFFFFF. The later 2^32 + 1
    // would turn into 1 if it were cut to 32 bits before the clamp.
    device->writeSetting("autoatt_hold", "16777216");
    EXPECT_EQ(device->readSetting("autoatt_hold"), "16777215");
    EXPECT_EQ(tqvsim::state(rx).auto_att_hold, 0xFFFFFFu);
    device->writeSetting("autoatt_hold", "4294967297");  // not its low 32 bits
    EXPECT_EQ(device->readSetting("autoatt_hold"), "16777215");

    // NaN compares false with both limits, so a plain clamp could let it through. Infinity is
    // refused as well instead of becoming 36, and 16.25 stays stored.
    EXPECT_EQ(refusal("autoatt_correction", "nan"), "TQV650: autoatt_correction must be a finite number");
    EXPECT_EQ(refusal("autoatt_correction", "inf"), "TQV650: autoatt_correction must be a finite number");
    EXPECT_EQ(device->readSetting("autoatt_correction"), "16.250000");
}

// A number beyond the range a setting advertises is sent as the nearest
// limit and read back as sent; an angle goes round to the same direction
// within -180 to 180 degrees, as the receiver's phase register takes it. A
// negative number for a setting that is never negative is refused.
TEST_F(SettingsTest, OutOfRangeNumbersAreClampedAndReadBackAsSent) {
    device->setGainMode(SOAPY_SDR_RX, 0, true);
    const auto sim = [&] { return tqvsim::state(rx); };
    // The rows run in order on one device, and some lean on the row before: the refused hold of -5
    // expects the 0xFFFFFF left by 99999999. Angles wrap by whole turns, then scale with 32768 for
    // 180 degrees: 270 - 360 = -90 gives -16384, and -720 gives 0.
    const struct {
        const char* key;
        const char* value;
        // It is also null for uart_ch1=70000, which is accepted and clamped but has no text to
        // read back.
        const char* readBack;  // null: refused, the earlier value stays
        // Looks at the simulator after the write, for refused rows too. The row for
        // autoatt_correction has nothing to look at there and returns true.
        std::function<bool()> sent;
    } cases[] = {
        {"autoatt_threshold", "6", "5", [&] { return sim().auto_att_threshold == 5; }},
        {"autoatt_threshold", "-1", "0", [&] { return sim().auto_att_threshold == 0; }},
        {"autoatt_hold", "99999999", "16777215", [&] { return sim().auto_att_hold == 0xFFFFFFu; }},
        {"autoatt_hold", "-5", nullptr, [&] { return sim().auto_att_hold == 0xFFFFFFu; }},
        {"autoatt_correction", "40", "36.000000", [] { return true; }},
        {"phase_mag", "70000", "65535", [&] { return sim().phase_magnitude == 0xFFFF; }},
        {"phase_mag", "-3", "0", [&] { return sim().phase_magnitude == 0; }},
        {"phase_deg", "-720", "0.000000", [&] { return sim().phase == 0; }},
        {"phase_deg", "270", "-90.000000", [&] { return sim().phase == -16384; }},
        {"phase_deg", "-180", "-180.000000", [&] { return sim().phase == -32768; }},
        {"uart_ch1", "70000", nullptr, [&] { return sim().uart[0] == 0x7FFF; }},
        {"uart_ch2", "-1", nullptr, [&] { return sim().uart_count[1] == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        const std::string before = device->readSetting(c.key);
        bool refused = false;
        try {
            device->writeSetting(c.key, c.value);
        } catch (const std::out_of_range& e) {
            refused = true;
            EXPECT_EQ(e.what(), "TQV650: " + std::string(c.key) + " must not be negative, got '" + c.value + "'");
        }
        if (c.readBack != nullptr) {
            EXPECT_FALSE(refused);
            EXPECT_EQ(device->readSetting(c.key), c.readBack);
        } else {
            // Among the rows without a read-back text, the sign tells the two kinds apart: -5 and
            // -1 must have thrown, 70000 must not.
            EXPECT_EQ(refused, c.value[0] == '-');
            EXPECT_EQ(device->readSetting(c.key), before);
        }
        EXPECT_TRUE(c.sent());
    }

    // Each limit is the one the setting advertises.
    for (const auto& info : device->getSettingInfo()) {
        // Keys that are not named here, such as dsp_mode and adc_clock_correction_hz, must show an
        // empty range of 0 to 0, so a setting that gains limits needs a branch of its own.
        const std::pair<double, double> limits = info.key == "autoatt_threshold"    ? std::pair{0.0, 5.0}
                                                 : info.key == "autoatt_hold"       ? std::pair{0.0, 16777215.0}
                                                 : info.key == "autoatt_correction" ? std::pair{0.0, 36.0}
                                                 : info.key == "phase_deg"          ? std::pair{-180.0, 180.0}
                                                 : info.key == "phase_mag"          ? std::pair{0.0, 65535.0}
                                                 : info.key.starts_with("uart_ch")  ? std::pair{0.0, 32767.0}
                                                                                    : std::pair{0.0, 0.0};
        EXPECT_EQ(info.range.minimum(), limits.first) << info.key;
        EXPECT_EQ(info.range.maximum(), limits.second) << info.key;
    }
}

TEST_F(SettingsTest, UnreadableValuesNameTheKeyAndChangeNothing) {
    // The numbers lie just or far outside what each parser can hold: 18446744073709551616 is 2^64,
    // one more than an unsigned 64-bit number takes, and 1e999 is beyond the largest double. "-x"
    // counts as unreadable, not as negative.
    const struct {
        const char* key;
        const char* value;
        const char* text;
    } cases[] = {
        {"iq_bits", "abc", "TQV650: iq_bits must be a whole number, got 'abc'"},
        {"iq_bits", "99999999999",
         "TQV650: iq_bits must be a whole number from -2147483648 to 2147483647, got '99999999999'"},
        {"autoatt_threshold", "", "TQV650: autoatt_threshold must be a whole number, got ''"},
        {"autoatt_hold", "-x", "TQV650: autoatt_hold must be a whole number, got '-x'"},
        {"autoatt_hold", "18446744073709551616",
         "TQV650: autoatt_hold must be a whole number below 18446744073709551616, got "
         "'18446744073709551616'"},
        {"autoatt_correction", "x1", "TQV650: autoatt_correction must be a number, got 'x1'"},
        {"adc_clock_correction_hz", "--1", "TQV650: adc_clock_correction_hz must be a number, got '--1'"},
        {"phase_deg", "1e999", "TQV650: phase_deg must be a number that a double can hold, got '1e999'"},
        {"phase_mag", "unity", "TQV650: phase_mag must be a whole number, got 'unity'"},
        {"uart_ch1", " ", "TQV650: uart_ch1 must be a whole number, got ' '"},
    };
    for (const auto& c : cases) {
        // For keys that cannot be read back this compares two empty texts. There, the check for
        // sent frames inside refusal() is what shows that nothing changed.
        const auto before = device->readSetting(c.key);
        EXPECT_EQ(refusal(c.key, c.value), c.text) << c.key << "=" << c.value;
        EXPECT_EQ(device->readSetting(c.key), before) << c.key;
    }
}

TEST_F(SettingsTest, ReceiverSettingsSendTheirCommands) {
    tqvsim::clear_log(rx);
    // 0xFFFB is -5 as a signed 16-bit number, which is -0.55 in tenths (-5.5) cut towards zero.
    device->writeSetting("adc_clock_correction_hz", "-0.55");
    EXPECT_EQ(tqvsim::state(rx).clock_trim, 0xFFFB);

    device->writeSetting("phase_mag", "40000");
    EXPECT_EQ(device->readSetting("phase_mag"), "40000");
    EXPECT_EQ(tqvsim::state(rx).phase_magnitude, 40000);  // low 16 bits, as a signed 16-bit
    // Setting the angle must leave the magnitude written before it at 40000.
    device->writeSetting("phase_deg", "-90");
    EXPECT_EQ(device->readSetting("phase_deg"), "-90.000000");
    EXPECT_EQ(tqvsim::state(rx).phase, -16384);
    EXPECT_EQ(tqvsim::state(rx).phase_magnitude, 40000);

    // "True" switches the bit on. "yes" is not refused but counts as false, and so clears it
    // again.
    device->writeSetting("adc2_clock_phase", "True");
    EXPECT_EQ(tqvsim::state(rx).control_register, 0x01);
    device->writeSetting("adc2_clock_phase", "yes");
    EXPECT_EQ(tqvsim::state(rx).control_register, 0x00);
    // Both antenna settings end up in the control register that adc2_clock_phase also changes, and
    // 0x38 is its value after the pair of writes.
    device->writeSetting("ant_power_ch1", "CONTROL");
    device->writeSetting("ant_power_ch2", "12V");
    EXPECT_EQ(tqvsim::state(rx).control_register, 0x38);
    EXPECT_EQ(device->readSetting("ant_power_ch1"), "CONTROL");
    EXPECT_EQ(device->readSetting("ant_power_ch2"), "12V");

    // 70000 tells a clamp from a mask: its low 15 bits would be 4464, not 0x7FFF.
    device->writeSetting("uart_ch1", "70000");
    device->writeSetting("uart_ch2", "65535");
    EXPECT_EQ(tqvsim::state(rx).uart[0], 0x7FFF);
    EXPECT_EQ(tqvsim::state(rx).uart[1], 0x7FFF);

    // Nine writes since the log was cleared make nine frames, in the order written, and the reads
    // in between add none. The size is asserted because frame 8 is indexed below. They are fetched
    // here because the refusals that follow clear the log.
    const auto frames = framesWithoutSequence(rx);
    ASSERT_EQ(frames.size(), 9u);
    // Values travel low byte first: 0xFFFB as FB FF, 40000 (0x9C40) as 40 9C, and 0x7FFF as FF 7F.
    EXPECT_EQ(frames[0], (std::vector<uint8_t>{0xF5, 0x00, 0xFB, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(frames[1], (std::vector<uint8_t>{0xB0, 0x09, 0x40, 0x9C, 0, 0, 0, 0}));
    EXPECT_EQ(frames[8], (std::vector<uint8_t>{0xF5, 0x07, 0xFF, 0x7F, 0, 0, 0, 0}));

    EXPECT_EQ(refusal("ant_power_ch1", "12v"), "TQV650: antenna power must be OFF, 12V or CONTROL");
    EXPECT_EQ(refusal("phase_deg", "nan"), "TQV650: phase_deg must be a finite number");
    EXPECT_EQ(refusal("adc_clock_correction_hz", "-inf"), "TQV650: adc_clock_correction_hz must be a finite number");
    EXPECT_EQ(device->readSetting("phase_deg"), "-90.000000");
}

TEST_F(SettingsTest, FailedAntennaPowerCommandStillStoresTheText) {
    // Makes one write completion fail, so the command of the next setting ends in an exception.
    tqvsim::fail_calls(tqvsim::Call::write_completion, 1);
    try {
        device->writeSetting("ant_power_ch2", "CONTROL");
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
        // rfind from position 0 can match only at the start, so this tests the prefix and leaves
        // the rest of the message open.
        EXPECT_EQ(std::string(e.what()).rfind("TQV650: command write failed", 0), 0u) << e.what();
    }
    // The text read back is therefore the one last asked for, not proof that the receiver took it.
    EXPECT_EQ(device->readSetting("ant_power_ch2"), "CONTROL");
}

// --- sensors ---------------------------------------------------------------------

class SensorTest : public SettingsTest {
protected:
    // The ring is kept small so that the 600 packets of the full-ring test overflow it.
    SoapySDR::Kwargs makeArgs() const override {
        return {{"driver", "tqv650"}, {"ring_mb", "1"}};  // a 2 MiB ring
    }
    // Streams, then lets only pushed packets through and forgets the counts so far.
    SoapySDR::Stream* startManual() {
        auto* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0});
        EXPECT_EQ(device->activateStream(stream), 0);
        // The receiver's own packets are stopped, and that is waited for, before the ring is
        // emptied. The other way round, late packets would add to the counts the tests compare
        // exactly.
        tqvsim::set_mode(rx, tqvsim::Mode::manual);
        EXPECT_TRUE(testwait::reads_back(rx));
        std::vector<int16_t> buf(2 * 65536);
        void* buffs[1] = {buf.data()};
        int flags = 0;
        long long t = 0;
        // Anything but a time-out, an overflow included, just leads to the next read, so the loop
        // ends once 20 ms pass without data.
        while (device->readStream(stream, buffs, 65536, flags, t, 20000) != SOAPY_SDR_TIMEOUT) {
        }
        // These sensors start again from zero when read, so reading them and dropping the result
        // clears what the free-running phase left behind.
        for (const char* key : {"ring_usage", "auto_att"}) device->readSensor(key);
        device->readSensor(SOAPY_SDR_RX, 0, "adc_overflow");
        device->readSensor(SOAPY_SDR_RX, 1, "adc_overflow");
        return stream;
    }
    // Splits the packets into transfers of at most 16, so 100 become six of 16 and one of 4. The
    // sent count is noted before the first push, and the wait at the end lets callers read sensors
    // without racing the transfers.
    void push(int packets) {
        const uint64_t before = tqvsim::state(rx).packets_sent;
        for (int left = packets; left > 0; left -= 16)
            tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(std::min(left, 16)));
        EXPECT_TRUE(testwait::packets_taken(rx, before, uint64_t(packets)));
    }
};

TEST_F(SensorTest, DescriptionsAndTelemetryTexts) {
    EXPECT_EQ(device->listSensors(), (std::vector<std::string>{"temperature", "gps_locked", "packets_lost",
                                                               "packets_overrun", "ring_usage", "auto_att"}));
    EXPECT_EQ(device->listSensors(SOAPY_SDR_RX, 1), std::vector<std::string>{"adc_overflow"});
    const auto t = device->getSensorInfo("temperature");
    EXPECT_EQ(t.name, "Device temperature");
    EXPECT_EQ(t.units, "C");
    EXPECT_EQ(t.type, SoapySDR::ArgInfo::FLOAT);
    EXPECT_EQ(device->getSensorInfo("gps_locked").type, SoapySDR::ArgInfo::BOOL);
    EXPECT_EQ(device->getSensorInfo("ring_usage").units, "%");
    const auto lost = device->getSensorInfo("packets_lost");
    EXPECT_EQ(lost.name, "packets_lost");
    EXPECT_EQ(lost.type, SoapySDR::ArgInfo::INT);
    // An unknown key is not an error: it gets a plain description with the key as its name and INT
    // as its type.
    const auto other = device->getSensorInfo("whatever");
    EXPECT_EQ(other.key, "whatever");
    EXPECT_EQ(other.name, "whatever");
    EXPECT_EQ(other.type, SoapySDR::ArgInfo::INT);

    // Every packet so far carried 45 degrees and a locked status word.
    EXPECT_EQ(device->readSensor("temperature"), "45.000000");
    EXPECT_EQ(device->readSensor("gps_locked"), "true");
    tqvsim::Trailer unlocked;
    unlocked.lock = 0x2000;
    tqvsim::set_trailer(rx, unlocked);
    // Polls, because the text changes only once a packet with the new trailer has arrived.
    EXPECT_TRUE(testwait::until([&] { return device->readSensor("gps_locked") == "false"; }));
    EXPECT_EQ(device->readSensor("nope"), "");
    EXPECT_EQ(device->readSensor(SOAPY_SDR_RX, 0, "nope"), "");
}

TEST_F(SensorTest, CountsWaitInTheAccumulatorsUntilTheirOwnRead) {
    auto* stream = startManual();
    tqvsim::Trailer t;
    // The flags sit in the trailer of each packet, so ten packets with both set count ten for each
    // sensor.
    t.overflow_adc2 = true;
    t.auto_att = true;
    tqvsim::set_trailer(rx, t);
    push(10);
    // Reading other sensors folds the counts but keeps them.
    EXPECT_EQ(device->readSensor("temperature"), "45.000000");
    EXPECT_EQ(device->readSensor("bogus"), "");
    EXPECT_EQ(device->readSensor(SOAPY_SDR_RX, 1, "adc_overflow"), "10");
    EXPECT_EQ(device->readSensor(SOAPY_SDR_RX, 1, "adc_overflow"), "0");
    // The overflow of ADC 2 must not show up on channel 0.
    EXPECT_EQ(device->readSensor(SOAPY_SDR_RX, 0, "adc_overflow"), "0");
    EXPECT_EQ(device->readSensor("auto_att"), "10");
    EXPECT_EQ(device->readSensor("auto_att"), "0");

    // The flags swap sides, so the 3 read below can come only from the second push.
    t.overflow_adc2 = false;
    t.overflow_adc1 = true;
    t.auto_att = false;
    tqvsim::set_trailer(rx, t);
    push(3);
    EXPECT_EQ(device->readSensor(SOAPY_SDR_RX, 7, "adc_overflow"), "3");  // above 1: channel 0
    device->deactivateStream(stream);
}

TEST_F(SensorTest, RingUsageAndOverrunOfAFullRing) {
    auto* stream = startManual();
    push(100);  // 408000 bytes of a 2097152-byte ring
    // 408000 / 2097152 is 19.45 %, cut to 19. The second read gives 0 although nobody has taken
    // the packets out: the sensor tells the usage seen since its last read, not the present fill.
    EXPECT_EQ(device->readSensor("ring_usage"), "19");
    EXPECT_EQ(device->readSensor("ring_usage"), "0");
    push(500);  // 514 packets fit
    // 100 + 500 packets meet room for 514, so 86 are dropped, and they count as lost too. The 514
    // fill 2097120 bytes, just short of the whole ring, hence 99 and not 100.
    EXPECT_EQ(device->readSensor("packets_overrun"), "86");
    EXPECT_EQ(device->readSensor("packets_lost"), "86");
    EXPECT_EQ(device->readSensor("ring_usage"), "99");

    LogCapture::clear();
    std::vector<int16_t> buf(2 * 1020);
    void* buffs[1] = {buf.data()};
    int flags = 0;
    long long t = 0;
    // The loss is reported first, by a read that returns no frames. The next read delivers one
    // packet of 1020 frames, and the log line counts 86 * 1020 = 87720 frames.
    EXPECT_EQ(device->readStream(stream, buffs, 1020, flags, t, 0), SOAPY_SDR_OVERFLOW);
    EXPECT_EQ(device->readStream(stream, buffs, 1020, flags, t, 0), 1020);
    EXPECT_EQ(LogCapture::take(SOAPY_SDR_SSI), std::vector<std::string>{"TQV650: 87720 frames lost"});
}

// The reader thread reads samples while the configuring thread reads sensors
// and writes settings on the same device.
TEST_F(SensorTest, SensorsAndSettingsWhileAnotherThreadReads) {
    auto* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32, {0});
    ASSERT_EQ(device->activateStream(stream), 0);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> frames{0};
    // The thread uses the stream and the locals by reference, so it must be joined before they go.
    // The checks up to the join are EXPECT for that reason: an early return would destroy a
    // running std::thread, which ends the program.
    std::thread reader([&] {
        std::vector<float> buf(2 * 16320);
        void* buffs[1] = {buf.data()};
        int flags = 0;
        long long t = 0;
        while (!stop.load()) {
            const int r = device->readStream(stream, buffs, 16320, flags, t, 100000);
            // Time-outs and overflows are ignored: this test is about concurrent use, not about
            // complete data.
            if (r > 0) frames += uint64_t(r);
        }
    });
    for (int i = 0; i < 20; ++i) {
        device->readSensor("temperature");
        device->readSensor(SOAPY_SDR_RX, 0, "adc_overflow");
        // i % 6 stays within the range of 0 to 5, so no write is clamped.
        device->writeSetting("autoatt_threshold", std::to_string(i % 6));
        device->setFrequency(SOAPY_SDR_RX, 0, 1e6 * i);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Without this wait the test could pass although the reader never got a frame.
    EXPECT_TRUE(testwait::until([&] { return frames.load() > 0; }));
    // The reader sees the flag after its current read, which waits at most 100 ms. It is joined
    // before the stream is deactivated, so no read is under way then.
    stop = true;
    reader.join();
    device->deactivateStream(stream);
}
