// The SoapySDR binding against the tests' stand-in SoapySDR library, which
// lies as resources/libSoapySDR.so beside this executable: every argument the
// binding passes, every text it builds, and the cases the real SoapySDR
// can't be made to produce (empty code names, invalid UTF-8, a missing
// function).
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dynlib.h"
#include "soapy_init.h"
#include "soapy_lib.h"
#include "soapy_lib_fake_soapy.h"

namespace {

using namespace soapy_lib;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Looks the symbol up through the handle the binding itself loaded, so both work on the same
// state. The lookup runs once; if it throws, the static stays uninitialised and the next call
// tries again.
fake::Soapy& fake_lib() {
    static fake::Soapy* soapy = [] {
        auto get = reinterpret_cast<fake::Soapy* (*)()>(dlsym(library_state().soapy, "fake_soapy"));
        if (get == nullptr) throw std::runtime_error("the stand-in SoapySDR library was not loaded");
        return get();
    }();
    return *soapy;
}

// Calls of the stand-in other than the last-error look-ups.
std::vector<fake::Call> device_calls() {
    // take_calls() empties the list, the error look-ups included, so a second call returns only
    // what was recorded since the first.
    std::vector<fake::Call> out;
    for (fake::Call& c : fake_lib().take_calls())
        if (c.fn != "lastError" && c.fn != "errToStr") out.push_back(std::move(c));
    return out;
}

// Returns a marker text when nothing is thrown, so a comparison with the expected message fails
// readably. Exceptions of other types pass through and fail the test.
std::string error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const SoapyError& e) {
        return e.what();
    }
    return "<no SoapyError>";
}

// Resets before the test against leftovers and afterwards for tests outside this fixture. reset()
// keeps the device handle, the log handler and the log level, so those carry over from one test to
// the next.
class SoapyLibFake : public ::testing::Test {
protected:
    void SetUp() override { fake_lib().reset(); }
    void TearDown() override { fake_lib().reset(); }
};

TEST_F(SoapyLibFake, BindingLoadedTheLibraryBesideTheExecutable) {
    const LibraryState& s = library_state();
    // The path is built from the executable's folder, so a system-wide SoapySDR would fail this
    // comparison.
    EXPECT_EQ(s.libpath, s.resource_dir + "/libSoapySDR.so");
    EXPECT_EQ(s.resource_dir, TQV_FAKE_SOAPY_DIR "/resources");
}

// ---- errors ------------------------------------------------------------------

TEST_F(SoapyLibFake, CheckPassesZeroWithoutLookingAtTheLastError) {
    // Zero means success for both checks. Even a last-error look-up would show up in the call
    // list, which must stay empty.
    _check(0, "setSampleRate");
    _check_stream(0, "activateStream");
    EXPECT_TRUE(fake_lib().take_calls().empty());
}

TEST_F(SoapyLibFake, CheckRaisesForAnyNonZeroResult) {
    // A positive result counts as a failure too. _check() leaves the code out: without a driver
    // text the message ends in plain "unknown error", with no number as in the stream variant.
    for (int result : {1, -1, -4}) {
        fake_lib().last_error = "TQV650: refused";
        EXPECT_EQ(error_text([&] { _check(result, "setSampleRate"); }), "setSampleRate failed: TQV650: refused");
        fake_lib().last_error = "";
        EXPECT_EQ(error_text([&] { _check(result, "setSampleRate"); }), "setSampleRate failed: unknown error");
    }
}

TEST_F(SoapyLibFake, SoapyErrorIsAnOperatingSystemError) {
    try {
        _check(-1, "setClockSource");
        FAIL();
    } catch (const std::system_error& e) {
        // The exact match matters, because the standard system_error usually appends the
        // description of its error code to what().
        EXPECT_STREQ(e.what(), "setClockSource failed: unknown error");
    }
}

