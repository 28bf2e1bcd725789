/*
 * Holds the program's settings as a table of modules and keys that starts from built-in defaults,
 * takes in a JSON file and is written back whole. The first access builds one shared store, and
 * the access functions lock a mutex around it. Loading takes the numbers out of the text before
 * parsing, checks the module names and merges entry by entry, so a bad file still leaves a usable
 * store. Saving first sets aside an original that could not be taken whole, then swaps in a new
 * file by renaming. Typed getters fall back on the default when a stored value is of the wrong
 * kind.
 */
#include "preferences.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "number_text.h"
#include "osapi_directories.h"
#include "osapi_path.h"
#include "utf8_text.h"

namespace preferences {

namespace {

// This table also decides which modules exist: the load breaks off at an entry of a module not
// listed here, and get() and set() throw for one. A new setting needs a default of the kind its
// getter reads, since typed() turns to this table when the stored value does not convert.
Value make_defaults() {
    Value d = Value::object();
    Value& gui = d["gui"];
    gui["size"] = Value::array({640, 720});
    // Null is a valid value here: get_pref_int_pair() answers nullopt for it, while the size above
    // reads as the pair 640 and 720.
    gui["pos"] = nullptr;
    Value& timer = d["timer"];
    timer["start"] = "06:00";
    timer["stop"] = "08:00";
    timer["start2"] = "";
    timer["stop2"] = "";
    timer["repeat"] = false;
    timer["top_of_hour"] = false;
    // Kept as text, so get_pref_string() is the getter that fits; get_pref_int() finds no integer
    // in this default.
    timer["top_of_hour_seconds_before"] = "60";
    timer["top_of_hour_seconds_after"] = "120";
    Value& pre = d["tasks_pre"];
    pre["enable_manual"] = false;
    pre["enable_schedule"] = false;
    pre["task_list"] = Value::array();
    pre["time_before_minutes"] = 5;
    Value& post = d["tasks_post"];
    post["enable_manual"] = false;
    post["enable_schedule"] = false;
    post["task_list"] = Value::array();
    Value& adc = d["adc"];
    adc["center_freq_mhz"] = 1.1225;
    adc["center_freq_lru"] = Value::array({1.1225, 6.0, 12.0});
    adc["bandwidth_mhz"] = 1.5;
    adc["data_width"] = "16-bit";
    adc["gps_freq_control"] = true;
    adc["wait_gps_lock"] = false;
    Value& input = d["input"];
    input["signal_source"] = "HF1";
    input["atten_hf1"] = -7;
    input["atten_hf2"] = -7;
    input["atten_vhf"] = -7;
    input["autoatt_threshold"] = "Disabled";
    input["autoatt_time_ms"] = 10.0;
    input["autoatt_correction_db"] = 16.0;
    input["vhf_preamp"] = false;
    input["antenna_hf1"] = "OFF";
    input["antenna_hf2"] = "OFF";
    input["antenna_vhf"] = "OFF";
    Value& path = d["path"];
    path["output_path"] = ".";
    path["create_sub_folder"] = true;
    path["file_format"] = "Linrad";
    path["file_split"] = "No split";
    path["file_split_size"] = "4.0 GB";
    path["file_split_time"] = "10 Minutes";
    d["version"]["build"] = 0;
    d["diag"]["show_overflow_count"] = false;
    return d;
}

// ---------------------------------------------------------------- writing

void append_hex4(std::string& out, unsigned unit) {
    // Takes the unit four bits at a time from the top: 0x00E9 gives the digits 0, 0, e, 9. The
    // unit must fit 16 bits; write_string() splits larger code points beforehand.
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

// Produces pure ASCII: a control character, DEL or anything past 0x7F becomes an escape. ASCII is
// handled byte by byte, while decode() moves i past a longer sequence itself, so the loop has no
// step of its own.
void write_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        append_hex4(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            continue;
        }
        char32_t cp = utf8_text::decode(text, i);
        // Code points above 0xFFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
        // upper bits 0x3D give d83d and its lower ten bits 0x200 give de00.
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            append_hex4(out, 0xD800 + (cp >> 10));
            append_hex4(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_hex4(out, cp);
        }
    }
    out += '"';
}

// to_chars() ignores the locale, so no digit grouping can slip into the file. It adds no
// terminating NUL, hence the append up to result.ptr; 32 bytes are ample for the 20 characters of
// the longest 64-bit value.
template <class Int>
void write_integer(std::string& out, Int v) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, result.ptr);
}

