#include "preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "number_text.h"
#include "osapi_directories.h"
#include "osapi_path.h"

namespace preferences {

namespace {

Value make_defaults() {
  Value d = Value::object();
  Value& gui = d["gui"];
  gui["size"] = Value::array({640, 720});
  gui["pos"] = nullptr;
  Value& timer = d["timer"];
  timer["start"] = "06:00";
  timer["stop"] = "08:00";
  timer["start2"] = "";
  timer["stop2"] = "";
  timer["repeat"] = false;
  timer["top_of_hour"] = false;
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
  static const char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at text[i]; an invalid one gives U+FFFD and
// consumes one byte.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, cp = c & 0x1F, minimum = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, cp = c & 0x0F, minimum = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, cp = c & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return cp;
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_hex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    char32_t cp = decode_utf8(text, i);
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

template <class Int>
void write_integer(std::string& out, Int v) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, result.ptr);
}

void write_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: write_integer(out, v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: write_integer(out, v.get<uint64_t>()); break;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        out += numtext::repr(d);
      }
      break;
    }
    case Value::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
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
    default: throw std::invalid_argument("a preference value of this kind cannot be written");
  }
}

// ---------------------------------------------------------------- reading

// Builds a Value from the reader's events. Nesting is limited so that a
// hostile file cannot exhaust the stack of the writer later.
class ValueBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ValueBuilder> {
 public:
  static constexpr std::size_t MAX_DEPTH = 256;

  bool Null() { return add(Value(nullptr)); }
  bool Bool(bool b) { return add(Value(b)); }
  bool Int(int i) { return add(Value(static_cast<int64_t>(i))); }
  bool Uint(unsigned u) { return add(Value(static_cast<int64_t>(u))); }
  bool Int64(int64_t i) { return add(Value(i)); }
  bool Uint64(uint64_t u) {
    if (u <= static_cast<uint64_t>(INT64_MAX)) return add(Value(static_cast<int64_t>(u)));
    return add(Value(u));
  }
  bool Double(double d) { return add(Value(d)); }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    return add(Value(std::string(s, length)));
  }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    key_.assign(s, length);
    return true;
  }
  bool StartObject() { return open(Value::object()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Value& root() { return root_; }

 private:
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
    if (stack_.size() >= MAX_DEPTH) return false;
    Value* s = slot();
    *s = std::move(container);
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
};

bool read_whole_file(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// ---------------------------------------------------------------- saving

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Replaces the file at path with text as a whole: a new file in the same
// folder, flushed to disk, then renamed over the old one. A failure leaves
// the old file as it was. A symbolic link is followed, and the mode of an
// existing file is kept.
void replace_file(const std::string& path, const std::string& text) {
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }
  bool keep_mode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);

  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) throw_errno(errno, "creating " + temp);
  }
  if (fd < 0) throw_errno(EEXIST, "creating " + temp);

  auto fail = [&](int error, const std::string& what) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw_errno(error, what);
  };
  if (keep_mode) ::fchmod(fd, st.st_mode & 07777);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "writing " + temp);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno, "writing " + temp);
  int closed = ::close(fd);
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
std::unique_ptr<Preferences> pref_obj;

Preferences& store() {
  if (!pref_obj) pref_obj = std::make_unique<Preferences>(false);
  return *pref_obj;
}

std::string format_date(std::chrono::sys_seconds when) {
  std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(when)};
  auto two = [](unsigned v) { return std::string(1, char('0' + v / 10)) + char('0' + v % 10); };
  int year = static_cast<int>(day.year());
  std::string text;
  if (year < 0) {
    text += '-';
    year = -year;
  }
  std::string digits = std::to_string(year);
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
  if (!year || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  auto month = number(pos, 1, 2);
  if (!month || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  auto day = number(pos, 1, 2);
  if (!day || pos != text.size()) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::sys_days(date));
}

// The value from the store, or else the built-in default, converted by
// convert (which answers nullopt for a value of the wrong kind).
template <class Convert>
auto typed(std::string_view module, std::string_view key, Convert convert) {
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
  throw std::logic_error("preference " + std::string(module) + "/" + std::string(key) +
                         " has no default of the kind asked for");
}

