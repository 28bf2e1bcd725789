// Waiting in tests for what another thread or process does: poll the
// condition itself with a short sleep until it holds or a generous deadline
// passes, so that a test holds on a loaded machine. A test asserts the result:
//   ASSERT_TRUE(testwait::until([&] { return done(); }));
#pragma once

#include <chrono>
#include <thread>

namespace testwait {

// Generous enough for sanitizer builds on a busy machine; a test that passes
// waits only as long as the condition takes.
constexpr std::chrono::milliseconds default_timeout{std::chrono::seconds(20)};

// Polls pred() every millisecond or so until it holds or timeout passes;
// returns the last value of pred().
template <typename Pred>
bool until(Pred&& pred, std::chrono::milliseconds timeout = default_timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace testwait