// Writes everything on one line, with ", " and ": " as separators, by calling itself for nested
// values. The recursion is as deep as the value is nested, which ValueBuilder::MAX_DEPTH bounds
// for values that come from a file.
void write_value(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            out += "null";
            break;
        case Value::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Value::value_t::number_integer:
            write_integer(out, v.get<int64_t>());
            break;
        case Value::value_t::number_unsigned:
            write_integer(out, v.get<uint64_t>());
            break;
        case Value::value_t::number_float: {
            double d = v.get<double>();
            // JSON has no spelling for these values. The three words written here are the ones
            // read_number() accepts, so they survive a save and a load.
            if (std::isnan(d)) {
                out += "NaN";
            } else if (std::isinf(d)) {
                out += d > 0 ? "Infinity" : "-Infinity";
            } else {
                out += numtext::repr(d);
            }
            break;
        }
        case Value::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            break;
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const Value& item : v) {
                if (!first) out += ", ";
                first = false;
                write_value(out, item);
            }
            out += ']';
            break;
        }
        case Value::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& item : v.items()) {
                if (!first) out += ", ";
                first = false;
                write_string(out, item.key());
                out += ": ";
                write_value(out, item.value());
            }
            out += '}';
            break;
        }
        // Reached by the library's binary and discarded kinds. save() builds its text before it
        // touches a file, so this throw leaves the disk as it was.
        default:
            throw std::invalid_argument("a preference value of this kind cannot be written");
    }
}

// ---------------------------------------------------------------- reading

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        // An invalid sequence decodes as U+FFFD from one byte; a real U+FFFD
        // takes three.
        if (utf8_text::decode(text, i) == U'\uFFFD' && i - at == 1) return false;
    }
    return true;
}

// Numbers are read by the project's own number-text rules, not by the JSON
// parser: number_scan() takes every number and the bare tokens NaN, Infinity
// and -Infinity out of the text, in order, and leaves a 0 in each place; the
// builder then takes the values from that list, one for each number the
// parser reports.
struct NumberScan {
    // For {"a": -7, "b": 1.5} this is {"a": 0, "b": 0} and numbers holds -7 and 1.5. The two must
    // stay in step, since ValueBuilder pairs them by position alone.
    std::string text;            // the file's text with a 0 for every number
    std::vector<Value> numbers;  // the numbers' values, in text order
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Letters count as part of a token so that exponents and the bare words come out in one piece, and
// so that 12abc is refused as a whole instead of being split after the digits.
bool in_number_token(char c) { return is_digit(c) || is_letter(c) || c == '+' || c == '-' || c == '.'; }

// A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; sets
// integral when it has neither fraction nor exponent.
bool is_json_number(std::string_view t, bool& integral) {
    std::size_t i = 0;
    // Steps over a run of digits and tells whether there was at least one, which refuses "-", "1."
    // and "1e".
    auto digits = [&] {
        std::size_t from = i;
        while (i < t.size() && is_digit(t[i])) ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    // A leading zero stands alone: for "012" the scan stops after the 0, and the length check at
    // the end refuses the token.
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    integral = true;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
        integral = false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
        integral = false;
    }
    return i == t.size();
}

// The value of a JSON number past a double's range, as the nearest double:
// an infinity above the range, a zero below it (both with the number's
// sign). Decided by the decimal exponent of the first non-zero digit.
double out_of_range_value(std::string_view token) {
    // Relies on read_number() having checked the token with is_json_number(), so it is not empty
    // and its exponent holds only digits after the sign.
    const bool negative = token.front() == '-';
    if (negative) token.remove_prefix(1);
    const std::size_t e = token.find_first_of("eE");
    const std::string_view mantissa = token.substr(0, e);
    int64_t exponent = 0;  // saturated far beyond any double's exponent
    if (e != std::string_view::npos) {
        std::string_view digits = token.substr(e + 1);
        const bool below = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        // The cap keeps an exponent of many digits from overflowing the 64-bit sum, and the result
        // is still far outside a double's range.
        for (char c : digits) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1000000000);
        if (below) exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    int64_t magnitude = 0;
    if (const std::size_t lead = whole.find_first_not_of('0'); lead != std::string_view::npos) {
        // The power of ten of the first non-zero digit: "12e400" has two whole digits, so 400 + 2
        // - 0 - 1 = 401, which is above the range.
        magnitude = exponent + static_cast<int64_t>(whole.size() - lead) - 1;
    } else {
        const std::string_view fraction = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
        const std::size_t first = fraction.find_first_not_of('0');
        if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
        // For "0.001e-400" the first non-zero digit sits at index 2 of the fraction, so the power
        // is -400 - 2 - 1 = -403, which is below the range.
        magnitude = exponent - static_cast<int64_t>(first) - 1;
    }
    // The sign of the power is enough to choose between the two ends, because the caller comes
    // here only with numbers that did not fit a double.
    const double value = magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
}

// The value of one number token; nullopt for anything that is not a JSON
// number or one of the three bare tokens.
std::optional<Value> read_number(std::string_view token) {
    if (token == "NaN") return Value(std::numeric_limits<double>::quiet_NaN());
    if (token == "Infinity") return Value(std::numeric_limits<double>::infinity());
    if (token == "-Infinity") return Value(-std::numeric_limits<double>::infinity());
    bool integral = false;
    if (!is_json_number(token, integral)) return std::nullopt;
    // Whole numbers are tried as signed 64-bit, then as unsigned, and last as double.
    // 18446744073709551615 is thus kept exactly as unsigned, while 20000000000000000000 becomes
    // the double 2e19.
    if (integral) {
        if (auto i = numtext::parse_int(token)) return Value(*i);
        uint64_t u = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), u);
        if (ec == std::errc() && end == token.data() + token.size()) return Value(u);
        // Past 64 bits: kept as the nearest floating value.
    }
    if (auto d = numtext::parse_double(token)) return Value(*d);
    // A valid JSON number that numtext cannot read lies past a double's range.
    return Value(out_of_range_value(token));
}

