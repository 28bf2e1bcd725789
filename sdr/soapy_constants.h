// SoapySDR's constants as the binding and the receiver communication use them.
#pragma once

namespace soapy_lib {

// Stream direction.
inline constexpr int SOAPY_SDR_TX = 0;
inline constexpr int SOAPY_SDR_RX = 1;

// Stream status codes.
inline constexpr int SOAPY_SDR_TIMEOUT = -1;
inline constexpr int SOAPY_SDR_STREAM_ERROR = -2;
inline constexpr int SOAPY_SDR_CORRUPTION = -3;
inline constexpr int SOAPY_SDR_OVERFLOW = -4;
inline constexpr int SOAPY_SDR_NOT_SUPPORTED = -5;
inline constexpr int SOAPY_SDR_TIME_ERROR = -6;
inline constexpr int SOAPY_SDR_UNDERFLOW = -7;

// Stream formats.
inline constexpr const char* FORMAT_CF32 = "CF32";
inline constexpr const char* FORMAT_CS32 = "CS32";
inline constexpr const char* FORMAT_CS16 = "CS16";

// Log levels; a smaller number is more severe.
inline constexpr int SOAPY_SDR_FATAL = 1;
inline constexpr int SOAPY_SDR_CRITICAL = 2;
inline constexpr int SOAPY_SDR_ERROR = 3;
inline constexpr int SOAPY_SDR_WARNING = 4;
inline constexpr int SOAPY_SDR_NOTICE = 5;
inline constexpr int SOAPY_SDR_INFO = 6;
inline constexpr int SOAPY_SDR_DEBUG = 7;
inline constexpr int SOAPY_SDR_TRACE = 8;
inline constexpr int SOAPY_SDR_SSI = 9;

}  // namespace soapy_lib
