// Failures and returned strings of SoapySDR's C API.
#pragma once

#include <optional>
#include <string>

#include "os_error.h"

namespace soapy_lib {

// Raised when a SoapySDR call reports failure. Carries only its message,
// which names the failed operation and the best reason available.
class SoapyError : public OsError {
public:
    using OsError::OsError;
};

// The reason of the calling thread's last failed SoapySDR call: the driver's
// error text when there is one; else "unknown error" without a code; with a
// code, its name, " (", the code, "), no reason given - see the SoapySDR log".
std::string _last_error(std::optional<int> stream_code = std::nullopt);

// Throws SoapyError "<what> failed: <_last_error()>" when result is not 0.
void _check(int result, const std::string& what);

// Like _check, but the reason names the status code when the driver left none.
void _check_stream(int result, const std::string& what);

// Copies a string SoapySDR allocated for the caller and releases it with
// SoapySDR_free at once; null gives empty text and releases nothing.
std::string _take_string(void* pointer);

}  // namespace soapy_lib
