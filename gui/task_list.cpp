/*
 * Runs a task list line by line and reports to a sink. run_tasks builds a Worker, whose loop
 * strips a line, decides its kind and settles it there, waits, or hands it to the executor.
 * DefaultExecutor leads back to run_command and run_task_http, which answer with a string: empty
 * for no error, otherwise the text to log. The cancel event is polled at every level, so the
 * sleeps between polls decide how soon a cancel takes effect.
 */
#include "task_list.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "command_line.h"
#include "http_get.h"
#include "number_text.h"
#include "process_runner.h"

namespace task_list {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kIfPrefix = "%if ";
constexpr std::string_view kWaitPrefix = "%wait_seconds=";
constexpr std::string_view kRemPrefix = "%rem";
constexpr std::string_view kPlaceholder = "%f%";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr milliseconds kSleepStep{100};
constexpr milliseconds kPauseAfterTask{500};

class RealTiming : public Timing {
public:
    Clock::time_point now() override { return Clock::now(); }
    void sleep_for(nanoseconds d) override { std::this_thread::sleep_for(d); }
};

// Multi-byte white space in UTF-8: U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(std::string_view s) {
    if (s.size() == 2) return s == "\xC2\x85" || s == "\xC2\xA0";
    if (s.size() != 3) return false;
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    switch (static_cast<unsigned char>(s[0])) {
        case 0xE1:
            return b1 == 0x9A && b2 == 0x80;
        case 0xE2:
            if (b1 == 0x80) return b2 <= 0x8A ? b2 >= 0x80 : (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF);
            return b1 == 0x81 && b2 == 0x9F;
        case 0xE3:
            return b1 == 0x80 && b2 == 0x80;
        default:
            return false;
    }
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

size_t space_at_front(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_space(s[0])) return 1;
    for (size_t n : {2u, 3u})
        if (s.size() >= n && is_unicode_space(s.substr(0, n))) return n;
    return 0;
}

size_t space_at_back(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_space(s.back())) return 1;
    // The last bytes cannot be the tail of a longer character in valid UTF-8: the accepted
    // sequences begin with 0xC2, 0xE1, 0xE2 or 0xE3, which are lead bytes.
    for (size_t n : {2u, 3u})
        if (s.size() >= n && is_unicode_space(s.substr(s.size() - n))) return n;
    return 0;
}

// Sleeps in steps of 0.1 s until the deadline, or until cancel is set.
void sleep_until(Timing& timing, Clock::time_point deadline, const CancelEvent& cancel) {
    // Cancel is looked at before each step, so a long wait ends within about one step of it. The
    // last step is cut to what is left: 250 ms become sleeps of 100, 100 and 50 ms.
    while (!cancel.is_set()) {
        const auto left = deadline - timing.now();
        if (left <= Clock::duration::zero()) break;
        timing.sleep_for(std::min<nanoseconds>(left, kSleepStep));
    }
}

// now + seconds, saturated at the latest representable time.
Clock::time_point deadline_after(Clock::time_point now, int64_t seconds) {
    if (seconds <= 0) return now;
    // The comparison is made in whole seconds, rounded down, because converting a huge count to
    // the clock's finer unit would overflow. Below this limit the sum is certain to fit.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (seconds >= room.count()) return Clock::time_point::max();
    return now + std::chrono::seconds(seconds);
}

bool has_condition(const std::vector<std::string>& conditions, std::string_view name) {
    return std::find(conditions.begin(), conditions.end(), name) != conditions.end();
}

