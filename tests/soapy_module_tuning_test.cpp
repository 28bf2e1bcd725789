// Antennas, gains, frequency, master clock, clock source and the automatic
// attenuator of the TQV650 SoapySDR module, with the bytes the receiver saw.
#include "soapy_module_fixture.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

using namespace soapy_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Both helpers work on the receiver's frame log and clear it, so a check sees just the traffic
// since the last clear. Frames a test still wants must be read with sent() before expectRefused()
// runs.
class TuningTest : public SimDeviceTest {
protected:
    // Runs `call`, expects it to throw `text`, and expects nothing sent.
    void expectRefused(const std::function<void()>& call, const std::string& text) {
        tqvsim::clear_log(rx);
        try {
            call();
            // ADD_FAILURE records the failure without leaving the function, so the check for sent
            // frames below still runs after a wrongly accepted call.
            ADD_FAILURE() << "accepted; expected " << text;
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), text);
        }
        EXPECT_TRUE(tqvsim::command_frames(rx).empty()) << text;
    }
    // Command frames since the last call, without sequence numbers.
    std::vector<Bytes> sent() {
        auto frames = framesWithoutSequence(rx);
        tqvsim::clear_log(rx);
        return frames;
    }
};

// The 16-bit value goes low byte first into bytes 2 and 3: 0x0080 gives F5 05 80 00 and four
// zeros.
Bytes controlRegister(uint16_t value) { return {0xF5, 0x05, uint8_t(value & 0xFF), uint8_t(value >> 8), 0, 0, 0, 0}; }

// Builds the 12-byte frame with every number low byte first. The hold gets three bytes, so its top
// 8 bits are dropped: 1048575 (0x0FFFFF) becomes FF FF 0F, and a factor of 6461 (0x193D) becomes
// 3D 19.
Bytes autoAtt(uint8_t threshold, uint32_t hold, uint16_t f1, uint16_t f2) {
    return {0xB1,
            threshold,
            uint8_t(hold),
            uint8_t(hold >> 8),
            uint8_t(hold >> 16),
            uint8_t(f1),
            uint8_t(f1 >> 8),
            uint8_t(f2),
            uint8_t(f2 >> 8),
            0,
            0,
            0};
}

// The low 32 bits are all zero, so a channel check made after narrowing to 32 bits would take this
// for channel 0. The shift needs a 64-bit size_t.
constexpr size_t kHugeChannel = size_t(1) << 32;
constexpr size_t kMaxChannel = std::numeric_limits<size_t>::max();

}  // namespace

TEST_F(TuningTest, AntennasSwitchTheInputsThroughTheControlRegister) {
    EXPECT_EQ(device->listAntennas(SOAPY_SDR_RX, 0), (std::vector<std::string>{"HF1", "VHF"}));
    EXPECT_EQ(device->listAntennas(SOAPY_SDR_RX, 1), (std::vector<std::string>{"HF2", "ADC1"}));
    EXPECT_EQ(device->getAntenna(SOAPY_SDR_RX, 0), "HF1");
    EXPECT_EQ(device->getAntenna(SOAPY_SDR_RX, 1), "HF2");
    tqvsim::clear_log(rx);

    // VHF sets bit 0x02 and HF2 sets bit 0x04. Each frame carries the whole register, so a change
    // on one channel has to keep the other's bit: 0x02, then 0x02 | 0x04 = 0x06, then ADC1 clears
    // 0x04 and HF1 clears 0x02. Channel 1 reads HF2 from the start, yet 0x04 first appears after
    // the explicit selection.
    device->setAntenna(SOAPY_SDR_RX, 0, "VHF");
    device->setAntenna(SOAPY_SDR_RX, 1, "HF2");
    device->setAntenna(SOAPY_SDR_RX, 1, "ADC1");
    device->setAntenna(SOAPY_SDR_RX, 0, "HF1");
    EXPECT_EQ(sent(), (std::vector<Bytes>{controlRegister(0x02), controlRegister(0x06), controlRegister(0x02),
                                          controlRegister(0x00)}));
    EXPECT_EQ(device->getAntenna(SOAPY_SDR_RX, 1), "ADC1");

    // HF2 and VHF are real inputs, but each belongs to the other channel, so the name must be
    // checked per channel and not against one common list.
    expectRefused([&] { device->setAntenna(SOAPY_SDR_RX, 0, "HF2"); }, "TQV650: channel 0 antenna must be HF1 or VHF");
    expectRefused([&] { device->setAntenna(SOAPY_SDR_RX, 1, "VHF"); }, "TQV650: channel 1 antenna must be HF2 or ADC1");
    expectRefused([&] { device->setAntenna(SOAPY_SDR_RX, 2, "HF2"); },
                  "TQV650: channel 2 does not exist; channels are 0 and 1");
    // The refused calls must leave the stored antennas as the last accepted calls set them.
    EXPECT_EQ(device->getAntenna(SOAPY_SDR_RX, 0), "HF1");
    EXPECT_EQ(device->getAntenna(SOAPY_SDR_RX, 1), "ADC1");
}

