// Compile-time check of the binding's function table against SoapySDR's own
// declarations. The only file that sees SoapySDR's headers; it emits no code.
// Our declarations come first: SoapySDR's headers define macros with the same
// names as the binding's constants.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "soapy_api.h"
#include "soapy_constants.h"

namespace {

namespace ours {
// Copied before SoapySDR's headers come in: afterwards the macro would replace the name behind
// soapy_lib:: and the constant could no longer be reached.
constexpr int tx = soapy_lib::SOAPY_SDR_TX, rx = soapy_lib::SOAPY_SDR_RX;
// The assertions below compare by index, so the order here must match theirs: codes[3] is the
// overflow code, -4.
constexpr int codes[] = {soapy_lib::SOAPY_SDR_TIMEOUT,       soapy_lib::SOAPY_SDR_STREAM_ERROR,
                         soapy_lib::SOAPY_SDR_CORRUPTION,    soapy_lib::SOAPY_SDR_OVERFLOW,
                         soapy_lib::SOAPY_SDR_NOT_SUPPORTED, soapy_lib::SOAPY_SDR_TIME_ERROR,
                         soapy_lib::SOAPY_SDR_UNDERFLOW};
// Listed from most to least severe, so levels[i] holds i + 1; levels[8] is 9.
constexpr int levels[] = {soapy_lib::SOAPY_SDR_FATAL,   soapy_lib::SOAPY_SDR_CRITICAL, soapy_lib::SOAPY_SDR_ERROR,
                          soapy_lib::SOAPY_SDR_WARNING, soapy_lib::SOAPY_SDR_NOTICE,   soapy_lib::SOAPY_SDR_INFO,
                          soapy_lib::SOAPY_SDR_DEBUG,   soapy_lib::SOAPY_SDR_TRACE,    soapy_lib::SOAPY_SDR_SSI};
}  // namespace ours

}  // namespace

#include <SoapySDR/Constants.h>
#include <SoapySDR/Device.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>
#include <SoapySDR/Logger.h>
#include <SoapySDR/Types.h>

