// Shared set-up of the driver core tests that run against the simulated
// receiver through the real pipe layer.
#pragma once

#include "tqv650_core_internal.h"
#include "tqv650_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace core_sim {

using Bytes = std::vector<uint8_t>;

constexpr int TRANSFER_ERROR = 1;  // libusb_transfer_status LIBUSB_TRANSFER_ERROR

inline tqv650_open_params small_params(const char* serial = nullptr) {
    tqv650_open_params p;
    p.serial = serial;
    p.transfers = 4;
    p.transfer_bytes = 4096;
    p.ring_bytes = 1 << 20;
    return p;
}

// A 20-byte pipe-control packet as the pipe layer sends it.
inline Bytes control_packet(uint8_t pipe, uint8_t cmd, uint32_t length) {
    Bytes b(20, 0);
    b[4] = pipe;
    b[5] = cmd;
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    return b;
}

// A command frame: sequence number, then the given bytes, zero-padded.
inline Bytes frame(uint32_t sequence, size_t length, std::initializer_list<uint8_t> body) {
    Bytes b(length, 0);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(sequence >> (8 * i));
    size_t at = 4;
    for (uint8_t v : body) b[at++] = v;
    return b;
}

class DriverCoreSim : public ::testing::Test {
protected:
    void SetUp() override {
        tqvsim::reset();
        tqvsim::set_abort_on_violation(true);
    }
    void TearDown() override {
        if (ctx_ != nullptr) tqv650_close(ctx_);
        ctx_ = nullptr;
        EXPECT_EQ(tqvsim::open_handles(), 0);
        EXPECT_EQ(tqvsim::live_transfers(), 0);
        EXPECT_TRUE(tqvsim::violations().empty());
        for (int rx = 0; rx < tqvsim::receiver_count(); ++rx)
            for (const std::string& e : tqvsim::protocol_errors(rx)) {
                bool allowed = false;
                for (const std::string& a : allowed_protocol_errors_)
                    allowed = allowed || e.find(a) != std::string::npos;
                EXPECT_TRUE(allowed) << "receiver " << rx << ": " << e;
            }
    }

    // Adds one receiver and opens it; the log is cleared after open.
    int open_receiver(tqvsim::ReceiverConfig cfg = {}, tqv650_open_params params = small_params(),
                      bool clear_log = true) {
        int rx = tqvsim::add_receiver(cfg);
        int32_t st = tqv650_open(&params, &ctx_);
        EXPECT_EQ(st, TQV650_OK) << tqv650_last_open_error();
        if (clear_log) tqvsim::clear_log(rx);
        return rx;
    }

    // The last command frame the receiver got.
    Bytes last_frame(int rx) {
        auto frames = tqvsim::command_frames(rx);
        return frames.empty() ? Bytes{} : frames.back();
    }

    tqv650_context* ctx_ = nullptr;
    // Receiver complaints a test provokes on purpose (substrings).
    std::vector<std::string> allowed_protocol_errors_;
};

}  // namespace core_sim
