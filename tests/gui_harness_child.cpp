// A test process for gui_harness_test: makes the toolkit connect to the
// session bus (the folder chooser does), reports what the harness set up to
// the file named by TQV_HARNESS_REPORT, then waits until the file
// <report>.end exists or the process is killed.
#include <gtest/gtest.h>
#include <wx/dirdlg.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gui_harness.h"

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

TEST(HarnessChild, ReportsAndWaits) {
    const std::string report = env("TQV_HARNESS_REPORT");
    ASSERT_FALSE(report.empty());
    {
        wxDirDialog chooser(nullptr, "Folder", "/");
        wxTEST_DIALOG(chooser.ShowModal(), guitest::ExpectDirDialog("/", wxID_CANCEL));
    }
    std::ofstream(report + ".part") << guitest::temp_home() << '\n'
                                    << env("DBUS_SESSION_BUS_ADDRESS") << '\n'
                                    << env("GSETTINGS_BACKEND") << '\n';
    std::filesystem::rename(report + ".part", report);
    EXPECT_TRUE(
        guitest::run_until([&] { return std::filesystem::exists(report + ".end"); }, std::chrono::seconds(120)));
}

}  // namespace