namespace {

using soapy_lib::SoapyApi;

// The defaulted flag keeps sizeof away from types that aren't enums. same_param names this trait
// for return types too, and for void a sizeof would not be valid.
template <typename B, bool = std::is_enum_v<B>>
struct int_sized_enum : std::false_type {};
// An enum of another size is refused, because the binding passes a plain int in its place.
template <typename B>
struct int_sized_enum<B, true> : std::bool_constant<sizeof(B) == sizeof(int)> {};

// Same parameter: identical, or SoapySDR's log-level enum where we pass an int
// (an unnamed C enum can't be named by a declaration of our own; it is passed
// as an int-sized integer).
template <typename A, typename B>
constexpr bool same_param = std::is_same_v<A, B> || (std::is_same_v<A, int> && int_sized_enum<B>::value) ||
                            (std::is_pointer_v<A> && std::is_pointer_v<B> &&
                             std::is_same_v<std::remove_pointer_t<A>, soapy_lib::Kwargs> &&
                             std::is_same_v<std::remove_pointer_t<B>, SoapySDRKwargs>) ||
                            (std::is_pointer_v<A> && std::is_pointer_v<B> &&
                             std::is_same_v<std::remove_pointer_t<A>, const soapy_lib::Kwargs> &&
                             std::is_same_v<std::remove_pointer_t<B>, const SoapySDRKwargs>) ||
                            (std::is_same_v<A, soapy_lib::Kwargs> && std::is_same_v<B, SoapySDRKwargs>) ||
                            (std::is_same_v<A, soapy_lib::LOG_HANDLER> && std::is_same_v<B, SoapySDRLogHandler>);

// Fallback for anything that isn't a pair of plain function pointers; it makes the assertion fail
// instead of letting an unexpected type through.
template <typename A, typename B>
struct same_fn : std::false_type {};
// Return types and parameter lists are deduced separately for the two sides, so they can be
// compared piece by piece.
template <typename RA, typename... PA, typename RB, typename... PB>
struct same_fn<RA (*)(PA...), RB (*)(PB...)> {
    // The return type follows the same rule as a parameter. For a function without parameters,
    // such as SoapySDRDevice_lastError, the fold over the empty list is true and only the return
    // type decides.
    static constexpr bool value = sizeof...(PA) == sizeof...(PB) && same_param<RA, RB> && (same_param<PA, PB> && ...);
};

// The log handler type itself: (int, const char*) against (SoapySDRLogLevel, const char*).
static_assert(same_fn<soapy_lib::LOG_HANDLER, SoapySDRLogHandler>::value);

// Both operands stand inside decltype, so nothing is called and no link to the SoapySDR library
// arises. A function added to SoapyApi needs its own line below, or its prototype goes unchecked.
#define TQV_CHECK(name) static_assert(same_fn<decltype(SoapyApi::name), decltype(&::name)>::value, #name " differs")
TQV_CHECK(SoapySDRDevice_lastError);
TQV_CHECK(SoapySDR_errToStr);
TQV_CHECK(SoapySDRDevice_enumerateStrArgs);
TQV_CHECK(SoapySDRKwargsList_clear);
TQV_CHECK(SoapySDRDevice_makeStrArgs);
TQV_CHECK(SoapySDRDevice_unmake);
// Returns the record by value, which same_param accepts by type name; the layout assertions below
// make that match meaningful.
TQV_CHECK(SoapySDRDevice_getHardwareInfo);
TQV_CHECK(SoapySDRKwargs_clear);
TQV_CHECK(SoapySDRDevice_setSampleRate);
TQV_CHECK(SoapySDRDevice_getSampleRate);
TQV_CHECK(SoapySDRDevice_getMasterClockRate);
TQV_CHECK(SoapySDRDevice_setClockSource);
TQV_CHECK(SoapySDRDevice_setFrequency);
TQV_CHECK(SoapySDRDevice_setGainElement);
TQV_CHECK(SoapySDRDevice_setGainMode);
TQV_CHECK(SoapySDRDevice_setAntenna);
TQV_CHECK(SoapySDRDevice_writeSetting);
TQV_CHECK(SoapySDRDevice_readSetting);
TQV_CHECK(SoapySDRDevice_readSensor);
TQV_CHECK(SoapySDRDevice_readChannelSensor);
TQV_CHECK(SoapySDRDevice_setupStream);
TQV_CHECK(SoapySDRDevice_closeStream);
TQV_CHECK(SoapySDRDevice_getStreamMTU);
TQV_CHECK(SoapySDRDevice_activateStream);
TQV_CHECK(SoapySDRDevice_deactivateStream);
TQV_CHECK(SoapySDRDevice_readStream);
TQV_CHECK(SoapySDR_free);
TQV_CHECK(SoapySDR_registerLogHandler);
TQV_CHECK(SoapySDR_setLogLevel);
#undef TQV_CHECK

// same_param equates the two record types without looking inside them. Records cross the boundary
// unconverted, so size, alignment and offsets must agree as well.
static_assert(sizeof(soapy_lib::Kwargs) == sizeof(SoapySDRKwargs));
static_assert(alignof(soapy_lib::Kwargs) == alignof(SoapySDRKwargs));
// Size alone would miss swapped members: keys and vals have the same type, so exchanging them
// changes only their offsets.
static_assert(offsetof(soapy_lib::Kwargs, size) == offsetof(SoapySDRKwargs, size));
static_assert(offsetof(soapy_lib::Kwargs, keys) == offsetof(SoapySDRKwargs, keys));
static_assert(offsetof(soapy_lib::Kwargs, vals) == offsetof(SoapySDRKwargs, vals));

// After the includes, the bare names on the right are SoapySDR's own definitions, while ours::
// holds the values saved earlier.
static_assert(ours::tx == SOAPY_SDR_TX && ours::rx == SOAPY_SDR_RX);
static_assert(ours::codes[0] == SOAPY_SDR_TIMEOUT && ours::codes[1] == SOAPY_SDR_STREAM_ERROR &&
              ours::codes[2] == SOAPY_SDR_CORRUPTION && ours::codes[3] == SOAPY_SDR_OVERFLOW &&
              ours::codes[4] == SOAPY_SDR_NOT_SUPPORTED && ours::codes[5] == SOAPY_SDR_TIME_ERROR &&
              ours::codes[6] == SOAPY_SDR_UNDERFLOW);
static_assert(ours::levels[0] == SOAPY_SDR_FATAL && ours::levels[1] == SOAPY_SDR_CRITICAL &&
              ours::levels[2] == SOAPY_SDR_ERROR && ours::levels[3] == SOAPY_SDR_WARNING &&
              ours::levels[4] == SOAPY_SDR_NOTICE && ours::levels[5] == SOAPY_SDR_INFO &&
              ours::levels[6] == SOAPY_SDR_DEBUG && ours::levels[7] == SOAPY_SDR_TRACE &&
              ours::levels[8] == SOAPY_SDR_SSI);

// Compares contents at compile time; comparing the pointers would only compare addresses.
constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    // The loop stops at the first difference or at the end of a. "CS16" against "CS1" stops at '6'
    // and the terminator, giving false; equal texts stop with both at the terminator.
    return *a == *b;
}
static_assert(same_text(soapy_lib::FORMAT_CF32, SOAPY_SDR_CF32));
static_assert(same_text(soapy_lib::FORMAT_CS32, SOAPY_SDR_CS32));
static_assert(same_text(soapy_lib::FORMAT_CS16, SOAPY_SDR_CS16));

}  // namespace
