// Preferences store: the recorder's settings as modules of keys over a
// built-in table of defaults, kept in memory for the whole run and written
// to "preferences.json" in the per-user program folder when asked.
//
// Values are JSON values that keep key order and tell integers from floating
// values (nlohmann::ordered_json). The table's lists hold only texts and
// numbers; a pair such as the window size is a two-element list.
//
// Typical use (GUI thread):
//   double f = preferences::get_pref_double("adc", "center_freq_mhz");
//   preferences::set_pref("adc", "center_freq_mhz", 7.1234567);  // 7.12346
//   preferences::save_pref();                                    // on close
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Thrown by the store when a get or set names a module it lacks; the
// message names the module and the key asked for.
class TQV650RECPrefNoSuchModuleException : public std::runtime_error {
public:
    TQV650RECPrefNoSuchModuleException(std::string_view module, std::string_view key);
};

// Thrown by the store when the module exists but lacks the key; the message
// names both.
class TQV650RECPrefNoSuchKeyException : public std::runtime_error {
public:
    TQV650RECPrefNoSuchKeyException(std::string_view module, std::string_view key);
};

namespace preferences {

using Value = nlohmann::ordered_json;

// The built-in table: module -> key -> default, in file order.
const Value& Defaults();

// One store: the defaults with the file laid over them.
class Preferences {
public:
    // Reads the file (through get_preferences_path) over a copy of the
    // defaults. Never fails because of the file or its folder. Only a regular
    // file of at most 16 MiB is read; anything else leaves the defaults. A
    // file that is not taken whole (not such a file, unreadable, empty, not
    // UTF-8 JSON, not an object, a module that is unknown or not an object)
    // is reported in one line on stderr, naming what was wrong and where the
    // original is kept. Temporary files that saves of ended processes left
    // behind are removed (not by a failsafe store).
    explicit Preferences(bool failsafe_mode);

    // Nothing to fill in: every key of the table holds its default unless the
    // file gave it a value.
    void set_missing_defaults();

    // Writes the whole store to the preferences file (nothing in failsafe
    // mode). The file is replaced as a whole: a failed save leaves the old
    // file as it was. A file whose load broke off is kept beside the new one
    // as "preferences.json.bak" at the first save; so is, moved as it stands,
    // anything at the path that is not a regular file of at most 16 MiB. Failures throw
    // std::system_error (or std::filesystem::filesystem_error).
    void save();

    // Copy of the value; TQV650RECPrefNoSuchModuleException /
    // TQV650RECPrefNoSuchKeyException for a module / key the store lacks.
    Value get(std::string_view module, std::string_view key) const;

    // Replaces the value of an existing key unchanged (no rounding here);
    // the same two exceptions; never adds a module or key.
    void set(std::string_view module, std::string_view key, Value value);

    bool failsafe_mode() const { return failsafe_mode_; }

    // The whole in-memory map (for tests and the file writer).
    const Value& values() const { return pref_; }

private:
    void load_preferences();

    bool failsafe_mode_;
    Value pref_;
    // The original file content when its load broke off part way; written
    // to the ".bak" file before the first save replaces it.
    std::optional<std::string> backup_content_;
    // What stands at the path could not be read as a regular file; the first
    // save renames it to "preferences.json.bak" before it writes.
    bool move_aside_ = false;
};

// --- The module's functions, working on one store created at first use. ---

// Copy of the value of (module, key). The first get_pref or set_pref of the
// run creates the store, which reads the file.
Value get_pref(std::string_view module, std::string_view key);

// The stored "%Y-%m-%d" text as that day at 00:00:00 UTC. Throws
// std::invalid_argument when the value is not such a text.
std::chrono::sys_seconds get_pref_date(std::string_view module, std::string_view key);

// Replaces the in-memory value of an existing key. A floating value is
// rounded to 5 decimals (half-to-even on the exact value); lists and every
// other kind pass unchanged. Writes nothing.
void set_pref(std::string_view module, std::string_view key, Value value);

// Stores the calendar date of a time point as its "%Y-%m-%d" text.
void set_pref_date(std::string_view module, std::string_view key, std::chrono::sys_seconds when);

// Writes the store to the file; does nothing when the store was never
// created. Failures reach the caller.
void save_pref();

// Reads the file afresh into a failsafe store and returns its value.
Value get_pref_failsafe(std::string_view module, std::string_view key);

// --- Typed readers. A value of another kind than asked for (the file is
// taken as it stands) gives the built-in default instead; they never fail
// on the file's content. Asking for a kind that the key's default does not
// have either is a programming error (std::logic_error). The same
// exceptions as get_pref for a module or key the store lacks. ---
bool get_pref_bool(std::string_view module, std::string_view key);
// Integers; a floating value with a whole-number value is accepted.
int64_t get_pref_int(std::string_view module, std::string_view key);
// Any number (an integer 3 reads as 3.0).
double get_pref_double(std::string_view module, std::string_view key);
std::string get_pref_string(std::string_view module, std::string_view key);
std::vector<std::string> get_pref_string_list(std::string_view module, std::string_view key);
std::vector<double> get_pref_double_list(std::string_view module, std::string_view key);
// A pair of integers, or nullopt for null (gui/pos).
std::optional<std::pair<int, int>> get_pref_int_pair(std::string_view module, std::string_view key);

// --- Writing the file's text. ---

// The one-line text of a value, as it stands in the preferences file.
std::string to_file_text(const Value& value);

// Parses a preferences file's text (NaN, Infinity, -Infinity accepted).
// Numbers are read with numtext's rules: without fraction or exponent an
// integer (past 64 bits the nearest floating value), otherwise a floating
// value; past a double's range the nearest one (an infinity, or a zero).
// Returns nullopt for text that is not valid UTF-8 JSON, and then says why
// in *problem when given ("not valid UTF-8", "not valid JSON", "nested more
// than 256 levels deep").
std::optional<Value> parse_file_text(std::string_view text, std::string* problem = nullptr);

// Drops the store so that the next get_pref/set_pref creates it afresh
// (tests only; the program never resets it).
void reset_for_tests();

}  // namespace preferences
