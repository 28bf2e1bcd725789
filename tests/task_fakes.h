// Fakes for the task worker's tests: a sink that records every request, a
// clock that moves only when the worker sleeps, and an executor with
// scripted results.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "task_list.h"

namespace taskfake {

class RecordingSink : public task_list::TaskSink {
public:
    std::vector<std::string> events;
    void log_msg(const std::string& msg) override { events.push_back("log:" + msg); }
    void update_ui(const std::string& task, int progress) override {
        events.push_back("ui:" + task + "|" + std::to_string(progress));
    }
    void set_label(const std::string& text) override { events.push_back("label:" + text); }
    void set_gauge(int value) override { events.push_back("gauge:" + std::to_string(value)); }
    void on_finished(bool had_errors) override { events.push_back(had_errors ? "finished:errors" : "finished:ok"); }
};

// Time passes only in sleep_for; on_sleep (if set) runs after each sleep.
class FakeTiming : public task_list::Timing {
public:
    std::chrono::steady_clock::time_point current{std::chrono::hours(1)};
    std::vector<std::chrono::nanoseconds> sleeps;
    std::function<void()> on_sleep;
    std::chrono::steady_clock::time_point now() override { return current; }
    void sleep_for(std::chrono::nanoseconds d) override {
        sleeps.push_back(d);
        current += d;
        if (on_sleep) on_sleep();
    }
};

class ScriptedExecutor : public task_list::TaskExecutor {
public:
    std::vector<std::string> calls;              // "cmd:..." or "http:..."
    std::map<std::string, std::string> results;  // by call text; "" otherwise
    std::function<void(const std::string&)> on_call;
    std::string run_command(const std::string& cmd, const task_list::CancelEvent&) override {
        return record("cmd:" + cmd);
    }
    std::string run_http(const std::string& url, const task_list::CancelEvent&) override {
        return record("http:" + url);
    }

private:
    std::string record(const std::string& call) {
        calls.push_back(call);
        if (on_call) on_call(call);
        auto it = results.find(call);
        return it == results.end() ? std::string() : it->second;
    }
};

}  // namespace taskfake