TEST_F(SoapyLibFake, LastErrorTexts) {
    struct Case {
        const char* name;
        std::string last_error;
        bool default_names;
        std::optional<std::string> code_name;
        // Empty means that _last_error() gets no code, and so has no name or number to report.
        std::optional<int> code;
        std::string expected;
    };
    // The order of precedence: a driver text wins, then the name and number of the code, then
    // plain "unknown error". Code -2 without a text gives "STREAM_ERROR (-2), no reason given -
    // see the SoapySDR log"; an empty or null name is replaced by "unknown error", but the number
    // stays.
    const std::vector<Case> cases = {
        {"driver text wins over the code", "TQV650: boom", true, {}, -4, "TQV650: boom"},
        {"no text, no code", "", true, {}, {}, "unknown error"},
        {"no text, named code", "", true, {}, -2, "STREAM_ERROR (-2), no reason given - see the SoapySDR log"},
        {"empty code name", "", false, std::string(), -4, "unknown error (-4), no reason given - see the SoapySDR log"},
        {"null code name", "", false, std::nullopt, -7, "unknown error (-7), no reason given - see the SoapySDR log"},
        {"invalid UTF-8 in the driver text", "bad \xFF byte", true, {}, {}, "bad " + R + " byte"},
        {"invalid UTF-8 in the code name", "", false, std::string("X\xFE"), -3,
         "X" + R + " (-3), no reason given - see the SoapySDR log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_lib().last_error = c.last_error;
        fake_lib().err_name_default = c.default_names;
        fake_lib().err_name = c.code_name;
        EXPECT_EQ(_last_error(c.code), c.expected);
    }
}

TEST_F(SoapyLibFake, CheckStreamNamesTheStatusCode) {
    // With no driver text the status code supplies the reason. Once last_error is set, below, the
    // text stands alone and the code disappears from the message.
    EXPECT_EQ(error_text([] { _check_stream(SOAPY_SDR_STREAM_ERROR, "activateStream"); }),
              "activateStream failed: STREAM_ERROR (-2), no reason given - see the SoapySDR log");
    fake_lib().last_error = "TQV650: not set up";
    EXPECT_EQ(error_text([] { _check_stream(SOAPY_SDR_NOT_SUPPORTED, "activateStream"); }),
              "activateStream failed: TQV650: not set up");
}

TEST_F(SoapyLibFake, TakeStringCopiesAndFreesOnce) {
    // Null gives empty text and no call to free.
    EXPECT_EQ(_take_string(nullptr), "");
    EXPECT_TRUE(fake_lib().take_calls().empty());

    // Comes from malloc because _take_string() gives it back through SoapySDR_free(), which ends
    // in free(). Freeing it here as well would release it twice.
    char* text = static_cast<char*>(std::malloc(4));
    // The literal is split because a hex escape takes all the hex digits that follow, and b is
    // one. The four bytes are a, 0xFF, b and the terminator.
    std::memcpy(text,
                "a\xFF"
                "b",
                4);
    EXPECT_EQ(_take_string(text), "a" + R + "b");
    const auto calls = fake_lib().take_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].fn, "free");
    // Compares the address only; the memory has already been released.
    EXPECT_EQ(calls[0].ptr[0], text);
}

// ---- enumeration -------------------------------------------------------------

TEST_F(SoapyLibFake, EnumerationDecodesEveryRecordAndReleasesTheList) {
    // The second record brings the awkward input: a label with an invalid byte, and the key
    // "serial" twice, first empty and then "7".
    fake_lib().devices = {
        {{"driver", "tqv650"}, {"label", "TQV650 123456"}, {"serial", "123456"}},
        {{"driver", "tqv650"}, {"label", "TQV650 \xFF (in use)"}, {"serial", ""}, {"serial", "7"}},
    };
    const auto devices = enumerate_devices("driver=tqv650");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], (DeviceArgs{{"driver", "tqv650"}, {"label", "TQV650 123456"}, {"serial", "123456"}}));
    EXPECT_EQ(devices[1].at("label"), "TQV650 " + R + " (in use)");
    EXPECT_EQ(devices[1].at("serial"), "7");  // a repeated key keeps its later value
    const auto calls = fake_lib().take_calls();
    // Exactly two calls: a successful enumeration must not look up the last error.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].fn, "enumerateStrArgs");
    EXPECT_EQ(calls[0].text[0], "driver=tqv650");
    EXPECT_EQ(calls[1].fn, "KwargsList_clear");
    // The release must get the original array and its full count of 2, or records would leak.
    EXPECT_EQ(calls[1].ptr[0], fake_lib().enumerated);
    EXPECT_EQ(calls[1].num[0], 2);
}

// Zero devices and a failed enumeration look alike to the caller but differ in clean-up: the first
// comes with a real array to release, the second with null.
TEST_F(SoapyLibFake, EmptyOrFailedEnumerationGivesAnEmptyList) {
    EXPECT_TRUE(enumerate_devices().empty());  // count 0: the array is still released
    EXPECT_THAT(fake_lib().call_names(), ElementsAre("enumerateStrArgs", "KwargsList_clear"));

    fake_lib().enumerate_null = true;
    EXPECT_TRUE(enumerate_devices().empty());  // null: nothing released, no last error read
    EXPECT_THAT(fake_lib().call_names(), ElementsAre("enumerateStrArgs"));
}

