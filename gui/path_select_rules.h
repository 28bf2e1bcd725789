// Plain rules of the path selection dialog: the trimming of a typed path and
// the checks that OK applies to it. Paths are the file system's bytes, which
// need not be valid UTF-8. No window needed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace path_select {

// A message box: text and caption.
struct PathProblem {
    std::string message;
    std::string caption;
    bool operator==(const PathProblem&) const = default;
};

// The path without white space (ASCII and Unicode) at both ends.
std::string trim_path(std::string_view typed);

// True when a file or folder exists at the path: symbolic links are
// followed, a relative path is taken from the current folder, and a path
// that cannot be examined counts as missing.
bool path_exists(const std::string& path);

// The first check the typed text fails ("Please enter a path." / "Error",
// then "The specified file or directory does not exist." / "Invalid Path"),
// or nothing when the trimmed text names an existing file or folder.
std::optional<PathProblem> check_test_path(std::string_view typed);

}  // namespace path_select
