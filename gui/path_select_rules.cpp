/*
 * Trims a typed path and reports the first reason, if there is one, why it cannot be used.
 */
#include "path_select_rules.h"

#include <sys/stat.h>

#include "task_list.h"

namespace path_select {

std::string trim_path(std::string_view typed) { return std::string(task_list::strip(typed)); }

bool path_exists(const std::string& path) {
    // stat reads a C string: "/tmp", a NUL and "x" would be examined as "/tmp" and wrongly count
    // as existing.
    if (path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<PathProblem> check_test_path(std::string_view typed) {
    const std::string path = trim_path(typed);
    if (path.empty()) return PathProblem{"Please enter a path.", "Error"};
    if (!path_exists(path)) return PathProblem{"The specified file or directory does not exist.", "Invalid Path"};
    return std::nullopt;
}

}  // namespace path_select
