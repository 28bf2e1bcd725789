#include "crash_report.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace crash_report {

namespace {

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string describe_current_exception() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown exception";
  const std::string kind = demangled(type->name());
  try {
    throw;
  } catch (const std::exception& e) {
    const std::string message = e.what();
    return message.empty() ? kind : kind + ": " + message;
  } catch (...) {
    return kind;
  }
}

std::vector<std::string> formatted_exception_lines() { return split_lines(describe_current_exception()); }

std::string crash_report_text(const std::vector<std::string>& formatted_lines) {
  std::string text = "Crash in process\n";
  for (const std::string& line : formatted_lines) text += line + "\n";
  text += "\n";
  return text;
}

}  // namespace crash_report
