// The task-list language and the worker that runs a list.
//
// A task list is a list of text lines. Each line is a control line (a
// condition "%if ..." that can skip the next line, a wait "%wait_seconds=N",
// a comment "%rem...") or a task: an HTTP GET of an http:// or https:// URL,
// or a program started with arguments. "%f%" in a task stands for a path
// given by the caller. The worker reports what it does through a TaskSink
// and never touches a window itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace task_list {

// Set when the user cancels; read by the worker and the task runners.
class CancelEvent {
public:
    void set() noexcept { flag_.store(true, std::memory_order_release); }
    bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

// What the worker asks of its window. Called on the worker's thread; an
// implementation hands each request to the GUI thread without waiting.
class TaskSink {
public:
    virtual ~TaskSink() = default;
    // Appends a line to the log.
    virtual void log_msg(const std::string& msg) = 0;
    // Shows the task in the label and sets the gauge (start of a task).
    virtual void update_ui(const std::string& task, int progress) = 0;
    virtual void set_label(const std::string& text) = 0;
    virtual void set_gauge(int value) = 0;
    // The run has ended (not asked for when the worker itself failed).
    // had_errors: at least one line logged an error.
    virtual void on_finished(bool had_errors) = 0;
};

// Clock and sleep of the worker, replaced by a fake clock in tests.
class Timing {
public:
    virtual ~Timing() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds d) = 0;
    // The steady clock and std::this_thread::sleep_for.
    static Timing& real();
};

// Time-outs and retries of the task runners.
struct RunnerOptions {
    int http_attempts = 60;
    std::chrono::milliseconds http_retry_pause{1000};
    std::chrono::milliseconds http_timeout{5000};
    std::chrono::milliseconds command_poll{200};
    Timing* timing = nullptr;  // null: Timing::real()
};

// Carries out tasks; the worker's only way to the outside world.
class TaskExecutor {
public:
    virtual ~TaskExecutor() = default;
    virtual std::string run_command(const std::string& cmd, const CancelEvent& cancel) = 0;
    virtual std::string run_http(const std::string& url, const CancelEvent& cancel) = 0;
};

// Runs programs and HTTP calls with run_command() and run_task_http().
class DefaultExecutor : public TaskExecutor {
public:
    explicit DefaultExecutor(RunnerOptions options = {}) : options_(options) {}
    std::string run_command(const std::string& cmd, const CancelEvent& cancel) override;
    std::string run_http(const std::string& url, const CancelEvent& cancel) override;

private:
    RunnerOptions options_;
};

// The inputs of one run; nothing changes them while it runs.
struct TaskRun {
    std::vector<std::string> task_list;
    std::vector<std::string> condition_list;
    std::string file_path_input;
};

// The worker's body: runs every line of run.task_list in order and asks for
// on_finished at the end, or when it finds cancel set before a line. Lets no
// exception out: a failure of its own is written to stderr and logged as an
// "ERROR: " line, and the run ends without on_finished.
void run_tasks(const TaskRun& run, const CancelEvent& cancel, TaskSink& sink, TaskExecutor& executor, Timing& timing);

// Runs one command line: split into words (no expansion besides a leading
// "~" per word), started without a shell, polled until it ends. Returns ""
// for exit status 0, "Exit code N" (N negative for a signal), "Cancelled"
// after asking the program to terminate, or the reason it failed to start.
// Lets no exception out.
std::string run_command(const std::string& cmd, const CancelEvent& cancel, const RunnerOptions& options = {});

// Fetches url up to options.http_attempts times with a pause after each
// failure. An attempt fails when no data arrives for options.http_timeout.
// Returns "" on success or on a cancel (which also ends an attempt in
// progress within about a second), otherwise the description of the last
// failure. Lets no exception out.
std::string run_task_http(const std::string& url, const CancelEvent& cancel, const RunnerOptions& options = {});

// --- pieces of the language, exposed for their tests ---

// The text without white space (ASCII and Unicode) at both ends.
std::string_view strip(std::string_view text);

// Whether a condition expression ("manual and not success") holds for the
// given condition names.
bool condition_met(std::string_view expression, const std::vector<std::string>& conditions);

// The number of seconds of a wait value (the text after "%wait_seconds="),
// nullopt when it is not a base-10 integer that fits 64 bits.
std::optional<int64_t> parse_wait_seconds(std::string_view value);

// text with every "%f%" replaced by replacement, in one pass from the left.
std::string replace_placeholder(std::string_view text, std::string_view replacement);

}  // namespace task_list
