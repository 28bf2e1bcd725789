#include "osapi_shell.h"

#include "osapi_path.h"
#include "osapi_platform.h"

namespace osapi_shell {

namespace {
constexpr uint32_t CREATE_NO_WINDOW = 0x08000000u;

// The folder part: everything before the last separator ("/" for a file in
// the root folder); empty when there is none.
std::string folder_part(const std::string& path) { return osapi_path::dirname(path); }
}  // namespace

bool open_generic(const std::string& path) {
  try {
    osapi_platform::Platform& p = osapi_platform::platform();
    std::string system = p.system_name();
    if (system == "Windows") {
      // The shell's own open call: nothing in the path is interpreted by a
      // command processor.
      return p.shell_execute_open(path);
    }
    if (system == "Linux") return p.spawn({"xdg-open", path});
    if (system == "Darwin") return p.spawn({"open", path});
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
    if (system == "Linux") return p.spawn({"xdg-open", folder_part(path)});
    if (system == "Darwin") return p.spawn({"open", "-R", folder_part(path)});
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace osapi_shell
