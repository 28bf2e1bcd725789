// Preferences store: the key table, the file's exact form, the merge of a
// file over the defaults, rounding, copies, the two exceptions and saving.
#include "preferences.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "osapi_fake_platform.h"

namespace fs = std::filesystem;
using preferences::Value;

namespace {

// Exercises one process-wide store that loads its file over a table of defaults at first use and
// writes everything back on save. This text is the whole default file, and the merge tests
// describe their expected results as edits of it. Each fixture test has its own HOME and resets
// the store on both sides, so the first read or write in a test triggers a fresh load. Later tests
// cover failing saves, backups of files that could not be used in full, the number format and the
// typed readers. Key order, spacing and number format all count, because files are compared as
// text.
const std::string DEFAULT_FILE =
    std::string(
        R"({"gui": {"size": [640, 720], "pos": null}, "timer": {"start": "06:00", "stop": "08:00", "start2": "")") +
    R"(, "stop2": "")" +
    R"(, "repeat": false, "top_of_hour": false, "top_of_hour_seconds_before": "60", "top_of_hour_seconds_after": "120"}, "tasks_pre": {"enable_manual": false, "enable_schedule": false, "task_list": [], "time_before_minutes": 5}, "tasks_post": {"enable_manual": false, "enable_schedule": false, "task_list": []}, "adc": {"center_freq_mhz": 1.1225, "center_freq_lru": [1.1225, 6.0, 12.0], "bandwidth_mhz": 1.5, "data_width": "16-bit", "gps_freq_control": true, "wait_gps_lock": false}, "input": {"signal_source": "HF1", "atten_hf1": -7, "atten_hf2": -7, "atten_vhf": -7, "autoatt_threshold": "Disabled", "autoatt_time_ms": 10.0, "autoatt_correction_db": 16.0, "vhf_preamp": false, "antenna_hf1": "OFF", "antenna_hf2": "OFF", "antenna_vhf": "OFF"}, "path": {"output_path": ".", "create_sub_folder": true, "file_format": "Linrad", "file_split": "No split", "file_split_size": "4.0 GB", "file_split_time": "10 Minutes"}, "version": {"build": 0}, "diag": {"show_overflow_count": false}})";

// Replaces the first match only. A text that is not found fails the test, so an edit that no
// longer fits the default file cannot pass unnoticed.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// home_ is constructed before SetUp runs, so the store cannot load from the real home folder
// during a test. The reset is needed since the store outlives the fixture object.
class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override { preferences::reset_for_tests(); }
    void TearDown() override { preferences::reset_for_tests(); }

    std::string folder() const { return home_.path() + "/.tqv650recorder"; }
    std::string file() const { return folder() + "/preferences.json"; }

    void write_file(const std::string& text) {
        fs::create_directories(folder());
        std::ofstream(file(), std::ios::binary) << text;
    }
    // A file that is missing or cannot be opened reads as an empty text rather than failing here.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Saving writes nothing while the store has not been loaded, so a test has to read or set a
    // preference before it calls this.
    std::string saved() {
        preferences::save_pref();
        return read(file());
    }
    // Loads the file afresh as the next run of the program would.
    void restart() { preferences::reset_for_tests(); }

    osapi_test::TempHome home_;
};

TEST_F(PreferencesTest, TableHasNineModulesAndFortyTwoKeysInOrder) {
    const Value& d = preferences::Defaults();
    std::vector<std::string> modules;
    std::size_t keys = 0;
    for (const auto& m : d.items()) {
        modules.push_back(m.key());
        keys += m.value().size();
    }
    // The order is part of the contract, because modules and keys are written to the file in the
    // order of the table.
    EXPECT_EQ(modules, (std::vector<std::string>{"gui", "timer", "tasks_pre", "tasks_post", "adc", "input", "path",
                                                 "version", "diag"}));
    // By module: 2 + 8 + 4 + 3 + 6 + 11 + 6 + 1 + 1. Adding a key to the table means changing this
    // number, DEFAULT_FILE and its length below.
    EXPECT_EQ(keys, 42u);
    for (const auto& m : d.items()) {
        for (const auto& k : m.value().items()) {
            EXPECT_EQ(preferences::get_pref(m.key(), k.key()), k.value()) << m.key() << "/" << k.key();
        }
    }
}