std::optional<int64_t> as_integer(const Value& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

}  // namespace

const Value& Defaults() {
  static const Value table = make_defaults();
  return table;
}

// ---------------------------------------------------------------- Preferences

Preferences::Preferences(bool failsafe_mode) : failsafe_mode_(failsafe_mode), pref_(Defaults()) {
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
  std::string text;
  if (!read_whole_file(path, text)) return;
  // Whatever breaks the load off from here on is kept for the first save.
  auto broken = [&] {
    if (!text.empty()) backup_content_ = text;
  };
  std::optional<Value> parsed = parse_file_text(text);
  if (!parsed || !parsed->is_object()) return broken();
  for (const auto& module : parsed->items()) {
    if (!module.value().is_object()) return broken();
    for (const auto& entry : module.value().items()) {
      auto target = pref_.find(module.key());
      if (target == pref_.end()) return broken();
      (*target)[entry.key()] = entry.value();
    }
  }
}

void Preferences::save() {
  if (failsafe_mode_) return;
  std::string path = osapi_directories::get_preferences_path();
  std::string text = to_file_text(pref_);
  if (backup_content_) {
    replace_file(path + ".bak", *backup_content_);
  }
  replace_file(path, text);
  backup_content_.reset();
}

Value Preferences::get(std::string_view module, std::string_view key) const {
  auto m = pref_.find(std::string(module));
  if (m == pref_.end()) throw TQV650RECPrefNoSuchModuleException();
  auto k = m->find(std::string(key));
  if (k == m->end()) throw TQV650RECPrefNoSuchKeyException();
  return *k;
}

void Preferences::set(std::string_view module, std::string_view key, Value value) {
  auto m = pref_.find(std::string(module));
  if (m == pref_.end()) throw TQV650RECPrefNoSuchModuleException();
  auto k = m->find(std::string(key));
  if (k == m->end()) throw TQV650RECPrefNoSuchKeyException();
  *k = std::move(value);
}

// ---------------------------------------------------------------- functions

Value get_pref(std::string_view module, std::string_view key) {
  std::lock_guard<std::mutex> lock(store_mutex);
  return store().get(module, key);
}

std::chrono::sys_seconds get_pref_date(std::string_view module, std::string_view key) {
  Value value = get_pref(module, key);
  if (value.is_string()) {
    if (auto date = parse_date(value.get_ref<const std::string&>())) return *date;
  }
  throw std::invalid_argument("preference " + std::string(module) + "/" + std::string(key) +
                              " is not a date of the form YYYY-MM-DD");
}

void set_pref(std::string_view module, std::string_view key, Value value) {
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
  if (pref_obj) pref_obj->save();
}

Value get_pref_failsafe(std::string_view module, std::string_view key) {
  Preferences failsafe(true);
  return failsafe.get(module, key);
}

bool get_pref_bool(std::string_view module, std::string_view key) {
  return typed(module, key, [](const Value& v) -> std::optional<bool> {
    if (v.is_boolean()) return v.get<bool>();
    return std::nullopt;
  });
}

int64_t get_pref_int(std::string_view module, std::string_view key) {
  return typed(module, key, as_integer);
}

double get_pref_double(std::string_view module, std::string_view key) {
  return typed(module, key, [](const Value& v) -> std::optional<double> {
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
    bool is_null = true;
    int first = 0;
    int second = 0;
  };
  Pair pair = typed(module, key, [](const Value& v) -> std::optional<Pair> {
    if (v.is_null()) return Pair{};
    if (!v.is_array() || v.size() != 2) return std::nullopt;
    auto first = as_integer(v[0]);
    auto second = as_integer(v[1]);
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

std::optional<Value> parse_file_text(std::string_view text) {
  // A NUL byte is never valid JSON; the reader would take it for the end.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  ValueBuilder builder;
  constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag |
                             rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNanAndInfFlag;
  if (reader.Parse<flags>(stream, builder).IsError()) return std::nullopt;
  return std::move(builder.root());
}

void reset_for_tests() {
  std::lock_guard<std::mutex> lock(store_mutex);
  pref_obj.reset();
}

}  // namespace preferences
