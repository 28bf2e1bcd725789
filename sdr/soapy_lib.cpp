#include "soapy_lib.h"

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>

#include "dynlib.h"
#include "soapy_init.h"
#include "soapy_text.h"

namespace soapy_lib {

const std::map<int, std::string> LOG_LEVEL_NAMES = {
    {SOAPY_SDR_FATAL, "FATAL"},     {SOAPY_SDR_CRITICAL, "CRITICAL"}, {SOAPY_SDR_ERROR, "ERROR"},
    {SOAPY_SDR_WARNING, "WARNING"}, {SOAPY_SDR_NOTICE, "NOTICE"},     {SOAPY_SDR_INFO, "INFO"},
    {SOAPY_SDR_DEBUG, "DEBUG"},     {SOAPY_SDR_TRACE, "TRACE"},       {SOAPY_SDR_SSI, "SSI"}};

namespace {

struct Binding {
    LibraryState state;
    SoapyApi table;
};

std::mutex init_mutex;
std::atomic<const Binding*> binding{nullptr};

const Binding& initialised() {
    const Binding* ready = binding.load(std::memory_order_acquire);
    if (ready != nullptr) return *ready;
    std::lock_guard lock(init_mutex);
    ready = binding.load(std::memory_order_relaxed);
    if (ready == nullptr) {
        const Platform platform = native_platform();
        // Lives for the whole process: SoapySDR is never unloaded.
        auto made = std::make_unique<Binding>();
        made->state = load_library(platform);
        made->table = resolve_api(*platform.loader, made->state.soapy);
        ready = made.release();
        binding.store(ready, std::memory_order_release);
    }
    return *ready;
}

// The installed log handler. SoapySDR holds only the address of the
// trampoline; a handler in use by a logging thread stays alive through the
// reference that thread took, even while another installation replaces it.
struct LogHandler {
    std::function<void(const std::string&)> sink;
    int level;
};
struct LogSlot {
    std::mutex mutex;
    std::shared_ptr<const LogHandler> log_callback;
};
// Never destroyed: a driver thread may still log while the process exits.
LogSlot& log_slot() {
    static LogSlot* slot = new LogSlot;
    return *slot;
}

std::shared_ptr<const LogHandler> current_handler() {
    LogSlot& slot = log_slot();
    std::lock_guard lock(slot.mutex);
    return slot.log_callback;
}

void log_trampoline(int log_level, const char* message) noexcept {
    try {
        const std::shared_ptr<const LogHandler> handler = current_handler();
        if (!handler || log_level > handler->level) return;
        const auto named = LOG_LEVEL_NAMES.find(log_level);
        std::string name;
        if (named != LOG_LEVEL_NAMES.end()) {
            name = named->second;
        } else {
            char digits[16];
            name.assign(digits, std::to_chars(digits, digits + sizeof digits, log_level).ptr);
        }
        handler->sink("SoapySDR " + name + ": " + decode_c_string(message));
    } catch (...) {
        // Nothing may cross into SoapySDR or the driver thread that logged.
    }
}

}  // namespace

void initialise() { initialised(); }

const SoapyApi& api() { return initialised().table; }

const LibraryState& library_state() { return initialised().state; }

std::vector<DeviceArgs> enumerate_devices(const std::string& filter_args) {
    const SoapyApi& soapy = api();
    size_t length = 0;
    Kwargs* list = soapy.SoapySDRDevice_enumerateStrArgs(filter_args.c_str(), &length);
    std::vector<DeviceArgs> devices;
    if (list == nullptr) return devices;
    struct Release {
        const SoapyApi& soapy;
        Kwargs* list;
        size_t length;
        ~Release() { soapy.SoapySDRKwargsList_clear(list, length); }
    } release{soapy, list, length};
    devices.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        DeviceArgs device;
        for (size_t k = 0; k < list[i].size; ++k)
            device[decode_c_string(list[i].keys[k])] = decode_c_string(list[i].vals[k]);
        devices.push_back(std::move(device));
    }
    return devices;
}

void install_log_handler(std::function<void(const std::string&)> sink, int level) {
    const SoapyApi& soapy = api();
    auto handler = std::make_shared<const LogHandler>(LogHandler{std::move(sink), level});
    {
        LogSlot& slot = log_slot();
        std::lock_guard lock(slot.mutex);
        slot.log_callback.swap(handler);
    }
    soapy.SoapySDR_registerLogHandler(&log_trampoline);
    // `handler` now holds the earlier installation; it is freed here, or by
    // the last thread still running it.
    soapy.SoapySDR_setLogLevel(level);
}

}  // namespace soapy_lib
