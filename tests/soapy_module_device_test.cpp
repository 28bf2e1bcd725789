// The TQV650 SoapySDR module through the real SoapySDR: registration,
// enumeration, construction, device arguments, identity and the rate plan.
#include "soapy_module_fixture.h"
#include "wait_sim.h"

#include <SoapySDR/Version.hpp>

#include <chrono>
#include <thread>

using namespace soapy_test;

namespace {

// Gives a braced byte list a type, so it can be compared as a vector inside the check macros,
// where a bare braced list would not compile.
std::vector<uint8_t> frame(std::initializer_list<uint8_t> bytes) { return bytes; }

// The ADC-clock frame (without its sequence number) for a clock in MHz from
// the GPS-disciplined oscillator, firmware 222 or newer.
std::vector<uint8_t> clockFrame(double mhz, bool internal = false) {
    // The clock travels in tenths of a MHz. Adding 0.5 before the cast rounds to the nearest step,
    // because a product such as 70.4 * 10 may land just below 704 and the cast alone would cut it
    // to 703.
    const auto v = uint32_t(mhz * 10 + 0.5);
    // Low byte first, then the upper seven bits, with bit 7 of that byte marking the internal
    // source. 128.0 MHz gives 1280 = 0x0500, so the bytes are F2 00 05 00.
    return {0xF2, uint8_t(v & 0xFF), uint8_t((internal ? 0x80 : 0) | ((v >> 8) & 0x7F)), 0};
}

// Returns the text of the exception that make throws, or an empty string when the device opened. A
// device that does open is released at once, so the open-handle checks of the callers hold either
// way.
std::string makeError(const SoapySDR::Kwargs& args) {
    try {
        SoapySDR::Device* d = SoapySDR::Device::make(args);
        SoapySDR::Device::unmake(d);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// A second copy of the module on SoapySDR's search path would compete for the same driver key, and
// the other tests might then exercise the wrong build. Counting the loaded paths catches that.
TEST(SoapyModuleRegistration, OnlyTheTestModuleProvidesTheDriverKey) {
    useSimModule();
    const auto factories = SoapySDR::Registry::listFindFunctions();
    ASSERT_EQ(factories.count("tqv650"), 1u);
    int ours = 0;
    for (const auto& path : SoapySDR::listModules()) {
        if (path.find("SoapyTQV650") != std::string::npos) {
            ++ours;
            // Searching backwards from position 0 can match at the start alone, so this is a
            // "begins with" check on the folder.
            EXPECT_EQ(path.rfind(TQV_SIM_MODULE_DIR, 0), 0u) << path;
        }
    }
    EXPECT_EQ(ours, 1);
}

// Adds three receivers, the middle one refusing to open, and compares whole entries, so an extra
// or lost key fails as well. The listing must keep the order in which the receivers were added.
TEST(SoapyModuleEnumeration, ListsReceiversWithLabelsAndSerialFilter) {
    useSimModule();
    tqvsim::reset();
    tqvsim::ReceiverConfig a;
    a.serial = "123456";
    tqvsim::ReceiverConfig busy;
    busy.serial = "222222";
    // The configured serial 222222 must not show up in the listing: a receiver that cannot be
    // opened is listed with an empty serial, which also explains the two spaces in its label.
    busy.no_access = true;
    tqvsim::ReceiverConfig b;
    b.serial = "7";
    tqvsim::add_receiver(a);
    tqvsim::add_receiver(busy);
    tqvsim::add_receiver(b);

    const auto all = findDirect({{"driver", "tqv650"}});
    ASSERT_EQ(all.size(), 3u);
    const SoapySDR::Kwargs expected0{{"driver", "tqv650"}, {"label", "TQV650 123456"}, {"serial", "123456"}};
    const SoapySDR::Kwargs expected1{
        {"driver", "tqv650"}, {"label", "TQV650  (in use)"}, {"serial", ""}, {"unavailable", "permission"}};
    const SoapySDR::Kwargs expected2{{"driver", "tqv650"}, {"label", "TQV650 7"}, {"serial", "7"}};
    EXPECT_EQ(all[0], expected0);
    EXPECT_EQ(all[1], expected1);
    EXPECT_EQ(all[2], expected2);

    // The filter looks at the serial and ignores a key it does not know, here "other".
    const auto seven = findDirect({{"serial", "7"}, {"other", "x"}});
    ASSERT_EQ(seven.size(), 1u);
    EXPECT_EQ(seven[0].at("serial"), "7");
    // An empty serial matches only receivers whose serial text is empty.
    const auto empty = findDirect({{"serial", ""}});
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].at("label"), "TQV650  (in use)");
    // 12345 is the beginning of 123456, so an empty result shows that the whole serial has to
    // match, not a prefix.
    EXPECT_TRUE(findDirect({{"serial", "12345"}}).empty());

    tqvsim::reset();
    EXPECT_TRUE(findDirect({}).empty());
}

// Goes through three stages of failure, each with its own text: no device present, a device with
// another serial, and a bad argument value.
TEST(SoapyModuleEnumeration, MakeFailsWithTheOpenErrorText) {
    useSimModule();
    tqvsim::reset();
    EXPECT_EQ(makeError({{"driver", "tqv650"}}), "TQV650: no D3XX devices found (library libusb)");

    tqvsim::ReceiverConfig other;
    // Differs from the requested 12345 in the last digit. This receiver stays connected for the
    // refused values below, which name no serial, so their errors come from the value and not from
    // a missing device.
    other.serial = "12346";
    tqvsim::add_receiver(other);
    EXPECT_EQ(makeError({{"driver", "tqv650"}, {"serial", "12345"}}), "TQV650: no TQV650 device matched");

    // Values that are not decimal numbers fail before a receiver is opened,
    // naming the argument.
    const std::pair<SoapySDR::Kwargs, std::string> refused[] = {
        {{{"buffers", "many"}}, "TQV650: buffers must be a whole number, got 'many'"},
        {{{"buffers", "99999999999"}},
         "TQV650: buffers must be a whole number from -2147483648 to 2147483647, got '99999999999'"},
        {{{"ring_mb", "x"}}, "TQV650: ring_mb must be a whole number, got 'x'"},
        {{{"ring_mb", "-1"}}, "TQV650: ring_mb must not be negative, got '-1'"},
        {{{"ring_mb", "99999999999999999999"}},
         "TQV650: ring_mb must be a whole number below 18446744073709551616, got "
         "'99999999999999999999'"},
        // The ring is at most 4 GiB: 4096 MiB would need an 8 GiB ring.
        {{{"ring_mb", "4096"}}, "TQV650: requested ring size must be below 4 GiB"},
        // A ring size that would wrap past 2^64 bytes is refused, not shrunk.
        {{{"ring_mb", "17592186044416"}}, "TQV650: requested ring size must be below 4 GiB"},
    };
    // Each pair is copied, not referenced, because the driver key still has to be added and the
    // table is const. The wrapping case is 2^44 MiB, which is 2^64 bytes and would become 0 in
    // 64-bit arithmetic.
    for (auto [args, text] : refused) {
        args["driver"] = "tqv650";
        EXPECT_EQ(makeError(args), text);
    }
    EXPECT_EQ(tqvsim::open_handles(), 0);
}

// Runs each failure through find and then make, and checks the warnings of the two calls
// separately. It does not use the device fixture, since make is expected to fail here, so it
// installs and removes the log handler itself.
TEST(SoapyModuleEnumeration, WarningsSayWhyAReceiverCannotBeOpened) {
    useSimModule();
    LogCapture::install();
    struct Case {
        const char* name;
        bool no_access;  // opening fails: listed as in use
        bool in_use;     // claiming fails: listed, but make fails
        const char* label;
        const char* unavailable;  // the listing's cause, or null when it has none
        std::vector<std::string> findWarnings;
        std::vector<std::string> makeWarnings;
    } cases[] = {
        {"no permission",
         true,
         false,
         "TQV650  (in use)",
         "permission",
         {"TQV650: cannot open USB device 1-1 (LIBUSB_ERROR_ACCESS: no permission; the user "
          "needs access to the device, for example through a udev rule)"},
         // make lists the receivers twice: SoapySDR's enumeration and the open.
         std::vector<std::string>(2,
                                  "TQV650: cannot open USB device 1-1 (LIBUSB_ERROR_ACCESS: "
                                  "no permission; the user needs access to the device, for "
                                  "example through a udev rule)")},
        {"held by another program",
         false,
         true,
         "TQV650 123456",
         nullptr,
         {},
         {"TQV650: cannot claim USB device 1-1 (LIBUSB_ERROR_BUSY: held by another program or "
          "driver)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tqvsim::reset();
        tqvsim::ReceiverConfig cfg;
        cfg.no_access = c.no_access;
        cfg.in_use = c.in_use;
        tqvsim::add_receiver(cfg);
        // Drops lines logged by earlier steps, so the first take below holds what find logged and
        // nothing else.
        LogCapture::clear();
        const auto found = findDirect({});
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].at("label"), c.label);
        EXPECT_EQ(found[0].count("unavailable"), c.unavailable ? 1u : 0u);
        if (c.unavailable) {
            EXPECT_EQ(found[0].at("unavailable"), c.unavailable);
        }
        // Taking the lines also empties the store, whatever their level, so the later take sees
        // just the warnings of make. For the receiver held by another program this list is empty:
        // listing it does not run into the failed claim.
        EXPECT_EQ(LogCapture::take(SOAPY_SDR_WARNING), c.findWarnings);
        // The open error names the cause too.
        EXPECT_EQ(makeError({{"driver", "tqv650"}}),
                  c.in_use ? "TQV650: FT_Create failed: held by another program or driver"
                           : "TQV650: device  cannot be opened: no permission; the user needs access "
                             "to the device, for example through a udev rule");
        EXPECT_EQ(LogCapture::take(SOAPY_SDR_WARNING), c.makeWarnings);
        EXPECT_EQ(tqvsim::open_handles(), 0);
    }
    SoapySDR::registerLogHandler(nullptr);
}

class SoapyModuleConstruction : public SimDeviceTest {};

// Relies on the fixture having opened the device already, so the log holds the complete opening
// sequence. The first four bytes of a frame are the sequence number, low byte first, counting from
// 1 without a gap.
TEST_F(SoapyModuleConstruction, SendsVersionRegisterPhaseAndInitialClock) {
    const auto frames = tqvsim::command_frames(rx);
    // The core's open: version, control register 0, unity channel-2
    // correction; then the class: version again and 128.0 MHz from the GPSDO.
    const std::vector<std::vector<uint8_t>> expected = {
        frame({1, 0, 0, 0, 0x12, 0, 0, 0}),
        frame({2, 0, 0, 0, 0xF5, 0x05, 0, 0, 0, 0, 0, 0}),
        frame({3, 0, 0, 0, 0xB0, 0x09, 0x00, 0x20, 0, 0, 0, 0}),
        frame({4, 0, 0, 0, 0x12, 0, 0, 0}),
        frame({5, 0, 0, 0, 0xF2, 0x00, 0x05, 0x00}),
    };
    // The order matters as much as the content. In the third frame 00 20 is 0x2000 = 8192, the
    // unity magnitude, followed by a zero angle; in the last, 00 05 is 1280 tenths of a MHz.
    EXPECT_EQ(frames, expected);

    EXPECT_EQ(device->getDriverKey(), "tqv650");
    EXPECT_EQ(device->getHardwareKey(), "TQV650");
    const SoapySDR::Kwargs info{{"firmware", "225"}, {"serial", "123456"}};
    EXPECT_EQ(device->getHardwareInfo(), info);
    EXPECT_EQ(device->readSetting("firmware"), "225");
    EXPECT_EQ(device->getNumChannels(SOAPY_SDR_RX), 2u);
    EXPECT_EQ(device->getNumChannels(SOAPY_SDR_TX), 0u);
    EXPECT_FALSE(device->getFullDuplex(SOAPY_SDR_RX, 0));
    EXPECT_FALSE(device->getFullDuplex(SOAPY_SDR_RX, 1));
    // The initial clock of 128 MHz divided by 64.
    EXPECT_DOUBLE_EQ(device->getSampleRate(SOAPY_SDR_RX, 0), 2000000.0);
    EXPECT_DOUBLE_EQ(device->getMasterClockRate(), 128000000.0);
    EXPECT_EQ(device->getClockSource(), "gpsdo");
    EXPECT_TRUE(LogCapture::take(SOAPY_SDR_WARNING).empty());
}

class SoapyModuleDeviceArgs : public SimDeviceTest {
protected:
    // SetUp passes these to make before the test body runs. They mix keys used for finding the
    // device, valid settings, an unknown key and a value in the wrong case.
    SoapySDR::Kwargs makeArgs() const override {
        return {{"driver", "tqv650"},     {"serial", "123456"}, {"label", "anything"}, {"dsp_mode", "SEPARATE"},
                {"iq_bits", "24"},        {"phase_mag", "100"}, {"phase_deg", "90"},   {"foo", "1"},
                {"ant_power_ch1", "12v"}, {"buffers", "32"},    {"ring_mb", "1"}};
    }
};

// Kwargs is a sorted map, so settings are applied alphabetically, whatever order the caller wrote
// them in. A refused setting costs a warning but does not stop the device from opening, unlike a
// bad buffers or ring_mb value.
TEST_F(SoapyModuleDeviceArgs, AppliesSettingsInKeyOrderAndWarnsAboutRefusedOnes) {
    // dsp_mode and iq_bits are only stored; phase_deg comes before phase_mag.
    const auto frames = framesWithoutSequence(rx);
    // The five frames of a plain opening plus one for each phase setting.
    ASSERT_EQ(frames.size(), 7u);
    // The angle is a fraction of a 65536-step turn: 90 / 360 * 65536 = 16384 = 0x4000. The
    // magnitude is still at unity because phase_mag has not been applied yet; its frame then
    // repeats the angle.
    EXPECT_EQ(frames[5], frame({0xB0, 0x09, 0x00, 0x20, 0x00, 0x40, 0, 0}));  // 8192, 90 deg
    EXPECT_EQ(frames[6], frame({0xB0, 0x09, 0x64, 0x00, 0x00, 0x40, 0, 0}));  // 100, 90 deg
    EXPECT_EQ(device->readSetting("dsp_mode"), "SEPARATE");
    EXPECT_EQ(device->readSetting("iq_bits"), "24");
    EXPECT_EQ(device->readSetting("phase_mag"), "100");
    EXPECT_EQ(device->readSetting("phase_deg"), "90.000000");

    const std::vector<std::string> warnings = {
        "TQV650: ignoring device argument ant_power_ch1=12v: TQV650: antenna power must be OFF, "
        "12V or CONTROL",
        "TQV650: ignoring device argument foo=1: TQV650: unknown setting foo",
    };
    EXPECT_EQ(LogCapture::take(SOAPY_SDR_WARNING), warnings);
    // The refused value left the earlier state in place.
    EXPECT_EQ(device->readSetting("ant_power_ch1"), "OFF");
}

TEST_F(SoapyModuleDeviceArgs, BuffersAndRingSizeReachTheCore) {
    // 32 transfers in flight instead of the default 256.
    EXPECT_TRUE(tqvsim::wait_in_flight(rx, 30, testwait::default_timeout));
    // Together with the wait above this brackets the count around the requested 32, with some
    // slack for transfers completing meanwhile. The default of 256 would exceed it.
    EXPECT_LE(tqvsim::state(rx).transfers_in_flight, 33u);

    // A 1 MiB ring request gives a 2 MiB ring: 100 packets fill 19 percent.
    device->writeSetting("dsp_mode", "ADC1");
    device->writeSetting("iq_bits", "16");
    auto* stream = device->setupStream(SOAPY_SDR_RX, "CS16", {0}, {});
    ASSERT_EQ(device->activateStream(stream), 0);
    // Stops the paced flow, so that from here on packets arrive only when the test pushes them and
    // the fill level can be calculated.
    tqvsim::set_mode(rx, tqvsim::Mode::manual);
    ASSERT_TRUE(testwait::reads_back(rx, 32));
    // Empty the ring; nothing more arrives.
    std::vector<int16_t> buf(2 * 65536);
    void* buffs[1] = {buf.data()};
    int flags = 0;
    long long t = 0;
    // A timeout after 20 ms without data is the sign that the ring is empty; other results keep
    // the loop going.
    while (device->readStream(stream, buffs, 65536, flags, t, 20000) != SOAPY_SDR_TIMEOUT) {
    }
    device->readSensor("ring_usage");  // forget the peak so far
    // Baseline for the wait below. It is read after the paced flow has stopped, so the 100 pushed
    // packets are the whole difference.
    const uint64_t sent = tqvsim::state(rx).packets_sent;
    for (int i = 0; i < 10; ++i) tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(10));
    // The sensor may be read only once the packets have been taken in, or it would show a lower
    // level. Ten transfers of ten packets at 4080 bytes make the 408000 bytes, or 19.45 percent,
    // shown as 19.
    ASSERT_TRUE(testwait::packets_taken(rx, sent, 100, 32));
    EXPECT_EQ(device->readSensor("ring_usage"), "19");  // 408000 * 100 / 2097152
    device->deactivateStream(stream);
    device->closeStream(stream);
}

