/*
 * Works out what the Help menu opens or shows and turns failures into displayable text instead of
 * exceptions. open_target can fail in two ways: at once, through its return value, or later,
 * through a callback once the opener has ended. In both functions that return an optional, an
 * empty result means no failure so far.
 */
#include "help_commands.h"

#include <exception>
#include <filesystem>
#include <utility>

#include "osapi_directories.h"
#include "osapi_path.h"
#include "osapi_platform.h"
#include "osapi_shell.h"
#include "utf8_text.h"

#ifndef TQV_HOMEPAGE_URL
#define TQV_HOMEPAGE_URL ""
#endif

namespace help_commands {

// Only builds the path; whether the file exists is not checked.
std::string resource_path(const std::string& name) {
    return osapi_path::join(osapi_path::join(osapi_directories::get_installation_directory(), "resources"), name);
}

std::string homepage_target() {
    const std::string address = TQV_HOMEPAGE_URL;
    return address.empty() ? resource_path(MANUAL_FILE) : address;
}

std::optional<std::string> open_target(const std::string& target,
                                       std::function<void(const std::string& text)> on_late_failure) {
    // Folder names need not be UTF-8; the texts are shown in a window.
    osapi_shell::OpenerFailed watch;
    // Without a callback, watch stays an empty function, and a late failure goes unreported.
    if (on_late_failure) {
        // Captures copies, not references: this may run after open_target has returned and its
        // arguments are gone.
        watch = [target, on_late_failure = std::move(on_late_failure)](const std::string& how) {
            on_late_failure(utf8_text::displayable(
                "Could not open \"" + target +
                "\".\n\nThe program for opening files and web addresses (on Linux: xdg-open) ended with " + how +
                " without opening it. Open it by hand, for example in a web browser."));
        };
    }
    if (osapi_shell::open_generic(target, std::move(watch))) return std::nullopt;
    return utf8_text::displayable("Could not open \"" + target +
                                  "\".\n\nNo program for opening files and web addresses could be started "
                                  "(on Linux: xdg-open, from the xdg-utils package).");
}

std::optional<std::string> install_desktop_entry() {
    try {
        if (osapi_platform::platform().system_name() == "Linux") {
            // Creates the parent of the applications path with any missing ancestors; folders that
            // already exist are no error.
            std::filesystem::create_directories(osapi_path::dirname(osapi_directories::get_applications_path()));
        }
        osapi_directories::install_app_in_start_menu();
        return std::nullopt;
    } catch (const std::exception& e) {
        // The exception text may quote a path with bytes that are not UTF-8, so the whole message
        // goes through displayable.
        return utf8_text::displayable(std::string("The program could not be added to the start menu:\n") + e.what());
    }
}

std::string about_text(const std::string& program_version) {
    return "TQV650 Recorder " + program_version +
           "\nthe tqv650recorder developers\n\nThis software is provided free of charge.";
}

}  // namespace help_commands
