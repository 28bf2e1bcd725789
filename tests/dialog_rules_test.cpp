/*
 * Runs tables of typed text through the advanced_config and path_select functions and compares the
 * value or the error box they give back, with no window opened. The text cases are pure string
 * work and need no setup. The path cases depend on the disk, so their fixture builds a small
 * temporary tree and makes it the current folder, which lets relative names be tested next to full
 * ones.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "advanced_config_rules.h"
#include "path_select_rules.h"

namespace {

namespace fs = std::filesystem;
using advanced_config::ErrorBox;
using Lines = std::vector<std::string>;

// Splitting is at "\n" alone and blanks are never trimmed. "cmdA\n\n  \ncmdB\n" gives three
// entries: the empty piece after cmdA and the one after the last newline go, while the line of two
// spaces stays. For the same reason "a\r\nb" keeps its "\r".
TEST(TaskListText, TextToListDropsOnlyEmptyLines) {
    struct Case {
        std::string text;
        Lines list;
    } cases[] = {
        {"", {}},
        {"\n\n", {}},
        {"cmdA\n\n  \ncmdB\n", {"cmdA", "  ", "cmdB"}},
        {"  lead and trail  \n\tx", {"  lead and trail  ", "\tx"}},
        {"one", {"one"}},
        {"a\r\nb", {"a\r", "b"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(advanced_config::text_to_task_list(c.text), c.list) << c.text;
    }
}

// Entries are joined with "\n" between them and none at the end, so text taken from a list need
// not equal the text that was typed.
TEST(TaskListText, ListToTextAndBack) {
    struct Case {
        Lines list;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{"cmdA", "  ", "cmdB"}, "cmdA\n  \ncmdB"},
        {{"%if test", "curl http://x/%f%"}, "%if test\ncurl http://x/%f%"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(advanced_config::task_list_to_text(c.list), c.text);
        EXPECT_EQ(advanced_config::text_to_task_list(c.text), c.list) << c.text;
    }
    // An empty entry does not survive the round trip.
    EXPECT_EQ(advanced_config::text_to_task_list(advanced_config::task_list_to_text({"a", "", "b"})),
              (Lines{"a", "b"}));
}

// The match is case sensitive and looks at the text as a whole, not at words or at which lines
// would run.
TEST(TaskListText, FilePlaceholderIsAnExactMatchAnywhere) {
    EXPECT_TRUE(advanced_config::uses_file_placeholder("%if manual\ncp %f% /tmp"));
    EXPECT_TRUE(advanced_config::uses_file_placeholder("x%f%y"));
    EXPECT_FALSE(advanced_config::uses_file_placeholder("cp %F% /tmp"));
    EXPECT_FALSE(advanced_config::uses_file_placeholder("% f%"));
    EXPECT_FALSE(advanced_config::uses_file_placeholder(""));
}

// Blanks around the number and one leading sign are accepted. A string of digits too long for
// int64_t still counts as a whole number, so it must give the range message and not the integer
// one.
TEST(MinutesBefore, WholeNumbersFromZeroToADayLessAMinute) {
    const ErrorBox not_integer{"Illegal Value", "\"Minutes before start\" must be a integer value."};
    const ErrorBox out_of_range{"Illegal Value", "\"Minutes before start\" must be between 0 and 1439."};
    // Each row sets either minutes or error, never both. The loop compares both fields, so a
    // refused text must also leave minutes empty.
    struct Case {
        std::string text;
        std::optional<int64_t> minutes;
        std::optional<ErrorBox> error;
    } cases[] = {
        {"5", 5, {}},
        {" 7 ", 7, {}},
        {"\t+12\n", 12, {}},
        {"0", 0, {}},
        {"-0", 0, {}},
        {"007", 7, {}},
        {"1439", 1439, {}},
        {"1440", {}, out_of_range},
        {"-3", {}, out_of_range},
        {"99999999999999999999999", {}, out_of_range},
        {"-99999999999999999999999", {}, out_of_range},
        {"7.5", {}, not_integer},
        {"", {}, not_integer},
        {"   ", {}, not_integer},
        {"abc", {}, not_integer},
        {"+", {}, not_integer},
        {"- 3", {}, not_integer},
        {"+-3", {}, not_integer},
        {"1e3", {}, not_integer},
        {"0x10", {}, not_integer},
        {"\xEF\xBC\x97", {}, not_integer},  // a full-width digit
    };
    for (const Case& c : cases) {
        advanced_config::MinutesCheck got = advanced_config::check_minutes_before(c.text);
        EXPECT_EQ(got.minutes, c.minutes) << "'" << c.text << "'";
        EXPECT_EQ(got.error, c.error) << "'" << c.text << "'";
    }
}

// Gives each path test its own folder with a file, a subfolder, a working link, a broken link and
// an oddly named folder.
class TestPathChecks : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tqv-paths-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directory(root / "folder");
        std::ofstream(root / "file.wav") << "x";
        // Nothing named "gone" is created, so this link exists while its target does not.
        fs::create_symlink(root / "gone", root / "dangling");
        fs::create_symlink(root / "folder", root / "link");
        // The bytes FF and FE cannot occur in UTF-8, so a check that converts the name on its way
        // to the disk would miss this folder.
        fs::create_directory(root / "odd\xFF\xFE");
        old_cwd = fs::current_path();
        fs::current_path(root);
    }
    void TearDown() override {
        // The process has to leave the tree before it is removed, or later tests would start in a
        // deleted folder.
        fs::current_path(old_cwd);
        fs::remove_all(root);
    }
    fs::path root, old_cwd;
};

TEST_F(TestPathChecks, EveryMessageInOrder) {
    using path_select::PathProblem;
    const PathProblem empty{"Please enter a path.", "Error"};
    const PathProblem missing{"The specified file or directory does not exist.", "Invalid Path"};
    const std::string dir = (root / "folder").string();
    struct Case {
        std::string typed;
        std::optional<PathProblem> problem;
        std::string trimmed;
    } cases[] = {
        {"", empty, ""},
        {"  \t ", empty, ""},
        {"\xC2\xA0", empty, ""},  // no-break space only
        {"  " + dir + "  ", {}, dir},
        {(root / "file.wav").string(), {}, (root / "file.wav").string()},
        {(root / "link").string(), {}, (root / "link").string()},
        {(root / "dangling").string(), missing, (root / "dangling").string()},
        {(root / "nothing").string(), missing, (root / "nothing").string()},
        {"folder", {}, "folder"},  // from the current folder
        {" file.wav\n", {}, "file.wav"},
        {"odd\xFF\xFE", {}, "odd\xFF\xFE"},  // not UTF-8, still found
        {"odd", missing, "odd"},
        {"~", missing, "~"},  // not expanded
        {(root / "file.wav/x").string(), missing, (root / "file.wav/x").string()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_select::check_test_path(c.typed), c.problem) << c.typed;
        // Trimming is checked for refused paths too: it depends on the text alone, so "
        // file.wav\n" becomes "file.wav" without a look at the disk.
        EXPECT_EQ(path_select::trim_path(c.typed), c.trimmed) << c.typed;
    }
}

}  // namespace