// --- rate plan -------------------------------------------------------------------

struct RateCase {
    double rate;      // Hz
    double clockMhz;  // 0: refused
    int decimation;
};

class SoapyModuleRatePlan : public SimDeviceTest {};

// A rate is the clock divided by the decimation, with clocks from 70 to 200 MHz in 0.1 MHz steps.
// For 20 MHz, decimation 16 would need 320 MHz, which is too fast, so 8 with 160 MHz is chosen.
TEST_F(SoapyModuleRatePlan, PicksTheLargestDecimationOnTheClockGrid) {
    const RateCase cases[] = {
        {2e6, 128.0, 64},  {20e6, 160.0, 8},      {1.5e6, 96.0, 64}, {1.1e6, 70.4, 64}, {50e6, 200.0, 4},
        {100e6, 200.0, 2}, {1.09375e6, 70.0, 64}, {35e6, 140.0, 4},  {10e6, 160.0, 16}, {3.125e6, 200.0, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // Each rate must produce exactly one frame of its own. That includes 100 MHz after 50 MHz,
        // where the clock stays at 200 MHz and is sent again.
        tqvsim::clear_log(rx);
        device->setSampleRate(SOAPY_SDR_RX, 0, c.rate);
        const auto frames = framesWithoutSequence(rx);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], clockFrame(c.clockMhz));
        EXPECT_DOUBLE_EQ(device->getMasterClockRate(), c.clockMhz * 1e6);
        // The rate was set on channel 0 and is read on channel 1, as both channels share one clock
        // and decimation.
        EXPECT_DOUBLE_EQ(device->getSampleRate(SOAPY_SDR_RX, 1), c.clockMhz * 1e6 / c.decimation);
    }
}

