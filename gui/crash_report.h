// Texts about an exception being handled: its message for what the user
// reads, its kind and message for reports on the standard streams, and the
// crash report that the program entry writes to standard output when
// something escapes the application.
#pragma once

#include <string>
#include <typeinfo>
#include <vector>

namespace crash_report {

// Inside a catch block: the message of the exception being handled, for a
// message box or the status log: no C++ type names, only what the
// exception says (for a failed system call, what failed and the system's
// reason). "unknown error" when it says nothing, and outside a catch block.
std::string current_exception_message();

// Inside a catch block: "<kind>: <message>" of the exception being handled
// (the demangled type name; the message of a std::exception, else the kind
// alone). "unknown exception" outside a catch block.
std::string describe_current_exception();

// Inside a catch block: the exception's formatted report, one entry per line:
// the call chain through which it was thrown, most recent call last, when
// record_throw saw it, then the kind and message.
std::vector<std::string> formatted_exception_lines();

// Keeps the call chain of an exception object being thrown on this thread
// (the latest one per thread), known by its address and type. The program
// calls it from its throw hook.
void record_throw(const void* exception_object, const std::type_info* type) noexcept;

// "Crash in process", each line, an empty line; every line ends with "\n".
std::string crash_report_text(const std::vector<std::string>& formatted_lines);

}  // namespace crash_report
