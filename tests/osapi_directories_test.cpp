// Per-user folders, drives, the nearest existing folder, and the Linux
// desktop entry.
#include "osapi_directories.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "osapi_fake_platform.h"
#include "preferences.h"

namespace fs = std::filesystem;
using osapi_directories::DriveEntry;

namespace {

// Binary mode returns the bytes unchanged for exact comparison. A file that cannot be opened gives
// an empty string, not an error.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DirectoriesTest : public ::testing::Test {
protected:
    osapi_test::TempHome home_;
    osapi_test::FakePlatform fake_;
    // Must stay below fake_, which it refers to. Members are destroyed in reverse order, so the
    // scope ends while the fake still exists.
    osapi_test::PlatformScope scope_{fake_};
};

TEST_F(DirectoriesTest, ProgramFolderIsCreatedOnceWithTheSystemsName) {
    // Only Windows goes without the leading dot; a system with no rule of its own, here SunOS,
    // gets the dotted name.
    const std::pair<const char*, const char*> cases[] = {{"Linux", ".tqv650recorder"},
                                                         {"Darwin", ".tqv650recorder"},
                                                         {"Windows", "tqv650recorder"},
                                                         {"SunOS", ".tqv650recorder"}};
    // Linux, Darwin and SunOS share one folder, so the first of them tests creation and the later
    // two find the folder already there, marker included.
    for (const auto& [system, name] : cases) {
        fake_.system = system;
        std::string expected = home_.path() + "/" + name;
        EXPECT_EQ(osapi_directories::get_program_directory(), expected) << system;
        EXPECT_TRUE(fs::is_directory(expected));
        std::ofstream(expected + "/marker") << "x";  // a later call must not recreate it
        EXPECT_EQ(osapi_directories::get_preferences_path(), expected + "/preferences.json");
        EXPECT_TRUE(fs::exists(expected + "/marker"));
    }
}

TEST_F(DirectoriesTest, FileInTheWayGivesTheHomeFolder) {
    // The temporary stream is closed at the end of the statement, so the file is on disk before
    // the next call looks for the folder.
    std::ofstream(home_.path() + "/.tqv650recorder") << "not a folder";
    EXPECT_EQ(osapi_directories::get_program_directory(), home_.path());
    EXPECT_EQ(osapi_directories::get_preferences_path(), home_.path() + "/preferences.json");
    // The preferences store then keeps its file in the home folder.
    preferences::reset_for_tests();
    preferences::set_pref("adc", "bandwidth_mhz", 2.0);
    preferences::save_pref();
    preferences::reset_for_tests();
    EXPECT_TRUE(fs::is_regular_file(home_.path() + "/preferences.json"));
}

TEST_F(DirectoriesTest, MissingHomeFolderIsNotCreated) {
    // Two levels are missing on purpose. Checking the upper one below shows that neither was
    // created.
    std::string missing = home_.path() + "/gone/away";
    ::setenv("HOME", missing.c_str(), 1);
    EXPECT_EQ(osapi_directories::get_program_directory(), missing);
    EXPECT_FALSE(fs::exists(home_.path() + "/gone"));
    // The store then finds no file and cannot save.
    preferences::reset_for_tests();
    // With no file to read, the store answers with its default of 1.5.
    EXPECT_EQ(preferences::get_pref("adc", "bandwidth_mhz"), 1.5);
    EXPECT_THROW(preferences::save_pref(), std::system_error);
    preferences::reset_for_tests();
}

TEST_F(DirectoriesTest, InstallationFolderHoldsTheRealExecutable) {
    osapi_platform::RealPlatform real;
    // Resolves the link in /proc, so this test needs a system that has it.
    std::string exe = fs::canonical("/proc/self/exe").string();
    EXPECT_EQ(real.executable_path(), exe);
    EXPECT_EQ(osapi_directories::get_installation_directory(), fs::path(exe).parent_path().string());
    // Only the folder part counts; the name of the executable is dropped.
    fake_.executable = "/opt/app/tqv650recorder-real";
    EXPECT_EQ(osapi_directories::get_installation_directory(), "/opt/app");
}

