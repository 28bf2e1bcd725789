// The acquisition's packet processing against a model of the host ring.
// The input is a script: transfers of whole packets (sequence steps, status,
// trailer and response counter from the input, payloads from a pattern),
// optionally followed by the start of a packet; reads that take bytes off
// the ring; and switches of the stream on and off. After each step the ring
// and the statistics must hold exactly what the model says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "tqv650_core_internal.h"

namespace {

constexpr uint32_t PACKET = TQV650_PACKET_BYTES;
constexpr uint32_t PAYLOAD = TQV650_PAYLOAD_BYTES;

void check(bool condition) {
    if (!condition) std::abort();
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return size_ == 0; }
    // Gives zeros once the input is used up, so a script that stops in the middle of a step still
    // completes that step.
    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

struct Model {
    std::deque<uint8_t> ring;  // bytes between tail and head
    // One byte stays unused because head equal to tail means an empty ring; a completely full one
    // would look the same.
    uint64_t capacity = 0;     // ring size - 1
    bool synchronised = false;
    uint32_t expected = 0;
    uint64_t packets = 0, lost = 0, overrun_packets = 0, ovf1 = 0, ovf2 = 0, auto_att = 0;
    uint64_t frames_lost = 0;
    // Negative until the first packet, whose counter is only remembered: a response needs a change
    // from an earlier value.
    int last_counter = -1;
    bool response = false;
    uint8_t response_word[8] = {};
    bool overrun_flag = false;
};

// Owns the context and its ring, so both are freed on each return from a run, the early one
// included.
struct Context {
    tqv650_context* ctx = new tqv650_context;
    ~Context() {
        delete[] ctx->ring;
        delete ctx;
    }
};

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void transfer(Input& in, tqv650_context* ctx, Model& m, std::vector<uint8_t>& buffer, uint64_t& pattern) {
    const uint32_t count = in.byte() % 6;
    // A partial packet of a multiple of 16 bytes, 48 for an input byte of 3. The model takes no
    // account of it, so process_transfer must leave it out of the ring and the statistics.
    const uint32_t tail_bytes = in.byte() % 2 ? in.byte() * 16u % PACKET : 0;
    const uint32_t n = count * PACKET + tail_bytes;
    buffer.assign(n, 0xEE);
    const bool streaming = ctx->streaming.load() != 0;
    for (uint32_t k = 0; k < count; ++k) {
        uint8_t* p = buffer.data() + k * PACKET;
        const uint8_t step = in.byte();
        // Mostly in order; otherwise a jump anywhere, back or forward.
        const uint32_t sequence = step < 200 ? m.expected : m.expected + in.u32();
        put_u32(p, sequence);
        // The start value moves by 131 from packet to packet and by 7 from byte to byte, so a
        // payload that is repeated, skipped or shifted shows up when the ring is read.
        for (uint32_t i = 0; i < PAYLOAD; ++i) p[4 + i] = static_cast<uint8_t>(pattern * 131 + i * 7);
        p[4084] = in.byte();
        p[4085] = in.byte();
        p[4086] = in.byte();
        p[4087] = in.byte();
        for (int i = 0; i < 8; ++i) p[4088 + i] = in.byte();

        // The difference is taken in 32 bits and wraps: expecting 10 and getting 12 loses 2, but
        // getting 8 loses 4294967294. The first packet only sets the starting point.
        if (m.synchronised && sequence != m.expected) m.lost += sequence - m.expected;
        uint64_t packet_lost = m.synchronised ? static_cast<uint32_t>(sequence - m.expected) : 0;
        m.synchronised = true;
        m.expected = sequence + 1;
        ++m.packets;
        const uint16_t status = static_cast<uint16_t>(p[4085] | p[4086] << 8);
        if (p[4084] & 0x80) ++m.auto_att;
        if (status & 0x4000) ++m.ovf1;
        if (status & 0x8000) ++m.ovf2;
        const int counter = p[4087];
        // Several changes within one transfer leave only the last word, as compare looks once the
        // whole transfer is done.
        if (m.last_counter >= 0 && counter != m.last_counter) {
            m.response = true;
            std::memcpy(m.response_word, p + 4088, 8);
        }
        m.last_counter = counter;
        if (streaming) {
            // A payload goes in whole or not at all; exactly PAYLOAD free bytes are enough. A
            // dropped one adds to the sequence gap, so a gap of 2 followed by an overrun makes
            // packet_lost 3.
            if (m.capacity - m.ring.size() < PAYLOAD) {
                ++m.overrun_packets;
                ++m.lost;
                ++packet_lost;
                m.overrun_flag = true;
            } else {
                m.ring.insert(m.ring.end(), p + 4, p + 4 + PAYLOAD);
            }
        }
        // Four bytes make a frame here. Sequence gaps count even while the stream is off, whereas
        // an overrun needs it on.
        m.frames_lost += PAYLOAD / 4 * packet_lost;
        ++pattern;
    }
    tqv650_detail::process_transfer(ctx, buffer.data(), n);
}

// Plays the consumer directly on the ring, byte by byte, without the frame handling of
// tqv650_read.
void read(Input& in, tqv650_context* ctx, Model& m) {
    const uint64_t head = ctx->head.load();
    uint64_t tail = ctx->tail.load();
    const uint64_t fill = (head - tail) & ctx->ring_mask;
    check(fill == m.ring.size());
    // The factor is odd, so the tail can stop at any byte, not just at frame starts, and later
    // payloads meet the end of the ring at varied places.
    uint64_t want = static_cast<uint64_t>(in.byte()) * 997;
    if (want > fill) want = fill;
    for (uint64_t i = 0; i < want; ++i) {
        check(ctx->ring[tail] == m.ring.front());
        m.ring.pop_front();
        tail = (tail + 1) & ctx->ring_mask;
    }
    ctx->tail.store(tail);
}

// Runs after each step. The loss count and overrun flag are only loaded, not exchanged for zero as
// in tqv650_read, so the model's values also build up over the whole run.
void compare(tqv650_context* ctx, Model& m) {
    std::lock_guard<std::mutex> lock(ctx->stats_lock);
    check(ctx->packets == m.packets);
    check(ctx->packets_lost == m.lost);
    check(ctx->packets_overrun == m.overrun_packets);
    check(ctx->ovf_adc1 == m.ovf1 && ctx->ovf_adc2 == m.ovf2 && ctx->auto_att == m.auto_att);
    check(ctx->frames_lost.load() == m.frames_lost);
    check(ctx->overrun.load() == (m.overrun_flag ? 1u : 0u));
    check(((ctx->head.load() - ctx->tail.load()) & ctx->ring_mask) == m.ring.size());
    // Only an upper bound, since the model keeps no peak of its own.
    check(ctx->peak_ring_use <= m.capacity);
    std::lock_guard<std::mutex> response_lock(ctx->response_lock);
    check((ctx->response_ready != 0) == m.response);
    if (m.response) check(std::memcmp(ctx->response_word, m.response_word, 8) == 0);
    // Cleared on both sides so that the next step shows only a new response; last_counter stays,
    // as the change is measured against it.
    ctx->response_ready = 0;
    m.response = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Context c;
    tqv650_context* ctx = c.ctx;
    // A small ring, so that it fills and wraps: one to sixteen payloads.
    const uint64_t request = (in.byte() % 16 + 1) * static_cast<uint64_t>(PAYLOAD) - in.byte() % 8;
    if (tqv650_detail::ring_allocate(ctx, request) != TQV650_OK) return 0;
    Model m;
    m.capacity = ctx->ring_size - 1;
    check(m.capacity >= request);
    ctx->streaming.store(1);

    std::vector<uint8_t> buffer;
    uint64_t pattern = 0;
    for (int steps = 0; steps < 64 && !in.empty(); ++steps) {
        switch (in.byte() % 4) {
            case 0:
            case 1:
                transfer(in, ctx, m, buffer, pattern);
                break;
            case 2:
                read(in, ctx, m);
                break;
            case 3:
                // Only the flag changes. Unlike tqv650_start this does not empty the ring, so
                // bytes stored earlier stay readable while the stream is off, and the model keeps
                // them too.
                ctx->streaming.store(ctx->streaming.load() ? 0 : 1);
                break;
        }
        compare(ctx, m);
    }
    return 0;
}
