// The task-list language with a fake executor and a fake clock: nothing is
// started, fetched or slept for. Input: the condition names (comma-separated)
// on the first line, the path for "%f%" on the second, task lines after it.
// Checks what every run must keep to: no exception out, the gauge only
// moves forward within the list, each started task ends in "Completed" or
// an error, the end is reported once and last; and that the word splitter
// gives back what quote_word made of any words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "task_list.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (;;) {
        const size_t at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

class Sink : public task_list::TaskSink {
public:
    explicit Sink(int lines) : lines_(lines) {}
    void log_msg(const std::string& msg) override {
        check(!finished);
        if (starting) check(msg == "Completed" || msg.starts_with("ERROR: "));
        starting = msg.starts_with("Starting: ");
        if (starting) ++started;
    }
    void update_ui(const std::string&, int progress) override {
        check(!finished);
        gauge(progress);
    }
    void set_label(const std::string&) override { check(!finished); }
    void set_gauge(int value) override {
        check(!finished);
        gauge(value);
    }
    void on_finished(bool) override {
        check(!finished && !starting);
        finished = true;
    }

    bool finished = false;
    bool starting = false;
    int started = 0;

private:
    void gauge(int value) {
        check(value >= last_gauge_ && value <= lines_);
        last_gauge_ = value;
    }
    int lines_;
    int last_gauge_ = 0;
};

// Time moves only when the worker sleeps; a run that sleeps too much is
// cancelled, as a user would.
class Timing : public task_list::Timing {
public:
    explicit Timing(task_list::CancelEvent& cancel) : cancel_(cancel) {}
    std::chrono::steady_clock::time_point now() override { return now_; }
    void sleep_for(std::chrono::nanoseconds d) override {
        check(d.count() >= 0);
        now_ += d;
        if (++sleeps_ > 2000) cancel_.set();
    }

private:
    task_list::CancelEvent& cancel_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
    int sleeps_ = 0;
};

// Fails every task whose text holds "fail", cancels on "cancel".
class Executor : public task_list::TaskExecutor {
public:
    explicit Executor(task_list::CancelEvent& cancel) : cancel_(cancel) {}
    std::string run_command(const std::string& cmd, const task_list::CancelEvent&) override { return run(cmd); }
    std::string run_http(const std::string& url, const task_list::CancelEvent&) override {
        check(url.starts_with("http://") || url.starts_with("https://"));
        return run(url);
    }
    int calls = 0;

private:
    std::string run(const std::string& text) {
        ++calls;
        if (text.find("cancel") != std::string::npos) cancel_.set();
        return text.find("fail") != std::string::npos ? "Exit code 1" : "";
    }
    task_list::CancelEvent& cancel_;
};

void check_quoting(const std::string& line) {
    std::vector<std::string> words;
    try {
        words = command_line::split_words(line);
    } catch (const command_line::SplitError&) {
        return;
    }
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + command_line::quote_word(w);
    check(command_line::split_words(joined) == words);
    check(command_line::split_words(command_line::quote_word(line)) == std::vector<std::string>{line});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> lines = split(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
    if (lines.size() > 200) return 0;
    task_list::TaskRun run;
    run.condition_list = split(lines[0], ',');
    if (lines.size() > 1) run.file_path_input = lines[1];
    if (lines.size() > 2) run.task_list.assign(lines.begin() + 2, lines.end());

    task_list::CancelEvent cancel;
    Sink sink(static_cast<int>(run.task_list.size()));
    Timing timing(cancel);
    Executor executor(cancel);
    task_list::run_tasks(run, cancel, sink, executor, timing);
    check(sink.finished);
    check(sink.started == executor.calls);

    for (const auto& line : run.task_list) check_quoting(line);
    check_quoting(run.file_path_input);
    return 0;
}