TEST_F(PreferencesTest, SavingDefaultsWritesTheExactDefaultFile) {
    // Only there to load the store; without it the save would write no file.
    preferences::get_pref("gui", "size");
    std::string text = saved();
    EXPECT_EQ(text, DEFAULT_FILE);
    EXPECT_EQ(text.size(), 1086u);
    // Every kind survives the trip through the file.
    restart();
    // The digits in quotes must come back as a text and 10.0 as a floating value, although both
    // could be read as whole numbers.
    EXPECT_TRUE(preferences::get_pref("timer", "top_of_hour_seconds_before").is_string());
    EXPECT_TRUE(preferences::get_pref("tasks_pre", "time_before_minutes").is_number_integer());
    EXPECT_TRUE(preferences::get_pref("input", "autoatt_time_ms").is_number_float());
    EXPECT_TRUE(preferences::get_pref("input", "atten_hf1").is_number_integer());
    EXPECT_TRUE(preferences::get_pref("gui", "pos").is_null());
    EXPECT_EQ(preferences::get_pref("gui", "size"), Value::array({640, 720}));
    EXPECT_EQ(preferences::get_pref("timer", "start2"), "");
    EXPECT_EQ(preferences::get_pref("version", "build"), 0);
}

TEST_F(PreferencesTest, SaveBeforeFirstUseWritesNothing) {
    // Nothing has been read or set, so there is nothing to save, and not even the folder is made.
    preferences::save_pref();
    EXPECT_FALSE(fs::exists(folder()));
}

// One input file with its expected outcome. An empty list of edits means the file contributes
// nothing and the defaults stand.
struct MergeCase {
    // Also used as the name of the generated test, so it may hold only letters, digits and
    // underscores.
    const char* name;
    std::string file;
    // The saved file after the merge, as an edit of the default file.
    std::vector<std::pair<std::string, std::string>> edits;
};

class PreferencesMergeTest : public PreferencesTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(PreferencesMergeTest, FileIsLaidOverTheDefaults) {
    write_file(GetParam().file);
    preferences::get_pref("gui", "size");
    std::string expected = DEFAULT_FILE;
    // The edits are applied in turn, each to the result of the one before.
    for (const auto& [from, to] : GetParam().edits) expected = replace_once(expected, from, to);
    EXPECT_EQ(saved(), expected);
}

