// Where things lie on the user's computer: the program's own folder, the
// per-user program folder with the preferences file, drives to offer, and the
// Linux desktop entry. Nothing is cached: every call looks afresh.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace osapi_directories {

// (path to open, label to show).
using DriveEntry = std::pair<std::string, std::string>;

// The folder that really holds the program's executable file.
std::string get_installation_directory();

// The per-user program folder (".tqv650recorder" in the home folder,
// "tqv650recorder" on Windows), created (one level) when missing; the home
// folder itself when it cannot be tested or created. Throws only when the
// home folder or the system name cannot be obtained.
std::string get_program_directory();

// get_program_directory() joined with "preferences.json".
std::string get_preferences_path();

// Drives and mount points of the running system; empty on other systems.
std::vector<DriveEntry> get_os_drives();

// The argument when it is an existing folder, else its nearest existing
// ancestor in absolute form (at most 100 candidates tested), else the
// absolute current working folder (also for nullopt).
std::string get_valid_path(const std::optional<std::string>& path);

// --- Linux desktop entry "tqv650recorder.desktop" (other systems: true,
// nothing touched). ---

// ~/.local/share/applications/tqv650recorder.desktop
std::string get_applications_path();

// Writes the desktop entry; the applications folder is not created. Write
// failures throw (std::system_error), and so does a program folder whose
// name holds a control character other than line feed, tab or carriage
// return, or is not valid UTF-8 (std::invalid_argument, nothing written).
// Always true otherwise.
bool install_app_in_start_menu();

// True when a regular file exists at the entry's path.
bool is_app_in_start_menu();

// Deletes the entry; false when the deletion fails for any reason.
bool remove_app_from_start_menu();

// The text of the desktop entry for a given installation folder; throws
// std::invalid_argument for a control character that it cannot hold or a
// name that is not valid UTF-8.
std::string desktop_entry_text(const std::string& installation_directory);

}  // namespace osapi_directories
