// Operating-system error with a message of our own.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace soapy_lib {

// An operating-system or I/O failure whose what() is exactly the message it
// was built with (std::system_error would append the error code's text).
class OsError : public std::system_error {
public:
    explicit OsError(const std::string& message) : std::system_error(std::error_code()), text_(message) {}
    const char* what() const noexcept override { return text_.what(); }

private:
    std::runtime_error text_;  // reference-counted, nothrow copy
};

}  // namespace soapy_lib
