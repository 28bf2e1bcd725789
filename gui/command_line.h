// Command lines of tasks: splitting into words by the rules of a POSIX shell
// (without any expansion), quoting a text as one such word, and expanding a
// leading "~" of a word to a home directory.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace command_line {

// A command line that cannot be split: an unbalanced quote or a backslash at
// the very end. what() is "No closing quotation" or "No escaped character".
class SplitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Splits a command line into words. Words are separated by blanks, tabs,
// carriage returns and line feeds. Outside quotes a backslash makes the next
// character literal; between single quotes everything is literal; between
// double quotes a backslash escapes only '"' and '\' and is kept otherwise.
// Quoted and unquoted pieces that touch form one word, "" or '' alone is an
// empty word, '#' is an ordinary character. Nothing is expanded.
// Throws SplitError.
std::vector<std::string> split_words(std::string_view line);

// The text as one shell word that split_words() gives back unchanged:
// "" -> "''", safe texts stay as they are, anything else in single quotes
// with each inner single quote written as '"'"'.
std::string quote_word(std::string_view text);

// A word that begins with "~" or "~/" gets the user's home directory (HOME,
// or the account's home directory when HOME is unset) in place of the tilde;
// "~name" up to the first slash gets that user's home directory. A word that
// cannot be expanded (unknown user) and every other word stay unchanged.
std::string expand_user(const std::string& word);

}  // namespace command_line
