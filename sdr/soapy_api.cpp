/*
 * Fills the SoapySDR function table by looking up each entry point by name, through a loader and a
 * library handle that the caller supplies.
 */
#include "soapy_api.h"

#include "dynlib.h"

namespace soapy_lib {

// The table is returned only once the last lookup has succeeded; an exception on the way leaves
// the caller with no half-filled table.
SoapyApi resolve_api(DynLoader& loader, void* library) {
    SoapyApi api{};
// One name serves as both member and symbol text, so the two can't drift apart. The cast takes its
// type from the member and verifies nothing; soapy_api_check.cpp compares the prototypes.
#define TQV_RESOLVE(name) api.name = reinterpret_cast<decltype(api.name)>(loader.symbol(library, #name))
    TQV_RESOLVE(SoapySDRDevice_lastError);
    TQV_RESOLVE(SoapySDR_errToStr);
    TQV_RESOLVE(SoapySDRDevice_enumerateStrArgs);
    TQV_RESOLVE(SoapySDRKwargsList_clear);
    TQV_RESOLVE(SoapySDRDevice_makeStrArgs);
    TQV_RESOLVE(SoapySDRDevice_unmake);
    TQV_RESOLVE(SoapySDRDevice_getHardwareInfo);
    TQV_RESOLVE(SoapySDRKwargs_clear);
    TQV_RESOLVE(SoapySDRDevice_setSampleRate);
    TQV_RESOLVE(SoapySDRDevice_getSampleRate);
    TQV_RESOLVE(SoapySDRDevice_getMasterClockRate);
    TQV_RESOLVE(SoapySDRDevice_setClockSource);
    TQV_RESOLVE(SoapySDRDevice_setFrequency);
    TQV_RESOLVE(SoapySDRDevice_setGainElement);
    TQV_RESOLVE(SoapySDRDevice_setGainMode);
    TQV_RESOLVE(SoapySDRDevice_setAntenna);
    TQV_RESOLVE(SoapySDRDevice_writeSetting);
    TQV_RESOLVE(SoapySDRDevice_readSetting);
    TQV_RESOLVE(SoapySDRDevice_readSensor);
    TQV_RESOLVE(SoapySDRDevice_readChannelSensor);
    TQV_RESOLVE(SoapySDRDevice_setupStream);
    TQV_RESOLVE(SoapySDRDevice_closeStream);
    TQV_RESOLVE(SoapySDRDevice_getStreamMTU);
    TQV_RESOLVE(SoapySDRDevice_activateStream);
    TQV_RESOLVE(SoapySDRDevice_deactivateStream);
    TQV_RESOLVE(SoapySDRDevice_readStream);
    TQV_RESOLVE(SoapySDR_free);
    TQV_RESOLVE(SoapySDR_registerLogHandler);
    TQV_RESOLVE(SoapySDR_setLogLevel);
#undef TQV_RESOLVE
    return api;
}

}  // namespace soapy_lib
