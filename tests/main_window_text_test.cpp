// Window-free rules of the main window and the program: version, summary,
// log lines and colours, enabled states, crash report.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "crash_report.h"
#include "main_window_text.h"
#include "program_version.h"

namespace {

using main_window_text::ControlStates;
using main_window_text::Rgb;
using nlohmann::ordered_json;

// A build text counts as a release only when it is digits throughout. The version text keeps it as
// given while the number is read as decimal, so "0117" gives build 117 but "rev. 0117". Missing,
// empty or partly numeric text gives 999999999, which is higher than the release builds in this
// table.
TEST(ProgramVersion, BuildNumberRules) {
    struct Case {
        std::optional<std::string> build;
        int64_t program_build;
        std::string program_version;
        bool is_release;
    };
    const std::vector<Case> cases = {
        {"117", 117, "rev. 117", true},
        {"0117", 117, "rev. 0117", true},
        {std::nullopt, 999999999, "development version", false},
        {"", 999999999, "development version", false},
        {"117a", 999999999, "development version", false},
        {"r117", 999999999, "development version", false},
        {"1.5", 999999999, "development version", false},
    };
    for (const Case& c : cases) {
        const auto v = program_version::make_program_version(c.build);
        EXPECT_EQ(v.program_build, c.program_build) << c.build.value_or("<none>");
        EXPECT_EQ(v.program_version, c.program_version) << c.build.value_or("<none>");
        EXPECT_EQ(v.is_release, c.is_release) << c.build.value_or("<none>");
    }
}

// Frequencies keep at least one decimal and no padding: 12.0 is shown as "12.0" and 7.05 as
// "7.05".
TEST(ConfigurationSummary, DefaultsAndStoredValues) {
    EXPECT_EQ(main_window_text::configuration_summary("HF1", "16-bit", 1.1225, 1.5, "Linrad"),
              "Recording HF1, Center: 1.1225 MHz, Bandwidth: 1.5 MHz, 16-bit, Linrad format.");
    EXPECT_EQ(main_window_text::configuration_summary("HF1+2", "24-bit", 12.0, 7.05, "Winrad"),
              "Recording HF1+2, Center: 12.0 MHz, Bandwidth: 7.05 MHz, 24-bit, Winrad format.");
    // Values of a hand-edited file are shown in their plain text form.
    const std::vector<std::pair<ordered_json, std::string>> values = {
        {12.0, "12.0"},
        {7.05, "7.05"},
        {0.0, "0.0"},
        {1e-05, "1e-05"},
        {1e16, "1e+16"},
        {100, "100"},
        {-7, "-7"},
        {true, "True"},
        {nullptr, "None"},
        {"VHF", "VHF"},
        {ordered_json::array({1, 2}), "[1,2]"},
    };
    // The text depends on the JSON type as well as the value: the integer 100 stays "100", while
    // the floating-point 12.0 keeps its ".0". A string is shown without the quotes that dump()
    // puts around it.
    for (const auto& [value, text] : values) EXPECT_EQ(main_window_text::value_text(value), text) << value.dump();
}

TEST(LogLine, UtcTimeInBrackets) {
    using namespace std::chrono;
    const sys_days day{year{2026} / 3 / 4};
    // Fractions of a second are cut off, not rounded: 23:59:07.999 stays 23:59:07 instead of
    // becoming 23:59:08.
    EXPECT_EQ(main_window_text::log_line(day + 23h + 59min + 7s + 999ms, "Ready."), "[23:59:07 UTC] Ready.\n");
    // An empty message still gets the space after the bracket and the line end, so each call
    // yields one complete line.
    EXPECT_EQ(main_window_text::log_line(day, ""), "[00:00:00 UTC] \n");
    // Before 1970 the time of day still counts forward from midnight.
    EXPECT_EQ(main_window_text::utc_time_text(sys_days{year{1969} / 12 / 31} + 1h + 2min + 3s), "01:02:03 UTC");
}

TEST(LogLine, LevelColours) {
    EXPECT_EQ(main_window_text::level_colour("info"), (Rgb{0, 0, 0}));
    EXPECT_EQ(main_window_text::level_colour("warning"), (Rgb{180, 120, 0}));
    EXPECT_EQ(main_window_text::level_colour("error"), (Rgb{200, 0, 0}));
    // Level names are case-sensitive, and an unknown one gives an empty result. That differs from
    // black, which is the real colour of "info".
    EXPECT_FALSE(main_window_text::level_colour("Error"));
    EXPECT_FALSE(main_window_text::level_colour("debug"));
}

// The sixteen rows cover all values of the four flags and fix their precedence. disable_all beats
// everything, then an armed schedule beats a recording, so recording plus schedule leaves just
// sched_dis on. top_of_hour matters only when idle, where it switches toh_fields on.
TEST(ControlStates, EveryCombination) {
    // {record_en, record_dis, sched_en, sched_dis, fields, toh_fields}
    struct Case {
        // The flags stand in the order of the control_states parameters. All are bool, so a
        // swapped pair would still compile.
        bool disable_all, recording, schedule_enabled, top_of_hour;
        ControlStates expected;
    };
    const ControlStates all_off{};
    const std::vector<Case> cases = {
        // idle
        {false, false, false, false, {true, false, true, false, true, false}},
        {false, false, false, true, {true, false, true, false, true, true}},
        // manual recording
        {false, true, false, false, {false, true, false, false, false, false}},
        {false, true, false, true, {false, true, false, false, false, false}},
        // scheduler armed, with and without a recording
        {false, false, true, false, {false, false, false, true, false, false}},
        {false, false, true, true, {false, false, false, true, false, false}},
        {false, true, true, false, {false, false, false, true, false, false}},
        {false, true, true, true, {false, false, false, true, false, false}},
        // everything disabled while a recording starts
        {true, false, false, false, all_off},
        {true, false, false, true, all_off},
        {true, true, false, false, all_off},
        {true, true, false, true, all_off},
        {true, false, true, false, all_off},
        {true, false, true, true, all_off},
        {true, true, true, false, all_off},
        {true, true, true, true, all_off},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(main_window_text::control_states(c.disable_all, c.recording, c.schedule_enabled, c.top_of_hour),
                  c.expected)
            << "disable_all=" << c.disable_all << " recording=" << c.recording << " schedule=" << c.schedule_enabled
            << " top_of_hour=" << c.top_of_hour;
    }
}

// Each line gets its own line end and one empty line closes the report. With no lines at all, the
// heading and the empty line remain.
TEST(CrashReport, FirstLineLinesAndEmptyLast) {
    EXPECT_EQ(crash_report::crash_report_text({"a", "b: c"}), "Crash in process\na\nb: c\n\n");
    EXPECT_EQ(crash_report::crash_report_text({}), "Crash in process\n\n");
}

// Does not derive from std::exception, so there is no what() text and the type name is all that
// can be described. The expected name contains the anonymous namespace, so moving this struct out
// of it breaks the test below.
struct CustomFailure {};

TEST(CrashReport, KindAndMessageOfTheCaughtException) {
    try {
        throw std::runtime_error("library missing\nsecond line");
    } catch (...) {
        // The description keeps the line break of the message, while formatted_exception_lines
        // splits at it, so a two-line message becomes two report lines.
        EXPECT_EQ(crash_report::describe_current_exception(), "std::runtime_error: library missing\nsecond line");
        EXPECT_EQ(crash_report::formatted_exception_lines(),
                  (std::vector<std::string>{"std::runtime_error: library missing", "second line"}));
    }
    try {
        throw CustomFailure{};
    } catch (...) {
        EXPECT_EQ(crash_report::describe_current_exception(), "(anonymous namespace)::CustomFailure");
    }
    // The handlers above have ended, so no exception is current here. The call must cope with that
    // and return a fixed text.
    EXPECT_EQ(crash_report::describe_current_exception(), "unknown exception");
}

// What the user reads carries no C++ type names.
TEST(CrashReport, MessageForTheUserIsTheExceptionsOwnText) {
    const struct {
        const char* name;
        // A callable lets one table hold throws of unrelated types, each thrown with its own exact
        // type.
        std::function<void()> thrower;
        // system_error already joins its own text and the error's description with ": ", so
        // nothing is added there. bad_alloc gets a fixed wording, and an empty what() is treated
        // like a type without one.
        std::string message;
    } cases[] = {
        {"system error", [] { throw std::system_error(EACCES, std::generic_category(), "creating /home/u/x.tmp"); },
         "creating /home/u/x.tmp: Permission denied"},
        {"runtime error", [] { throw std::runtime_error("library missing"); }, "library missing"},
        {"out of memory", [] { throw std::bad_alloc(); }, "out of memory"},
        {"empty message", [] { throw std::runtime_error(""); }, "unknown error"},
        {"no std::exception", [] { throw CustomFailure{}; }, "unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.thrower();
        } catch (...) {
            EXPECT_EQ(crash_report::current_exception_message(), c.message);
        }
    }
    // Outside a handler the user gets the same fallback as for an exception without text.
    EXPECT_EQ(crash_report::current_exception_message(), "unknown error");
}

// The exception's address and dynamic type are recorded by hand, and the report must then start
// with the call chain and end with the usual description.
TEST(CrashReport, CallChainOfARecordedThrowComesFirst) {
    try {
        throw std::runtime_error("boom");
    } catch (const std::exception& e) {
        // The program's throw hook does this for every throw of its own code.
        crash_report::record_throw(&e, &typeid(e));
        const auto lines = crash_report::formatted_exception_lines();
        // Heading, at least one frame and the exception itself make three lines. The check has to
        // stop the test, because lines[1] is read below.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front(), "Call chain (most recent call last):");
        // rfind with start position 0 can match only at the beginning, so this checks that the
        // frame line is indented by two spaces.
        EXPECT_EQ(lines[1].rfind("  ", 0), 0u);
        EXPECT_EQ(lines.back(), "std::runtime_error: boom");
    }
    // Another exception than the recorded one gets no call chain, also when
    // it reuses the recorded one's memory.
    try {
        // This block makes no record_throw call of its own, so a stale record of "boom" would show
        // up as extra lines.
        throw std::logic_error("other");
    } catch (...) {
        EXPECT_EQ(crash_report::formatted_exception_lines(), std::vector<std::string>{"std::logic_error: other"});
    }
}

}  // namespace