// ---- log handler -------------------------------------------------------------

class SoapyLibLogHandler : public SoapyLibFake {
protected:
    // Collects what the installed sink receives, in order of arrival.
    std::vector<std::string> lines;
    // Calls the registered function pointer directly, the way the library would deliver a message.
    void log(int level, const char* message) { fake_lib().log_handler(level, message); }
};

TEST_F(SoapyLibLogHandler, RegistersAndFiltersAtTheDefaultLevel) {
    install_log_handler([this](const std::string& line) { lines.push_back(line); });
    // The handler is registered before the level is set, and the order is part of the expectation.
    EXPECT_THAT(fake_lib().call_names(), ElementsAre("registerLogHandler", "setLogLevel"));
    EXPECT_EQ(fake_lib().log_level, SOAPY_SDR_WARNING);
    // Lower numbers are more severe. The default threshold is WARNING, level 4, so of the levels 1
    // to 9 only 1 to 4 reach the sink.
    for (int level = 1; level <= 9; ++level) log(level, "x");
    EXPECT_THAT(lines,
                ElementsAre("SoapySDR FATAL: x", "SoapySDR CRITICAL: x", "SoapySDR ERROR: x", "SoapySDR WARNING: x"));
}

TEST_F(SoapyLibLogHandler, NamesUnknownLevelsByNumberAndDecodesMessages) {
    // With the threshold at 12, level 12 itself still passes and 13 is dropped. Level 12 has no
    // name and appears as its number; a null message becomes empty text after the prefix.
    install_log_handler([this](const std::string& line) { lines.push_back(line); }, 12);
    log(12, "y");
    log(4, nullptr);
    log(9, "lost \xFF");
    log(13, "too quiet");
    EXPECT_THAT(lines, ElementsAre("SoapySDR 12: y", "SoapySDR WARNING: ", "SoapySDR SSI: lost " + R));
}

TEST_F(SoapyLibLogHandler, ThrowingSinkDoesNotStopTheNextMessage) {
    int seen = 0;
    install_log_handler([&](const std::string& line) {
        ++seen;
        // The exception must not travel back through the C callback into the caller. Two sink
        // calls but one stored line show that the first message failed alone and the second was
        // still delivered.
        if (line.find("bad") != std::string::npos) throw std::runtime_error("sink failed");
        lines.push_back(line);
    });
    log(3, "bad");
    log(3, "good");
    EXPECT_EQ(seen, 2);
    EXPECT_THAT(lines, ElementsAre("SoapySDR ERROR: good"));
}

TEST_F(SoapyLibLogHandler, ReplacedHandlerStaysAliveWhileAnotherThreadLogs) {
    // A driver thread logs all the time while the handler is replaced; the
    // sanitizer build catches a handler freed under a running call.
    install_log_handler([](const std::string&) {});
    // The thread keeps calling this one pointer while sinks are exchanged, as a driver would. That
    // works only if every installation registers the same function, which is checked after the
    // loop.
    auto handler = fake_lib().log_handler;
    std::atomic<bool> stop{false};
    // Gives the sinks something to do with each message. The total isn't checked, since it depends
    // on how the threads are scheduled.
    std::atomic<long> delivered{0};
    std::thread logger([&] {
        while (!stop.load()) handler(SOAPY_SDR_ERROR, "from the driver thread");
    });
    for (int i = 0; i < 200; ++i) {
        // Each sink owns a heap string and reads it when called. If a replaced sink were destroyed
        // during a call, that read would touch freed memory, which the sanitizer reports.
        auto payload = std::make_shared<std::string>(std::to_string(i));
        install_log_handler([payload, &delivered](const std::string& line) {
            if (!line.empty() && !payload->empty()) delivered.fetch_add(1);
        });
    }
    // Must come before join(), as the thread's loop has no other way to end.
    stop = true;
    logger.join();
    EXPECT_EQ(fake_lib().log_handler, handler);  // one trampoline for every installation
    // The sinks from the loop refer to the local counter, so one without captures takes over
    // before the counter goes out of scope.
    install_log_handler([](const std::string&) {});
}

// ---- SoapyDevice -------------------------------------------------------------

