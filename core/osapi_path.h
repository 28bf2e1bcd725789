// Path texts in the platform's own form, put together the way the OS
// services describe them (POSIX rules; '\\' as the separator on Windows
// builds). Purely lexical: nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace osapi_path {

#ifdef _WIN32
inline constexpr char SEPARATOR = '\\';
#else
inline constexpr char SEPARATOR = '/';
#endif

// a and b with one separator between them; b alone when it is absolute.
std::string join(std::string_view a, std::string_view b);

// Everything before the last separator, trailing separators dropped unless
// the whole is separators ("/a/b" -> "/a", "b" -> "", "/b" -> "/").
std::string dirname(std::string_view path);

// Collapses ".", ".." and repeated separators ("" -> ".").
std::string normpath(std::string_view path);

// normpath of the path made absolute against cwd.
std::string abspath(std::string_view path, std::string_view cwd);

}  // namespace osapi_path