// Walks the text once, keeping only whether it is inside a string, so that digits in names and
// text values are left alone. The structure is not checked here; the parser does that on the
// rewritten text.
std::optional<NumberScan> number_scan(std::string_view text) {
    NumberScan scan;
    scan.text.reserve(text.size());
    bool in_string = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (in_string) {
            // An escape is copied as two characters, so that an escaped quote does not end the
            // string and the second of two backslashes does not escape what follows.
            if (c == '\\' && i + 1 < text.size()) {
                scan.text.append(text.substr(i, 2));
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            scan.text += c;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            scan.text += c;
            ++i;
            continue;
        }
        if (!in_number_token(c)) {
            scan.text += c;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && in_number_token(text[end])) ++end;
        const std::string_view token = text.substr(i, end - i);
        i = end;
        if (is_letter(c) && c != 'N' && c != 'I') {
            scan.text.append(token);  // true, false, null, or what the parser refuses
            continue;
        }
        std::optional<Value> number = read_number(token);
        if (!number) return std::nullopt;
        scan.numbers.push_back(std::move(*number));
        scan.text += '0';
    }
    return scan;
}

// Builds a Value from the parser's events. Nesting is limited so that a
// hostile file cannot exhaust the stack of the writer later.
class ValueBuilder : public nlohmann::json_sax<Value> {
public:
    static constexpr std::size_t MAX_DEPTH = 256;

    // The list is held by reference and its values are moved out during the parse, so it must
    // outlive the builder and cannot serve a second parse.
    explicit ValueBuilder(std::vector<Value>& numbers) : numbers_(numbers) {}

