// Waiting for the host side of the simulated receiver. Once the receiver
// sends nothing by itself (manual mode), the driver core has taken in all it
// sent when every one of its reads is in flight again: the core copies a
// completed read into its ring before it submits the read again.
#pragma once

#include "sim/tqv650_sim.h"
#include "wait_until.h"

#include <cstdint>

namespace testwait {

// Reads the driver core keeps in flight unless it is told otherwise.
constexpr uint32_t default_reads = 256;

// Every one of the host's `reads` reads is in flight again.
inline bool reads_back(int rx, uint32_t reads = default_reads) {
    return tqvsim::wait_in_flight(rx, reads, default_timeout);
}

// After pushing transfers: the receiver has sent `packets` packets more than
// `sent_before`, and the host has taken them in.
inline bool packets_taken(int rx, uint64_t sent_before, uint64_t packets, uint32_t reads = default_reads) {
    return until([&] { return tqvsim::state(rx).packets_sent >= sent_before + packets; }) && reads_back(rx, reads);
}

}  // namespace testwait
