/*
 * Checks the splitting of a command line into words, the quoting of one word, and the replacement
 * of a leading tilde by a home directory. Quoting and splitting are held to be inverse: a quoted
 * word placed in a line must come back unchanged. Splitting leaves tildes and variables alone, so
 * tilde replacement is a separate step. Its tests change HOME for the whole process, which is why
 * they use a fixture that restores it.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

using Words = std::vector<std::string>;

struct SplitCase {
    const char* line;
    Words words;
};

TEST(TaskCommandLine, SplitsLikeAPosixShellWithoutExpansion) {
    // A backslash outside quotes makes the next character literal, and inside single quotes it is
    // ordinary text. Inside double quotes it disappears just before a double quote or another
    // backslash, so \n stays two characters. Adjacent pieces join into one word.
    const SplitCase cases[] = {
        {"", {}},
        {" \t\r\n ", {}},
        {"prog a  b\tc\nd\re", {"prog", "a", "b", "c", "d", "e"}},
        {"  lead trail  ", {"lead", "trail"}},
        {"a\\ b", {"a b"}},
        {"\\'x\\\"", {"'x\""}},
        {"'a \\ \"b\"'", {"a \\ \"b\""}},
        {"\"a \\\" \\\\ \\n $x\"", {"a \" \\ \\n $x"}},
        {"x'y'\"z\"w", {"xyzw"}},
        {"'' \"\" a''", {"", "", "a"}},
        {"# not a comment", {"#", "not", "a", "comment"}},
        {"$HOME *.txt `x` $(y)", {"$HOME", "*.txt", "`x`", "$(y)"}},
        {"~ ~/a", {"~", "~/a"}},
        {"'it'\"'\"'s'", {"it's"}},
        {"\xC3\xBC \xE2\x82\xAC", {"\xC3\xBC", "\xE2\x82\xAC"}},
    };
    for (const SplitCase& c : cases) EXPECT_EQ(command_line::split_words(c.line), c.words) << c.line;
}

TEST(TaskCommandLine, BrokenQuotesAndEscapesNameTheFault) {
    // In the third line the escaped quote does not close the string. The last line has both
    // faults, and the dangling backslash is the one reported.
    const std::pair<const char*, const char*> cases[] = {
        {"echo 'abc", "No closing quotation"},      {"echo \"abc", "No closing quotation"},
        {"echo \"abc\\\"", "No closing quotation"}, {"echo abc\\", "No escaped character"},
        {"echo \"abc\\", "No escaped character"},
    };
    for (const auto& [line, text] : cases) {
        try {
            command_line::split_words(line);
            ADD_FAILURE() << "no error for " << line;
        } catch (const command_line::SplitError& e) {
            EXPECT_STREQ(e.what(), text) << line;
        }
    }
}

TEST(TaskCommandLine, QuotedWordSplitsBackToItself) {
    // A single quote cannot appear inside single quotes, so the quoting closes them, adds the
    // quote in double quotes and reopens them.
    const std::pair<std::string, std::string> cases[] = {
        {"", "''"},
        {"/data/rec_1.wav", "/data/rec_1.wav"},
        {"a-b+c=d:e,f@g%h", "a-b+c=d:e,f@g%h"},
        {"with blank", "'with blank'"},
        {"it's", "'it'\"'\"'s'"},
        {"~/x", "'~/x'"},
        {"\xC3\xBC", "'\xC3\xBC'"},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(command_line::quote_word(text), quoted);

    // The neighbours prog and end show that the word neither splits nor swallows what stands next
    // to it.
    const std::string awkward[] = {"a b",  "'",      "\"",          "\\",  "$(rm -rf x)",     "-rf",
                                   "\t\n", "''\"\"", "a'b\"c\\d e", "%f%", "\xE2\x82\xAC uro"};
    for (const std::string& text : awkward)
        EXPECT_EQ(command_line::split_words("prog " + command_line::quote_word(text) + " end"),
                  (Words{"prog", text, "end"}))
            << text;
}

class TaskExpandUser : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied because setenv may invalidate the pointer from getenv.
        if (const char* h = std::getenv("HOME")) saved_ = h;
        // The trailing slash must not show up doubled or left over in the results.
        setenv("HOME", "/tmp/task-home/", 1);
    }
    void TearDown() override {
        if (saved_)
            setenv("HOME", saved_->c_str(), 1);
        else
            unsetenv("HOME");
    }
    // Empty means HOME was not set, so TearDown removes it again.
    std::optional<std::string> saved_;
};

TEST_F(TaskExpandUser, LeadingTildeOfAWord) {
    EXPECT_EQ(command_line::expand_user("~"), "/tmp/task-home");
    EXPECT_EQ(command_line::expand_user("~/a/b"), "/tmp/task-home/a/b");
    // Named accounts are looked up instead of using HOME; this expects root to live in /root.
    EXPECT_EQ(command_line::expand_user("~root/x"), "/root/x");
    EXPECT_EQ(command_line::expand_user("~no_such_user_4711/x"), "~no_such_user_4711/x");
    EXPECT_EQ(command_line::expand_user("a~/x"), "a~/x");
    EXPECT_EQ(command_line::expand_user(""), "");
    // Stripping the trailing slash here would leave nothing, yet "~" must still give "/" and "~/x"
    // must not give "//x".
    setenv("HOME", "/", 1);
    EXPECT_EQ(command_line::expand_user("~"), "/");
    EXPECT_EQ(command_line::expand_user("~/x"), "/x");
    unsetenv("HOME");  // the account's home directory then
    const passwd* me = getpwuid(getuid());
    // A user id may have no account entry; stopping here avoids reading through null, and TearDown
    // still runs.
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(command_line::expand_user("~/x"), std::string(me->pw_dir) + "/x");
}

}  // namespace