void write_failure(const char* what) {
    std::fputs("Task runner: the run ended after a failure: ", stderr);
    std::fputs(what, stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
}

// Walks one list once. It keeps references, so the arguments must outlive it; run_tasks uses a
// temporary that ends within the call.
class Worker {
public:
    Worker(const TaskRun& run, const CancelEvent& cancel, TaskSink& sink, TaskExecutor& executor, Timing& timing)
        : run_(run), cancel_(cancel), sink_(sink), executor_(executor), timing_(timing) {}

    void run() {
        bool skip_next_task = false;
        int index = 0;
        for (const std::string& line : run_.task_list) {
            ++index;
            if (cancel_.is_set()) break;
            const std::string task(strip(line));
            // Conditions are tested before the pending skip, so of several in a row the last
            // decides: an unmet "%if a" followed by a met "%if b" lets the next task run.
            if (task.starts_with(kIfPrefix)) {
                const std::string expression(strip(std::string_view(task).substr(kIfPrefix.size())));
                if (condition_met(expression, run_.condition_list)) {
                    sink_.log_msg("IF expression met: " + expression);
                    skip_next_task = false;
                } else {
                    sink_.log_msg("IF expression NOT met: " + expression + " (next task skipped)");
                    skip_next_task = true;
                }
                continue;
            }
            // The skip is spent on the next line that is not a condition, be it a task, a wait or
            // a "%rem"; the line after that runs normally.
            if (skip_next_task) {
                sink_.log_msg("Skipped: " + task);
                sink_.set_gauge(index);
                skip_next_task = false;
                continue;
            }
            if (task.starts_with(kWaitPrefix)) {
                run_wait(task, index);
                continue;
            }
            if (task.starts_with(kRemPrefix)) continue;
            run_task(task, index);
        }
        // Reached after a cancel as well as at the end of the list, with the errors found so far.
        sink_.on_finished(had_errors_);
    }

private:
    void log_error(const std::string& text) {
        had_errors_ = true;
        sink_.log_msg("ERROR: " + text);
    }

    void run_wait(const std::string& task, int index) {
        const auto seconds = parse_wait_seconds(std::string_view(task).substr(kWaitPrefix.size()));
        if (!seconds) {
            log_error("Invalid wait task: " + task);
            return;
        }
        const std::string n = std::to_string(*seconds);
        sink_.set_label("Waiting " + n + " seconds" + std::string(kEllipsis));
        sink_.log_msg("Waiting for " + n + " seconds");
        sleep_until(timing_, deadline_after(timing_.now(), *seconds), cancel_);
        sink_.set_gauge(index);
    }

    // The gauge counts lines of the list, control lines included. It shows index - 1 while the
    // task runs and index afterwards, failed or not: a task on the third line moves it from 2 to
    // 3.
    void run_task(const std::string& task, int index) {
        const std::string expanded = replace_placeholder(task, run_.file_path_input);
        sink_.update_ui(expanded, index - 1);
        sink_.log_msg("Starting: " + expanded);
        std::string error;
        // Tested after the path is put in, so a task of just "%f%" is fetched when the path is
        // itself a URL.
        if (expanded.starts_with("http://") || expanded.starts_with("https://")) {
            error = executor_.run_http(expanded, cancel_);
        } else {
            // Starts again from the unexpanded task: here the path goes in quoted, since
            // run_command splits the line into words and a path with blanks has to stay one word.
            // The label and the log show it unquoted.
            const std::string cmd = replace_placeholder(task, command_line::quote_word(run_.file_path_input));
            error = executor_.run_command(cmd, cancel_);
        }
        if (!error.empty())
            log_error(error);
        else
            sink_.log_msg("Completed");
        sink_.set_gauge(index);
        sleep_until(timing_, timing_.now() + kPauseAfterTask, cancel_);
    }

    const TaskRun& run_;
    const CancelEvent& cancel_;
    TaskSink& sink_;
    TaskExecutor& executor_;
    Timing& timing_;
    bool had_errors_ = false;
};

}  // namespace

Timing& Timing::real() {
    static RealTiming timing;
    return timing;
}

// The result is a view into the caller's text and lasts no longer than that text.
std::string_view strip(std::string_view text) {
    while (size_t n = space_at_front(text)) text.remove_prefix(n);
    while (size_t n = space_at_back(text)) text.remove_suffix(n);
    return text;
}

// Takes the words from the left and returns false at the first that does not hold; "and" is passed
// over. If "manual" is the one condition given, "manual and not success" finds manual present,
// then success absent, and holds.
bool condition_met(std::string_view expression, const std::vector<std::string>& conditions) {
    std::vector<std::string_view> words;
    size_t start = 0;
    for (;;) {
        const size_t blank = expression.find(' ', start);
        words.push_back(
            strip(expression.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start)));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    size_t i = 0;
    while (i < words.size()) {
        if (words[i] == "and") {
            ++i;
            continue;
        }
        bool negated = false;
        if (words[i] == "not") {
            if (i + 1 >= words.size()) break;  // a trailing "not" changes nothing
            negated = true;
            ++i;
        }
        const bool holds = has_condition(conditions, words[i]) != negated;
        if (!holds) return false;
        ++i;
    }
    return true;
}