    bool null() override { return add(Value(nullptr)); }
    bool boolean(bool b) override { return add(Value(b)); }
    // The parser's own number is ignored in all three number events, because it only ever sees the
    // 0 that number_scan() put in the text.
    bool number_integer(number_integer_t) override { return next_number(); }
    bool number_unsigned(number_unsigned_t) override { return next_number(); }
    bool number_float(number_float_t, const string_t&) override { return next_number(); }
    bool string(string_t& s) override { return add(Value(std::move(s))); }
    bool binary(binary_t&) override { return false; }
    // Remembered until the value that follows asks slot() for its place. One string is enough for
    // all levels, since a key is followed directly by its value.
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool start_object(std::size_t) override { return open(Value::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    Value& root() { return root_; }
    // The parse stopped at a container nested more than MAX_DEPTH deep.
    bool too_deep() const { return too_deep_; }

private:
    bool next_number() {
        // The index check ends the parse instead of reading past the list should the parser report
        // more numbers than were scanned.
        if (next_ >= numbers_.size()) return false;
        return add(std::move(numbers_[next_++]));
    }
    // Finds where the next value goes: the root, a new last element of the open array, or the
    // member named by the last key. A key that occurs twice in one object gets the same slot, so
    // the later value replaces the earlier one.
    Value* slot() {
        if (stack_.empty()) return &root_;
        Value& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(Value());
            return &top.back();
        }
        return &top[key_];
    }
    bool add(Value v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(Value container) {
        // Containers open at once are counted: the 256th is still accepted and the 257th stops the
        // parse. The flag lets parse_file_text() tell this apart from a syntax error.
        if (stack_.size() >= MAX_DEPTH) {
            too_deep_ = true;
            return false;
        }
        Value* s = slot();
        *s = std::move(container);
        // The pointer leads into the parent container. It stays valid because the parent gets no
        // further element until this child has been closed and taken off the stack.
        stack_.push_back(s);
        return true;
    }
    bool close() {
        if (stack_.empty()) return false;
        stack_.pop_back();
        return true;
    }

    std::vector<Value>& numbers_;
    std::size_t next_ = 0;
    Value root_;
    // The containers still open, outermost first. The pointers do not own anything; the values
    // belong to root_.
    std::vector<Value*> stack_;
    std::string key_;
    bool too_deep_ = false;
};

// A preferences file is small; anything near this size is not one.
constexpr std::size_t MAX_FILE_SIZE = 16u << 20;

// Missing is the normal case of a first start and goes unreported, while refused makes the next
// save move aside what stands at the path.
enum class FileRead { ok, missing, refused };

// Reads the preferences file when it is a regular file of at most
// MAX_FILE_SIZE bytes. A FIFO, a device or a larger file is refused
// without waiting on it or reading it; problem then says why.
FileRead read_preferences_file(const std::string& path, std::string& text, std::string& problem) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return FileRead::missing;
        problem = std::system_category().message(errno);
        return FileRead::refused;
    }
    // Closes the descriptor on the ways out after a successful open. The reason is passed in as
    // finished text, so close() cannot disturb the errno it was made from.
    auto refuse = [&](std::string why) {
        ::close(fd);
        problem = std::move(why);
        return FileRead::refused;
    };
    struct stat st {};
    // Asks about the open descriptor, not the path, so the checks apply to the very file that is
    // read below even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return refuse(std::system_category().message(errno));
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    if (static_cast<uint64_t>(st.st_size) > MAX_FILE_SIZE) return refuse("larger than 16 MiB");
    // The non-blocking mode was wanted only for the open; it is taken off again once the
    // descriptor is known to be a regular file.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(std::system_category().message(errno));
        }
        if (n == 0) break;
        // Adds to what text already holds, and the size check below counts that too, so the caller
        // passes an empty string.
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > MAX_FILE_SIZE) return refuse("larger than 16 MiB");  // it grew while read
    }
    ::close(fd);
    return FileRead::ok;
}

// A name from the file for a message: quoted and escaped as the file
// writes texts (one line, ASCII), cut short when long.
std::string quoted_name(std::string_view name) {
    constexpr std::size_t MAX_SHOWN = 40;
    std::string out;
    write_string(out, name.substr(0, MAX_SHOWN));
    // The dots go in before the closing quote, so a 50-byte name shows its first 40 bytes and then
    // "..." inside the quotes.
    if (name.size() > MAX_SHOWN) out.insert(out.size() - 1, "...");
    return out;
}

void report_load_problem(const std::string& message) {
    std::fputs(message.c_str(), stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
}

// ---------------------------------------------------------------- saving

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Replaces the file at path with text as a whole: a new file in the same
// folder, flushed to disk, then renamed over the old one. A failure leaves
// the old file as it was. A symbolic link is followed, and the mode of an
// existing file is kept.
// The file that a save writes for path: the target of a symbolic link.
std::string save_target(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // With a null buffer realpath() allocates the result, which is why it is freed here. When
        // the link cannot be resolved, the path itself is used.
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            std::string target = resolved;
            std::free(resolved);
            return target;
        }
    }
    return path;
}

// Shared by replace_file(), which builds the names, and remove_stale_temp_files(), which takes
// them apart; both must agree on the form.
const std::string TEMP_INFIX = ".tmp-";

