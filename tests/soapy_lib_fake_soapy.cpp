// The tests' stand-in SoapySDR library (see soapy_lib_fake_soapy.h). Built
// twice: complete, and without SoapySDR_setLogLevel (FAKE_SOAPY_PARTIAL).
#include <cstdlib>
#include <cstring>

#include "soapy_lib_fake_soapy.h"

namespace {

// Exports SoapySDR's C functions for a test process: each one records its arguments and then,
// where it returns something, answers from the shared fake::Soapy object. A test obtains that
// object through fake_soapy(), fills in the answers, runs the binding and reads the recorded calls
// back. Records, lists, texts and streams are really allocated with the C allocator and handed to
// the caller, who has to give them back through the matching clear, close or free function.
struct Kwargs {
    size_t size;
    char** keys;
    char** vals;
};

// Allocated once and never deleted, so the object stays usable while other static objects are
// being destroyed at exit. The local static also makes the first use from several threads create
// just one object.
fake::Soapy& state() {
    static fake::Soapy* soapy = new fake::Soapy;
    return *soapy;
}

// Only its address matters: it serves as the non-null device handle, the same one for every
// successful make.
int device_token;

// The lock covers just the append and is the same one take_calls() holds, so calls may be recorded
// from one thread while another drains the list.
void record(fake::Call call) {
    fake::Soapy& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.push_back(std::move(call));
}

// Gives null a text of its own, so that a test can tell a null argument from an empty one;
// building a std::string from null is undefined.
std::string text(const char* t) { return t == nullptr ? "<null>" : t; }

// Uses malloc because the receiver's release ends in free(). The extra byte is the terminator:
// "abc" takes 4 bytes.
char* copy(const std::string& t) {
    char* out = static_cast<char*>(std::malloc(t.size() + 1));
    std::memcpy(out, t.c_str(), t.size() + 1);
    return out;
}

// The caller owns the result and releases it with clear_record(). No pairs leave both arrays null
// with size 0, which clear_record() accepts because free(nullptr) does nothing.
Kwargs make_record(const fake::Pairs& pairs) {
    Kwargs k{pairs.size(), nullptr, nullptr};
    if (!pairs.empty()) {
        k.keys = static_cast<char**>(std::calloc(pairs.size(), sizeof(char*)));
        k.vals = static_cast<char**>(std::calloc(pairs.size(), sizeof(char*)));
        for (size_t i = 0; i < pairs.size(); ++i) {
            k.keys[i] = copy(pairs[i].first);
            k.vals[i] = copy(pairs[i].second);
        }
    }
    return k;
}

// Frees the texts before the arrays that point to them. The record ends up empty, so clearing it a
// second time frees nothing.
void clear_record(Kwargs* k) {
    for (size_t i = 0; i < k->size; ++i) {
        std::free(k->keys[i]);
        std::free(k->vals[i]);
    }
    std::free(k->keys);
    std::free(k->vals);
    *k = Kwargs{0, nullptr, nullptr};
}

// Without a scripted text the answer is null. Otherwise each call makes a new copy and notes its
// address in texts, so a test can check that this very pointer comes back to SoapySDR_free().
char* hand_out_text() {
    fake::Soapy& s = state();
    if (!s.text_value) return nullptr;
    char* out = copy(*s.text_value);
    s.texts.push_back(out);
    return out;
}

}  // namespace

// C linkage keeps the plain names that dlsym looks up, and default visibility exports them even
// when the library is built with hidden symbols.
#define FAKE_API extern "C" __attribute__((visibility("default")))

FAKE_API fake::Soapy* fake_soapy() { return &state(); }

// Points into the shared string: the caller must not free it, and it holds only until the test
// changes last_error.
FAKE_API const char* SoapySDRDevice_lastError() {
    record({"lastError", {}, {}, {}});
    return state().last_error.c_str();
}

