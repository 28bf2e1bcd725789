// Control interface of the tests' stand-in SoapySDR library: it exports the
// C functions the binding resolves, records every call and answers as the
// test scripts it. Reached from a test with dlsym(handle, "fake_soapy").
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One call: the function's name without its "SoapySDRDevice_"/"SoapySDR_"
// prefix, its text arguments, its numeric arguments (directions, channels,
// values, flags, times, counts in order) and the pointers it received.
struct Call {
    std::string fn;
    std::vector<std::string> text;
    std::vector<double> num;
    std::vector<const void*> ptr;
};

struct Soapy {
    std::mutex mutex;
    std::vector<Call> calls;

    // Answers.
    std::string last_error;               // what lastError returns
    std::optional<std::string> err_name;  // errToStr: nullopt gives null
    bool err_name_default = true;         // errToStr gives SoapySDR's names
    int result = 0;                       // every int-returning configuration call
    bool make_fails = false;
    bool enumerate_null = false;
    std::vector<Pairs> devices;
    Pairs hardware_info;
    std::optional<std::string> text_value;  // readSetting/readSensor/readChannelSensor
    bool setup_fails = false;
    int activate_result = 0;
    int read_result = 0;
    int read_flags = 0;
    double sample_rate = 0.0;
    double master_clock = 0.0;
    size_t mtu = 0;

    // What the library handed out, for the test to compare.
    void* device = nullptr;            // handle of the last make
    std::vector<const void*> streams;  // every stream set up
    const void* enumerated = nullptr;  // array of the last enumeration
    std::vector<const void*> texts;    // every text handed out
    void (*log_handler)(int, const char*) = nullptr;
    int log_level = 0;

    void reset() {
        std::lock_guard lock(mutex);
        calls.clear();
        last_error.clear();
        err_name.reset();
        err_name_default = true;
        result = 0;
        make_fails = enumerate_null = setup_fails = false;
        devices.clear();
        hardware_info.clear();
        text_value.reset();
        activate_result = read_result = read_flags = 0;
        sample_rate = master_clock = 0.0;
        mtu = 0;
        enumerated = nullptr;
        streams.clear();
        texts.clear();
    }
    std::vector<Call> take_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    std::vector<std::string> call_names() {
        std::vector<std::string> names;
        for (const Call& c : take_calls()) names.push_back(c.fn);
        return names;
    }
};

}  // namespace fake