TEST_F(SoapyLibFake, OpenFailureQuotesTheArguments) {
    fake_lib().make_fails = true;
    struct Case {
        std::string args, last_error, expected;
    };
    // The arguments are quoted in the manner of Python's repr: single quotes normally, double
    // quotes if the text holds only a single quote, and single quotes with a backslash if it holds
    // both. So serial=it's appears inside double quotes, while a='b" becomes 'a=\'b"'.
    for (const Case& c : {
             Case{"driver=tqv650", "SoapySDR::Device::make() no match",
                  "failed to open SDR ('driver=tqv650'): SoapySDR::Device::make() no match"},
             Case{"", "", "failed to open SDR (''): unknown error"},
             Case{"serial=it's", "x", "failed to open SDR (\"serial=it's\"): x"},
             Case{"a='b\"", "x", "failed to open SDR ('a=\\'b\"'): x"},
         }) {
        fake_lib().last_error = c.last_error;
        EXPECT_EQ(error_text([&] { SoapyDevice device(c.args); }), c.expected);
    }
    // Nothing was drained in the loop, so entry 0 is the make call of the first case.
    EXPECT_EQ(fake_lib().take_calls()[0].text[0], "driver=tqv650");
}

// Adds an open device without a stream to the base fixture. Making it is drained from the call
// list, so a test starts with an empty one.
class SoapyLibDevice : public SoapyLibFake {
protected:
    void SetUp() override {
        SoapyLibFake::SetUp();
        device = std::make_unique<SoapyDevice>("driver=tqv650,serial=123456");
        EXPECT_EQ(device->handle, fake_lib().device);
        EXPECT_EQ(device->stream, nullptr);
        EXPECT_EQ(device->stream_channels, 0u);
        fake_lib().take_calls();
    }
    void TearDown() override {
        // The device goes before the base reset, so that the calls its release makes are wiped
        // along with the rest.
        device.reset();
        SoapyLibFake::TearDown();
    }
    std::unique_ptr<SoapyDevice> device;
    const void* dev() const { return fake_lib().device; }
};

TEST_F(SoapyLibDevice, ConfigurationCallsPassTheirArguments) {
    struct Case {
        std::function<void(SoapyDevice&)> call;
        fake::Call expected;
    };
    // Read before the table is built, because the expected calls store the pointer itself.
    const void* d = fake_lib().device;
    // In the numbers, the leading 1 is the receive direction and a channel left out is 0. Setting
    // values pin the text form: integers stay plain, up to 18446744073709551615, while doubles
    // keep a mark of being one, so 12.0 is sent as "12.0" and 1.5e16 as "1.5e+16".
    const std::vector<Case> cases = {
        {[](SoapyDevice& s) { s.set_sample_rate(2e6); }, {"setSampleRate", {}, {1, 0, 2e6}, {d}}},
        {[](SoapyDevice& s) { s.set_sample_rate(50000000, 1); }, {"setSampleRate", {}, {1, 1, 5e7}, {d}}},
        {[](SoapyDevice& s) { s.set_clock_source("external"); }, {"setClockSource", {"external"}, {}, {d}}},
        {[](SoapyDevice& s) { s.set_frequency(7.1e6, 1); }, {"setFrequency", {}, {1, 1, 7.1e6}, {d, nullptr}}},
        {[](SoapyDevice& s) { s.set_gain("ATT", -12.5); }, {"setGainElement", {"ATT"}, {1, 0, -12.5}, {d}}},
        {[](SoapyDevice& s) { s.set_gain_mode(true, 1); }, {"setGainMode", {}, {1, 1, 1}, {d}}},
        {[](SoapyDevice& s) { s.set_gain_mode(false); }, {"setGainMode", {}, {1, 0, 0}, {d}}},
        {[](SoapyDevice& s) { s.set_antenna("HF2", 1); }, {"setAntenna", {"HF2"}, {1, 1}, {d}}},
        {[](SoapyDevice& s) { s.write_setting("dsp_mode", "PARALLEL"); },
         {"writeSetting", {"dsp_mode", "PARALLEL"}, {}, {d}}},
        {[](SoapyDevice& s) { s.write_setting("ring_mb", std::string("64")); },
         {"writeSetting", {"ring_mb", "64"}, {}, {d}}},
        {[](SoapyDevice& s) { s.write_setting("k", 16); }, {"writeSetting", {"k", "16"}, {}, {d}}},
        {[](SoapyDevice& s) { s.write_setting("k", int64_t{-40}); }, {"writeSetting", {"k", "-40"}, {}, {d}}},
        {[](SoapyDevice& s) { s.write_setting("k", uint64_t{18446744073709551615u}); },
         {"writeSetting", {"k", "18446744073709551615"}, {}, {d}}},
        {[](SoapyDevice& s) { s.write_setting("k", 12.0); }, {"writeSetting", {"k", "12.0"}, {}, {d}}},
        {[](SoapyDevice& s) { s.write_setting("k", -0.5); }, {"writeSetting", {"k", "-0.5"}, {}, {d}}},
        {[](SoapyDevice& s) { s.write_setting("k", 1e-05); }, {"writeSetting", {"k", "1e-05"}, {}, {d}}},
        {[](SoapyDevice& s) { s.write_setting("k", 1.5e16); }, {"writeSetting", {"k", "1.5e+16"}, {}, {d}}},
        {[](SoapyDevice& s) { s.write_setting("k", 0.0001); }, {"writeSetting", {"k", "0.0001"}, {}, {d}}},
    };
    for (const Case& c : cases) {
        // Adds the last text argument to the name, since many cases share writeSetting and would
        // look the same in a failure report.
        SCOPED_TRACE(c.expected.fn + (c.expected.text.empty() ? "" : " " + c.expected.text.back()));
        c.call(*device);
        // Drains the list for each case, so the count of 1 also shows that a setter makes no
        // further device call.
        const auto calls = device_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].fn, c.expected.fn);
        EXPECT_EQ(calls[0].text, c.expected.text);
        EXPECT_EQ(calls[0].num, c.expected.num);
        EXPECT_EQ(calls[0].ptr, c.expected.ptr);
    }
}