TEST_F(TuningTest, AttenuationIsTheNegativeGainRoundedAwayFromZero) {
    // The byte is the attenuation plus 7, after rounding to a whole dB with halves away from zero
    // and limiting to -7..28. Gain -10.5 is attenuation 10.5, rounded to 11, byte 18, read back as
    // -11. Gain 5.2 rounds to -5, byte 2. Gain -35 is limited to 28, byte 35, and gain 10 to -7,
    // byte 0.
    const struct {
        size_t channel;
        double gain;
        uint8_t sub, byte;  // attenuator command bytes 5 and 6
        double readBack;
    } cases[] = {
        {0, -10.5, 0x01, 18, -11.0}, {0, 5.2, 0x01, 2, 5.0},   {1, -35.0, 0x02, 35, -28.0},
        {1, 10.0, 0x02, 0, 7.0},     {0, -0.5, 0x01, 8, -1.0}, {0, 0.0, 0x01, 7, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gain);
        tqvsim::clear_log(rx);
        device->setGain(SOAPY_SDR_RX, c.channel, "ATT", c.gain);
        const auto frames = sent();
        // Two frames are due because the automatic attenuator's factors depend on the attenuation
        // and must be sent again when it changes. ASSERT stops the test here, since the lines
        // below index both frames.
        ASSERT_EQ(frames.size(), 2u);  // the attenuator, then the automatic attenuator
        EXPECT_EQ(frames[0], (Bytes{0xF5, c.sub, c.byte, 0, 0, 0, 0, 0}));
        EXPECT_EQ(frames[1][0], 0xB1);
        EXPECT_EQ(device->getGain(SOAPY_SDR_RX, c.channel, "ATT"), c.readBack);
    }
    // The cases leave channel 0 at 0.0 and channel 1 at 7.0, so 0.0 can be told apart from a read
    // of channel 1.
    EXPECT_EQ(device->getGain(SOAPY_SDR_RX, 5, "ATT"), 0.0);  // above 1 reads channel 0

    expectRefused([&] { device->setGain(SOAPY_SDR_RX, 0, "LNA", 1.0); }, "TQV650: unknown gain element LNA");
    // An infinite gain is refused, whereas a large finite one such as -35 is limited to the range.
    // The two must not be merged into one clamp.
    for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)})
        expectRefused([&] { device->setGain(SOAPY_SDR_RX, 0, "ATT", bad); }, "TQV650: gain must be a finite number");
    for (const size_t ch : {size_t(2), kHugeChannel, kMaxChannel})
        expectRefused([&] { device->setGain(SOAPY_SDR_RX, ch, "ATT", -3.0); },
                      "TQV650: channel " + std::to_string(ch) + " does not exist; channels are 0 and 1");
    EXPECT_EQ(device->getGain(SOAPY_SDR_RX, 0, "ATT"), 0.0);

    EXPECT_EQ(device->listGains(SOAPY_SDR_RX, 0), (std::vector<std::string>{"ATT", "PREAMP"}));
    EXPECT_EQ(device->listGains(SOAPY_SDR_RX, 1), (std::vector<std::string>{"ATT"}));
    // From -28 to 7 in steps of 1 there are 36 settings, which match the attenuator bytes 35 down
    // to 0.
    const auto att = device->getGainRange(SOAPY_SDR_RX, 1, "ATT");
    EXPECT_EQ(att.minimum(), -28.0);
    EXPECT_EQ(att.maximum(), 7.0);
    EXPECT_EQ(att.step(), 1.0);
    const auto preamp = device->getGainRange(SOAPY_SDR_RX, 0, "PREAMP");
    EXPECT_EQ(preamp.minimum(), 0.0);
    EXPECT_EQ(preamp.maximum(), 1.0);
    EXPECT_EQ(preamp.step(), 1.0);
}