FAKE_API const char* SoapySDR_errToStr(int code) {
    record({"errToStr", {}, {double(code)}, {}});
    fake::Soapy& s = state();
    // With the default names, -4 gives "OVERFLOW" and an unlisted code such as -7 gives "UNKNOWN".
    // Otherwise err_name decides, and can also be empty or, as nullopt, a null pointer.
    if (s.err_name_default) {
        switch (code) {
            case -1:
                return "TIMEOUT";
            case -2:
                return "STREAM_ERROR";
            case -4:
                return "OVERFLOW";
            default:
                return "UNKNOWN";
        }
    }
    return s.err_name ? s.err_name->c_str() : nullptr;
}

FAKE_API Kwargs* SoapySDRDevice_enumerateStrArgs(const char* args, size_t* length) {
    record({"enumerateStrArgs", {text(args)}, {}, {}});
    fake::Soapy& s = state();
    *length = s.devices.size();
    // The length is already stored at this point, so a null list can come with a count above zero.
    if (s.enumerate_null) return nullptr;
    // One element more than needed, so that zero devices still give a real array; calloc of zero
    // elements may return null, which here stands for failure.
    auto* list = static_cast<Kwargs*>(std::calloc(s.devices.size() + 1, sizeof(Kwargs)));
    for (size_t i = 0; i < s.devices.size(); ++i) list[i] = make_record(s.devices[i]);
    s.enumerated = list;
    return list;
}

// Frees the texts of each record and then the array itself, so the pointer must be the one
// enumeration returned and the length its count.
FAKE_API void SoapySDRKwargsList_clear(Kwargs* list, size_t length) {
    record({"KwargsList_clear", {}, {double(length)}, {list}});
    for (size_t i = 0; i < length; ++i) clear_record(&list[i]);
    std::free(list);
}

FAKE_API void* SoapySDRDevice_makeStrArgs(const char* args) {
    record({"makeStrArgs", {text(args)}, {}, {}});
    // A failed make is still recorded, but leaves the stored device handle as it was.
    if (state().make_fails) return nullptr;
    state().device = &device_token;
    return &device_token;
}

// Nothing is freed, since the handle is the address of a static variable; a release shows only in
// the recorded calls.
FAKE_API int SoapySDRDevice_unmake(void* device) {
    record({"unmake", {}, {}, {device}});
    return state().result;
}

// Hands over a freshly allocated record by value. The caller clears its own copy, whose address is
// unrelated to anything kept here.
FAKE_API Kwargs SoapySDRDevice_getHardwareInfo(const void* device) {
    record({"getHardwareInfo", {}, {}, {device}});
    return make_record(state().hardware_info);
}

FAKE_API void SoapySDRKwargs_clear(Kwargs* args) {
    // The size is recorded first, because clearing sets it to 0.
    record({"Kwargs_clear", {}, {double(args->size)}, {args}});
    clear_record(args);
}

// Numbers are recorded as doubles in parameter order, so one vector compares them all: direction
// 1, channel 0 and 2 MHz give {1, 0, 2e6}.
FAKE_API int SoapySDRDevice_setSampleRate(void* device, int direction, size_t channel, double rate) {
    record({"setSampleRate", {}, {double(direction), double(channel), rate}, {device}});
    return state().result;
}

FAKE_API double SoapySDRDevice_getSampleRate(const void* device, int direction, size_t channel) {
    record({"getSampleRate", {}, {double(direction), double(channel)}, {device}});
    return state().sample_rate;
}

FAKE_API double SoapySDRDevice_getMasterClockRate(const void* device) {
    record({"getMasterClockRate", {}, {}, {device}});
    return state().master_clock;
}

FAKE_API int SoapySDRDevice_setClockSource(void* device, const char* source) {
    record({"setClockSource", {text(source)}, {}, {device}});
    return state().result;
}

FAKE_API int SoapySDRDevice_setFrequency(void* device, int direction, size_t channel, double frequency,
                                         const Kwargs* args) {
    // The args pointer is recorded after the device, which lets a test see whether null was
    // passed.
    record({"setFrequency", {}, {double(direction), double(channel), frequency}, {device, args}});
    return state().result;
}

FAKE_API int SoapySDRDevice_setGainElement(void* device, int direction, size_t channel, const char* name,
                                           double value) {
    record({"setGainElement", {text(name)}, {double(direction), double(channel), value}, {device}});
    return state().result;
}

