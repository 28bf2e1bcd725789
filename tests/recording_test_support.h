// What the tests of the recording sequence share, with and without the
// window: a deferral whose calls the test runs by hand, and checks on lists
// of log lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "recording_sequence.h"

namespace rectest {

using Lines = std::vector<std::string>;

// Deferred calls wait until the test runs them, so every step happens
// exactly when the test says.
class ManualDeferral : public recording_sequence::Deferral {
public:
    void call_later(std::chrono::milliseconds delay, std::function<void()> func) override {
        calls.push_back({delay, std::move(func)});
    }
    void cancel_all() override { calls.clear(); }
    // Runs the oldest waiting call; false when none waits.
    bool run_next() {
        if (calls.empty()) return false;
        auto func = std::move(calls.front().second);
        calls.pop_front();
        func();
        return true;
    }
    std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> calls;
};

inline bool contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether `wanted` appear in `lines` in this order (others may lie between).
inline bool in_order(const Lines& lines, const Lines& wanted) {
    auto it = lines.begin();
    for (const auto& w : wanted) {
        it = std::find(it, lines.end(), w);
        if (it == lines.end()) return false;
        ++it;
    }
    return true;
}

}  // namespace rectest
