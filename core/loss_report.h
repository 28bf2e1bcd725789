// Loss reports that cannot flood a log: consecutive losses are merged into
// at most one report per interval.
//
// The first loss of a burst is reported at once; the losses that follow
// within the interval are summed and reported together when the interval
// has passed, either by the next loss or by a check (due()) that the owner
// makes while nothing is lost. A loss that comes an interval or more after
// the last report starts a new burst and is reported at once again.
// flush() hands over whatever is still pending (at the end of a stream) and
// starts afresh. No count is ever dropped: the reports sum to the losses
// added.
//
// A report is the number of items lost; a loss whose number is unknown is
// added as 0 and still makes a report (of 0) when nothing else is merged
// with it. Times come from the caller, so that the class holds no clock and
// tests need no waiting. Header-only and allocation-free: the driver module
// and the program both use it. Not thread-safe: its owner serialises calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace loss_report {

using Clock = std::chrono::steady_clock;

// Reports per burst of losses: at most one an interval.
inline constexpr std::chrono::milliseconds DEFAULT_INTERVAL{1000};

class Coalescer {
public:
    explicit Coalescer(Clock::duration interval = DEFAULT_INTERVAL) : interval_(interval) {}

    // A loss of `count` items at `now`: the number to report now, or
    // nothing when it is merged into a later report.
    std::optional<uint64_t> add(uint64_t count, Clock::time_point now) {
        pending_ = saturating_sum(pending_, count);
        has_pending_ = true;
        return due(now);
    }

    // The merged count when its interval has passed, or nothing.
    std::optional<uint64_t> due(Clock::time_point now) {
        if (!ready(now)) return std::nullopt;
        reported_ = true;
        last_report_ = now;
        return take();
    }

    // Whatever is pending, at once; the next loss starts a new burst.
    std::optional<uint64_t> flush() {
        reported_ = false;
        if (!has_pending_) return std::nullopt;
        return take();
    }

    bool pending() const { return has_pending_; }
    // due(now) would report.
    bool ready(Clock::time_point now) const { return has_pending_ && (!reported_ || now - last_report_ >= interval_); }

private:
    static uint64_t saturating_sum(uint64_t a, uint64_t b) {
        return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
    }

    uint64_t take() {
        has_pending_ = false;
        const uint64_t count = pending_;
        pending_ = 0;
        return count;
    }

    Clock::duration interval_;
    uint64_t pending_ = 0;
    bool has_pending_ = false;
    // A report was made in this burst, at last_report_.
    bool reported_ = false;
    Clock::time_point last_report_{};
};

}  // namespace loss_report