TEST_F(TuningTest, PreampIsOnChannelZeroAboveHalf) {
    tqvsim::clear_log(rx);
    // The threshold is strict: 0.51 switches the preamplifier on, exactly 0.5 switches it off.
    // There is one state for the device, so channel 1 reads back what was set on channel 0,
    // although setting it through channel 1 is refused.
    device->setGain(SOAPY_SDR_RX, 0, "PREAMP", 0.51);
    EXPECT_EQ(device->getGain(SOAPY_SDR_RX, 1, "PREAMP"), 1.0);
    device->setGain(SOAPY_SDR_RX, 0, "PREAMP", 0.5);
    EXPECT_EQ(device->getGain(SOAPY_SDR_RX, 0, "PREAMP"), 0.0);
    EXPECT_EQ(sent(), (std::vector<Bytes>{controlRegister(0x80), controlRegister(0x00)}));
    expectRefused([&] { device->setGain(SOAPY_SDR_RX, 1, "PREAMP", 1.0); }, "TQV650: PREAMP exists on channel 0 only");
    expectRefused([&] { device->setGain(SOAPY_SDR_RX, 0, "PREAMP", std::nan("")); },
                  "TQV650: gain must be a finite number");
}

TEST_F(TuningTest, AutomaticAttenuatorFactorsFollowAttenuationAndCorrection) {
    // The expected factors fit 1024 * 10^(dB / 20), rounded, where dB is the smaller of the
    // correction and 28 minus the attenuation. For {20, 16} that is min(16, 8) = 8 dB, giving
    // 2572; for {-7, 36} it is min(36, 35) = 35 dB, giving 57584. At 28 dB of attenuation nothing
    // is left and the factor is 1024, meaning unity.
    const struct {
        double attenuation, correction;
        uint16_t factor;
    } cases[] = {
        {0, 16, 6461}, {20, 16, 2572}, {28, 16, 1024}, {30, 36, 1024}, {-7, 36, 57584}, {10, 18, 8134}, {5, 0, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attenuation);
        device->writeSetting("autoatt_correction", std::to_string(c.correction));
        // The factor uses the limited attenuation: asking for 30 dB counts as 28, so a correction
        // of 36 still ends at 1024.
        device->setGain(SOAPY_SDR_RX, 0, "ATT", -c.attenuation);
        EXPECT_EQ(tqvsim::state(rx).auto_att_factor[0], c.factor);
    }

    // Gain mode off: threshold 0; on: the stored threshold. Hold as stored.
    device->writeSetting("autoatt_correction", "16");
    // Attenuations of 0 and 20 dB with correction 16 give the factors 6461 and 2572 seen in both
    // frames below. Different values per channel would expose swapped factors.
    device->setGain(SOAPY_SDR_RX, 0, "ATT", 0.0);
    device->setGain(SOAPY_SDR_RX, 1, "ATT", -20.0);
    device->writeSetting("autoatt_threshold", "3");
    tqvsim::clear_log(rx);
    EXPECT_TRUE(device->hasGainMode(SOAPY_SDR_RX, 1));
    // The mode is shared: switched on through channel 1, it reads as on from channel 0, and
    // switching it off through channel 0 sends threshold 0 for the whole device.
    device->setGainMode(SOAPY_SDR_RX, 1, true);
    EXPECT_TRUE(device->getGainMode(SOAPY_SDR_RX, 0));
    device->setGainMode(SOAPY_SDR_RX, 0, false);
    EXPECT_EQ(sent(), (std::vector<Bytes>{autoAtt(3, 1048575, 6461, 2572), autoAtt(0, 1048575, 6461, 2572)}));
}

// Runs against a receiver that reports the parameter as its firmware version. The tests inherited
// from TuningTest are not repeated for these versions.
class OldFirmwareTest : public TuningTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    tqvsim::ReceiverConfig config() const override {
        tqvsim::ReceiverConfig c;
        c.firmware = GetParam();
        return c;
    }
};

