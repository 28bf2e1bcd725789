// Acquisition thread: keeps bulk reads in flight on the data pipe, checks
// packet sequence numbers, copies payloads into the host ring, collects the
// telemetry and hands command responses over.
#include "tqv650_core_internal.h"

#include <cstring>

namespace tqv650_detail {

namespace {

constexpr uint32_t OFFSET_TRAILER = 4084;
constexpr uint32_t OFFSET_STATUS = 4085;
constexpr uint32_t OFFSET_COUNTER = 4087;
constexpr uint32_t OFFSET_RESPONSE = 4088;

inline uint32_t load_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Submits the slot's bulk read; true when it is in flight.
bool submit(tqv650_context* ctx, transfer_slot& slot) {
    uint32_t ignored = 0;
    ft_status st = ctx->ops->ft_read_pipe_ex(ctx->usb, PIPE_DATA_IN, slot.buffer,
                                             static_cast<uint32_t>(ctx->transfer_bytes), &ignored, &slot.record);
    return st < FT_IO_INCOMPLETE;
}

void run(tqv650_context* ctx) {
    const tqv650_d3xx_ops* ops = ctx->ops;
    // Submit every slot. When the kernel refuses some (usbfs memory limit),
    // carry on with the ones accepted; open reports how many.
    int32_t active = 0;
    for (int32_t i = 0; i < ctx->transfers; ++i) {
        if (!submit(ctx, ctx->slots[i])) break;
        ++active;
    }
    ctx->active_transfers.store(active);
    ctx->current_slot = 0;
    while (active > 0 && ctx->stop.load() == 0) {
        transfer_slot& slot = ctx->slots[ctx->current_slot];
        uint32_t n = 0;
        ft_status st = ops->ft_get_overlapped_result(ctx->usb, &slot.record, &n, 1);
        if (ctx->stop.load() != 0 || st != FT_OK) break;
        if (n > 0) process_transfer(ctx, slot.buffer, n);
        // A read submitted after close aborted the pipe would never be
        // cancelled: look at the stop request first.
        if (ctx->stop.load() != 0) break;
        if (!submit(ctx, slot)) break;
        ctx->current_slot = (ctx->current_slot + 1) % active;
    }
    // Collect every read still in flight; cancel them first so that this
    // never waits for a receiver that sends nothing more.
    bool any = false;
    for (int32_t i = 0; i < ctx->transfers; ++i) any = any || ft_in_flight(ctx->slots[i].record);
    if (any) ops->ft_abort_pipe(ctx->usb, PIPE_DATA_IN);
    for (int32_t i = 0; i < ctx->transfers; ++i) {
        transfer_slot& slot = ctx->slots[i];
        if (!ft_in_flight(slot.record)) continue;
        uint32_t n = 0;
        ops->ft_get_overlapped_result(ctx->usb, &slot.record, &n, 1);
    }
}

}  // namespace

void process_transfer(tqv650_context* ctx, const uint8_t* data, uint32_t n) {
    uint64_t lost = 0;
    bool dropped = false;
    bool response_pending = false;
    uint8_t response[8];
    const uint64_t size = ctx->ring_size;
    const uint64_t mask = ctx->ring_mask;
    uint8_t* const ring = ctx->ring;
    {
        std::lock_guard<std::mutex> lock(ctx->stats_lock);
        uint64_t head = ctx->head.load(std::memory_order_relaxed);
        for (uint32_t offset = 0; offset + TQV650_PACKET_BYTES <= n; offset += TQV650_PACKET_BYTES) {
            const uint8_t* packet = data + offset;
            if (offset + 3 * TQV650_PACKET_BYTES <= n) {
                __builtin_prefetch(packet + 2 * TQV650_PACKET_BYTES);
                __builtin_prefetch(packet + 2 * TQV650_PACKET_BYTES + OFFSET_TRAILER);
            }
            const uint32_t sequence = load_u32(packet);
            if (ctx->synchronised) {
                const uint32_t gap = sequence - ctx->expected_sequence;
                if (gap != 0) {
                    if (ctx->first_loss_index == 0) ctx->first_loss_index = ctx->packet_index;
                    lost += gap;
                    if (gap > ctx->max_gap) ctx->max_gap = gap;
                }
            }
            ctx->expected_sequence = sequence + 1;
            ctx->synchronised = 1;
            ++ctx->packets;
            ++ctx->packet_index;

            const uint8_t trailer = packet[OFFSET_TRAILER];
            ctx->temperature_sum += trailer & 0x7F;
            ++ctx->temperature_samples;
            const uint16_t status = static_cast<uint16_t>(packet[OFFSET_STATUS] | packet[OFFSET_STATUS + 1] << 8);
            if (trailer & 0x80) ++ctx->auto_att;
            if (status & 0x4000) ++ctx->ovf_adc1;
            if (status & 0x8000) ++ctx->ovf_adc2;
            if (ctx->clock_is_gpsdo) ctx->gps_locked = (status & 0x3FFF) != 0x2000 ? 1 : 0;

            const uint8_t counter = packet[OFFSET_COUNTER];
            if (ctx->last_response_counter < 0) {
                ctx->last_response_counter = counter;
            } else if (counter != ctx->last_response_counter) {
                ctx->last_response_counter = counter;
                memcpy(response, packet + OFFSET_RESPONSE, sizeof response);
                response_pending = true;
            }

            if (ctx->streaming.load(std::memory_order_acquire) != 0) {
                const uint64_t tail = ctx->tail.load(std::memory_order_acquire);
                const uint64_t free_bytes = size - 1 - ((head - tail) & mask);
                if (free_bytes < TQV650_PAYLOAD_BYTES) {
                    ++ctx->packets_overrun;
                    ++lost;
                    dropped = true;
                } else {
                    const uint8_t* payload = packet + 4;
                    const uint64_t first = size - head;
                    if (first >= TQV650_PAYLOAD_BYTES) {
                        memcpy(ring + head, payload, TQV650_PAYLOAD_BYTES);
                    } else {
                        memcpy(ring + head, payload, first);
                        memcpy(ring, payload + first, TQV650_PAYLOAD_BYTES - first);
                    }
                    head = (head + TQV650_PAYLOAD_BYTES) & mask;
                    ctx->head.store(head, std::memory_order_release);
                }
            }
        }
        const uint64_t fill =
            (ctx->head.load(std::memory_order_acquire) - ctx->tail.load(std::memory_order_acquire)) & mask;
        if (fill > ctx->peak_ring_use) ctx->peak_ring_use = fill;
        ctx->packets_lost += lost;
        // The loss report is updated before the lock is let go, so that a
        // start, which clears it under this lock, never sees part of an
        // earlier stream's loss arrive after it.
        if (lost > 0) {
            const uint64_t frame_bytes = static_cast<uint64_t>(ctx->frame_bytes.load(std::memory_order_relaxed));
            ctx->frames_lost.fetch_add(TQV650_PAYLOAD_BYTES / frame_bytes * lost);
        }
        if (dropped) ctx->overrun.store(1);
    }
    if (response_pending) {
        {
            std::lock_guard<std::mutex> lock(ctx->response_lock);
            memcpy(ctx->response_word, response, sizeof response);
            ctx->response_ready = 1;
        }
        ctx->response_signal.notify_all();
    }
}

void acquisition_thread(tqv650_context* ctx) {
    try {
        run(ctx);
    } catch (...) {
        // Nothing here throws; an ended thread shows only through running.
    }
    ctx->running.store(0);
    // Wake a command waiting for an answer that can no longer come.
    { std::lock_guard<std::mutex> lock(ctx->response_lock); }
    ctx->response_signal.notify_all();
}

}  // namespace tqv650_detail
