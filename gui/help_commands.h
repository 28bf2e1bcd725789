// What the main window's Help menu does, without a window: the paths of the
// bundled manual and licence text, the homepage, the About text, and opening
// and installing with a text for the user when it fails.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace help_commands {

inline constexpr const char* MANUAL_FILE = "tqv650recorder.html";
inline constexpr const char* LICENSE_FILE = "license.txt";

// The file of the "resources" folder beside the program.
std::string resource_path(const std::string& name);

// What "TQV650 Recorder Homepage" opens: the address set at build time
// (CMake TQV_HOMEPAGE_URL), or the bundled manual when none is set.
std::string homepage_target();

// Hands a file path or an address to the desktop's opener. Nothing when the
// opener was started; otherwise the text to show the user (valid UTF-8:
// bytes of a folder name that are not become U+FFFD). When the opener ends
// in failure later (it found nothing to show the file with, for example),
// on_late_failure is called with such a text, on another thread.
std::optional<std::string> open_target(const std::string& target,
                                       std::function<void(const std::string& text)> on_late_failure = {});

// Writes the Linux desktop entry, creating the applications folder first as
// desktop tools do. Nothing on success (and on other systems); otherwise
// the text to show the user.
std::optional<std::string> install_desktop_entry();

// The About box: "TQV650 Recorder <version>", the author line, an empty
// line and "This software is provided free of charge.".
std::string about_text(const std::string& program_version);

}  // namespace help_commands
