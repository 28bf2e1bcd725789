/*
 * Turns answers from the platform object into folder paths: where the program lies, where its
 * per-user data goes, which drives or mount points to offer, and which existing folder is nearest
 * to a requested one. Folder tests and listings go through the Platform interface, but mkdir and
 * the current working folder come straight from the running system, so a replacement platform does
 * not intercept those two. The preferences path builds on the program folder, so merely asking for
 * it can create that folder.
 */
#include "osapi_directories.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "osapi_path.h"
#include "osapi_platform.h"

namespace osapi_directories {

using osapi_path::join;
using osapi_platform::platform;

std::string get_installation_directory() { return osapi_path::dirname(platform().executable_path()); }

std::string get_program_directory() {
    osapi_platform::Platform& p = platform();
    std::string home = p.home_folder();
    std::string name = p.system_name() == "Windows" ? "tqv650recorder" : ".tqv650recorder";
    std::string folder = join(home, name);
    if (p.is_directory(folder)) return folder;
    // One level only: the home folder itself is never created.
    if (::mkdir(folder.c_str(), 0777) == 0) return folder;
    // EEXIST arises when another process makes the folder between the test above and mkdir, or
    // when a plain file holds the name; only the first passes this second folder test.
    if (errno == EEXIST && p.is_directory(folder)) return folder;
    return home;
}

std::string get_preferences_path() { return join(get_program_directory(), "preferences.json"); }

std::vector<DriveEntry> get_os_drives() {
    osapi_platform::Platform& p = platform();
    std::vector<DriveEntry> drives;
    std::string system = p.system_name();
    if (system == "Windows") {
        uint32_t mask = p.get_logical_drives();
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            // The lowest bit belongs to the current letter, since the mask shifts once per turn:
            // 0x5 makes A: and C: candidates.
            if (mask & 1u) {
                std::string drive = std::string(1, letter) + ":";
                std::string volume = p.get_volume_name(drive + "\\", 64);
                if (p.is_directory(drive)) drives.emplace_back(drive, drive + "\\ (" + volume + ")");
            }
            mask >>= 1;
        }
    } else if (system == "Linux") {
        std::string root(1, osapi_path::SEPARATOR);
        drives.emplace_back(root, root);
        std::string home = p.home_folder();
        drives.emplace_back(home, home);
        for (const char* place_name : {"mnt", "media"}) {
            std::string place = root + place_name;
            if (!p.is_directory(place)) continue;
            for (const std::string& name : p.list_subdirectories(place)) {
                std::string full = join(place, name);
                drives.emplace_back(full, full);
            }
        }
    } else if (system == "Darwin") {
        std::string home = p.home_folder();
        drives.emplace_back(home, home);
        std::string volumes = std::string(1, osapi_path::SEPARATOR) + "Volumes";
        if (p.is_directory(volumes)) {
            for (const std::string& name : p.list_subdirectories(volumes)) {
                drives.emplace_back(join(volumes, name), name);
            }
        }
    }
    return drives;
}

std::string get_valid_path(const std::optional<std::string>& path) {
    std::string cwd = std::filesystem::current_path().string();
    if (!path) return cwd;
    osapi_platform::Platform& p = platform();
    std::string candidate = *path;
    int budget = 100;
    while (!p.is_directory(candidate)) {
        std::string previous = candidate;
        // With only /a existing, "/a/b/c" is tried, then "/a/b", then "/a" is returned. A bare
        // name has an empty dirname, which abspath turns into cwd.
        candidate = osapi_path::abspath(osapi_path::dirname(candidate), cwd);
        // The root is its own parent, so an unchanged candidate means there is nothing left to
        // climb.
        if (candidate == previous) return cwd;
        if (--budget == 0) return cwd;
    }
    return candidate;
}

}  // namespace osapi_directories