// Removes the temporary files that saves of file left behind when their
// process ended part way ("<name>.tmp-<pid>-<n>"). A file whose process
// still runs, this one included, is left alone.
void remove_stale_temp_files(const std::string& file) {
    const std::string folder = osapi_path::dirname(file);
    const std::size_t slash = file.rfind('/');
    // For a file x.json the prefix is "x.json.tmp-", so in "x.json.tmp-812-3" the rest is "812-3":
    // process 812, number 3. The prefix covers one file only, hence the separate call for the .bak
    // file.
    const std::string prefix = (slash == std::string::npos ? file : file.substr(slash + 1)) + TEMP_INFIX;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = name.substr(prefix.size());
        const std::size_t dash = rest.find('-');
        if (dash == std::string_view::npos) continue;
        auto pid = numtext::parse_int(rest.substr(0, dash));
        // Names that do not fit the pattern exactly are passed over. The range check also matters
        // for kill() below, where zero or a negative number would mean a process group, and a
        // number above INT_MAX would not survive the cast.
        if (!pid || *pid <= 0 || *pid > INT_MAX || !numtext::parse_int(rest.substr(dash + 1))) continue;
        if (*pid == ::getpid()) continue;
        // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone proves it
        // gone; a refusal for lack of rights means that it is still there.
        if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
        stale.emplace_back(name);
    }
    ::closedir(dir);
    // Deleting waits until the folder has been read to its end, so the listing is not changed
    // while it is walked. Only regular files go; lstat() keeps a link of such a name from being
    // taken for one.
    for (const std::string& name : stale) {
        const std::string stale_path = osapi_path::join(folder, name);
        struct stat st {};
        if (::lstat(stale_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(stale_path.c_str());
    }
}

// The temporary file stands beside the resolved target because rename() replaces a file in one
// step only within a file system. Until that rename, readers see the complete old file.
void replace_file(const std::string& path, const std::string& text) {
    const std::string target = save_target(path);
    struct stat st {};
    bool keep_mode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);

    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    // O_EXCL makes the open fail for a name already in use, and the counter then gives a new one.
    // Another error ends the loop at once, since a different name would not help.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = target + TEMP_INFIX + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) throw_errno(errno, "creating " + temp);
    }
    if (fd < 0) throw_errno(EEXIST, "creating " + temp);

    // Sees the current fd by reference: once the file is closed and fd is -1, it only deletes the
    // temporary file and throws.
    auto fail = [&](int error, const std::string& what) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw_errno(error, what);
    };
    // The new file was created with the mode that the umask allows, so the old file's permission
    // bits are put on before any text is written.
    if (keep_mode) ::fchmod(fd, st.st_mode & 07777);
    std::size_t done = 0;
    // write() may take less than asked: if 600 of 1000 bytes go out, the next round sends 400 from
    // offset 600. An interrupted call is simply repeated.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "writing " + temp);
        }
        done += static_cast<std::size_t>(n);
    }
    // The text has to be on the disk before the rename, or a power cut could leave the new name on
    // an empty or partial file.
    if (::fsync(fd) != 0) fail(errno, "writing " + temp);
    int closed = ::close(fd);
    // Cleared before the result is looked at, so that fail() does not close the same descriptor
    // twice.
    fd = -1;
    if (closed != 0) fail(errno, "writing " + temp);
    if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno, "replacing " + target);

    // Make the rename itself durable; a failure here loses nothing.
    std::string folder = osapi_path::dirname(target);
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// ---------------------------------------------------------------- the store

std::mutex store_mutex;
// Null until the first access. This pointer and the store behind it are used only with store_mutex
// held.
std::unique_ptr<Preferences> pref_obj;

// The caller must hold store_mutex, which keeps two threads from both building the store. The
// first call reads the preferences file, so it can take noticeably longer than later ones.
Preferences& store() {
    if (!pref_obj) pref_obj = std::make_unique<Preferences>(false);
    return *pref_obj;
}

std::string format_date(std::chrono::sys_seconds when) {
    // Drops the time of day by rounding down, also for times before 1970, so one second before the
    // epoch gives 1969-12-31 and not 1970-01-01.
    std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(when)};
    auto two = [](unsigned v) { return std::string(1, char('0' + v / 10)) + char('0' + v % 10); };
    int year = static_cast<int>(day.year());
    std::string text;
    if (year < 0) {
        text += '-';
        year = -year;
    }
    std::string digits = std::to_string(year);
    // Pads the year to the four digits that parse_date() requires: 987 becomes "0987".
    if (digits.size() < 4) text += std::string(4 - digits.size(), '0');
    text += digits;
    text += '-' + two(static_cast<unsigned>(day.month())) + '-' + two(static_cast<unsigned>(day.day()));
    return text;
}

std::optional<std::chrono::sys_seconds> parse_date(std::string_view text) {
    // Four-digit year, then month and day of one or two digits each.
    auto number = [&](std::size_t& pos, std::size_t min_digits, std::size_t max_digits) -> std::optional<int> {
        std::size_t start = pos;
        int value = 0;
        while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + (text[pos] - '0');
            ++pos;
        }
        if (pos - start < min_digits) return std::nullopt;
        return value;
    };
    std::size_t pos = 0;
    auto year = number(pos, 4, 4);
    // The position is checked before the character is read, and the increment steps over the dash.
    // "2024-3-7" passes, while "2024-123-1" fails because a 3 stands where the second dash is due.
    if (!year || pos >= text.size() || text[pos++] != '-') return std::nullopt;
    auto month = number(pos, 1, 2);
    if (!month || pos >= text.size() || text[pos++] != '-') return std::nullopt;
    auto day = number(pos, 1, 2);
    if (!day || pos != text.size()) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                     std::chrono::day(static_cast<unsigned>(*day))};
    // The digits alone do not make a date: 2023-02-29 gets this far and is refused here.
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_seconds(std::chrono::sys_days(date));
}

