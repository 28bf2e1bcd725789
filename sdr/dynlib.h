// Loader layer: the few dynamic-loading and file-test calls the SoapySDR
// binding needs, behind one interface so the per-system start-up logic can
// run against a recording fake on any machine.
#pragma once

#include <memory>
#include <string>

#include "os_error.h"

namespace soapy_lib {

// A library or symbol could not be loaded; carries the loader's message.
class DynLibError : public OsError {
public:
    using OsError::OsError;
};

class DynLoader {
public:
    virtual ~DynLoader() = default;

    // Loads the library at a full path so that libraries loaded after it see
    // its symbols (Windows: restricted search of the library's own folder,
    // the system folders and the added DLL directories). Throws DynLibError.
    virtual void* load(const std::string& path) = 0;
    // Address of an exported function. Throws DynLibError naming the symbol.
    virtual void* symbol(void* library, const char* name) = 0;
    // Whether the process can add DLL search directories (Windows only).
    virtual bool can_add_dll_directory() = 0;
    // Adds a DLL search directory; returns its cookie. Throws DynLibError.
    virtual void* add_dll_directory(const std::string& path) = 0;
    virtual bool is_directory(const std::string& path) = 0;
    virtual bool is_regular_file(const std::string& path) = 0;
};

// The loader of the system the program was built for (a process-wide object).
DynLoader& native_loader();

}  // namespace soapy_lib
