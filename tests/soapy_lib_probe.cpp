// Initialises the SoapySDR binding and prints what it derived, one
// "name=value" line each, for the tests that start it from elsewhere.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "soapy_init.h"
#include "soapy_lib.h"

int main() {
    try {
        soapy_lib::initialise();
        const soapy_lib::LibraryState& s = soapy_lib::library_state();
        const char* plugin_path = std::getenv("SOAPY_SDR_PLUGIN_PATH");
        const std::string out = "resource_dir=" + s.resource_dir + "\nmodule_dir=" + s.module_dir +
                                "\nlibpath=" + s.libpath + "\nplugin_path=" + (plugin_path ? plugin_path : "<unset>") +
                                "\n";
        std::fputs(out.c_str(), stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fputs((std::string("error=") + e.what() + "\n").c_str(), stdout);
        return 1;
    }
}