// The value from the store, or else the built-in default, converted by
// convert (which answers nullopt for a value of the wrong kind).
template <class Convert>
auto typed(std::string_view module, std::string_view key, Convert convert) {
    // An unknown module or key throws from here; the default is used only when a value exists but
    // convert refuses it. get_pref() has released the lock by the time convert runs, on a copy.
    Value value = get_pref(module, key);
    if (auto result = convert(value)) return *result;
    const Value& defaults = Defaults();
    auto m = defaults.find(std::string(module));
    if (m != defaults.end()) {
        auto k = m->find(std::string(key));
        if (k != m->end()) {
            if (auto result = convert(*k)) return *result;
        }
    }
    // Reached when the default does not convert either, which means that the getter and the
    // setting do not belong together, whatever the file contains.
    throw std::logic_error("preference " + std::string(module) + "/" + std::string(key) +
                           " has no default of the kind asked for");
}

std::optional<int64_t> as_integer(const Value& v) {
    if (v.is_number_integer()) {
        // An unsigned value above INT64_MAX has no signed counterpart and would come out negative,
        // so it counts as the wrong kind.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return v.get<int64_t>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Takes whole floating values, so 640.0 reads as 640 and 10.5 is refused. The bounds lie
        // just inside the 64-bit limits of about 9.223e18, since converting a larger double is
        // undefined.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
            return static_cast<int64_t>(d);
        }
    }
    return std::nullopt;
}

}  // namespace

// Built at the first call, which the language makes safe across threads, and unchanged afterwards,
// so typed() can read it without the store's lock.
const Value& Defaults() {
    static const Value table = make_defaults();
    return table;
}

}  // namespace preferences

// The exception classes stand outside the namespace. The views are copied into the message, so the
// exception does not depend on the caller's strings.
TQV650RECPrefNoSuchModuleException::TQV650RECPrefNoSuchModuleException(std::string_view module, std::string_view key)
    : std::runtime_error("no preferences module \"" + std::string(module) + "\" (asked for its key \"" +
                         std::string(key) + "\")") {}

TQV650RECPrefNoSuchKeyException::TQV650RECPrefNoSuchKeyException(std::string_view module, std::string_view key)
    : std::runtime_error("preferences module \"" + std::string(module) + "\" has no key \"" + std::string(key) + "\"") {
}

