// The preferences reader: any text either fails to parse, saying why, or
// parses to a value whose file text parses again to the same value
// (compared by its file text, so that NaN compares equal to itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "preferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string problem;
    const auto value = preferences::parse_file_text(text, &problem);
    if (!value) {
        if (problem.empty()) std::abort();  // a load that breaks off must say why
        return 0;
    }
    const std::string saved = preferences::to_file_text(*value);
    const auto again = preferences::parse_file_text(saved);
    if (!again) std::abort();  // the store could not read its own file
    if (preferences::to_file_text(*again) != saved) std::abort();
    // The file is plain ASCII on one line.
    for (char c : saved) {
        if (c < 0x20 || c > 0x7E) std::abort();
    }
    return 0;
}
