// Stream side of the driver core: start, output map, and reading converted
// frames out of the host ring (the conversion itself is tqv650_samples.cpp).
#include "tqv650_core_internal.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tqv650_detail {

namespace {

// Bytes in the ring from tail, given head.
inline uint64_t ring_fill(const tqv650_context* ctx, uint64_t tail) {
    return (ctx->head.load(std::memory_order_acquire) - tail) & ctx->ring_mask;
}

// The read polls the ring (the producer does not signal it) until a deadline
// on the steady clock, so that the time-out holds however long each sleep
// really takes.
constexpr auto READ_POLL = std::chrono::milliseconds(1);
// Longer time-outs wait the same as this one (about 11 days), which keeps
// the deadline far inside the clock's range.
constexpr int64_t LONGEST_WAIT_US = 1000000000000;

std::chrono::steady_clock::time_point read_deadline(int64_t timeout_us) {
    const int64_t us = std::clamp<int64_t>(timeout_us, 0, LONGEST_WAIT_US);
    return std::chrono::steady_clock::now() + std::chrono::microseconds(us);
}

}  // namespace

}  // namespace tqv650_detail

using namespace tqv650_detail;

int32_t tqv650_set_output_map(tqv650_context* ctx, const int32_t* map, int32_t count) {
    if (ctx == nullptr || map == nullptr || (count != 1 && count != 2)) return TQV650_ERR_INVALID;
    const int32_t channels = ctx->channels.load();
    for (int32_t k = 0; k < count; ++k) {
        if (map[k] < 0 || map[k] >= channels)
            return set_error(ctx, TQV650_ERR_INVALID,
                             "output %d maps to device channel %d, but the current mode has %d", static_cast<int>(k),
                             static_cast<int>(map[k]), static_cast<int>(channels));
        ctx->output_map[k].store(map[k]);
    }
    ctx->outputs.store(count);
    return TQV650_OK;
}

int32_t tqv650_start(tqv650_context* ctx) {
    if (ctx->streaming.load() != 0) return TQV650_OK;
    {
        std::lock_guard<std::mutex> lock(ctx->stats_lock);
        // Emptied under the lock the producer holds while it copies into the
        // ring: a transfer that began before a stop may still be storing
        // payloads, and none of them must reach the new stream.
        ctx->tail.store(ctx->head.load(std::memory_order_acquire), std::memory_order_release);
        ctx->peak_ring_use = 0;
        ctx->packets_lost = 0;
        ctx->packets_overrun = 0;
        ctx->first_loss_index = 0;
        ctx->packet_index = 0;
        ctx->max_gap = 0;
        ctx->synchronised = 0;
        // Cleared after the statistics and under their lock, which the
        // producer holds while it adds a loss.
        ctx->frames_lost.store(0);
        ctx->overrun.store(0);
        ctx->frames_read.store(0);
    }
    int32_t st = start_command(ctx);
    if (st == TQV650_OK) ctx->streaming.store(1, std::memory_order_release);
    return st;
}

int32_t tqv650_read(tqv650_context* ctx, void* const* buffers, int32_t frames, int32_t format, int64_t timeout_us,
                    tqv650_read_status* status) {
    if (ctx->usb == nullptr) return TQV650_ERR_NOT_OPEN;
    if (buffers == nullptr || frames < 1) return TQV650_ERR_INVALID;
    if (status != nullptr) {
        const uint64_t lost = ctx->frames_lost.exchange(0);
        const uint32_t overrun = ctx->overrun.exchange(0);
        status->frames_lost = lost;
        status->overrun = overrun;
        status->frames_read = ctx->frames_read.load(std::memory_order_relaxed);
        if (lost != 0 || overrun != 0) return 0;
    }
    const uint64_t size = ctx->ring_size;
    const uint64_t mask = ctx->ring_mask;
    uint64_t tail = 0;
    // Frames are handed out only while the receiver streams: what a stopped
    // stream left in the ring belongs to no stream any more. The tail is
    // read again after the flag, as a start that sets the flag has emptied
    // the ring first.
    const auto frame_ready = [&] {
        if (ctx->streaming.load(std::memory_order_acquire) == 0) return false;
        tail = ctx->tail.load(std::memory_order_acquire);
        return ring_fill(ctx, tail) >= static_cast<uint32_t>(ctx->frame_bytes.load());
    };

    if (!frame_ready()) {
        const auto deadline = read_deadline(timeout_us);
        for (;;) {
            if (ctx->running.load() == 0) {
                // The thread may have published its last packets just
                // before it ended: look at the ring once more.
                if (frame_ready()) break;
                return set_error(ctx, TQV650_ERR_USB, "acquisition stopped: the receiver sends no more data");
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return 0;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, READ_POLL));
            if (frame_ready()) break;
        }
    }
    // The layout is read once a frame is there: a start during the wait may
    // have changed it.
    const uint32_t frame_bytes = static_cast<uint32_t>(ctx->frame_bytes.load());
    const int32_t channels = ctx->channels.load();
    const int32_t iq_bits = ctx->iq_bits.load();
    const int32_t outputs = ctx->outputs.load();
    const int32_t map[2] = {ctx->output_map[0].load(), ctx->output_map[1].load()};

    uint64_t n = 0;
    const uint64_t wanted = static_cast<uint64_t>(frames);
    while (n < wanted) {
        const uint64_t fill = ring_fill(ctx, tail);
        if (fill < frame_bytes) break;
        const uint64_t contiguous = std::min(fill, size - tail);
        if (contiguous < frame_bytes) {
            // The next frame is split by the end of the ring.
            uint8_t scratch[16];
            memcpy(scratch, ctx->ring + tail, contiguous);
            tail = (tail + contiguous) & mask;
            ctx->tail.store(tail, std::memory_order_release);
            memcpy(scratch + contiguous, ctx->ring + tail, frame_bytes - contiguous);
            tail = (tail + frame_bytes - contiguous) & mask;
            ctx->tail.store(tail, std::memory_order_release);
            convert_frames(scratch, 1, channels, iq_bits, format, buffers, n, map, outputs);
            n += 1;
            continue;
        }
        const uint64_t k = std::min(contiguous / frame_bytes, wanted - n);
        convert_frames(ctx->ring + tail, k, channels, iq_bits, format, buffers, n, map, outputs);
        tail = (tail + k * frame_bytes) & mask;
        ctx->tail.store(tail, std::memory_order_release);
        n += k;
    }
    ctx->frames_read.fetch_add(n, std::memory_order_relaxed);
    return static_cast<int32_t>(n);
}