namespace preferences {

// ---------------------------------------------------------------- Preferences

Preferences::Preferences(bool failsafe_mode) : failsafe_mode_(failsafe_mode), pref_(Defaults()) {
    // The defaults are already in pref_ when this runs, so a failure of any kind still leaves a
    // store to work with.
    try {
        load_preferences();
        set_missing_defaults();
    } catch (...) {
        // The store carries on with what it has: defaults and whatever was
        // merged before the failure.
    }
}

void Preferences::set_missing_defaults() {}

void Preferences::load_preferences() {
    std::string path = osapi_directories::get_preferences_path();
    // A failsafe store changes nothing on disk, so it leaves the clean-up to a normal store.
    if (!failsafe_mode_) {
        remove_stale_temp_files(save_target(path));
        remove_stale_temp_files(path + ".bak");
    }
    // One line for a file that is not taken whole: what was wrong, which
    // settings start from their defaults, and where the original is kept,
    // beside it (the first save keeps it; a failsafe store never saves).
    auto report = [&](const std::string& what, const char* settings, bool kept) {
        std::string line = "Preferences file " + path + " " + what + "; " + settings + " start from their defaults";
        if (kept && !failsafe_mode_) {
            line += ", and the file is kept as " + path.substr(path.rfind('/') + 1) + ".bak when they are saved";
        }
        report_load_problem(line + ".");
    };
    std::string text;
    std::string problem;
    switch (read_preferences_file(path, text, problem)) {
        case FileRead::missing:
            return;
        case FileRead::refused:
            report("cannot be read (" + problem + ")", "the settings", true);
            // No content was obtained that could be backed up, so save() renames the thing itself
            // instead of writing a copy.
            move_aside_ = true;
            return;
        case FileRead::ok:
            break;
    }
    // An empty file has nothing worth keeping, so no backup is noted and the first save writes
    // over it.
    if (text.empty()) return report("is empty", "the settings", false);
    // Whatever breaks the load off from here on is kept for the first save.
    auto broken = [&](const std::string& what, const char* settings) {
        // The whole text is kept, not just the part that was refused, so the .bak file will equal
        // the original.
        backup_content_ = text;
        report(what, settings, true);
    };
    std::optional<Value> parsed = parse_file_text(text, &problem);
    if (!parsed) return broken("cannot be used (" + problem + ")", "the settings");
    if (!parsed->is_object()) return broken("cannot be used (not a JSON object)", "the settings");
    // Merges in the order the parsed value gives. When a bad module is met, the entries before it
    // stay in force and the rest keep their defaults.
    for (const auto& module : parsed->items()) {
        if (!module.value().is_object()) {
            return broken("cannot be used from module " + quoted_name(module.key()) + " on (not a JSON object)",
                          "the settings from there on");
        }
        for (const auto& entry : module.value().items()) {
            // Only the module has to exist. A key without a default is added to it, so it can be
            // read with get() and is written back by the next save.
            auto target = pref_.find(module.key());
            if (target == pref_.end()) {
                return broken("cannot be used from module " + quoted_name(module.key()) + " on (no such module)",
                              "the settings from there on");
            }
            (*target)[entry.key()] = entry.value();
        }
    }
}

void Preferences::save() {
    if (failsafe_mode_) return;
    std::string path = osapi_directories::get_preferences_path();
    // Made first, so that a value that cannot be written throws before the backup or the rename
    // has changed anything.
    std::string text = to_file_text(pref_);
    // The backup is complete before the file at path is replaced, so the original content exists
    // on disk at every moment.
    if (backup_content_) {
        replace_file(path + ".bak", *backup_content_);
    }
    if (move_aside_) {
        // What stands at the path could not be read as a file (a FIFO, a
        // device, a link to one, a huge file): it moves aside as it is.
        if (::rename(path.c_str(), (path + ".bak").c_str()) != 0 && errno != ENOENT) {
            throw_errno(errno, "moving " + path + " aside");
        }
    }
    replace_file(path, text);
    // Cleared only after the new file is in place. If an earlier step throws, the next save does
    // the backup or the move again; a move that had already succeeded then meets ENOENT, which is
    // accepted above.
    backup_content_.reset();
    move_aside_ = false;
}

Value Preferences::get(std::string_view module, std::string_view key) const {
    auto m = pref_.find(std::string(module));
    if (m == pref_.end()) throw TQV650RECPrefNoSuchModuleException(module, key);
    auto k = m->find(std::string(key));
    if (k == m->end()) throw TQV650RECPrefNoSuchKeyException(module, key);
    // Returns a copy, so the caller holds no reference into the table after get_pref() has
    // released the lock.
    return *k;
}

// Changes existing entries only, so a misspelt name throws instead of creating a setting. The kind
// of the new value is not compared with the old; typed() deals with a mismatch on reading.
void Preferences::set(std::string_view module, std::string_view key, Value value) {
    auto m = pref_.find(std::string(module));
    if (m == pref_.end()) throw TQV650RECPrefNoSuchModuleException(module, key);
    auto k = m->find(std::string(key));
    if (k == m->end()) throw TQV650RECPrefNoSuchKeyException(module, key);
    *k = std::move(value);
}

// ---------------------------------------------------------------- functions

Value get_pref(std::string_view module, std::string_view key) {
    std::lock_guard<std::mutex> lock(store_mutex);
    return store().get(module, key);
}

std::chrono::sys_seconds get_pref_date(std::string_view module, std::string_view key) {
    Value value = get_pref(module, key);
    // Unlike the typed getters there is no fallback on the default: a value that is not text, or
    // not a valid date, ends in the exception below.
    if (value.is_string()) {
        if (auto date = parse_date(value.get_ref<const std::string&>())) return *date;
    }
    throw std::invalid_argument("preference " + std::string(module) + "/" + std::string(key) +
                                " is not a date of the form YYYY-MM-DD");
}

void set_pref(std::string_view module, std::string_view key, Value value) {
    // A single float is rounded to five decimals, so 1.12250001 is stored as 1.1225. NaN and the
    // infinities pass unchanged, as do floats inside an array. This happens before the lock, as it
    // needs nothing from the store.
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isfinite(d)) value = numtext::round_to(d, 5);
    }
    std::lock_guard<std::mutex> lock(store_mutex);
    store().set(module, key, std::move(value));
}

void set_pref_date(std::string_view module, std::string_view key, std::chrono::sys_seconds when) {
    set_pref(module, key, format_date(when));
}

void save_pref() {
    std::lock_guard<std::mutex> lock(store_mutex);
    // Does not build a store for the purpose: if none was used, there is nothing to save. The lock
    // is held during the disk writes, so other accesses wait for them.
    if (pref_obj) pref_obj->save();
}

Value get_pref_failsafe(std::string_view module, std::string_view key) {
    // Reads the file anew into a private store, without the mutex. The answer therefore comes from
    // the file and the defaults, and changes made with set_pref() but not yet saved do not show in
    // it.
    Preferences failsafe(true);
    return failsafe.get(module, key);
}

