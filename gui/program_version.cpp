/*
 * Derives the version values from an optional build number and keeps those of this build in a
 * static.
 */
#include "program_version.h"

#include "number_text.h"

namespace program_version {

ProgramVersion make_program_version(const std::optional<std::string>& build_number) {
    if (!build_number) return {};
    const std::optional<int64_t> build = numtext::parse_int(numtext::trim(*build_number));
    if (!build) return {};
    // Only the number is parsed from trimmed text; the shown version keeps build_number as given,
    // including any blanks around it.
    return ProgramVersion{*build, "rev. " + *build_number, true};
}

const ProgramVersion& current() {
#ifdef TQV_BUILD_NUMBER
    static const ProgramVersion value = make_program_version(std::string(TQV_BUILD_NUMBER));
#else
    static const ProgramVersion value = make_program_version(std::nullopt);
#endif
    return value;
}

const std::string& program_version() { return current().program_version; }

}  // namespace program_version
