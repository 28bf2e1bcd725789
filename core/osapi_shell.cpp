#include "osapi_shell.h"

#include <sys/wait.h>

#include <utility>

#include "osapi_path.h"
#include "osapi_platform.h"

namespace osapi_shell {

namespace {
constexpr uint32_t CREATE_NO_WINDOW = 0x08000000u;

// The folder part: everything before the last separator ("/" for a file in
// the root folder); empty when there is none.
std::string folder_part(const std::string& path) { return osapi_path::dirname(path); }

// The watcher of an opener's end: passes a failure on, as text.
std::function<void(int)> failure_watch(OpenerFailed on_failure) {
    if (!on_failure) return {};
    return [on_failure = std::move(on_failure)](int status) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
        on_failure(WIFEXITED(status)     ? "exit status " + std::to_string(WEXITSTATUS(status))
                   : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                         : "wait status " + std::to_string(status));
    };
}
}  // namespace

bool open_generic(const std::string& path, OpenerFailed on_failure) {
    try {
        osapi_platform::Platform& p = osapi_platform::platform();
        std::string system = p.system_name();
        if (system == "Windows") {
            // The shell's own open call: nothing in the path is interpreted by a
            // command processor.
            return p.shell_execute_open(path);
        }
        if (system == "Linux") return p.spawn({"xdg-open", path}, failure_watch(std::move(on_failure)));
        if (system == "Darwin") return p.spawn({"open", path}, failure_watch(std::move(on_failure)));
        return false;
    } catch (...) {
        return false;
    }
}

bool open_file_browser(const std::string& path) {
    try {
        osapi_platform::Platform& p = osapi_platform::platform();
        std::string system = p.system_name();
        if (system == "Windows") return p.create_process({"explorer.exe", "/select,", path}, CREATE_NO_WINDOW);
        if (system == "Linux") return p.spawn({"xdg-open", folder_part(path)}, {});
        if (system == "Darwin") return p.spawn({"open", "-R", folder_part(path)}, {});
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace osapi_shell
