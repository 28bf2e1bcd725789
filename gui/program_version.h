// The recorder's version, from the build number that the build sets
// (CMake cache variable TQV_BUILD_NUMBER; empty for a development build).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace program_version {

struct ProgramVersion {
    std::int64_t program_build = 999999999;
    std::string program_version = "development version";
    bool is_release = false;
};

// The version for a build number as written: a whole number gives
// "rev. " and the number's text as written ("0117" stays "rev. 0117",
// program_build 117); nothing, or a text that is not a whole number, gives
// the development values (999999999, "development version", false).
ProgramVersion make_program_version(const std::optional<std::string>& build_number);

// The values of this build, settled at the first call.
const ProgramVersion& current();

// current().program_version: shown after "TQV650 Recorder ".
const std::string& program_version();

}  // namespace program_version