bool get_pref_bool(std::string_view module, std::string_view key) {
    return typed(module, key, [](const Value& v) -> std::optional<bool> {
        if (v.is_boolean()) return v.get<bool>();
        return std::nullopt;
    });
}

int64_t get_pref_int(std::string_view module, std::string_view key) { return typed(module, key, as_integer); }

double get_pref_double(std::string_view module, std::string_view key) {
    return typed(module, key, [](const Value& v) -> std::optional<double> {
        // Integers are accepted as well, so an attenuation stored as -7 reads as -7.0.
        if (v.is_number()) return v.get<double>();
        return std::nullopt;
    });
}

std::string get_pref_string(std::string_view module, std::string_view key) {
    return typed(module, key, [](const Value& v) -> std::optional<std::string> {
        if (v.is_string()) return v.get<std::string>();
        return std::nullopt;
    });
}

std::vector<std::string> get_pref_string_list(std::string_view module, std::string_view key) {
    return typed(module, key, [](const Value& v) -> std::optional<std::vector<std::string>> {
        if (!v.is_array()) return std::nullopt;
        std::vector<std::string> out;
        for (const Value& item : v) {
            // One item of another kind refuses the whole list, and typed() then answers with the
            // default list, never with a shortened one. An empty array is valid and gives an empty
            // list.
            if (!item.is_string()) return std::nullopt;
            out.push_back(item.get<std::string>());
        }
        return out;
    });
}

std::vector<double> get_pref_double_list(std::string_view module, std::string_view key) {
    return typed(module, key, [](const Value& v) -> std::optional<std::vector<double>> {
        if (!v.is_array()) return std::nullopt;
        std::vector<double> out;
        for (const Value& item : v) {
            if (!item.is_number()) return std::nullopt;
            out.push_back(item.get<double>());
        }
        return out;
    });
}

std::optional<std::pair<int, int>> get_pref_int_pair(std::string_view module, std::string_view key) {
    // A pair, or null; anything else is the wrong kind.
    struct Pair {
        // Needed because typed() takes nullopt to mean the wrong kind. A stored null is therefore
        // carried as a Pair with this flag set and becomes nullopt only at the end.
        bool is_null = true;
        int first = 0;
        int second = 0;
    };
    Pair pair = typed(module, key, [](const Value& v) -> std::optional<Pair> {
        if (v.is_null()) return Pair{};
        if (!v.is_array() || v.size() != 2) return std::nullopt;
        auto first = as_integer(v[0]);
        auto second = as_integer(v[1]);
        // as_integer() answers in 64 bits, so both numbers are checked before they are narrowed to
        // int; a value outside that range makes the pair the wrong kind.
        auto fits = [](int64_t x) { return x >= INT_MIN && x <= INT_MAX; };
        if (!first || !second || !fits(*first) || !fits(*second)) return std::nullopt;
        return Pair{false, static_cast<int>(*first), static_cast<int>(*second)};
    });
    if (pair.is_null) return std::nullopt;
    return std::make_pair(pair.first, pair.second);
}

std::string to_file_text(const Value& value) {
    std::string out;
    out.reserve(1200);
    write_value(out, value);
    return out;
}

std::optional<Value> parse_file_text(std::string_view text, std::string* problem) {
    // Stores the reason only if the caller gave a place for it, and returns the empty result, so
    // that a refusal is a single return statement.
    auto refuse = [problem](std::string why) -> std::optional<Value> {
        if (problem) *problem = std::move(why);
        return std::nullopt;
    };
    // The encoding is checked on the original bytes before number_scan() copies them, so this
    // fault gets its own message instead of passing for a syntax error.
    if (!is_utf8(text)) return refuse("not valid UTF-8");
    // A NUL byte is never valid JSON.
    if (text.find('\0') != std::string_view::npos) return refuse("not valid JSON");
    std::optional<NumberScan> scan = number_scan(text);
    if (!scan) return refuse("not valid JSON");
    ValueBuilder builder(scan->numbers);
    // The last two arguments demand that nothing follows the value and that comments are refused.
    // The parser reads the rewritten text, while the builder puts the real numbers back.
    if (!Value::sax_parse(scan->text, &builder, nlohmann::json::input_format_t::json, true, false)) {
        // The builder stops the parse for its own reason too, so a false result alone does not
        // show whether the syntax or the nesting was at fault.
        if (!builder.too_deep()) return refuse("not valid JSON");
        return refuse("nested more than " + std::to_string(ValueBuilder::MAX_DEPTH) + " levels deep");
    }
    return std::move(builder.root());
}

void reset_for_tests() {
    std::lock_guard<std::mutex> lock(store_mutex);
    // Drops the store together with unsaved changes and any pending backup; the next access builds
    // a new one from the file.
    pref_obj.reset();
}

}  // namespace preferences
