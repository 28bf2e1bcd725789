// The Linux desktop entry that puts the program into the application menu.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "osapi_directories.h"
#include "osapi_path.h"
#include "osapi_platform.h"
#include "utf8_text.h"

namespace osapi_directories {

namespace {

// Gates the three menu functions below: on other systems they return true without touching a file.
bool is_linux() { return osapi_platform::platform().system_name() == "Linux"; }

// Escapes of a desktop-entry string value: backslash, line feed, tab and
// carriage return. Ordinary paths come out unchanged.
std::string escape_string_value(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// One argument inside the double quotes of an Exec line: '"', '`', '$' and
// '\' take a backslash, '%' is doubled; then the string-value escapes apply
// on top (so a backslash ends up as four).
std::string escape_exec_quoted(const std::string& text) {
    std::string quoted;
    quoted.reserve(text.size());
    for (char c : text) {
        // These characters stay special inside double quotes. A folder "a$b" becomes "a\$b" here
        // and "a\\$b" after the string escapes.
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            // A single '%' would start a field code, like the %f at the end of the Exec line.
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    // The string escapes go on last because a reader of the entry undoes them first, before it
    // takes the quoting apart.
    return escape_string_value(quoted);
}

void write_whole_file(const std::string& path, const std::string& text) {
    // O_CREAT makes the file but not its folders, so a missing applications folder ends in the
    // exception below. An existing entry is overwritten in place.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + path);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close() may change errno.
            int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "writing " + path);
        }
        // A write may take only part of the text; the loop goes on from the first byte not yet
        // written.
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "writing " + path);
}

}  // namespace

std::string get_applications_path() {
    std::string path = osapi_platform::platform().home_folder();
    for (const char* part : {".local", "share", "applications", "tqv650recorder.desktop"}) {
        path = osapi_path::join(path, part);
    }
    return path;
}

std::string desktop_entry_text(const std::string& installation_directory) {
    using osapi_path::join;
    // Line feed, tab and carriage return have escapes; no other control
    // character may stand in a desktop entry.
    for (char c : installation_directory) {
        // Where char is signed, the bytes of a non-ASCII name are negative and would pass for
        // control characters without this cast.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7F) {
            throw std::invalid_argument(
                "The program's folder name holds control characters, which a desktop entry cannot hold; "
                "move the program to another folder to install it in the start menu.");
        }
    }
    // A desktop entry is UTF-8 text.
    for (std::size_t i = 0; i < installation_directory.size();) {
        const std::size_t start = i;
        // decode moves i past what it read. U+FFFD after a single byte marks a malformed one; a
        // genuine U+FFFD in the name takes three bytes and is accepted.
        if (utf8_text::decode(installation_directory, i) == 0xFFFD && i - start == 1) {
            throw std::invalid_argument(
                "The program's folder name is not valid UTF-8, which a desktop entry must be; "
                "move the program to another folder to install it in the start menu.");
        }
    }
    std::string icon = join(join(installation_directory, "resources"), "icon.png");
    std::string program = join(installation_directory, "tqv650recorder");
    // Icon is a plain string value and needs only the string escapes, while Exec is a command line
    // whose quotes keep a path with blanks together as one argument.
    return "[Desktop Entry]\n"
           "Version=1.0\n"
           "Type=Application\n"
           "Name=TQV650Recorder\n"
           "Icon=" +
           escape_string_value(icon) +
           "\n"
           "Exec=\"" +
           escape_exec_quoted(program) +
           "\" %f\n"
           "Comment=TQV650Recorder\n"
           "Categories=DX;BCL;\n"
           "Terminal=false\n";
}

bool install_app_in_start_menu() {
    if (!is_linux()) return true;
    // The text is complete before the file is opened, so a folder name that is refused leaves an
    // existing entry untouched. Failures leave as exceptions; the return value is true whenever
    // there is one.
    write_whole_file(get_applications_path(), desktop_entry_text(get_installation_directory()));
    return true;
}

bool is_app_in_start_menu() {
    if (!is_linux()) return true;
    try {
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file counts as installed, while a
        // folder or a dangling link does not.
        return ::stat(get_applications_path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
    } catch (...) {
        return false;
    }
}

bool remove_app_from_start_menu() {
    if (!is_linux()) return true;
    try {
        // Also false when there was no entry to remove, so a second removal in a row reports
        // failure.
        return ::unlink(get_applications_path().c_str()) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace osapi_directories