// Where a module breaks off the merge, what came before it stays and what follows is ignored: with
// "extra" holding a key, the size becomes 800 by 600 but the bandwidth stays 1.5. An unknown
// module without keys does not stop anything. A file that does not parse as a whole gives no
// values at all, not even those before the error. Values of another kind are taken in unchecked,
// which is why the typed readers have to check them.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesMergeTest,
    ::testing::Values(
        MergeCase{
            "one_key", R"({"adc": {"bandwidth_mhz": 3.0}})", {{"\"bandwidth_mhz\": 1.5", "\"bandwidth_mhz\": 3.0"}}},
        MergeCase{"unknown_key_kept_after_table_keys",
                  R"({"input": {"my_key": [1, "x"], "atten_hf1": 3}})",
                  {{"\"atten_hf1\": -7", "\"atten_hf1\": 3"},
                   {"\"antenna_vhf\": \"OFF\"}", "\"antenna_vhf\": \"OFF\", \"my_key\": [1, \"x\"]}"}}},
        MergeCase{"unknown_module_breaks_off",
                  R"({"gui": {"size": [800, 600]}, "extra": {"k": 1}, "adc": {"bandwidth_mhz": 3.0}})",
                  {{"[640, 720]", "[800, 600]"}}},
        MergeCase{"empty_unknown_module_passed_over",
                  R"({"gui": {"size": [800, 600]}, "extra": {}, "adc": {"bandwidth_mhz": 3.0}})",
                  {{"[640, 720]", "[800, 600]"}, {"\"bandwidth_mhz\": 1.5", "\"bandwidth_mhz\": 3.0"}}},
        MergeCase{"module_not_an_object_breaks_off",
                  R"({"gui": {"pos": [5, 6]}, "timer": 7, "adc": {"bandwidth_mhz": 3.0}})",
                  {{"\"pos\": null", "\"pos\": [5, 6]"}}},
        MergeCase{
            "nan_and_infinities",
            R"({"adc": {"center_freq_mhz": NaN, "bandwidth_mhz": Infinity, "center_freq_lru": [-Infinity, 1e-05]}})",
            {{"\"center_freq_mhz\": 1.1225", "\"center_freq_mhz\": NaN"},
             {"\"bandwidth_mhz\": 1.5", "\"bandwidth_mhz\": Infinity"},
             {"[1.1225, 6.0, 12.0]", "[-Infinity, 1e-05]"}}},
        MergeCase{"values_taken_as_they_stand",
                  R"({"input": {"atten_hf1": "loud", "vhf_preamp": 1.0}})",
                  {{"\"atten_hf1\": -7", "\"atten_hf1\": \"loud\""}, {"\"vhf_preamp\": false", "\"vhf_preamp\": 1.0"}}},
        MergeCase{"empty_file", "", {}}, MergeCase{"truncated", R"({"adc": {"bandwidth_mhz": 3.0)", {}},
        MergeCase{"not_json", "bandwidth = 3", {}}, MergeCase{"top_level_list", "[1, 2]", {}},
        MergeCase{"invalid_utf8", "{\"path\": {\"output_path\": \"\xff\"}}", {}},
        MergeCase{"trailing_garbage", R"({"adc": {"bandwidth_mhz": 3.0}} x)", {}},
        MergeCase{"deeply_nested", "{\"path\": {\"output_path\": " + std::string(100000, '[') + "}}", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreferencesTest, KeyAddedByTheFileCanBeReadAndChanged) {
    write_file(R"({"input": {"my_key": 1}})");
    EXPECT_EQ(preferences::get_pref("input", "my_key"), 1);
    // set_pref throws for keys it does not know, so this works only because the file has added the
    // key to the store.
    preferences::set_pref("input", "my_key", "two");
    EXPECT_EQ(preferences::get_pref("input", "my_key"), "two");
}

TEST_F(PreferencesTest, SetPrefRoundsFloatingValuesOnly) {
    struct Case {
        const char* module;
        const char* key;
        Value given;
        Value stored;
        const char* written;
    };
    // Floating values are rounded to five decimals. 0.015625 lies exactly halfway and goes to the
    // even digit, giving 0.01562, and 0.000004 becomes 0.0 but stays a floating value. Numbers
    // inside a list are not rounded.
    const Case cases[] = {
        {"adc", "center_freq_mhz", 7.1234567, 7.12346, "\"center_freq_mhz\": 7.12346"},
        {"adc", "bandwidth_mhz", 0.015625, 0.01562, "\"bandwidth_mhz\": 0.01562"},
        {"input", "autoatt_time_ms", 1.123456, 1.12346, "\"autoatt_time_ms\": 1.12346"},
        {"input", "autoatt_correction_db", 0.000004, 0.0, "\"autoatt_correction_db\": 0.0"},
        {"adc", "center_freq_lru", Value::array({7.1234567, 6}), Value::array({7.1234567, 6}),
         "\"center_freq_lru\": [7.1234567, 6]"},
        {"input", "atten_hf1", 5, 5, "\"atten_hf1\": 5"},
        {"input", "atten_hf2", 5.0, 5.0, "\"atten_hf2\": 5.0"},
        {"adc", "wait_gps_lock", true, true, "\"wait_gps_lock\": true"},
        {"gui", "pos", Value::array({10, -20}), Value::array({10, -20}), "\"pos\": [10, -20]"},
        {"timer", "start", "07:30", "07:30", "\"start\": \"07:30\""},
    };
    for (const Case& c : cases) preferences::set_pref(c.module, c.key, c.given);
    std::string text = saved();
    for (const Case& c : cases) {
        Value got = preferences::get_pref(c.module, c.key);
        EXPECT_EQ(got, c.stored) << c.key;
        // Equality alone would accept 5 for 5.0, yet the two are written differently in the file,
        // so the kind is compared too.
        EXPECT_EQ(got.type(), c.stored.type()) << c.key;
        EXPECT_NE(text.find(c.written), std::string::npos) << c.written;
    }
    preferences::set_pref("adc", "center_freq_mhz", std::nan(""));
    // NaN is not equal to itself, so it needs isnan. Like infinity below, it must get through the
    // rounding unchanged.
    EXPECT_TRUE(std::isnan(preferences::get_pref("adc", "center_freq_mhz").get<double>()));
    preferences::set_pref("adc", "center_freq_mhz", -INFINITY);
    EXPECT_EQ(preferences::get_pref("adc", "center_freq_mhz").get<double>(), -INFINITY);
}

TEST_F(PreferencesTest, UnknownModuleOrKeyThrowsAndChangesNothing) {
    // The key exists in tasks_pre but not in tasks_post, so a search across modules would wrongly
    // find it.
    EXPECT_THROW(preferences::get_pref("tasks_post", "time_before_minutes"), TQV650RECPrefNoSuchKeyException);
    EXPECT_THROW(preferences::set_pref("tasks_post", "time_before_minutes", 3), TQV650RECPrefNoSuchKeyException);
    // The module is tested before the key, whatever the key.
    for (const char* key : {"size", "nothing", ""}) {
        // Module names are case-sensitive: "gui" exists and has the key "size", "GUI" does not
        // exist.
        EXPECT_THROW(preferences::get_pref("GUI", key), TQV650RECPrefNoSuchModuleException);
        EXPECT_THROW(preferences::set_pref("extra", key, 1), TQV650RECPrefNoSuchModuleException);
    }
    EXPECT_THROW(preferences::get_pref_failsafe("extra", "size"), TQV650RECPrefNoSuchModuleException);
    // The refused calls must not have added a module or key, which would show up as extra text
    // here.
    EXPECT_EQ(saved(), DEFAULT_FILE);
    // The messages name what was asked for.
    try {
        preferences::get_pref("tasks_post", "time_before_minutes");
    } catch (const TQV650RECPrefNoSuchKeyException& e) {
        EXPECT_EQ(std::string(e.what()), "preferences module \"tasks_post\" has no key \"time_before_minutes\"");
    }
    try {
        preferences::set_pref("GUI", "size", 1);
    } catch (const TQV650RECPrefNoSuchModuleException& e) {
        EXPECT_EQ(std::string(e.what()), "no preferences module \"GUI\" (asked for its key \"size\")");
    }
}

TEST_F(PreferencesTest, GetPrefReturnsCopies) {
    Value lru = preferences::get_pref("adc", "center_freq_lru");
    lru.push_back(99.0);
    lru[0] = 2.0;
    // The list was changed outside the store, which must not see it until set_pref hands the new
    // list back.
    EXPECT_EQ(preferences::get_pref("adc", "center_freq_lru"), Value::array({1.1225, 6.0, 12.0}));
    preferences::set_pref("adc", "center_freq_lru", lru);
    EXPECT_EQ(preferences::get_pref("adc", "center_freq_lru"), Value::array({2.0, 6.0, 12.0, 99.0}));
}

TEST_F(PreferencesTest, StoreReadsTheFileOnceOnly) {
    write_file(R"({"adc": {"bandwidth_mhz": 3.0}})");
    EXPECT_EQ(preferences::get_pref("adc", "bandwidth_mhz"), 3.0);
    write_file(R"({"adc": {"bandwidth_mhz": 4.0, "data_width": "24-bit"}})");
    EXPECT_EQ(preferences::get_pref("adc", "bandwidth_mhz"), 3.0);
    // Another program's change is lost at the next save.
    EXPECT_EQ(saved(), replace_once(DEFAULT_FILE, "\"bandwidth_mhz\": 1.5", "\"bandwidth_mhz\": 3.0"));
}

TEST_F(PreferencesTest, FailsafeStoreReadsButNeverWrites) {
    write_file(R"({"adc": {"bandwidth_mhz": 3.0}})");
    EXPECT_EQ(preferences::get_pref_failsafe("adc", "bandwidth_mhz"), 3.0);
    preferences::Preferences failsafe(true);
    EXPECT_TRUE(failsafe.failsafe_mode());
    failsafe.set("adc", "bandwidth_mhz", 9.0);
    failsafe.save();
    // Neither the set nor the save on the failsafe object may touch the file, which still holds
    // its one key instead of the full table.
    EXPECT_EQ(read(file()), R"({"adc": {"bandwidth_mhz": 3.0}})");
}

TEST_F(PreferencesTest, TextsAreWrittenAsAsciiAndReadBackUnchanged) {
    const std::string path =
        "/home/J\xc3\xbcrgen/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9d\x84\x9e \"q\"\\/\b\f\n\r\t\x01\x7f~";
    preferences::set_pref("path", "output_path", path);
    std::string text = saved();
    // Characters beyond 16 bits are written as a surrogate pair: U+1D11E less 0x10000 is 0xD11E,
    // whose upper ten bits give d834 and lower ten dd1e. The slash stays as it is, while the
    // control character 0x7f is escaped even though it is ASCII.
    EXPECT_NE(
        text.find(R"("output_path": "/home/J\u00fcrgen/\u65e5\u672c/\ud834\udd1e \"q\"\\/\b\f\n\r\t\u0001\u007f~")"),
        std::string::npos)
        << text;
    // Read as unsigned, so that bytes above 0x7f are not taken for negative numbers. The range
    // also rules out line breaks, as the file is a single line.
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c <= 0x7e);
    restart();
    EXPECT_EQ(preferences::get_pref("path", "output_path"), path);
}

