// Texts about an exception being handled: its kind and message for log
// lines, and the crash report that the program entry writes to standard
// output when something escapes the application.
#pragma once

#include <string>
#include <vector>

namespace crash_report {

// Inside a catch block: "<kind>: <message>" of the exception being handled
// (the demangled type name; the message of a std::exception, else the kind
// alone). "unknown exception" outside a catch block.
std::string describe_current_exception();

// Inside a catch block: the exception's formatted report, one entry per line
// (the call chain where one was recorded, most recent call last, then the
// kind and message).
std::vector<std::string> formatted_exception_lines();

// "Crash in process", each line, an empty line; every line ends with "\n".
std::string crash_report_text(const std::vector<std::string>& formatted_lines);

}  // namespace crash_report
