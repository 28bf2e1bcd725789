/*
 * Turns the exception being handled into text: a bare rethrow inside a nested try lets each
 * function sort it by type without being passed the object. record_throw runs earlier, at throw
 * time, and leaves raw return addresses in a per-thread record; throw_trace_lines uses that record
 * later only if it matches the exception in hand. formatted_exception_lines puts this chain before
 * the description, and crash_report_text joins the lines into the final report.
 */
#include "crash_report.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <typeinfo>

namespace crash_report {

namespace {

// The call chain of the latest exception thrown on this thread.
struct ThrowTrace {
    // Only compared, never dereferenced: the exception may be long gone while its address stays
    // here.
    const void* object = nullptr;
    const std::type_info* type = nullptr;
    void* frames[64];
    int count = 0;
};
thread_local ThrowTrace last_throw;

std::string demangled(const char* name) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

// "a\n" gives "a" and "", and an empty text gives one empty line, so the result is never empty.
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

// "binary(mangled+0x1f) [0x...]" with the name demangled.
std::string frame_text(const char* symbol) {
    std::string text = symbol;
    const auto open = text.find('(');
    // Searching from the parenthesis skips a plus sign in the path: "/g++/app(_Z3foov+0x1f)"
    // becomes "/g++/app(foo()+0x1f)". "app(+0x1f)" has no name and stays as it is.
    const auto plus = text.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
    const std::string name = text.substr(open + 1, plus - open - 1);
    return text.substr(0, open + 1) + demangled(name.c_str()) + text.substr(plus);
}

// The recorded call chain of the exception being handled, most recent call
// last, without the throw hook's own frames; empty when none was recorded.
std::vector<std::string> throw_trace_lines() {
    std::vector<std::string> lines;
    const void* object = nullptr;
    try {
        throw;
    } catch (const std::exception& e) {
        // The cast yields the start of the complete object, the address known at the throw, even
        // where the std::exception base lies at an offset inside it.
        object = dynamic_cast<const void*>(&e);
    } catch (...) {
        return lines;
    }
    const std::type_info* type = abi::__cxa_current_exception_type();
    // A later exception can reuse a freed address, so the type must match too.
    if (!object || object != last_throw.object || !type || !last_throw.type || *type != *last_throw.type ||
        last_throw.count <= 2) {
        return lines;
    }
    char** symbols = backtrace_symbols(last_throw.frames, last_throw.count);
    if (!symbols) return lines;
    lines.push_back("Call chain (most recent call last):");
    // Frames 0 and 1 are record_throw and the hook that called it.
    for (int i = last_throw.count - 1; i >= 2; --i) lines.push_back("  " + frame_text(symbols[i]));
    std::free(symbols);
    return lines;
}

}  // namespace

void record_throw(const void* exception_object, const std::type_info* type) noexcept {
    last_throw.object = exception_object;
    last_throw.type = type;
    last_throw.count = backtrace(last_throw.frames, 64);
}

std::string describe_current_exception() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    // Must come before the rethrow: a bare throw with no current exception calls std::terminate.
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

std::string current_exception_message() {
    if (!abi::__cxa_current_exception_type()) return "unknown error";
    try {
        // Has to precede std::exception, its base class, which would otherwise catch it.
        throw;
    } catch (const std::bad_alloc&) {
        return "out of memory";  // its own text is its type's name
    } catch (const std::exception& e) {
        const std::string message = e.what();
        if (!message.empty()) return message;
    } catch (...) {
    }
    return "unknown error";
}

std::vector<std::string> formatted_exception_lines() {
    // throw_trace_lines rethrows unchecked, so it may be called only past this test.
    if (!abi::__cxa_current_exception_type()) return split_lines(describe_current_exception());
    std::vector<std::string> lines = throw_trace_lines();
    for (std::string& line : split_lines(describe_current_exception())) lines.push_back(std::move(line));
    return lines;
}

std::string crash_report_text(const std::vector<std::string>& formatted_lines) {
    std::string text = "Crash in process\n";
    for (const std::string& line : formatted_lines) text += line + "\n";
    text += "\n";
    return text;
}

}  // namespace crash_report