TEST_F(SoapyLibDevice, RefusedConfigurationNamesTheOperation) {
    // Set only now, after the fixture has opened the device. One value refuses all the setters, as
    // they share the same scripted result.
    fake_lib().result = -1;
    fake_lib().last_error = "TQV650: refused";
    struct Case {
        std::function<void(SoapyDevice&)> call;
        // The gain element and the setting key are part of the label, so the message tells which
        // one was refused.
        std::string label;
    };
    const std::vector<Case> cases = {
        {[](SoapyDevice& s) { s.set_sample_rate(1e6); }, "setSampleRate"},
        {[](SoapyDevice& s) { s.set_clock_source("x"); }, "setClockSource"},
        {[](SoapyDevice& s) { s.set_frequency(1e6); }, "setFrequency"},
        {[](SoapyDevice& s) { s.set_gain("PREAMP", 10); }, "setGain(PREAMP)"},
        {[](SoapyDevice& s) { s.set_gain_mode(true); }, "setGainMode"},
        {[](SoapyDevice& s) { s.set_antenna("VHF"); }, "setAntenna"},
        {[](SoapyDevice& s) { s.write_setting("dsp_mode", "X"); }, "writeSetting(dsp_mode)"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text([&] { c.call(*device); }), c.label + " failed: TQV650: refused");
    // A positive result is refused as well, and an empty driver text falls back to "unknown
    // error".
    fake_lib().result = 1;
    fake_lib().last_error = "";
    EXPECT_EQ(error_text([&] { device->set_sample_rate(1e6); }), "setSampleRate failed: unknown error");
}

TEST_F(SoapyLibDevice, ReadBacksReturnWhatSoapyGives) {
    fake_lib().sample_rate = 2.5e6;
    fake_lib().master_clock = 100e6;
    EXPECT_EQ(device->get_sample_rate(1), 2.5e6);
    EXPECT_EQ(device->get_master_clock_rate(), 100e6);
    const auto calls = device_calls();
    ASSERT_EQ(calls.size(), 2u);
    // Receive direction, then channel 1.
    EXPECT_EQ(calls[0].num, (std::vector<double>{1, 1}));
}

TEST_F(SoapyLibDevice, HardwareInfoIsDecodedAndClearedThroughTheCopy) {
    // The firmware text is split after the escape, because the 5 that follows is a hex digit and
    // would be read as part of it.
    fake_lib().hardware_info = {{"serial", "123456"},
                                {"firmware",
                                 "2\xFF"
                                 "5"}};
    EXPECT_EQ(device->get_hardware_info(),
              (std::map<std::string, std::string>{{"serial", "123456"}, {"firmware", "2" + R + "5"}}));
    auto calls = device_calls();
    // Fetching the record and clearing it, nothing else. Without the second call the record's keys
    // and values would leak.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].fn, "Kwargs_clear");
    EXPECT_EQ(calls[1].num[0], 2);

    // An empty record must be cleared too; the binding may not skip the release because the size
    // is 0.
    fake_lib().hardware_info.clear();
    EXPECT_TRUE(device->get_hardware_info().empty());
    EXPECT_THAT(fake_lib().call_names(), ElementsAre("getHardwareInfo", "Kwargs_clear"));
}

TEST_F(SoapyLibDevice, TextReadsFreeWhatTheyGetAndGiveEmptyTextForNull) {
    // The three readers share one contract: decode the text, free the library's copy once, and
    // turn null into empty text.
    const std::vector<std::function<std::string(SoapyDevice&)>> reads = {
        [](SoapyDevice& s) { return s.read_setting("dsp_mode"); },
        [](SoapyDevice& s) { return s.read_sensor("temperature"); },
        [](SoapyDevice& s) { return s.read_channel_sensor("overflow", 1); },
    };
    for (const auto& read : reads) {
        fake_lib().text_value = "true\xFF";
        EXPECT_EQ(read(*device), "true" + R);
        auto calls = device_calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].fn, "free");
        // The pointer freed must be the very one handed out, not a copy of the text.
        EXPECT_EQ(calls[1].ptr[0], fake_lib().texts.back());

        fake_lib().text_value.reset();
        EXPECT_EQ(read(*device), "");
        EXPECT_EQ(device_calls().size(), 1u);  // nothing to free
    }
    fake_lib().text_value = "x";
    device->read_channel_sensor("lock", 1);
    // Direction and channel reach the library in that order; the loop above checks only the texts
    // and the release.
    EXPECT_EQ(device_calls()[0].num, (std::vector<double>{1, 1}));
}

