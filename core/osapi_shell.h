// Hands a file or a URL to the desktop's own "open" program, so that the
// user's default handler shows it. Neither call waits for the handler nor
// throws; started children are reaped and inherit only the standard streams.
#pragma once

#include <functional>
#include <string>

namespace osapi_shell {

// Told that the opening program, once started, ended in failure (it found
// no handler for the path, for example); the text says how: "exit status 3",
// "signal 9". Called on another thread; it must not throw.
using OpenerFailed = std::function<void(const std::string& how)>;

// Opens a file path or a URL with the default handler; true when the opening
// program was started. Where the opener is a child (Linux, macOS), its end
// is watched without waiting for it, and on_failure (if any) learns of a
// failure.
bool open_generic(const std::string& path, OpenerFailed on_failure = {});

// Shows a file in the platform's file manager; true when it was started.
bool open_file_browser(const std::string& path);

}  // namespace osapi_shell