// Covers each way to miss the grid: 1.23 MHz * 64 = 78.72 MHz falls between clock steps, 1.09 MHz
// * 64 = 69.76 MHz is too slow, and 100.05 MHz * 2 = 200.1 MHz is too fast. Such rates are
// refused, not rounded.
TEST_F(SoapyModuleRatePlan, RefusesRatesOffTheGridWithTheRateInTheText) {
    // Moves away from the initial 2 MHz, so the final checks can tell a kept rate from one reset
    // to its default.
    device->setSampleRate(SOAPY_SDR_RX, 0, 20e6);
    const std::pair<double, const char*> refused[] = {
        {1.23e6, "TQV650: no ADC clock and decimation give 1230000.000000 Hz"},
        {1.09e6, "TQV650: no ADC clock and decimation give 1090000.000000 Hz"},
        {100.05e6, "TQV650: no ADC clock and decimation give 100050000.000000 Hz"},
        {0.0, "TQV650: no ADC clock and decimation give 0.000000 Hz"},
        {-2e6, "TQV650: no ADC clock and decimation give -2000000.000000 Hz"},
        {std::nan(""), "TQV650: sample rate must be a finite number"},
        {INFINITY, "TQV650: sample rate must be a finite number"},
    };
    tqvsim::clear_log(rx);
    for (const auto& [rate, text] : refused) {
        SCOPED_TRACE(rate);
        try {
            device->setSampleRate(SOAPY_SDR_RX, 0, rate);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
    // A refusal must happen before anything is sent, leaving both the receiver and the reported
    // rate and clock as they were.
    EXPECT_TRUE(tqvsim::command_frames(rx).empty());
    EXPECT_DOUBLE_EQ(device->getSampleRate(SOAPY_SDR_RX, 0), 20e6);
    EXPECT_DOUBLE_EQ(device->getMasterClockRate(), 160e6);
}

// Each range is the clock range divided by one decimation, so its step shrinks too: 50 kHz at 2,
// but 1562.5 Hz at 64. Neighbouring ranges overlap; 40 MHz fits decimation 2 and 4, and the larger
// one is then used.
TEST_F(SoapyModuleRatePlan, RangesListOneRangePerDecimation) {
    const auto ranges = device->getSampleRateRange(SOAPY_SDR_RX, 0);
    const int decimations[] = {2, 4, 8, 16, 32, 64};
    ASSERT_EQ(ranges.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_DOUBLE_EQ(ranges[i].minimum(), 70e6 / decimations[i]);
        EXPECT_DOUBLE_EQ(ranges[i].maximum(), 200e6 / decimations[i]);
        EXPECT_DOUBLE_EQ(ranges[i].step(), 100e3 / decimations[i]);
    }
    const auto clocks = device->getMasterClockRates();
    ASSERT_EQ(clocks.size(), 1u);
    EXPECT_DOUBLE_EQ(clocks[0].minimum(), 70e6);
    EXPECT_DOUBLE_EQ(clocks[0].maximum(), 200e6);
    EXPECT_DOUBLE_EQ(clocks[0].step(), 100e3);
}
