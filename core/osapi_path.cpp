/*
 * Splits, joins and normalises path strings without asking whether anything exists. abspath builds
 * on the others: it joins a relative path to cwd and then lets normpath collapse the result.
 */
#include "osapi_path.h"

#include <vector>

namespace osapi_path {

namespace {
bool is_absolute(std::string_view p) { return !p.empty() && p.front() == SEPARATOR; }
}  // namespace

std::string join(std::string_view a, std::string_view b) {
    // An empty a adds no separator, which would otherwise turn a relative b into an absolute path.
    if (is_absolute(b) || a.empty()) return std::string(b);
    std::string out(a);
    if (out.back() != SEPARATOR) out += SEPARATOR;
    out += b;
    return out;
}

std::string dirname(std::string_view path) {
    std::size_t cut = path.rfind(SEPARATOR);
    if (cut == std::string_view::npos) return {};
    std::string_view head = path.substr(0, cut + 1);
    // The head still includes its last separator, so "/b" gives "/" and stays as it is, while
    // "/a//b" gives "/a//" and is trimmed to "/a".
    if (head.find_first_not_of(SEPARATOR) != std::string_view::npos) {
        while (!head.empty() && head.back() == SEPARATOR) head.remove_suffix(1);
    }
    return std::string(head);
}

std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    // POSIX keeps exactly two leading separators; one or three and more
    // become one.
    std::size_t leading = 0;
    if (path.front() == SEPARATOR) {
        leading = (path.size() > 1 && path[1] == SEPARATOR && (path.size() == 2 || path[2] != SEPARATOR)) ? 2 : 1;
    }
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find(SEPARATOR, pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        // A ".." is kept only where no named part can cancel it in a relative path: "a/../../b"
        // pushes a, pops it, keeps the second ".." and ends as "../b". Under a root with no parts
        // left it is dropped, so "/../a" becomes "/a".
        if (part != ".." || (leading == 0 && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
            parts.push_back(part);
        } else if (!parts.empty()) {
            parts.pop_back();
        }
    }
    std::string out(leading, SEPARATOR);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += SEPARATOR;
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string abspath(std::string_view path, std::string_view cwd) {
    if (is_absolute(path)) return normpath(path);
    return normpath(join(cwd, path));
}

}  // namespace osapi_path