FAKE_API int SoapySDRDevice_setGainMode(void* device, int direction, size_t channel, bool automatic) {
    record({"setGainMode", {}, {double(direction), double(channel), double(automatic)}, {device}});
    return state().result;
}

FAKE_API int SoapySDRDevice_setAntenna(void* device, int direction, size_t channel, const char* name) {
    record({"setAntenna", {text(name)}, {double(direction), double(channel)}, {device}});
    return state().result;
}

FAKE_API int SoapySDRDevice_writeSetting(void* device, const char* key, const char* value) {
    record({"writeSetting", {text(key), text(value)}, {}, {device}});
    return state().result;
}

FAKE_API char* SoapySDRDevice_readSetting(const void* device, const char* key) {
    record({"readSetting", {text(key)}, {}, {device}});
    return hand_out_text();
}

FAKE_API char* SoapySDRDevice_readSensor(const void* device, const char* key) {
    record({"readSensor", {text(key)}, {}, {device}});
    return hand_out_text();
}

FAKE_API char* SoapySDRDevice_readChannelSensor(const void* device, int direction, size_t channel, const char* key) {
    record({"readChannelSensor", {text(key)}, {double(direction), double(channel)}, {device}});
    return hand_out_text();
}

FAKE_API void* SoapySDRDevice_setupStream(void* device, int direction, const char* format, const size_t* channels,
                                          size_t num_chans, const Kwargs* args) {
    fake::Call call{"setupStream", {text(format)}, {double(direction), double(num_chans)}, {device, args}};
    // The channel numbers follow direction and count: direction 1 with channels 0 and 1 gives {1,
    // 2, 0, 1}.
    for (size_t i = 0; i < num_chans; ++i) call.num.push_back(double(channels[i]));
    record(call);
    if (state().setup_fails) return nullptr;
    void* stream = std::malloc(16);  // leaks unless closed: the sanitizer sees it
    state().streams.push_back(stream);
    return stream;
}

FAKE_API int SoapySDRDevice_closeStream(void* device, void* stream) {
    record({"closeStream", {}, {}, {device, stream}});
    // The stream is released even when the scripted result reports an error.
    std::free(stream);
    return state().result;
}

FAKE_API size_t SoapySDRDevice_getStreamMTU(const void* device, void* stream) {
    record({"getStreamMTU", {}, {}, {device, stream}});
    return state().mtu;
}

FAKE_API int SoapySDRDevice_activateStream(void* device, void* stream, int flags, long long time_ns, size_t num_elems) {
    record({"activateStream", {}, {double(flags), double(time_ns), double(num_elems)}, {device, stream}});
    // Has an answer separate from result, so a test can refuse activation while the other calls
    // succeed.
    return state().activate_result;
}

FAKE_API int SoapySDRDevice_deactivateStream(void* device, void* stream, int flags, long long time_ns) {
    record({"deactivateStream", {}, {double(flags), double(time_ns)}, {device, stream}});
    return state().result;
}

FAKE_API int SoapySDRDevice_readStream(void* device, void* stream, void* const* buffs, size_t num_elems, int* flags,
                                       long long* time_ns, long timeout_us) {
    // Recorded before the outputs are overwritten, so the entry holds the flags and time the
    // caller passed in. The buffers themselves are left untouched.
    record({"readStream",
            {},
            {double(num_elems), double(*flags), double(*time_ns), double(timeout_us)},
            {device, stream, buffs}});
    *flags = state().read_flags;
    *time_ns = 123456789;
    return state().read_result;
}

FAKE_API void SoapySDR_free(void* pointer) {
    // Recorded before the release; afterwards the pointer serves only as an address to compare.
    record({"free", {}, {}, {pointer}});
    std::free(pointer);
}

FAKE_API void SoapySDR_registerLogHandler(void (*handler)(int, const char*)) {
    record({"registerLogHandler", {}, {}, {reinterpret_cast<const void*>(handler)}});
    // Kept so that a test can call the handler itself, as a driver that logs would. reset() leaves
    // it in place.
    state().log_handler = handler;
}

#ifndef FAKE_SOAPY_PARTIAL
FAKE_API void SoapySDR_setLogLevel(int level) {
    record({"setLogLevel", {}, {double(level)}, {}});
    state().log_level = level;
}
#endif