std::optional<int64_t> parse_wait_seconds(std::string_view value) {
    value = strip(value);
    // The sign is removed here and a digit must follow, so "+5" is passed on as "5", while "+-5"
    // and "+ 5" are refused before parse_int sees them.
    if (value.starts_with('+')) {
        value.remove_prefix(1);
        if (value.empty() || value[0] < '0' || value[0] > '9') return std::nullopt;
    }
    return numtext::parse_int(value, 10);
}

std::string replace_placeholder(std::string_view text, std::string_view replacement) {
    std::string out;
    out.reserve(text.size() + replacement.size());
    size_t pos = 0;
    for (;;) {
        // The search goes on behind the hit in the original text, so a replacement that contains
        // "%f%" is not expanded again. In "%f%f%" the first three characters are replaced and "f%"
        // stays.
        const size_t hit = text.find(kPlaceholder, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(replacement);
        pos = hit + kPlaceholder.size();
    }
    out.append(text.substr(pos));
    return out;
}

void run_tasks(const TaskRun& run, const CancelEvent& cancel, TaskSink& sink, TaskExecutor& executor, Timing& timing) {
    std::string failure;
    try {
        Worker(run, cancel, sink, executor, timing).run();
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    // Reporting has a try block of its own because the sink may throw as well. stderr comes first,
    // so the reason is written even if the sink then fails.
    try {
        write_failure(failure.c_str());
        sink.log_msg("ERROR: " + failure);
    } catch (...) {
        write_failure("the failure could not be logged");
    }
}

std::string run_command(const std::string& cmd, const CancelEvent& cancel, const RunnerOptions& options) {
    try {
        Timing& timing = options.timing ? *options.timing : Timing::real();
        std::vector<std::string> words = command_line::split_words(cmd);
        for (std::string& w : words) w = command_line::expand_user(w);
        std::string error;
        auto child = process_runner::ChildProcess::start(words, &error);
        if (!child) return error;
        for (;;) {
            // The status is looked at before the cancel, so a program that has already ended
            // reports its own result even if a cancel came meanwhile.
            if (const auto status = child->poll()) return *status == 0 ? "" : "Exit code " + std::to_string(*status);
            if (cancel.is_set()) {
                child->terminate();
                return "Cancelled";  // the reaper collects the child once it has ended
            }
            timing.sleep_for(options.command_poll);
        }
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

std::string run_task_http(const std::string& url, const CancelEvent& cancel, const RunnerOptions& options) {
    try {
        Timing& timing = options.timing ? *options.timing : Timing::real();
        http_get::Options http;
        http.timeout = options.http_timeout;
        // A cancel also ends the attempt in progress.
        http.cancelled = [&cancel] { return cancel.is_set(); };
        std::string last_error;
        // The pause follows each failed attempt, the last one too, and is slept in one piece, so a
        // cancel is not seen before it ends. With the default 60 attempts and 1000 ms the pauses
        // alone can add up to a minute.
        for (int attempt = 0; attempt < options.http_attempts; ++attempt) {
            if (cancel.is_set()) return "";
            try {
                last_error = http_get::get(url, http);
            } catch (const std::exception& e) {
                last_error = e.what();
            }
            if (last_error.empty() || cancel.is_set()) return "";
            timing.sleep_for(options.http_retry_pause);
        }
        return last_error;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

std::string DefaultExecutor::run_command(const std::string& cmd, const CancelEvent& cancel) {
    // The qualified name is needed: inside the class, run_command alone would find this member and
    // not the function that takes options.
    return task_list::run_command(cmd, cancel, options_);
}

std::string DefaultExecutor::run_http(const std::string& url, const CancelEvent& cancel) {
    return task_list::run_task_http(url, cancel, options_);
}

}  // namespace task_list
