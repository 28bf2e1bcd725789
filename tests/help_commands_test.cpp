/*
 * Checks the help commands against a fake platform and a temporary home folder: where resources
 * are looked for, which opener is started, what is written as the desktop entry, and the texts
 * shown on failure. The platform tests put their FakePlatform in place through a PlatformScope,
 * and fields changed later still take effect, which lets one test switch systems midway. The
 * commands that act return an optional text: std::nullopt when there is nothing to report,
 * otherwise the message for the user.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "help_commands.h"
#include "osapi_fake_platform.h"

namespace {

namespace fs = std::filesystem;
using osapi_test::FakePlatform;
using osapi_test::PlatformScope;
using osapi_test::TempHome;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(HelpCommands, ResourcesLieBesideTheProgramAndReachTheOpener) {
    FakePlatform platform;
    // The space in the folder name matters: the recorded calls separate arguments with '|', so
    // they show that the path reaches the opener in one piece.
    platform.executable = "/opt/tqv 650/tqv650recorder";
    PlatformScope scope(platform);
    EXPECT_EQ(help_commands::resource_path(help_commands::MANUAL_FILE), "/opt/tqv 650/resources/tqv650recorder.html");
    EXPECT_EQ(help_commands::resource_path(help_commands::LICENSE_FILE), "/opt/tqv 650/resources/license.txt");
    EXPECT_EQ(help_commands::homepage_target(), "/opt/tqv 650/resources/tqv650recorder.html");

    EXPECT_EQ(help_commands::open_target("/opt/tqv 650/resources/license.txt"), std::nullopt);
    // Changing the system name alone switches the opener from xdg-open to open.
    platform.system = "Darwin";
    EXPECT_EQ(help_commands::open_target("https://example.org/a b"), std::nullopt);
    EXPECT_EQ(platform.calls, (std::vector<std::string>{"spawn(xdg-open|/opt/tqv 650/resources/license.txt)",
                                                        "spawn(open|https://example.org/a b)"}));

    platform.start_result = false;  // no opener installed
    EXPECT_EQ(help_commands::open_target("/x/manual.html"),
              "Could not open \"/x/manual.html\".\n\nNo program for opening files and web addresses could be "
              "started (on Linux: xdg-open, from the xdg-utils package).");
}

TEST(HelpCommands, DesktopEntryCreatesTheApplicationsFolderAndRewritesTheEntry) {
    TempHome home;
    FakePlatform platform;
    platform.executable = "/opt/tqv/tqv650recorder";
    PlatformScope scope(platform);
    const fs::path entry = fs::path(home.path()) / ".local/share/applications/tqv650recorder.desktop";
    // Makes sure that the folder is really absent, so that finding the entry later proves the
    // command created the folder too.
    ASSERT_FALSE(fs::exists(entry.parent_path()));

    EXPECT_EQ(help_commands::install_desktop_entry(), std::nullopt);
    const std::string first = read_file(entry);
    // The program path is quoted, while %f, the placeholder for a file to open, stays outside the
    // quotes.
    EXPECT_NE(first.find("Exec=\"/opt/tqv/tqv650recorder\" %f\n"), std::string::npos) << first;
    EXPECT_EQ(help_commands::install_desktop_entry(), std::nullopt);  // again: the same entry
    EXPECT_EQ(read_file(entry), first);

    // Not on Linux: nothing is written, nothing is reported.
    fs::remove_all(fs::path(home.path()) / ".local");
    // The folder was removed just above, so anything written from here on would show up as a new
    // one.
    platform.system = "Windows";
    EXPECT_EQ(help_commands::install_desktop_entry(), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::path(home.path()) / ".local"));
}

TEST(HelpCommands, DesktopEntryThatCannotBeWrittenIsReported) {
    TempHome home;
    FakePlatform platform;
    PlatformScope scope(platform);
    fs::create_directories(fs::path(home.path()) / ".local");
    // With a plain file at this place no folder can be created below it, whatever rights the user
    // running the test has.
    std::ofstream(fs::path(home.path()) / ".local/share") << "a file where the folder belongs";
    const std::optional<std::string> error = help_commands::install_desktop_entry();
    ASSERT_TRUE(error.has_value());
    // rfind from position 0 is a test for the beginning of the text. The rest is checked only for
    // the path it must name.
    EXPECT_EQ(error->rfind("The program could not be added to the start menu:\n", 0), 0u) << *error;
    EXPECT_NE(error->find(".local/share"), std::string::npos) << *error;
}

// The window shows these texts through a UTF-8 conversion that gives nothing
// for invalid bytes: a folder name that is not UTF-8 must not empty them.
TEST(HelpCommands, FailureTextsNamingFoldersThatAreNotUtf8CanBeShown) {
    TempHome home;
    FakePlatform platform;
    platform.executable = "/opt/tqv\xFF/tqv650recorder";
    platform.start_result = false;
    PlatformScope scope(platform);
    // The bytes FE and FF never occur in UTF-8, but Linux accepts them in file names, so this
    // folder can really be created.
    const fs::path odd_home = fs::path(home.path()) / "user\xFE";
    fs::create_directories(odd_home / ".local");
    std::ofstream(odd_home / ".local/share") << "a file where the folder belongs";
    ::setenv("HOME", odd_home.c_str(), 1);  // TempHome puts the old one back

    // The UTF-8 form of U+FFFD, the replacement character, expected once for each bad byte.
    const std::string replacement = "\xEF\xBF\xBD";
    const std::optional<std::string> texts[] = {
        help_commands::open_target(help_commands::resource_path(help_commands::MANUAL_FILE)),
        help_commands::install_desktop_entry(),
    };
    // Entries pair up with texts by index. The second begins at the user folder because the
    // temporary path before it varies.
    const std::string shown_folders[] = {"/opt/tqv" + replacement + "/resources/tqv650recorder.html",
                                         "user" + replacement + "/.local/share"};
    for (size_t i = 0; i < std::size(texts); ++i) {
        ASSERT_TRUE(texts[i].has_value()) << i;
        EXPECT_NE(texts[i]->find(shown_folders[i]), std::string::npos) << *texts[i];
    }
}

TEST(HelpCommands, AboutText) {
    EXPECT_EQ(help_commands::about_text("rev. 117"),
              "TQV650 Recorder rev. 117\nthe tqv650recorder developers\n\nThis software is provided free of charge.");
}

}  // namespace
