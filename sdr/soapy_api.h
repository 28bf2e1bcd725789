// SoapySDR's C client API as the binding uses it: the one record that crosses
// the boundary, the opaque handles and the table of the 29 functions, resolved
// by name from the library loaded at run time. SoapySDR's own headers stay
// out of here: their macros would collide with the binding's constants.
#pragma once

#include <cstddef>

struct SoapySDRDevice;
struct SoapySDRStream;

namespace soapy_lib {

class DynLoader;

// Laid out exactly as SoapySDR's SoapySDRKwargs.
struct Kwargs {
    size_t size;
    char** keys;
    char** vals;
};

using DEVICE_P = SoapySDRDevice*;
using STREAM_P = SoapySDRStream*;
// SoapySDR's log handler: (log level, message).
using LOG_HANDLER = void (*)(int log_level, const char* message);

// Every function pointer carries SoapySDR's exact prototype (checked against
// SoapySDR's declarations at compile time). Members in resolution order.
struct SoapyApi {
    const char* (*SoapySDRDevice_lastError)();
    const char* (*SoapySDR_errToStr)(int error_code);
    Kwargs* (*SoapySDRDevice_enumerateStrArgs)(const char* args, size_t* length);
    void (*SoapySDRKwargsList_clear)(Kwargs* args, size_t length);
    DEVICE_P (*SoapySDRDevice_makeStrArgs)(const char* args);
    int (*SoapySDRDevice_unmake)(DEVICE_P device);
    Kwargs (*SoapySDRDevice_getHardwareInfo)(const SoapySDRDevice* device);
    void (*SoapySDRKwargs_clear)(Kwargs* args);
    int (*SoapySDRDevice_setSampleRate)(DEVICE_P device, int direction, size_t channel, double rate);
    double (*SoapySDRDevice_getSampleRate)(const SoapySDRDevice* device, int direction, size_t channel);
    double (*SoapySDRDevice_getMasterClockRate)(const SoapySDRDevice* device);
    int (*SoapySDRDevice_setClockSource)(DEVICE_P device, const char* source);
    int (*SoapySDRDevice_setFrequency)(DEVICE_P device, int direction, size_t channel, double frequency,
                                       const Kwargs* args);
    int (*SoapySDRDevice_setGainElement)(DEVICE_P device, int direction, size_t channel, const char* name,
                                         double value);
    int (*SoapySDRDevice_setGainMode)(DEVICE_P device, int direction, size_t channel, bool automatic);
    int (*SoapySDRDevice_setAntenna)(DEVICE_P device, int direction, size_t channel, const char* name);
    int (*SoapySDRDevice_writeSetting)(DEVICE_P device, const char* key, const char* value);
    // The three text reads hand out a string the caller releases with SoapySDR_free.
    char* (*SoapySDRDevice_readSetting)(const SoapySDRDevice* device, const char* key);
    char* (*SoapySDRDevice_readSensor)(const SoapySDRDevice* device, const char* key);
    char* (*SoapySDRDevice_readChannelSensor)(const SoapySDRDevice* device, int direction, size_t channel,
                                              const char* key);
    // The formatter takes the all-capitals type for a macro.
    // clang-format off
    STREAM_P (*SoapySDRDevice_setupStream)(DEVICE_P device, int direction, const char* format,
                                           const size_t* channels, size_t num_chans, const Kwargs* args);
    // clang-format on
    int (*SoapySDRDevice_closeStream)(DEVICE_P device, STREAM_P stream);
    size_t (*SoapySDRDevice_getStreamMTU)(const SoapySDRDevice* device, STREAM_P stream);
    int (*SoapySDRDevice_activateStream)(DEVICE_P device, STREAM_P stream, int flags, long long time_ns,
                                         size_t num_elems);
    int (*SoapySDRDevice_deactivateStream)(DEVICE_P device, STREAM_P stream, int flags, long long time_ns);
    int (*SoapySDRDevice_readStream)(DEVICE_P device, STREAM_P stream, void* const* buffs, size_t num_elems, int* flags,
                                     long long* time_ns, long timeout_us);
    void (*SoapySDR_free)(void* ptr);
    void (*SoapySDR_registerLogHandler)(LOG_HANDLER handler);
    void (*SoapySDR_setLogLevel)(int log_level);
};

// Resolves every function of the table, in order. A missing function throws
// the loader's DynLibError, which names it.
SoapyApi resolve_api(DynLoader& loader, void* library);

}  // namespace soapy_lib