TEST_P(OldFirmwareTest, AutomaticAttenuationIsSilentlySkipped) {
    tqvsim::clear_log(rx);
    // With newer firmware this call sends two frames; here the 0xB1 frame must be missing. The
    // four calls after it must send nothing, yet their values are stored and read back.
    device->setGain(SOAPY_SDR_RX, 0, "ATT", 0.0);
    device->setGainMode(SOAPY_SDR_RX, 0, true);
    device->writeSetting("autoatt_threshold", "2");
    device->writeSetting("autoatt_hold", "1000");
    device->writeSetting("autoatt_correction", "10");
    EXPECT_EQ(opcodes(rx), std::vector<uint8_t>{0xF5});  // the attenuator only
    EXPECT_TRUE(device->getGainMode(SOAPY_SDR_RX, 0));
    EXPECT_EQ(device->readSetting("autoatt_threshold"), "2");
    EXPECT_EQ(device->readSetting("autoatt_hold"), "1000");
    // The correction is returned as a floating-point number with six decimals, the threshold and
    // hold as plain integers.
    EXPECT_EQ(device->readSetting("autoatt_correction"), "10.000000");
}

// "222" sorts before "225", and so does "1000" (compared as text).
INSTANTIATE_TEST_SUITE_P(Firmware, OldFirmwareTest, ::testing::Values(0x222u, 0x1000u), [](const auto& info) {
    char text[16];
    // to_chars writes no terminating zero, so the string is built from the range up to the
    // returned end. Base 16 yields the names fw222 and fw1000.
    const auto end = std::to_chars(text, text + sizeof text, info.param, 16).ptr;
    return "fw" + std::string(text, end);
});

// A value beyond the range the module advertises is sent as the nearest
// limit, and the getters report what was sent, not what was asked.
TEST_F(TuningTest, OutOfRangeValuesAreClampedAndReadBackAsSent) {
    // The clock is sent in units of 100 kHz, low byte first: 200 MHz is 2000 = 0x07D0, so D0 07,
    // and 70 MHz is 700 = 0x02BC, so BC 02.
    const auto clock = [&] { return std::pair{tqvsim::state(rx).adc_clock_a, tqvsim::state(rx).adc_clock_b}; };
    const struct {
        const char* what;
        std::function<void()> set;
        std::function<double()> get;
        double readBack;
        std::function<bool()> sent;
    } cases[] = {
        {"master clock 1 GHz", [&] { device->setMasterClockRate(1e9); }, [&] { return device->getMasterClockRate(); },
         200e6,
         [&] {
             return clock() == std::pair<uint8_t, uint8_t>{0xD0, 0x07};
         }},
        {"sample rate after 1 GHz", [&] { device->setMasterClockRate(1e9); },
         [&] { return device->getSampleRate(SOAPY_SDR_RX, 0); }, 200e6 / 64, [] { return true; }},
        {"master clock 50 MHz", [&] { device->setMasterClockRate(50e6); }, [&] { return device->getMasterClockRate(); },
         70e6,
         [&] {
             return clock() == std::pair<uint8_t, uint8_t>{0xBC, 0x02};
         }},
        {"ATT -1000 dB", [&] { device->setGain(SOAPY_SDR_RX, 0, "ATT", -1000.0); },
         [&] { return device->getGain(SOAPY_SDR_RX, 0, "ATT"); }, -28.0,
         [&] { return tqvsim::state(rx).attenuator[0] == 35; }},
        {"ATT 1000 dB", [&] { device->setGain(SOAPY_SDR_RX, 1, "ATT", 1000.0); },
         [&] { return device->getGain(SOAPY_SDR_RX, 1, "ATT"); }, 7.0,
         [&] { return tqvsim::state(rx).attenuator[1] == 0; }},
        {"frequency 5 GHz", [&] { device->setFrequency(SOAPY_SDR_RX, 1, "RF", 5e9); },
         [&] { return device->getFrequency(SOAPY_SDR_RX, 1, "RF"); }, 2147483647.0,
         [&] { return tqvsim::state(rx).lo_hz[1] == 2147483647u; }},
    };
    // Each case sets first, then reads the getter and the receiver's state. Exact comparison of
    // doubles works because the limits and 200e6 / 64 = 3125000 are whole numbers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        EXPECT_EQ(c.get(), c.readBack);
        EXPECT_TRUE(c.sent());
    }
    // Each read-back is within the advertised range.
    EXPECT_EQ(device->getMasterClockRates().at(0).maximum(), 200e6);
    EXPECT_EQ(device->getGainRange(SOAPY_SDR_RX, 0, "ATT").minimum(), -28.0);
    EXPECT_EQ(device->getGainRange(SOAPY_SDR_RX, 1, "ATT").maximum(), 7.0);
    EXPECT_EQ(device->getFrequencyRange(SOAPY_SDR_RX, 1, "RF").at(0).maximum(), 2147483647.0);
}

