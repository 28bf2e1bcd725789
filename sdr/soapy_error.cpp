/*
 * Turns SoapySDR status codes and error text into SoapyError exceptions, and copies strings the
 * library allocated into owned, decoded text.
 */
#include "soapy_error.h"

#include <charconv>

#include "soapy_lib.h"
#include "soapy_text.h"

namespace soapy_lib {

std::string _last_error(std::optional<int> stream_code) {
    const SoapyApi& soapy = api();
    std::string error = decode_c_string(soapy.SoapySDRDevice_lastError());
    if (!error.empty()) return error;
    if (!stream_code) return "unknown error";
    std::string name = decode_c_string(soapy.SoapySDR_errToStr(*stream_code));
    if (name.empty()) name = "unknown error";
    // Sixteen characters are enough for a 32-bit int, which takes at most 11 with its sign.
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, *stream_code).ptr;
    return name + " (" + std::string(digits, end) + "), no reason given - see the SoapySDR log";
}

void _check(int result, const std::string& what) {
    if (result == 0) return;
    throw SoapyError(what + " failed: " + _last_error());
}

void _check_stream(int result, const std::string& what) {
    if (result == 0) return;
    throw SoapyError(what + " failed: " + _last_error(result));
}

std::string _take_string(void* pointer) {
    if (pointer == nullptr) return {};
    // Frees the pointer on leaving the function, also when decoding throws; the returned copy is
    // made before that.
    struct Release {
        void* pointer;
        ~Release() { api().SoapySDR_free(pointer); }
    } release{pointer};
    return decode_c_string(static_cast<const char*>(pointer));
}

}  // namespace soapy_lib