TEST(PreferencesFileText, NumbersInTheirShortestForm) {
    // Floating values keep a ".0" or an exponent so that they read back as floating. Plain digits
    // are used for 0.0001 and 1e15, an exponent for 0.00001 and 2.5e16, and the exponent has at
    // least two digits.
    const std::pair<Value, const char*> cases[] = {
        {10.0, "10.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1000000.0, "1000000.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {2.5e16, "2.5e+16"},
        {1e15, "1000000000000000.0"},
        {0.1, "0.1"},
        {1.1225, "1.1225"},
        {-7, "-7"},
        {INT64_MIN, "-9223372036854775808"},
        {UINT64_MAX, "18446744073709551615"},
        {NAN, "NaN"},
        {-INFINITY, "-Infinity"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(preferences::to_file_text(value), text);
        auto back = preferences::parse_file_text(text);
        ASSERT_TRUE(back) << text;
        // Catches a floating 10.0 that comes back as the integer 10, which a comparison of values
        // alone would let through.
        EXPECT_EQ(back->type(), value.type()) << text;
        // The comparison cannot hold for NaN; its kind has been checked above.
        if (!std::isnan(value.get<double>())) {
            EXPECT_EQ(*back, value) << text;
        }
    }
    EXPECT_EQ(preferences::to_file_text(Value::parse(R"({"a": [], "b": {}, "": [null, [true]]})")),
              R"({"a": [], "b": {}, "": [null, [true]]})");
}

TEST_F(PreferencesTest, FolderInTheWayMakesSaveFail) {
    preferences::set_pref("adc", "bandwidth_mhz", 3.0);
    // A folder that is not empty now has the file's name, and a file cannot be renamed over it.
    fs::create_directories(file() + "/inside");
    EXPECT_THROW(preferences::save_pref(), std::system_error);
    EXPECT_TRUE(fs::is_directory(file() + "/inside"));
    // The store is unchanged and nothing was left behind.
    EXPECT_EQ(preferences::get_pref("adc", "bandwidth_mhz"), 3.0);
    // The one entry is the folder in the way; a second would be a temporary file left over from
    // the failed save.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(PreferencesTest, InterruptedSaveLeavesTheOldFileWhole) {
    write_file(DEFAULT_FILE);
    // Makes the file longer than the limit of 2048 bytes set below, so the write fails after it
    // has begun.
    preferences::set_pref("path", "output_path", std::string(4000, 'x'));
    // A file size limit makes the write stop part way, as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
    // save can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be put back
    // without privileges.
    small.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(preferences::save_pref(), std::system_error);
    // The limit holds for the whole process, test output to files included, so it is lifted before
    // anything is checked.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    // The old content survives because the new text goes to a file of its own first and takes the
    // old name only when complete.
    EXPECT_EQ(read(file()), DEFAULT_FILE);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
    // Once there is room again the save goes through.
    preferences::save_pref();
    restart();
    EXPECT_EQ(preferences::get_pref("path", "output_path"), std::string(4000, 'x'));
}

TEST_F(PreferencesTest, FileWhoseLoadBrokeOffIsKeptAsBackupAtFirstSave) {
    // Loading stops at "extra", so the bandwidth of 3.0 is never taken over and a plain save would
    // lose it.
    const std::string original = R"({"gui": {"size": [800, 600]}, "extra": {"k": 1}, "adc": {"bandwidth_mhz": 3.0}})";
    write_file(original);
    ::chmod(file().c_str(), 0600);
    preferences::set_pref("adc", "data_width", "24-bit");
    preferences::save_pref();
    // The backup is the original byte for byte, not the store's merged content.
    EXPECT_EQ(read(file() + ".bak"), original);
    // The replacement takes over the mode of the file it replaces, so a file private to its owner
    // stays private.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Only the first save keeps it.
    fs::remove(file() + ".bak");
    // The file on disk is by now the store's own output, and backing that up would overwrite the
    // original kept earlier.
    preferences::save_pref();
    EXPECT_FALSE(fs::exists(file() + ".bak"));

    // A file that loads whole is replaced without a backup.
    restart();
    // The file loaded now is the complete one written above, so nothing breaks off and there is
    // nothing to keep.
    preferences::get_pref("gui", "size");
    preferences::save_pref();
    EXPECT_FALSE(fs::exists(file() + ".bak"));
}

TEST_F(PreferencesTest, NotJsonFileIsKeptAsBackupToo) {
    write_file("{\"adc\": {\"bandwidth_mhz\": 3.0");
    preferences::get_pref("adc", "bandwidth_mhz");
    EXPECT_EQ(saved(), DEFAULT_FILE);
    // A file that cannot be parsed at all is kept just like one that broke off part way.
    EXPECT_EQ(read(file() + ".bak"), "{\"adc\": {\"bandwidth_mhz\": 3.0");
}

// A file that is not taken whole is named on stderr in one line: what was
// wrong, which settings start from their defaults, and where the original is
// kept; the first save keeps it there.
TEST_F(PreferencesTest, FileNotTakenWholeIsReportedInOneLine) {
    // Nested 100,000 deep and never closed. The depth limit has to act before recursion uses up
    // the stack, and it is reported in place of the missing ends.
    std::string deep_objects;
    for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\": ";
    // Three outcomes differ in the message: a file unusable as a whole, one used up to a certain
    // module, and an empty one, which is reported but not kept. A module name is cut after 40
    // characters, so the 50 letters appear as 40 followed by dots.
    const struct {
        const char* name;
        std::string text;
        std::string what;      // after "Preferences file <path> "
        std::string settings;  // the settings that start from their defaults
        bool kept;             // the original is kept as ".bak"
    } cases[] = {
        {"not UTF-8", "{\"path\": {\"output_path\": \"\xff\"}}", "cannot be used (not valid UTF-8)", "the settings",
         true},
        {"not JSON", R"({"adc": {"bandwidth_mhz": 3.0)", "cannot be used (not valid JSON)", "the settings", true},
        {"not an object", "[1,2,3]", "cannot be used (not a JSON object)", "the settings", true},
        {"empty", "", "is empty", "the settings", false},
        {"lists nested 100,000 deep", std::string(100000, '['), "cannot be used (nested more than 256 levels deep)",
         "the settings", true},
        {"objects nested 100,000 deep", deep_objects, "cannot be used (nested more than 256 levels deep)",
         "the settings", true},
        {"unknown module", R"({"gui": {"size": [800, 600]}, "extra": {"k": 1}})",
         "cannot be used from module \"extra\" on (no such module)", "the settings from there on", true},
        {"module not an object", R"({"timer": 7})", "cannot be used from module \"timer\" on (not a JSON object)",
         "the settings from there on", true},
        {"long module name", R"({")" + std::string(50, 'x') + R"(": {"k": 1}})",
         "cannot be used from module \"" + std::string(40, 'x') + "...\" on (no such module)",
         "the settings from there on", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the previous case's backup, which would otherwise satisfy the check for
        // this one.
        fs::remove_all(folder());
        write_file(c.text);
        restart();
        testing::internal::CaptureStderr();
        // The load, and with it the message, happens at this first read, so only this call is
        // captured.
        preferences::get_pref("gui", "size");
        const std::string line = testing::internal::GetCapturedStderr();
        std::string expected =
            "Preferences file " + file() + " " + c.what + "; " + c.settings + " start from their defaults";
        if (c.kept) expected += ", and the file is kept as preferences.json.bak when they are saved";
        // Compares all of the captured output, so a second line or a repeated message fails as
        // well.
        EXPECT_EQ(line, expected + ".\n");
        preferences::save_pref();
        EXPECT_EQ(fs::exists(file() + ".bak"), c.kept);
        if (c.kept) {
            EXPECT_EQ(read(file() + ".bak"), c.text);
        }
    }
    // A file taken whole, and a missing one, say nothing.
    for (const bool present : {true, false}) {
        fs::remove_all(folder());
        if (present) write_file(R"({"adc": {"bandwidth_mhz": 3.0}})");
        restart();
        testing::internal::CaptureStderr();
        preferences::get_pref("gui", "size");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(PreferencesTest, SaveFollowsASymbolicLink) {
    fs::create_directories(folder());
    std::string real = home_.path() + "/dotfiles.json";
    std::ofstream(real) << "{}";
    // The preferences path is now a link to a file in another folder. Renaming a new file over the
    // link would replace the link and leave its target as it was.
    fs::create_symlink(real, file());
    preferences::get_pref("gui", "size");
    preferences::save_pref();
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(read(real), DEFAULT_FILE);
}

TEST(PreferencesFileText, NumbersReadByTheNumberTextRules) {
    // The value each list element reads as, in its file form; "" for a file
    // that does not load.
    const std::pair<const char*, const char*> cases[] = {
        {"0e100", "0.0"},
        {"0e308", "0.0"},
        {"0e400", "0.0"},
        {"-0E-7", "-0.0"},
        {"1.5e-3", "0.0015"},
        {"2.2250738585072011e-308", "2.225073858507201e-308"},
        {"0.1", "0.1"},
        {"-0", "0"},
        {"9007199254740993", "9007199254740993"},
        {"12345678901234567890", "12345678901234567890"},
        {"123456789012345678901234", "1.2345678901234569e+23"},
        // Past a double's range: the nearest value there is.
        {"1e400", "Infinity"},
        {"-1.8e308", "-Infinity"},
        {"0.0000001e315", "1e+308"},
        {"1000e-330", "0.0"},
        {"-2e-324", "-0.0"},
        {"3e-324", "5e-324"},
        {"1e99999999999999999999", "Infinity"},
        {"0.001e-99999999999999999999", "0.0"},
        {"NaN", "NaN"},
        {"-Infinity", "-Infinity"},
        {"Infe8", ""},
        {"NaNe5", ""},
        {"Inf", ""},
        {"-NaN", ""},
        {"+1", ""},
        {"01", ""},
        {"1.", ""},
        {".5", ""},
        {"1e", ""},
        {"0x10", ""},
        {"1_000", ""},
    };
    for (const auto& [number, expected] : cases) {
        // The number appears twice, bare and in quotes, so one file shows both that it is
        // converted and that a text is left alone.
        const std::string text = std::string("[") + number + ", \"" + number + "\"]";
        auto value = preferences::parse_file_text(text);
        // An invalid number makes the whole file fail to load; it is not skipped or replaced.
        if (*expected == '\0') {
            EXPECT_FALSE(value) << number;
            continue;
        }
        ASSERT_TRUE(value) << number;
        // The same characters inside a text stay a text.
        EXPECT_EQ(preferences::to_file_text(*value), std::string("[") + expected + ", \"" + number + "\"]");
    }
    // Integers and floating values stay apart.
    EXPECT_TRUE(preferences::parse_file_text("[5]")->at(0).is_number_integer());
    EXPECT_TRUE(preferences::parse_file_text("[5.0]")->at(0).is_number_float());
    // Numbers in keys, nested lists and after escapes keep their order.
    auto nested = preferences::parse_file_text(R"({"1\"2": [3, [4.5, "6\\"], 7e0], "k": -8})");
    ASSERT_TRUE(nested);
    EXPECT_EQ(preferences::to_file_text(*nested), R"({"1\"2": [3, [4.5, "6\\"], 7.0], "k": -8})");
}

// Runs body on a thread of its own and fails the whole test program when it
// has not returned by a generous deadline (a load that waits for ever).
template <class Body>
void within_deadline(Body body) {
    // The destructor of this future waits for the thread, so simply returning after a timeout
    // would hang as well.
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "still running after 60 s";
        std::fflush(stdout);
        // Ends the process without running destructors, the future's among them. _Exit need not
        // write out stdio buffers, hence the flush before it.
        std::_Exit(1);
    }
    // Passes on an exception thrown by the body, which would otherwise be lost with the future.
    done.get();
}

TEST_F(PreferencesTest, WhatIsNotARegularFileLoadsTheDefaultsAndMovesAsideAtSave) {
    // Valid JSON followed by 16 MiB of spaces, so the size is the only reason to refuse it.
    // Reading it anyway would give a bandwidth of 3.0 instead of the default 1.5.
    const std::string big = "{\"adc\": {\"bandwidth_mhz\": 3.0}}" + std::string((16u << 20), ' ');
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        fs::file_type kept_as;
    };
    // A FIFO without a writer can block the reader and /dev/zero never ends, so a load that simply
    // read to the end would not return.
    const Case cases[] = {
        {"fifo", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, fs::file_type::fifo},
        {"link_to_dev_zero", [](const std::string& f) { fs::create_symlink("/dev/zero", f); }, fs::file_type::symlink},
        {"larger_than_16_MiB", [&](const std::string& f) { std::ofstream(f, std::ios::binary) << big; },
         fs::file_type::regular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        fs::create_directories(folder());
        c.make(file());
        restart();
        testing::internal::CaptureStderr();
        within_deadline([] { EXPECT_EQ(preferences::get_pref("adc", "bandwidth_mhz"), 1.5); });
        const std::string line = testing::internal::GetCapturedStderr();
        // rfind with position 0 tests for a prefix. The reason in the brackets differs between the
        // cases and is not compared.
        EXPECT_EQ(line.rfind("Preferences file " + file() + " cannot be read (", 0), 0u) << line;
        EXPECT_TRUE(line.ends_with(
            "; the settings start from their defaults, and the file is kept as preferences.json.bak when they are "
            "saved.\n"))
            << line;
        preferences::set_pref("adc", "data_width", "24-bit");
        preferences::save_pref();
        // symlink_status does not follow links: the link itself must have been moved aside, not a
        // copy of what it points to.
        EXPECT_EQ(fs::symlink_status(file() + ".bak").type(), c.kept_as);
        EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
        restart();
        // Read after a restart, so the value comes from the new regular file and not from memory.
        EXPECT_EQ(preferences::get_pref("adc", "data_width"), "24-bit");
    }
}

TEST_F(PreferencesTest, LoadRemovesTemporaryFilesOfEndedSaves) {
    // A pid that has ended, and one that still runs (this process's parent).
    const pid_t child = ::fork();
    // The child leaves at once and without running exit handlers inherited from the test program.
    if (child == 0) std::_Exit(0);
    ASSERT_GT(child, 0);
    // Until it is waited for, an ended child still occupies its pid and can look like a running
    // process.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    const std::string live = std::to_string(::getppid());
    write_file(DEFAULT_FILE);
    // Removable names consist of the preferences or backup name, ".tmp-", the pid of an ended
    // process, a dash and a number.
    const std::vector<std::string> stale = {"preferences.json.tmp-" + dead + "-0",
                                            "preferences.json.tmp-" + dead + "-17",
                                            "preferences.json.bak.tmp-" + dead + "-3"};
    // Each name misses one condition: the process still runs (the parent, then this one), the base
    // name is another, the number is missing, or the pid is not purely digits.
    const std::vector<std::string> kept = {
        "preferences.json.tmp-" + live + "-0", "preferences.json.tmp-" + std::to_string(::getpid()) + "-0",
        "other.json.tmp-" + dead + "-0", "preferences.json.tmp-" + dead, "preferences.json.tmp-x" + dead + "-0"};
    for (const auto& name : stale) std::ofstream(folder() + "/" + name) << "{";
    for (const auto& name : kept) std::ofstream(folder() + "/" + name) << "{";

    preferences::Preferences failsafe(true);  // leaves the folder alone
    for (const auto& name : stale) EXPECT_TRUE(fs::exists(folder() + "/" + name)) << name;

    preferences::get_pref("gui", "size");
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(folder() + "/" + name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder() + "/" + name)) << name;
}

TEST_F(PreferencesTest, DatesAsText) {
    using namespace std::chrono;
    // One minute before midnight, to show that the time of day is cut off and not rounded to the
    // next day.
    sys_seconds when = sys_days(year(2024) / March / 5) + hours(23) + minutes(59);
    preferences::set_pref_date("timer", "start2", when);
    EXPECT_EQ(preferences::get_pref("timer", "start2"), "2024-03-05");
    EXPECT_EQ(preferences::get_pref_date("timer", "start2"), sys_days(year(2024) / March / 5));
    // February 30 has the right form but is no date even in the leap year 2024. The others fail on
    // the month, a short year, a trailing space, the separator or an empty text; single-digit
    // months and days are accepted, as shown below.
    for (const char* bad : {"2024-13-01", "2024-02-30", "24-03-05", "2024-03-05 ", "2024/03/05", ""}) {
        preferences::set_pref("timer", "start2", bad);
        EXPECT_THROW(preferences::get_pref_date("timer", "start2"), std::invalid_argument) << bad;
    }
    preferences::set_pref("timer", "start2", "2024-3-5");
    EXPECT_EQ(preferences::get_pref_date("timer", "start2"), sys_days(year(2024) / March / 5));
}

TEST_F(PreferencesTest, TypedReadersFallBackToTheDefaultOnAnotherKind) {
    // The merge takes these values in as they are; the readers below reject them one by one, each
    // falling back to its own key's default.
    write_file(R"({"gui": {"size": "big", "pos": [1, 2, 3]},
                 "timer": {"start": 6, "repeat": "yes"},
                 "tasks_pre": {"task_list": ["a", 1], "time_before_minutes": 7.0},
                 "adc": {"center_freq_mhz": 7, "center_freq_lru": {"a": 1}, "bandwidth_mhz": null},
                 "input": {"atten_hf1": 2.5, "atten_hf2": 1e300, "autoatt_time_ms": true}})");
    EXPECT_EQ(preferences::get_pref_int_pair("gui", "size"), std::make_pair(640, 720));
    // Three numbers are not a pair, and the default is null, so there is no pair to return.
    EXPECT_EQ(preferences::get_pref_int_pair("gui", "pos"), std::nullopt);
    EXPECT_EQ(preferences::get_pref_string("timer", "start"), "06:00");
    EXPECT_FALSE(preferences::get_pref_bool("timer", "repeat"));
    // One element of the wrong kind rejects the whole list; the good "a" is not kept.
    EXPECT_TRUE(preferences::get_pref_string_list("tasks_pre", "task_list").empty());
    // 7.0 has no fraction and counts as the integer 7, whereas 2.5 further down does not and gives
    // the default -7.
    EXPECT_EQ(preferences::get_pref_int("tasks_pre", "time_before_minutes"), 7);
    EXPECT_EQ(preferences::get_pref_double("adc", "center_freq_mhz"), 7.0);
    EXPECT_EQ(preferences::get_pref_double_list("adc", "center_freq_lru"), (std::vector<double>{1.1225, 6.0, 12.0}));
    EXPECT_EQ(preferences::get_pref_double("adc", "bandwidth_mhz"), 1.5);
    EXPECT_EQ(preferences::get_pref_int("input", "atten_hf1"), -7);
    // 1e300 is a whole number but far outside the range of an int, where a conversion would be
    // undefined, so it has to be refused beforehand.
    EXPECT_EQ(preferences::get_pref_int("input", "atten_hf2"), -7);
    // A boolean is not taken for the number 1.
    EXPECT_EQ(preferences::get_pref_double("input", "autoatt_time_ms"), 10.0);
    // Values of the right kind come through.
    preferences::set_pref("gui", "pos", Value::array({-5, 9}));
    preferences::set_pref("tasks_post", "task_list", Value::array({"wait 5", "run x"}));
    EXPECT_EQ(preferences::get_pref_int_pair("gui", "pos"), std::make_pair(-5, 9));
    EXPECT_EQ(preferences::get_pref_string_list("tasks_post", "task_list"),
              (std::vector<std::string>{"wait 5", "run x"}));
    // A kind the default does not have either is the caller's mistake.
    EXPECT_THROW(preferences::get_pref_bool("timer", "start"), std::logic_error);
    EXPECT_THROW(preferences::get_pref_bool("nothing", "start"), TQV650RECPrefNoSuchModuleException);
}

}  // namespace