struct DriveCase {
    // Becomes part of the test name, so it must be unique and free of spaces and dashes.
    const char* name;
    std::string system;
    // Maps a folder to the names inside it. A path that is no key counts as missing, which is how
    // E: ends up without a medium in the Windows case.
    std::map<std::string, std::vector<std::string>> folders;
    std::vector<DriveEntry> expected;  // "~" stands for the home folder
};

class DrivesTest : public DirectoriesTest, public ::testing::WithParamInterface<DriveCase> {};

TEST_P(DrivesTest, DriveList) {
    fake_.system = GetParam().system;
    fake_.virtual_folders = true;
    fake_.folders = GetParam().folders;
    // Bit 0 stands for A:, so bits 2 to 4 are the three drives. The mask is set for every case,
    // but only the Windows list may show drive letters.
    fake_.logical_drives = 0b11100;  // C:, D:, E:
    // Only C: has a name here. D: has a medium but no answer to the volume query, so it stays in
    // the list with empty brackets.
    fake_.volume_names = {{"C:\\", "System"}};
    std::vector<DriveEntry> expected;
    // Copies each pair, because the replacements below must not change the shared test parameter.
    for (auto [path, label] : GetParam().expected) {
        // The table is built before any fixture exists, so it cannot hold the path of the
        // temporary home folder.
        if (path == "~") path = home_.path();
        if (label == "~") label = home_.path();
        expected.emplace_back(path, label);
    }
    // The order counts too: "zed" before "alice" shows that entries keep the order of the folder
    // listing and are not sorted.
    EXPECT_EQ(osapi_directories::get_os_drives(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, DrivesTest,
    ::testing::Values(DriveCase{"linux_bare", "Linux", {}, {{"/", "/"}, {"~", "~"}}},
                      DriveCase{"linux_mounts",
                                "Linux",
                                {{"/mnt", {"usb"}}, {"/media", {"zed", "alice"}}, {"/media/alice", {"STICK"}}},
                                {{"/", "/"},
                                 {"~", "~"},
                                 {"/mnt/usb", "/mnt/usb"},
                                 {"/media/zed", "/media/zed"},
                                 {"/media/alice", "/media/alice"}}},
                      DriveCase{"macos",
                                "Darwin",
                                {{"/Volumes", {"Data", "Macintosh HD"}}},
                                {{"~", "~"}, {"/Volumes/Data", "Data"}, {"/Volumes/Macintosh HD", "Macintosh HD"}}},
                      DriveCase{"macos_no_volumes", "Darwin", {}, {{"~", "~"}}},
                      // E: has no medium; D:'s volume query fails.
                      DriveCase{
                          "windows", "Windows", {{"C:", {}}, {"D:", {}}}, {{"C:", "C:\\ (System)"}, {"D:", "D:\\ ()"}}},
                      DriveCase{"other", "Haiku", {{"/mnt", {"x"}}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirectoriesTest, WindowsDrivesAreQueriedInOrderWithA64CharacterBuffer) {
    fake_.system = "Windows";
    fake_.virtual_folders = true;
    // Bit 25 is Z:, the last possible letter, and 0b101 adds A: and C:, so the gaps between drives
    // are tested as well.
    fake_.logical_drives = (1u << 25) | 0b101;  // A:, C:, Z:
    osapi_directories::get_os_drives();
    // One call fetches the mask, then each set bit leads to one query, from A: upwards. The root
    // needs its trailing backslash. The returned drive list is not checked here.
    EXPECT_EQ(fake_.calls,
              (std::vector<std::string>{"GetLogicalDrives()", "GetVolumeInformationW(A:\\, 64)",
                                        "GetVolumeInformationW(C:\\, 64)", "GetVolumeInformationW(Z:\\, 64)"}));
}

TEST_F(DirectoriesTest, UnlistableMountFolderFailsTheWholeList) {
    fake_.virtual_folders = true;
    fake_.folders = {{"/mnt", {}}, {"/media", {}}};
    // A folder that exists but cannot be listed is not skipped: the exception reaches the caller,
    // who gets no partial list.
    fake_.unlistable = {"/media"};
    EXPECT_ANY_THROW(osapi_directories::get_os_drives());
}

class ValidPathTest : public DirectoriesTest {
protected:
    // Relative cases are resolved against the working folder, so it is moved into the temporary
    // home folder first.
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::create_directories(home_.path() + "/sub/deeper");
        fs::current_path(home_.path());
        // Read back from the system instead of taken from home_, since the temporary path may
        // contain links and the results are compared with the resolved form.
        cwd_ = fs::current_path().string();
    }
    // Runs before the members are destroyed, so the process has left the home folder by the time
    // home_ goes away.
    void TearDown() override { fs::current_path(old_cwd_); }
    fs::path old_cwd_;
    std::string cwd_;
};

// An existing folder is returned exactly as given, even when relative or with a trailing slash.
// Otherwise the path is made absolute and tidied, then shortened until a folder exists:
// "sub/../sub/deeper/x" ends at "/sub/deeper" below the working folder. No path or an empty one
// gives the working folder.
TEST_F(ValidPathTest, NearestExistingFolder) {
    std::string chain;
    // Builds 99 missing levels to test the limit of the upward search. From there "/sub" is still
    // found; one more "/x" exceeds the limit and gives the working folder instead.
    for (int i = 0; i < 99; ++i) chain += "/x";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, cwd_},
        {"sub", "sub"},  // an existing folder comes back unchanged
        {"sub/deeper/", "sub/deeper/"},
        {"sub/missing/file.txt", cwd_ + "/sub"},
        {"sub/../sub/deeper/x", cwd_ + "/sub/deeper"},
        {"missing.txt", cwd_},
        {"", cwd_},
        {cwd_ + "/sub//deeper/nothing/", cwd_ + "/sub/deeper"},
        {"/no-such-root-folder/a/b", "/"},
        {cwd_ + "/sub" + chain, cwd_ + "/sub"},  // 99 levels below
        {cwd_ + "/sub" + chain + "/x", cwd_},    // 100 levels below
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(osapi_directories::get_valid_path(given), expected) << given.value_or("(none)");
    }
}

// ---------------------------------------------------------------- desktop entry

class DesktopEntryTest : public DirectoriesTest {
protected:
    std::string applications() const { return home_.path() + "/.local/share/applications"; }
    std::string entry() const { return applications() + "/tqv650recorder.desktop"; }
};

TEST_F(DesktopEntryTest, InstallTestAndRemove) {
    // The odd name shows that only the folder is taken from the executable's path: the Exec line
    // expected below still names tqv650recorder.
    fake_.executable = "/opt/app/renamed-binary";
    fs::create_directories(applications());
    // The old entry is longer than the new one, so an overwrite that did not cut the file would
    // leave a tail and fail the exact comparison.
    std::ofstream(entry()) << "[Desktop Entry]\nName=Old\nExec=/old/path\nMuch=longer content than the new one\n"
                           << std::string(2000, '#');
    EXPECT_EQ(osapi_directories::get_applications_path(), entry());
    EXPECT_TRUE(osapi_directories::install_app_in_start_menu());
    EXPECT_EQ(read(entry()),
              "[Desktop Entry]\n"
              "Version=1.0\n"
              "Type=Application\n"
              "Name=TQV650Recorder\n"
              "Icon=/opt/app/resources/icon.png\n"
              "Exec=\"/opt/app/tqv650recorder\" %f\n"
              "Comment=TQV650Recorder\n"
              "Categories=DX;BCL;\n"
              "Terminal=false\n");
    EXPECT_TRUE(osapi_directories::is_app_in_start_menu());
    EXPECT_TRUE(osapi_directories::remove_app_from_start_menu());
    EXPECT_FALSE(fs::exists(entry()));
    // A second removal finds nothing to remove and reports that with false instead of an
    // exception.
    EXPECT_FALSE(osapi_directories::remove_app_from_start_menu());
    EXPECT_FALSE(osapi_directories::is_app_in_start_menu());
    // A folder of that name is no entry and cannot be removed as one.
    fs::create_directories(entry());
    EXPECT_FALSE(osapi_directories::is_app_in_start_menu());
    EXPECT_FALSE(osapi_directories::remove_app_from_start_menu());
}

// Install does not create the applications folder, so callers must expect a system_error where it
// is missing. Not even the topmost ".local" may be left behind.
TEST_F(DesktopEntryTest, MissingApplicationsFolderIsAnErrorThatCreatesNothing) {
    EXPECT_THROW(osapi_directories::install_app_in_start_menu(), std::system_error);
    EXPECT_FALSE(fs::exists(home_.path() + "/.local"));
}

// Off Linux all three calls report success without doing anything, so a true from
// is_app_in_start_menu does not prove that an entry exists there.
TEST_F(DesktopEntryTest, OtherSystemsTouchNothing) {
    for (const char* system : {"Windows", "Darwin", "Plan9"}) {
        fake_.system = system;
        EXPECT_TRUE(osapi_directories::install_app_in_start_menu());
        EXPECT_TRUE(osapi_directories::is_app_in_start_menu());
        EXPECT_TRUE(osapi_directories::remove_app_from_start_menu());
    }
    EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(DesktopEntryTest, FolderWithControlCharactersOrNotUtf8IsRefusedAndNothingWritten) {
    fs::create_directories(applications());
    // The first four folders hold control characters. The others are not valid UTF-8: a lone \xe9,
    // bytes that never occur in UTF-8, and a lead byte \xc3 without its second byte. Tab, line
    // feed and carriage return are not refused but escaped, as the last test shows.
    for (const char* folder : {"/opt/bell\a", "/opt/esc\x1b[31m", "/opt/del\x7f", "/opt/unit\x1f", "/opt/caf\xe9",
                               "/opt/\xff\xfe", "/opt/cut\xc3"}) {
        fake_.executable = std::string(folder) + "/tqv650recorder";
        EXPECT_THROW(osapi_directories::install_app_in_start_menu(), std::invalid_argument) << folder;
        // The text must be checked before the file is opened, or a refusal would leave an empty
        // entry behind.
        EXPECT_FALSE(fs::exists(entry())) << folder;
    }
    // The length 8 is given explicitly because the string would otherwise end at the null
    // character.
    EXPECT_THROW(osapi_directories::desktop_entry_text(std::string("/opt/a\0b", 8)), std::invalid_argument);
}

// Icon gets one round of escaping, Exec two: first for the quoted argument, then for the entry's
// string value. One backslash in the folder thus becomes two in Icon and four in Exec, and a quote
// becomes two backslashes and the quote. A percent sign is doubled in Exec only, where a single
// one would start a field code such as %f.
TEST(DesktopEntryText, UnusualFolderNamesAreEscaped) {
    // (installation folder, Icon value, Exec value)
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"/opt/my app", "/opt/my app/resources/icon.png", "\"/opt/my app/tqv650recorder\" %f"},
        {"/opt/a\"b", "/opt/a\"b/resources/icon.png", "\"/opt/a\\\\\"b/tqv650recorder\" %f"},
        {"/opt/$HOME`id`", "/opt/$HOME`id`/resources/icon.png", "\"/opt/\\\\$HOME\\\\`id\\\\`/tqv650recorder\" %f"},
        {"/opt/back\\slash", "/opt/back\\\\slash/resources/icon.png", "\"/opt/back\\\\\\\\slash/tqv650recorder\" %f"},
        {"/opt/100%f", "/opt/100%f/resources/icon.png", "\"/opt/100%%f/tqv650recorder\" %f"},
        {"/opt/line\nbreak\ttab\r", "/opt/line\\nbreak\\ttab\\r/resources/icon.png",
         "\"/opt/line\\nbreak\\ttab\\r/tqv650recorder\" %f"},
        {"/opt/J\xc3\xbcrgen", "/opt/J\xc3\xbcrgen/resources/icon.png", "\"/opt/J\xc3\xbcrgen/tqv650recorder\" %f"},
    };
    for (const auto& [folder, icon, exec] : cases) {
        std::string text = osapi_directories::desktop_entry_text(folder);
        // The line breaks on both sides make the match cover the whole line, so extra text after
        // the value fails too.
        EXPECT_NE(text.find("\nIcon=" + icon + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nExec=" + exec + "\n"), std::string::npos) << text;
        // The entry has nine lines. A line break from the folder name that was not escaped would
        // add another.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9) << text;
    }
}

}  // namespace