TEST_F(SoapyLibDevice, CloseReleasesStreamThenDeviceOnce) {
    device->setup_stream();
    // Saved first, because close() sets the member to null and the address is needed for the
    // comparison below.
    const void* stream = device->stream;
    device_calls();
    device->close();
    const auto calls = device_calls();
    ASSERT_EQ(calls.size(), 3u);
    // The order is fixed: the stream stops, then closes, and only then is the device released,
    // since both stream calls still need its handle.
    EXPECT_EQ(calls[0].fn, "deactivateStream");
    EXPECT_EQ(calls[1].fn, "closeStream");
    EXPECT_EQ(calls[1].ptr[1], stream);
    EXPECT_EQ(calls[2].fn, "unmake");
    EXPECT_EQ(device->handle, nullptr);
    EXPECT_EQ(device->stream, nullptr);
    EXPECT_EQ(device->stream_channels, 0u);
    // A second close finds no handle and must make no call, so the device is not released twice.
    device->close();
    EXPECT_TRUE(device_calls().empty());
}

TEST_F(SoapyLibDevice, ClosedDeviceNeverReachesSoapyWithANullHandle) {
    device->close();
    device_calls();
    struct Case {
        std::function<void(SoapyDevice&)> call;
        std::string text;
    };
    // Once closed, calls that change something throw with their usual label. Activation names the
    // missing stream instead, because close() dropped that as well.
    const std::vector<Case> refused = {
        {[](SoapyDevice& s) { s.set_sample_rate(1e6); }, "setSampleRate failed: device is closed"},
        {[](SoapyDevice& s) { s.set_gain("ATT", 0); }, "setGain(ATT) failed: device is closed"},
        {[](SoapyDevice& s) { s.write_setting("k", 1); }, "writeSetting(k) failed: device is closed"},
        {[](SoapyDevice& s) { s.setup_stream(); }, "setupStream failed: device is closed"},
        {[](SoapyDevice& s) { s.activate_stream(); }, "activateStream failed: no stream set up"},
    };
    for (const Case& c : refused) EXPECT_EQ(error_text([&] { c.call(*device); }), c.text);
    // Reads don't throw on a closed device but give neutral values: empty text, an empty map, 0.0,
    // and the stream error code as the result of read_stream().
    EXPECT_EQ(device->read_sensor("temperature"), "");
    EXPECT_TRUE(device->get_hardware_info().empty());
    EXPECT_EQ(device->get_sample_rate(), 0.0);
    void* buffers[1] = {nullptr};
    EXPECT_EQ(device->read_stream(buffers, 16).result, SOAPY_SDR_STREAM_ERROR);
    // Covers everything above: neither the refused calls nor the quiet reads may reach the
    // library.
    EXPECT_TRUE(device_calls().empty());
}

