/*
 * Splits a task line into words by shell-like quoting, quotes a word so that splitting gives it
 * back, and expands a leading "~". Nothing else of a shell is imitated: "$", "*", "|" and "#" are
 * ordinary characters to the splitter. Splitting throws SplitError on an unfinished quote or
 * escape, while home expansion returns the word unchanged when no home is found.
 */
#include "command_line.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace command_line {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_safe(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '_':
        case '@':
        case '%':
        case '+':
        case '=':
        case ':':
        case ',':
        case '.':
        case '/':
        case '-':
            return true;
        default:
            return false;
    }
}

// Home directory from the account database; getpwnam_r/getpwuid_r with a
// buffer that grows until the entry fits.
std::optional<std::string> account_home(const char* name) {
    std::vector<char> buf(1024);
    for (;;) {
        passwd pw{};
        passwd* result = nullptr;
        const int rc = name ? getpwnam_r(name, &pw, buf.data(), buf.size(), &result)
                            : getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
        // ERANGE means the entry did not fit. The buffer doubles from 1024 bytes up to 1 MiB; if
        // that is still too small, the lookup counts as failed instead of looping on.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr || pw.pw_dir == nullptr) return std::nullopt;
        return std::string(pw.pw_dir);
    }
}

}  // namespace

// Quoted and bare pieces that touch form one word: a"b c"'d' gives "ab cd". Only an unquoted
// separator or the end of the line closes a word.
std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a word has begun (possibly an empty quoted one)
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        const char c = line[i];
        if (is_separator(c)) {
            if (in_word) {
                words.push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // word is built.
                word.clear();
                in_word = false;
            }
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= n) throw SplitError("No escaped character");
            word += line[i + 1];
            in_word = true;
            i += 2;
        } else if (c == '\'') {
            // Between single quotes a backslash is an ordinary character, so the next single quote
            // always ends the piece.
            const size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos) throw SplitError("No closing quotation");
            word.append(line.substr(i + 1, end - i - 1));
            in_word = true;
            i = end + 1;
        } else if (c == '"') {
            in_word = true;
            ++i;
            for (;;) {
                if (i >= n) throw SplitError("No closing quotation");
                const char q = line[i];
                if (q == '"') {
                    ++i;
                    break;
                }
                if (q == '\\') {
                    if (i + 1 >= n) throw SplitError("No escaped character");
                    const char next = line[i + 1];
                    // Inside double quotes a backslash escapes only a double quote or another
                    // backslash. Before any other character it is kept, so "\d" stays \d, while
                    // unquoted \d becomes d.
                    if (next != '"' && next != '\\') word += '\\';
                    word += next;
                    i += 2;
                } else {
                    word += q;
                    ++i;
                }
            }
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

// Keeps the rule that split_words(quote_word(x)) yields exactly x as its one word.
std::string quote_word(std::string_view text) {
    // Without the quotes an empty word would disappear when the line is split again.
    if (text.empty()) return "''";
    bool safe = true;
    for (char c : text) {
        if (!is_safe(c)) {
            safe = false;
            break;
        }
    }
    if (safe) return std::string(text);
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        // A single quote cannot stand inside single quotes, so the quoting is closed, the
        // character is put in double quotes, and the quoting is reopened: it's becomes 'it'"'"'s'.
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string expand_user(const std::string& word) {
    if (word.empty() || word[0] != '~') return word;
    // slash marks the end of the "~" part: 1 for "~" and "~/x", which mean the current user, and
    // more when a user name follows.
    size_t slash = word.find('/', 1);
    if (slash == std::string::npos) slash = word.size();
    std::optional<std::string> home;
    if (slash == 1) {
        if (const char* env = std::getenv("HOME"))
            home = env;
        else
            home = account_home(nullptr);
    } else {
        const std::string name = word.substr(1, slash - 1);
        // No user name holds a NUL; cut there it would name another user.
        if (name.find('\0') != std::string::npos) return word;
        home = account_home(name.c_str());
    }
    if (!home) return word;
    while (!home->empty() && home->back() == '/') home->pop_back();
    // The home has lost its trailing slashes and the rest brings its own, so "/home/u/" and "~/x"
    // give "/home/u/x". A home of "/" shrinks to nothing, which is why a bare "~" needs the "/"
    // put back below.
    std::string out = *home + word.substr(slash);
    return out.empty() ? std::string("/") : out;
}

}  // namespace command_line
