// Inside of the driver core: the per-receiver context and the functions the
// core's source files share. Only the core and its tests include this.
#pragma once

#include "tqv650_core.h"
#include "tqv650_d3xx.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tqv650_detail {

constexpr uint8_t PIPE_DATA_IN = 0x82;
constexpr uint8_t PIPE_COMMAND_OUT = 0x02;

constexpr int32_t DEFAULT_TRANSFERS = 256;
constexpr int32_t DEFAULT_TRANSFER_BYTES = 65536;
constexpr uint64_t DEFAULT_RING_BYTES = 64ull << 20;

constexpr uint32_t ERROR_TEXT_BYTES = 256;

// One bulk read kept in flight by the acquisition thread. Whether it is
// initialised, in flight or done is the record's state (ft_transfer_state).
struct transfer_slot {
    ft_overlapped record;
    uint8_t* buffer = nullptr;
};

}  // namespace tqv650_detail

struct tqv650_context {
    const tqv650_d3xx_ops* ops = nullptr;
    ft_handle* usb = nullptr;

    // Transfer slots; read and written by the acquisition thread only while it runs.
    int32_t transfers = 0;
    int32_t transfer_bytes = 0;
    tqv650_detail::transfer_slot* slots = nullptr;
    int32_t current_slot = 0;
    std::atomic<int32_t> active_transfers{0};  // slots accepted by the first submission

    std::thread acquisition;
    bool thread_started = false;
    std::atomic<int32_t> running{0};
    std::atomic<int32_t> stop{0};

    // Host ring: single producer (acquisition thread), single consumer (read).
    uint8_t* ring = nullptr;
    uint64_t ring_size = 0;
    uint64_t ring_mask = 0;
    alignas(64) std::atomic<uint64_t> head{0};
    alignas(64) std::atomic<uint64_t> tail{0};
    alignas(64) std::atomic<int32_t> streaming{0};

    // Stream layout; changed by the configuring thread, read by the reader and
    // by the acquisition thread (frame bytes for the loss figure).
    std::atomic<int32_t> channels{1};
    std::atomic<int32_t> output_map[2] = {0, 0};
    std::atomic<int32_t> outputs{0};
    std::atomic<int32_t> iq_bits{16};
    std::atomic<int32_t> frame_bytes{4};

    // Loss report of the read; written by the acquisition thread, taken by read.
    std::atomic<uint64_t> frames_lost{0};
    std::atomic<uint32_t> overrun{0};
    std::atomic<uint64_t> frames_read{0};

    // Command exchange. Lock order: command lock, then response lock.
    std::mutex command_lock;
    std::mutex response_lock;
    std::condition_variable response_signal;
    ft_overlapped command_record;
    uint8_t response_word[8] = {};       // guarded by response lock
    uint32_t response_ready = 0;         // guarded by response lock
    int32_t last_response_counter = -1;  // acquisition thread only
    uint32_t command_sequence = 0;       // configuring thread only

    // Telemetry and loss statistics, all guarded by the statistics lock.
    std::mutex stats_lock;
    double temperature_sum = 0.0;
    uint64_t temperature_samples = 0;
    double temperature_average = 0.0;
    uint32_t average_valid = 0;
    uint32_t gps_locked = 0;
    uint32_t clock_is_gpsdo = 1;
    uint64_t ovf_adc1 = 0;
    uint64_t ovf_adc2 = 0;
    uint64_t auto_att = 0;
    uint64_t packets = 0;
    uint64_t packets_lost = 0;
    uint64_t packets_overrun = 0;
    uint32_t expected_sequence = 0;
    uint64_t first_loss_index = 0;
    uint64_t max_gap = 0;
    uint64_t packet_index = 0;
    uint32_t synchronised = 0;
    uint64_t peak_ring_use = 0;

    // Configuring thread only.
    uint16_t control_register = 0;
    char firmware[16] = {};
    char serial[16] = {};

    // Last-error text; may be written by the configuring and the reading thread.
    std::mutex error_lock;
    char last_error[tqv650_detail::ERROR_TEXT_BYTES] = {};
};

namespace tqv650_detail {

// Formats into the last-error text (cut at 255 characters) and returns code.
// Integer and text conversions only; floating-point values are formatted by
// the caller with the locale-free number texts.
int32_t set_error(tqv650_context* ctx, int32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Smallest power of two that is at least bytes + 1; 0 when there is none.
uint64_t ring_size_for(uint64_t bytes);
// Allocates the ring for a request of bytes; returns 0 or -9.
int32_t ring_allocate(tqv650_context* ctx, uint64_t bytes);

// Thread body started by open.
void acquisition_thread(tqv650_context* ctx);
// Processes one completed transfer of n bytes (whole packets only).
void process_transfer(tqv650_context* ctx, const uint8_t* data, uint32_t n);

// Writes a frame on the command pipe and, with answer, waits for the reply.
int32_t command(tqv650_context* ctx, const uint8_t* frame, uint32_t length, uint8_t* answer);
// Sends the control register with its current value; waits.
int32_t command_f5_switch(tqv650_context* ctx);
// Sends the start command without waiting for an answer.
int32_t start_command(tqv650_context* ctx);
// Sequence number for the next command frame (never 0).
uint32_t next_sequence(tqv650_context* ctx);
// True when the firmware text sorts before version (byte-wise).
bool firmware_older(const tqv650_context* ctx, const char* version);

// Converts frames from src into the outputs (see tqv650_read): output k
// takes device channel map[k], its first frame going to index first_index.
void convert_frames(const uint8_t* src, uint64_t frames, int32_t channels, int32_t iq_bits, int32_t format,
                    void* const* outputs, uint64_t first_index, const int32_t* map, int32_t output_count);
// The same with plain integer and float operations only, on any processor
// (convert_frames uses vector instructions where the processor has them).
void convert_frames_scalar(const uint8_t* src, uint64_t frames, int32_t channels, int32_t iq_bits, int32_t format,
                           void* const* outputs, uint64_t first_index, const int32_t* map, int32_t output_count);

}  // namespace tqv650_detail
