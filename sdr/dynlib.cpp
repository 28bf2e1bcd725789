/*
 * Puts the loader interface on top of LoadLibraryExW or dlopen, with the system chosen at compile
 * time. Callers reach it through native_loader(), load a library and pass the returned handle to
 * symbol(). Failed loads and lookups become DynLibError, while the file tests answer false. No
 * handle is closed here, so a loaded library stays loaded.
 */
#include "dynlib.h"

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace soapy_lib {

namespace {

#ifdef _WIN32

std::wstring widen(const std::string& text) {
    // MultiByteToWideChar rejects a length of zero, so empty text must not reach it.
    if (text.empty()) return {};
    // The first call only measures. With an explicit length no terminator is counted: the two
    // UTF-8 bytes of "é" give n = 1.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string last_error_text(const std::string& what) {
    // Read before any other system call can overwrite the thread's error code.
    DWORD code = GetLastError();
    char buffer[512] = {0};
    // No insert arguments are passed, so placeholders such as %1 must stay as text. If no message
    // is found, the zeroed buffer yields an empty one and the code still identifies the error.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer, sizeof buffer,
                   nullptr);
    std::string message(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return "[WinError " + std::to_string(code) + "] " + message + ": " + what;
}

std::filesystem::path fs_path(const std::string& path) { return std::filesystem::path(widen(path)); }

using AddDllDirectoryFn = void*(WINAPI*)(const wchar_t*);

// Looked up at run time, so that a system without the function yields null instead of a program
// that cannot start.
AddDllDirectoryFn find_add_dll_directory() {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return nullptr;
    return reinterpret_cast<AddDllDirectoryFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "AddDllDirectory")));
}

#else

std::filesystem::path fs_path(const std::string& path) { return std::filesystem::path(path); }

std::string dl_message(const char* fallback) {
    // dlerror() also clears the pending error, so it is called once and its result kept; null
    // means nothing was pending.
    const char* message = dlerror();
    return message != nullptr ? message : fallback;
}

#endif

// Once a path is in the system's own form, the file tests are the same everywhere.
class NativeLoader : public DynLoader {
public:
    bool is_directory(const std::string& path) override {
        // With an error code passed, a missing or unreadable path gives false instead of an
        // exception.
        std::error_code ec;
        return std::filesystem::is_directory(fs_path(path), ec);
    }
    bool is_regular_file(const std::string& path) override {
        std::error_code ec;
        return std::filesystem::is_regular_file(fs_path(path), ec);
    }
};

#ifdef _WIN32

class WindowsLoader final : public NativeLoader {
public:
    void* load(const std::string& path) override {
        // These flags leave PATH and the current directory out of the search. Directories from
        // add_dll_directory() count only if added before this call.
        HMODULE lib = LoadLibraryExW(widen(path).c_str(), nullptr,
                                     LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
        if (lib == nullptr) throw DynLibError(last_error_text("'" + path + "'"));
        return reinterpret_cast<void*>(lib);
    }
    void* symbol(void* library, const char* name) override {
        FARPROC fn = GetProcAddress(reinterpret_cast<HMODULE>(library), name);
        if (fn == nullptr) throw DynLibError("function '" + std::string(name) + "' not found");
        return reinterpret_cast<void*>(fn);
    }
    bool can_add_dll_directory() override { return find_add_dll_directory() != nullptr; }
    void* add_dll_directory(const std::string& path) override {
        AddDllDirectoryFn add = find_add_dll_directory();
        // A missing function and a refused directory both end as a null cookie, hence one throw
        // for both.
        void* cookie = add != nullptr ? add(widen(path).c_str()) : nullptr;
        if (cookie == nullptr) throw DynLibError(last_error_text("'" + path + "'"));
        return cookie;
    }
};

#else

class PosixLoader final : public NativeLoader {
public:
    void* load(const std::string& path) override {
        // RTLD_GLOBAL alone is not a valid mode: a binding time is required.
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (lib == nullptr) throw DynLibError(dl_message(("cannot load " + path).c_str()));
        return lib;
    }
    void* symbol(void* library, const char* name) override {
        // Drops any older error, so that the text read after a failed dlsym belongs to this
        // lookup.
        dlerror();
        void* address = dlsym(library, name);
        if (address == nullptr) throw DynLibError(dl_message((std::string("undefined symbol: ") + name).c_str()));
        return address;
    }
    bool can_add_dll_directory() override { return false; }
    // Throws for every path; can_add_dll_directory() lets callers avoid it.
    void* add_dll_directory(const std::string& path) override {
        throw DynLibError("cannot add DLL directory " + path + " on this system");
    }
};

#endif

}  // namespace

// The loader is built on the first call and shared by all callers, who must not delete it.
DynLoader& native_loader() {
#ifdef _WIN32
    static WindowsLoader loader;
#else
    static PosixLoader loader;
#endif
    return loader;
}

}  // namespace soapy_lib