TEST_F(TuningTest, FrequencyIsTruncatedAndSaturated) {
    tqvsim::clear_log(rx);
    // The frame carries 100 but the getter keeps 100.7, so dropping the fraction affects just the
    // sent value. Limiting to 2147483647 changes the stored value too.
    device->setFrequency(SOAPY_SDR_RX, 0, "RF", 100.7);
    device->setFrequency(SOAPY_SDR_RX, 1, "", 25e6);
    device->setFrequency(SOAPY_SDR_RX, 1, 5e9);  // the unnamed overload
    // Byte 1 is the channel, followed by the frequency in Hz as 32 bits, low byte first: 25 MHz is
    // 0x017D7840.
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0xB0, 0x00, 100, 0, 0, 0, 0, 0},
                                          {0xB0, 0x01, 0x40, 0x78, 0x7D, 0x01, 0, 0},
                                          {0xB0, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0}}));
    EXPECT_EQ(device->getFrequency(SOAPY_SDR_RX, 0, "RF"), 100.7);
    EXPECT_EQ(device->getFrequency(SOAPY_SDR_RX, 1), 2147483647.0);

    expectRefused([&] { device->setFrequency(SOAPY_SDR_RX, 0, "IF", 1e6); }, "TQV650: unknown tuning element IF");
    expectRefused([&] { device->setFrequency(SOAPY_SDR_RX, 0, "RF", -100.0); },
                  "TQV650: frequency must not be negative");
    // Negative infinity must get this text and not the one about negative values, so the finite
    // check has to come before the sign check.
    for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)})
        expectRefused([&] { device->setFrequency(SOAPY_SDR_RX, 0, "RF", bad); },
                      "TQV650: frequency must be a finite number");
    // 2^32 must not tune channel 0, SIZE_MAX must not tune both.
    for (const size_t ch : {size_t(2), kHugeChannel, kMaxChannel})
        expectRefused([&] { device->setFrequency(SOAPY_SDR_RX, ch, "RF", 1e6); },
                      "TQV650: channel " + std::to_string(ch) + " does not exist; channels are 0 and 1");
    EXPECT_EQ(device->getFrequency(SOAPY_SDR_RX, 0, "RF"), 100.7);

    EXPECT_EQ(device->listFrequencies(SOAPY_SDR_RX, 1), std::vector<std::string>{"RF"});
    // The range query ignores the element name, while setFrequency refuses one it does not know.
    const auto range = device->getFrequencyRange(SOAPY_SDR_RX, 0, "anything");
    ASSERT_EQ(range.size(), 1u);
    EXPECT_EQ(range[0].minimum(), 0.0);
    EXPECT_EQ(range[0].maximum(), 2147483647.0);
}

TEST_F(TuningTest, MasterClockIsStoredAsSentAndClockSourceResendsIt) {
    tqvsim::clear_log(rx);
    device->setMasterClockRate(50e6);  // sent as 70.0 MHz
    EXPECT_EQ(device->getMasterClockRate(), 70e6);
    EXPECT_EQ(device->getSampleRate(SOAPY_SDR_RX, 0), 70e6 / 64);
    device->setMasterClockRate(160e6);
    device->setClockSource("internal");
    EXPECT_EQ(device->getClockSource(), "internal");
    // An unknown source raises no error and keeps the current one, but the clock frame is still
    // sent again, hence the repeated 40 86 below.
    device->setClockSource("bogus");
    EXPECT_EQ(device->getClockSource(), "internal");
    device->setClockSource("gpsdo");
    EXPECT_EQ(device->getClockSource(), "gpsdo");
    // Bit 0x80 of the third byte selects the internal source. It is free because the highest clock
    // value, 2000, needs just 11 bits: 160 MHz is 0x0640, sent as 40 06 for gpsdo and 40 86 for
    // internal.
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0xF2, 0xBC, 0x02, 0},
                                          {0xF2, 0x40, 0x06, 0},
                                          {0xF2, 0x40, 0x86, 0},
                                          {0xF2, 0x40, 0x86, 0},
                                          {0xF2, 0x40, 0x06, 0}}));
    EXPECT_EQ(device->listClockSources(), (std::vector<std::string>{"internal", "gpsdo"}));
    expectRefused([&] { device->setMasterClockRate(std::nan("")); },
                  "TQV650: master clock rate must be a finite number");
    EXPECT_EQ(device->getMasterClockRate(), 160e6);
}