TEST_F(SoapyLibDevice, DestroyingAnOpenDeviceReleasesIt) {
    device->setup_stream({0, 1}, FORMAT_CS16);
    device_calls();
    // Destroying the object must release everything in the same order as an explicit close().
    device.reset();
    EXPECT_THAT(fake_lib().call_names(), ElementsAre("deactivateStream", "closeStream", "unmake"));
}

// ---- streams -----------------------------------------------------------------

TEST_F(SoapyLibDevice, SetupStreamPassesChannelsAndFormat) {
    struct Case {
        std::vector<size_t> channels;
        std::string format;
    };
    for (const Case& c : {Case{{0}, "CF32"}, Case{{0, 1}, "CS16"}, Case{{1}, "CS32"}}) {
        // The CF32 case leaves out both arguments and so checks the defaults, channel 0 and CF32.
        // The other cases pass theirs explicitly.
        STREAM_P stream = c.format == "CF32" ? device->setup_stream() : device->setup_stream(c.channels, c.format);
        EXPECT_EQ(stream, fake_lib().streams.back());
        EXPECT_EQ(device->stream, stream);
        EXPECT_EQ(device->stream_channels, c.channels.size());
        const fake::Call call = device_calls().back();
        EXPECT_EQ(call.fn, "setupStream");
        EXPECT_EQ(call.text, std::vector<std::string>{c.format});
        std::vector<double> num = {SOAPY_SDR_RX, double(c.channels.size())};
        for (size_t ch : c.channels) num.push_back(double(ch));
        EXPECT_EQ(call.num, num);
        EXPECT_EQ(call.ptr[1], nullptr);  // no stream arguments
        // Closed in each round, so that the next setup starts without a stored stream.
        device->close_stream();
        device_calls();
    }
}

TEST_F(SoapyLibDevice, SecondSetupClosesTheStoredStreamFirst) {
    device->setup_stream();
    // Kept because the second setup overwrites the member, and the closed stream must be shown to
    // be this one.
    const void* first = device->stream;
    device_calls();
    device->setup_stream({0, 1}, FORMAT_CS16);
    const auto calls = device_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].fn, "deactivateStream");
    EXPECT_EQ(calls[1].fn, "closeStream");
    EXPECT_EQ(calls[1].ptr[1], first);
    // The new stream is requested only after the old one is gone, so the device never holds two at
    // a time.
    EXPECT_EQ(calls[2].fn, "setupStream");
    EXPECT_EQ(device->stream_channels, 2u);
}

TEST_F(SoapyLibDevice, RefusedSetupLeavesNoStream) {
    device->setup_stream({0, 1}, FORMAT_CS16);
    // Set after a successful setup, so the refusal hits a device that already has a stream. That
    // one is closed before the attempt, which is why null is left and not the old pointer.
    fake_lib().setup_fails = true;
    fake_lib().last_error = "TQV650: format CF64 not supported";
    EXPECT_EQ(error_text([&] { device->setup_stream({0}, "CF64"); }),
              "setupStream failed: TQV650: format CF64 not supported");
    EXPECT_EQ(device->stream, nullptr);
    EXPECT_EQ(device->stream_channels, 0u);
    fake_lib().last_error = "";
    EXPECT_EQ(error_text([&] { device->setup_stream(); }), "setupStream failed: unknown error");
}

TEST_F(SoapyLibDevice, ActivateAndDeactivatePassZeros) {
    device->setup_stream();
    device_calls();
    device->activate_stream();
    device->deactivate_stream();
    const auto calls = device_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].fn, "activateStream");
    // Flags, time and element count are all 0.
    EXPECT_EQ(calls[0].num, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(calls[0].ptr, (std::vector<const void*>{dev(), device->stream}));
    EXPECT_EQ(calls[1].fn, "deactivateStream");
    EXPECT_EQ(calls[1].num, (std::vector<double>{0, 0}));
    EXPECT_NE(device->stream, nullptr);  // deactivation keeps the stream
}

TEST_F(SoapyLibDevice, RefusedActivationKeepsTheStream) {
    device->setup_stream();
    // Refuses activation alone; the stream was set up normally.
    fake_lib().activate_result = SOAPY_SDR_STREAM_ERROR;
    EXPECT_EQ(error_text([&] { device->activate_stream(); }),
              "activateStream failed: STREAM_ERROR (-2), no reason given - see the SoapySDR log");
    // The stream survives a refused start, so the caller can try again without another setup, as
    // the next activation does.
    EXPECT_NE(device->stream, nullptr);
    fake_lib().last_error = "TQV650: start failed";
    EXPECT_EQ(error_text([&] { device->activate_stream(); }), "activateStream failed: TQV650: start failed");
}

