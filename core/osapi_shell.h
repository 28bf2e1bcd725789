// Hands a file or a URL to the desktop's own "open" program, so that the
// user's default handler shows it. Neither call waits for the handler nor
// throws; started children are reaped and inherit only the standard streams.
#pragma once

#include <string>

namespace osapi_shell {

// Opens a file path or a URL with the default handler; true when the opening
// program was started.
bool open_generic(const std::string& path);

// Shows a file in the platform's file manager; true when it was started.
bool open_file_browser(const std::string& path);

}  // namespace osapi_shell