TEST_F(SoapyLibDevice, StreamCallsWithoutAStreamMakeNoCall) {
    // Without a stream these are silent no-ops, and the MTU reads 0. The second half repeats the
    // close on a device whose stream has already been closed.
    device->close_stream();
    device->deactivate_stream();
    EXPECT_EQ(device->get_stream_mtu(), 0u);
    EXPECT_TRUE(device_calls().empty());
    device->setup_stream();
    device->close_stream();
    device_calls();
    device->close_stream();
    EXPECT_TRUE(device_calls().empty());
}

TEST_F(SoapyLibDevice, ReadStreamHandsBackResultAndFlags) {
    device->setup_stream({0, 1}, FORMAT_CS16);
    fake_lib().mtu = 1020;
    EXPECT_EQ(device->get_stream_mtu(), 1020u);
    device_calls();
    int16_t a[8], b[8];
    void* buffers[2] = {a, b};
    struct Case {
        int result, flags;
    };
    // Timeout and overflow come back as results and are not thrown, so a read loop has to look at
    // the result itself.
    for (const Case& c : {Case{4, 0}, Case{SOAPY_SDR_TIMEOUT, 0}, Case{SOAPY_SDR_OVERFLOW, 2}}) {
        fake_lib().read_result = c.result;
        fake_lib().read_flags = c.flags;
        const auto [result, flags] = device->read_stream(buffers, 4);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(flags, c.flags);
        const fake::Call call = device_calls().at(0);
        // The last number is the default timeout of 100000 microseconds.
        EXPECT_EQ(call.num, (std::vector<double>{4, 0, 0, 100000}));  // flags and time start at 0
        EXPECT_EQ(call.ptr[2], static_cast<const void*>(buffers));    // the caller's array itself
    }
    // An explicit timeout replaces the default and is passed on unchanged, as the last recorded
    // number.
    device->read_stream(buffers, 8, 2500);
    EXPECT_EQ(device_calls().at(0).num.back(), 2500);
}

// ---- initialisation with a library that lacks a function ---------------------

TEST(SoapyLibPartial, MissingFunctionFailsTheInitialisationNamingIt) {
    Platform platform = native_platform();
    // Only the folder of this path counts: the library is looked for in resources beside it, which
    // leads to the partial build.
    platform.executable = TQV_FAKE_SOAPY_PARTIAL_DIR "/tqv650recorder";
    std::map<std::string, std::string> env;
    // Reports every variable as already set. A value that exists must be kept, so set_env may not
    // be called and the map stays empty to the end.
    platform.get_env = [](const char*) { return std::optional<std::string>("kept"); };
    platform.set_env = [&](const char* name, const std::string& value) { env[name] = value; };
    // Loading succeeds although a function is missing; the gap shows only when resolve_api() looks
    // the names up, which is why that call stands alone in the try block.
    const LibraryState state = load_library(platform);
    EXPECT_EQ(state.libpath, TQV_FAKE_SOAPY_PARTIAL_DIR "/resources/libSoapySDR.so");
    try {
        resolve_api(*platform.loader, state.soapy);
        FAIL() << "no exception";
    } catch (const DynLibError& e) {
        EXPECT_THAT(e.what(), HasSubstr("SoapySDR_setLogLevel"));
    }
    EXPECT_TRUE(env.empty());
}

TEST(SoapyLibPartial, MissingLibraryFileGivesTheLoadersError) {
    Platform platform = native_platform();
    // A folder that doesn't exist, so the library path built from it can't be opened.
    platform.executable = TQV_FAKE_SOAPY_DIR "/no/such/folder/prog";
    // Makes the variables look set, so the load has no reason to change the real environment of
    // the test process.
    platform.get_env = [](const char*) { return std::optional<std::string>("kept"); };
    try {
        load_library(platform);
        FAIL() << "no exception";
    } catch (const DynLibError& e) {
        // The loader's message must contain the full path that was tried, so a user can see where
        // the library was expected.
        EXPECT_THAT(e.what(), HasSubstr("no/such/folder/resources/libSoapySDR.so"));
    }
}

}  // namespace
