// Simulated TQV650 receiver: a model of the USB bus and the receiver behind
// the libusb-1.0 functions the pipe layer calls. See tqv650_sim.h.
#include "tqv650_sim.h"

#include <libusb.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace {

using Clock = std::chrono::steady_clock;
using tqvsim::Answer;
using tqvsim::Call;
using tqvsim::LogEntry;
using tqvsim::Mode;
using tqvsim::PACKET_BYTES;
using tqvsim::PAYLOAD_BYTES;
using tqvsim::ReceiverConfig;
using tqvsim::ReceiverState;
using tqvsim::Trailer;
using tqvsim::TransferSpec;

// The synchronous pipe: libusb_bulk_transfer accepts this endpoint and answers any other with a
// protocol error and LIBUSB_ERROR_PIPE.
constexpr uint8_t EP_CONTROL = 0x01;
// Carries command frames as asynchronous transfers. An OUT transfer on a different endpoint is
// queued too, but collect() completes it with a stall.
constexpr uint8_t EP_COMMAND = 0x02;
// Bit 7 marks the IN direction. libusb_submit_transfer tests that bit to choose the queue, and
// collect() stalls IN transfers on other endpoints.
constexpr uint8_t EP_DATA = 0x82;

struct Receiver;

// An answer waiting for a ride in a data packet's trailer. Both gates must be open, ready_packet
// and ready_time, so without generated packets an answer never leaves, however much time passes.
struct PendingAnswer {
    uint8_t word[8];
    uint64_t ready_packet;  // first packet index that may carry it
    Clock::time_point ready_time;
    bool pair_head = false;  // first of two answers that must share a transfer
};

// The simulator's own record of a transfer, keyed by its pointer in Sim::transfers from allocation
// to free. It is kept apart from libusb_transfer because the caller owns that structure's fields
// and may rewrite them between submissions.
struct TransferState {
    libusb_device_handle* handle = nullptr;
    // Set on submission and cleared by finish() before the callback runs, so a callback may
    // resubmit or free its own transfer without a violation.
    bool in_flight = false;
    bool cancelled = false;
    bool fails = false;  // an OUT transfer that the receiver never got
};

}  // namespace

// libusb.h declares this type and the next two as opaque; these definitions complete them, so the
// pointers the pipe layer holds point straight at simulator records.
struct libusb_context {
    uint64_t interrupts = 0;  // pending, not yet consumed by an event handler
    bool exited = false;
};

// Lives inside its Receiver and shares its lifetime. The reference count frees nothing; it exists
// to catch unbalanced references.
struct libusb_device {
    Receiver* receiver = nullptr;
    libusb_context* context = nullptr;  // of the last listing that returned it
    int refs = 0;
};

// Stays in Sim::handles after libusb_close, so later use of a closed handle can be recognised and
// reported instead of reading freed memory.
struct libusb_device_handle {
    libusb_device* device = nullptr;
    libusb_context* context = nullptr;
    bool closed = false;
    // Claims of this handle alone. ReceiverState::claimed is the union over the open handles of
    // the device.
    bool claimed[2] = {false, false};
};

namespace {

// One simulated receiver with its queues, scripts and counters, guarded by Sim::mutex. It must
// stay at one address, because device.receiver points back to it and callers hold &device; hence
// the unique_ptr in the lists of Sim.
struct Receiver {
    ReceiverConfig config;
    libusb_device device;
    uint8_t port = 0;   // on bus 1: 1 for the first receiver added, 2 for the next...
    bool gone = false;  // unplugged, or forgotten by reset
    Trailer trailer;
    ReceiverState state;
    std::vector<LogEntry> log;
    std::vector<std::string> protocol_errors;
    // One announcement covers one write: process_frame clears it after comparing lengths, whether
    // they matched or not.
    std::optional<uint32_t> announced;       // length announced for 0x02
    std::deque<libusb_transfer*> in_queue;   // 0x82, submission order
    std::deque<libusb_transfer*> out_queue;  // 0x02 and anything else
    // Entries here go before config.mode: each completes one IN transfer even in manual or silent
    // mode.
    std::deque<TransferSpec> scripted;
    std::deque<Answer> answer_script;
    std::deque<PendingAnswer> answers;
    // The last answer sent. It is repeated in the trailer of each further packet until another
    // answer replaces it; the response counter tells a new answer from a repeat.
    uint8_t response_word[8] = {};
    // Counted from the command: 1 means the very next packet generated may carry the answer.
    uint32_t latency_packets = 1;
    std::chrono::milliseconds latency{0};
    bool hold_writes = false;
    // Pacing: packets due = elapsed * packets_per_second - paced_packets.
    Clock::time_point pace_start = Clock::now();
    uint64_t paced_packets = 0;
    // Sequence number of the first packet paced since pace_start.
    uint32_t pace_first_sequence = 0;
    // Pre-built packets of sequences 0 .. PREBUILT_CYCLE-1 (payloads only, at
    // their place in a packet) in the layout they were built for; null until
    // the first packet needs them. Never changed once built: completions
    // copy from it after the simulator's lock is let go.
    std::shared_ptr<const std::vector<uint8_t>> cycle;
    // Layout the cycle was built for. prebuilt_payload compares it with the receiver's present
    // layout to decide on a rebuild.
    int cycle_channels = 0;
    int cycle_bits = 0;
    // When the first data packet went out (for config.unplug_after).
    std::optional<Clock::time_point> first_data;
};

// One finished transfer awaiting its callback. The callback pointer is taken while the lock is
// held, so the later call does not read the transfer again to find it.
struct Completion {
    libusb_transfer* transfer;
    libusb_transfer_cb_fn callback;
    size_t copies_end;  // its payload copies end here in Batch::copies
};

// A payload copy from a pre-built packet, left for after the lock.
struct PayloadCopy {
    uint8_t* to;
    const uint8_t* from;
};

// Completions collected under the simulator's lock; the payload copies are
// made and the callbacks called after it is let go.
struct Batch {
    // In the order the callbacks are called, with copies_end never decreasing, so that one running
    // index serves the copies of the whole batch.
    std::vector<Completion> completions;
    std::vector<PayloadCopy> copies;
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> cycles;  // kept alive for the copies
    // Completions alone decide: payload copies are queued only for a transfer that finish() adds
    // to the same batch.
    bool empty() const { return completions.empty(); }
    void clear() {
        completions.clear();
        copies.clear();
        cycles.clear();
    }
};

// Plan for failing a call: the first `skip` calls succeed, the next `count` fail, and later ones
// succeed again. With skip 2 and count 1, calls one and two pass, the third fails and the fourth
// passes.
struct FaultCounter {
    int skip = 0;
    int count = 0;
};

// All shared state of the simulator. Whatever is here, and in the receivers, contexts and handles
// it owns, is read and written under `mutex`.
struct Sim {
    std::mutex mutex;
    // One condition serves both event handlers and wait_in_flight, which wait for different
    // things, so it is signalled with notify_all. A notify_one could wake the wrong waiter.
    std::condition_variable changed;
    bool env_read = false;
    bool abort_on_violation = true;
    std::vector<std::unique_ptr<Receiver>> receivers;  // current bus
    // Receivers dropped by reset() stay allocated here because open handles, device pointers and
    // queued transfers may still refer to them.
    std::vector<std::unique_ptr<Receiver>> graveyard;  // forgotten by reset, kept alive
    std::deque<std::unique_ptr<libusb_context>> contexts;
    libusb_context* default_context = nullptr;
    std::deque<std::unique_ptr<libusb_device_handle>> handles;  // never freed
    std::unordered_set<libusb_device_handle*> handle_set;
    // Holds allocated transfers, in flight or not. References to its elements survive a rehash, so
    // a TransferState& stays good while other transfers are added.
    std::unordered_map<libusb_transfer*, TransferState> transfers;
    std::map<Call, FaultCounter> faults;
    std::map<Call, std::pair<std::chrono::milliseconds, int>> slow;  // delay, calls left
    std::vector<std::string> violations;
    // Lets collect() skip the scan for cancelled transfers when it is zero. It has to move
    // together with TransferState::cancelled: up in libusb_cancel_transfer, down in finish() and
    // in the forced close.
    uint64_t cancels = 0;  // transfers cancelled and not yet completed
};

Sim& sim() {
    static Sim* instance = new Sim;  // never destroyed: threads may outlive statics
    return *instance;
}

using Lock = std::unique_lock<std::mutex>;

// Records a misuse; aborts unless the tests asked to collect them.
void violation(Sim& s, const std::string& text) {
    s.violations.push_back(text);
    std::fprintf(stderr, "tqv650sim: VIOLATION: %s\n", text.c_str());
    std::fflush(stderr);
    if (s.abort_on_violation) std::abort();
}

// Tells whether this call should fail, and uses up one step of the plan each time it is asked.
// Callers therefore put it last in `||` conditions: a failure already decided by the configuration
// does not consume a planned one. Needs the lock held.
bool fault(Sim& s, Call call) {
    auto it = s.faults.find(call);
    if (it == s.faults.end()) return false;
    FaultCounter& f = it->second;
    // The skips are spent before the failures.
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    if (f.count > 0) {
        --f.count;
        return true;
    }
    return false;
}

// Waits out the delay of a slowed call; called before the simulator's lock
// is taken.
void slow_down(Sim& s, Call call) {
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        auto it = s.slow.find(call);
        if (it == s.slow.end() || it->second.second <= 0) return;
        delay = it->second.first;
        --it->second.second;
    }
    // The guard's block has ended, so other threads can submit, cancel and handle events during
    // the delay.
    std::this_thread::sleep_for(delay);
}

// Appends a plain text event to the same log as frames and control packets, which keeps their
// relative order visible to tests.
void log_event(Receiver& r, const std::string& text) {
    LogEntry e{LogEntry::event, {}, text, 0};
    r.log.push_back(std::move(e));
}

// Records something the receiver would object to. Unlike violation(), which is for misuse of
// libusb, it never aborts; tests read the list through protocol_errors().
void protocol_error(Receiver& r, const std::string& text) { r.protocol_errors.push_back(text); }

// Lower-case digits without leading zeros: 0x82 gives "0x82" and 2 gives "0x2". to_chars writes no
// terminator, so the string is cut at res.ptr.
std::string hex(uint32_t v) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
    return "0x" + std::string(buf, res.ptr);
}

// Each byte is widened to uint32_t before the shift; shifted as an int, a top byte of 0x80 or more
// would run into the sign bit.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

int frame_bytes(int channels, int iq_bits) { return iq_bits / 8 * 2 * channels; }

// ---- environment ------------------------------------------------------------

struct EnvReceiver {
    ReceiverConfig cfg;
    Trailer trailer;
};

// Parses one comma-separated list of key=value items. A bad item is reported and skipped, yet
// still counts as an item, so the entry yields a receiver with defaults for what was not
// understood. An entry with no items yields nullopt. When a key is repeated, the last valid value
// wins.
std::optional<EnvReceiver> parse_entry(std::string_view entry) {
    ReceiverConfig cfg;
    Trailer trailer;
    bool any = false;
    while (!entry.empty()) {
        size_t comma = entry.find(',');
        std::string_view item = entry.substr(0, comma);
        // Without a comma, `comma` is npos: substr(0, npos) above has taken the whole rest, and
        // the remainder becomes empty, which ends the loop.
        entry = comma == std::string_view::npos ? std::string_view{} : entry.substr(comma + 1);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string_view key = item.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        // Succeeds only if the whole value was consumed: "12x", "-1" and an empty value fail. In
        // base 16 a "0x" prefix fails as well, since parsing stops at the x.
        auto to_u32 = [&](int base, uint32_t& out) {
            auto res = std::from_chars(value.data(), value.data() + value.size(), out, base);
            return res.ec == std::errc{} && res.ptr == value.data() + value.size();
        };
        bool ok = true;
        uint32_t u = 0;
        if (key == "serial") {
            cfg.serial = std::string(value);
            // A serial may be any text. It sets version_serial too only when it is a decimal
            // number below 2^24, because the version answer has three bytes for it; otherwise
            // version_serial keeps its default and the item is still accepted.
            if (to_u32(10, u) && u < (1u << 24)) cfg.version_serial = u;
        } else if (key == "product") {
            cfg.product = std::string(value);
        } else if (key == "firmware") {
            ok = to_u32(16, u);
            if (ok) cfg.firmware = u;
        } else if (key == "mode") {
            if (value == "manual")
                cfg.mode = Mode::manual;
            else if (value == "free")
                cfg.mode = Mode::free_running;
            else if (value == "paced")
                cfg.mode = Mode::paced;
            else if (value == "silent")
                cfg.mode = Mode::silent;
            else
                ok = false;
        } else if (key == "rate") {
            double d = 0;
            auto res = std::from_chars(value.data(), value.data() + value.size(), d);
            // The test d > 0 also rejects NaN. A zero rate would make due_time divide by zero.
            ok = res.ec == std::errc{} && res.ptr == value.data() + value.size() && d > 0;
            if (ok) cfg.rate = d;
        } else if (key == "in_use") {
            cfg.in_use = value == "1";
            ok = value == "0" || value == "1";
        } else if (key == "no_access") {
            cfg.no_access = value == "1";
            ok = value == "0" || value == "1";
        } else if (key == "temperature") {
            // The trailer has seven bits for the temperature, hence the limit of 127.
            ok = to_u32(10, u) && u <= 127;
            if (ok) trailer.temperature = static_cast<uint8_t>(u);
        } else if (key == "first_sequence") {
            ok = to_u32(10, u);
            if (ok) cfg.first_sequence = u;
        } else if (key == "unplug_after") {
            double d = 0;
            auto res = std::from_chars(value.data(), value.data() + value.size(), d);
            ok = res.ec == std::errc{} && res.ptr == value.data() + value.size() && d > 0;
            if (ok) cfg.unplug_after = d;
        } else if (key == "prebuilt") {
            cfg.prebuilt = value == "1";
            ok = value == "0" || value == "1";
        } else {
            ok = false;
        }
        if (!ok)
            std::fprintf(stderr, "tqv650sim: ignoring TQV650_SIM item '%.*s'\n", static_cast<int>(item.size()),
                         item.data());
        // Set after a failed item as well, which is what keeps a receiver for an entry with
        // nothing but bad items.
        any = true;
    }
    if (!any) return std::nullopt;
    return EnvReceiver{cfg, trailer};
}

int add_receiver_locked(Sim& s, const ReceiverConfig& config);

// Adds the receivers described by TQV650_SIM, entries separated by semicolons. It runs once per
// process, at the first locked call. reset() does not clear env_read, so receivers it drops are
// not created again from the environment.
void read_env_locked(Sim& s) {
    if (s.env_read) return;
    s.env_read = true;
    const char* env = std::getenv("TQV650_SIM");
    if (env == nullptr || !s.receivers.empty()) return;
    std::string_view text(env);
    while (!text.empty()) {
        size_t semi = text.find(';');
        std::string_view entry = text.substr(0, semi);
        text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
        auto parsed = parse_entry(entry);
        // Empty entries, such as the one between two semicolons, add nothing.
        if (!parsed) continue;
        int rx = add_receiver_locked(s, parsed->cfg);
        s.receivers[static_cast<size_t>(rx)]->trailer = parsed->trailer;
    }
}

// The usual way into the simulator: takes the mutex, reads the environment if that is still to be
// done, and hands the lock to the caller. The mutex is not recursive, so code that holds this lock
// must not call a function that takes it again.
Lock lock_sim() {
    Sim& s = sim();
    Lock lock(s.mutex);
    read_env_locked(s);
    return lock;
}

// Returns the receiver's index, by which tests address it. Unplugging leaves the receiver in the
// list, so the index stays valid until reset(). Needs the lock held.
int add_receiver_locked(Sim& s, const ReceiverConfig& config) {
    auto r = std::make_unique<Receiver>();
    r->config = config;
    // The back pointer refers to the heap object, which does not move when its unique_ptr is moved
    // into the list below.
    r->device.receiver = r.get();
    r->port = static_cast<uint8_t>(s.receivers.size() + 1);
    r->state.next_sequence = config.first_sequence;
    r->pace_start = Clock::now();
    r->pace_first_sequence = config.first_sequence;
    s.receivers.push_back(std::move(r));
    return static_cast<int>(s.receivers.size()) - 1;
}

// A wrong index is a mistake in the test itself, so this aborts whatever abort_on_violation says.
// Needs the lock held.
Receiver& receiver(Sim& s, int rx) {
    if (rx < 0 || static_cast<size_t>(rx) >= s.receivers.size()) {
        std::fprintf(stderr, "tqv650sim: no receiver %d (bus has %zu)\n", rx, s.receivers.size());
        std::abort();
    }
    return *s.receivers[static_cast<size_t>(rx)];
}

// ---- packet generator -------------------------------------------------------

void put_sample(uint8_t* p, int32_t v, int bytes) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    if (bytes == 3) p[2] = static_cast<uint8_t>(v >> 16);
}

// Fills bytes 4084 to 4095 of a packet: temperature with the automatic attenuation flag in bit 7,
// two little-endian status bytes, the response counter and the eight-byte response word. A
// temperature of 40 with the flag set gives 0x28 | 0x80 = 0xA8. A null word writes eight zeros.
void write_trailer(uint8_t* packet, const Trailer& t, uint8_t counter, const uint8_t* word) {
    packet[4084] = static_cast<uint8_t>((t.temperature & 0x7F) | (t.auto_att ? 0x80 : 0));
    // The lock bits take 0 to 13 and the two overflow flags 14 and 15; the mask keeps a larger
    // lock value from setting the flags.
    uint16_t status =
        static_cast<uint16_t>((t.lock & 0x3FFF) | (t.overflow_adc1 ? 0x4000 : 0) | (t.overflow_adc2 ? 0x8000 : 0));
    packet[4085] = static_cast<uint8_t>(status);
    packet[4086] = static_cast<uint8_t>(status >> 8);
    packet[4087] = counter;
    if (word != nullptr)
        std::memcpy(packet + 4088, word, 8);
    else
        std::memset(packet + 4088, 0, 8);
}

// config.rate counts frames per second, so the packet rate depends on the layout: 12-byte frames
// need three times the packets of 4-byte frames at the same rate.
double packets_per_second(const Receiver& r) {
    double frames = PAYLOAD_BYTES / static_cast<double>(frame_bytes(r.state.channels, r.state.iq_bits));
    return r.config.rate / frames;
}

// Has to follow any change of rate or layout. packets_due multiplies the whole time since
// pace_start by the present packet rate, so without a new start the new rate would be applied to
// time already past.
void restart_pacing(Receiver& r) {
    r.pace_start = Clock::now();
    r.paced_packets = 0;
    r.pace_first_sequence = r.state.next_sequence;
}

// Whole packets owed since pace_start, less those already handed out. At 1000 packets per second,
// 2.5 s after the start with 2400 paced, 100 are due. Counting from a fixed start keeps rounding
// errors from adding up.
uint64_t packets_due(const Receiver& r, Clock::time_point now) {
    double elapsed = std::chrono::duration<double>(now - r.pace_start).count();
    double total = elapsed * packets_per_second(r);
    uint64_t whole = total <= 0 ? 0 : static_cast<uint64_t>(total);
    // The comparison comes first because the unsigned subtraction would wrap to a huge count if
    // more had been handed out than is due.
    return whole > r.paced_packets ? whole - r.paced_packets : 0;
}

// The inverse of packets_due: the moment `packets` more will be owed. With 2400 paced at 1000 per
// second, 200 more are due 2.6 s after pace_start. Rounding may land slightly early, which is
// harmless because handle_events checks again after waking.
Clock::time_point due_time(const Receiver& r, uint64_t packets) {
    double at = static_cast<double>(r.paced_packets + packets) / packets_per_second(r);
    return r.pace_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
}

// Payload of packet `seq` in the pre-built cycle, at its place in a packet
// (4 bytes in, like `out + 4`, so that both copies have one alignment). The
// cycle is built again when the layout has changed since.
const uint8_t* prebuilt_payload(Receiver& r, uint32_t seq) {
    const ReceiverState& st = r.state;
    if (!r.cycle || r.cycle_channels != st.channels || r.cycle_bits != st.iq_bits) {
        // A new vector is built instead of overwriting the old one, since batches in other threads
        // may still be copying from it without the lock.
        auto cycle = std::make_shared<std::vector<uint8_t>>(size_t(tqvsim::PREBUILT_CYCLE) * PACKET_BYTES);
        for (uint32_t k = 0; k < tqvsim::PREBUILT_CYCLE; ++k)
            tqvsim::fill_payload(cycle->data() + size_t(k) * PACKET_BYTES + 4, k, st.channels, st.iq_bits);
        r.cycle = std::move(cycle);
        r.cycle_channels = st.channels;
        r.cycle_bits = st.iq_bits;
    }
    // Only the payload comes from the cycle; generate_packet writes the packet's real sequence
    // number and trailer around it. The pointer is good as long as someone holds the cycle, which
    // is why generate_packet stores a reference in the batch.
    return r.cycle->data() + size_t(tqvsim::prebuilt_payload_sequence(seq)) * PACKET_BYTES + 4;
}

// Generates packet number `index` of the transfer into `out`; `left` packets
// (this one included) still fit into the transfer. With `later`, a pre-built
// payload is not copied yet but queued there (the sequence number and the
// trailer are written at once: they do not overlap it).
void generate_packet(Receiver& r, uint8_t* out, uint32_t left, Clock::time_point now, Batch* later = nullptr) {
    ReceiverState& st = r.state;
    if (!r.answers.empty()) {
        // Only the front answer is looked at, so answers leave in the order of their commands and
        // a late one holds back those behind it.
        const PendingAnswer& a = r.answers.front();
        bool ready = st.packets_sent >= a.ready_packet && now >= a.ready_time;
        // The head of a pair waits until at least one more packet follows in the same transfer,
        // because its partner must arrive with it.
        if (ready && (!a.pair_head || left >= 2)) {
            std::memcpy(r.response_word, a.word, 8);
            // Changed together with the word, so a reader can tell a new answer from a repeated
            // one even when the eight bytes are equal.
            ++st.response_counter;
            if (a.pair_head && r.answers.size() > 1) {
                // The second answer of the pair rides in the next packet.
                r.answers[1].ready_packet = st.packets_sent + 1;
                r.answers[1].ready_time = now;
            }
            r.answers.pop_front();
        }
    }
    // Unsigned, so it wraps from 0xFFFFFFFF to 0 without special handling.
    uint32_t seq = st.next_sequence++;
    out[0] = static_cast<uint8_t>(seq);
    out[1] = static_cast<uint8_t>(seq >> 8);
    out[2] = static_cast<uint8_t>(seq >> 16);
    out[3] = static_cast<uint8_t>(seq >> 24);
    if (r.config.prebuilt) {
        const uint8_t* from = prebuilt_payload(r, seq);
        if (later != nullptr) {
            later->copies.push_back({out + 4, from});
            // The shared pointer keeps the cycle alive if the layout changes before the copies are
            // made. Comparing with the last entry is enough to store a run of packets from one
            // cycle once.
            if (later->cycles.empty() || later->cycles.back() != r.cycle) later->cycles.push_back(r.cycle);
        } else {
            std::memcpy(out + 4, from, PAYLOAD_BYTES);
        }
    } else
        tqvsim::fill_payload(out + 4, seq, st.channels, st.iq_bits);
    write_trailer(out, r.trailer, st.response_counter, r.response_word);
    ++st.packets_sent;
}

// ---- command frames ---------------------------------------------------------

void queue_answer(Receiver& r, const uint8_t word[8]) {
    Answer a;
    if (!r.answer_script.empty()) {
        a = r.answer_script.front();
        r.answer_script.pop_front();
    }
    Clock::time_point now = Clock::now();
    PendingAnswer p{};
    // Index of the first packet that may carry the answer. With 100 packets sent and a latency of
    // 3 it is 102, the third packet from now; a latency of 0 counts as 1.
    p.ready_packet = r.state.packets_sent + std::max<uint32_t>(r.latency_packets, 1) - 1;
    p.ready_time = now + r.latency;
    switch (a.kind) {
        case Answer::none:
            // The script entry is used up although nothing is queued, so the next command takes
            // the next entry.
            log_event(r, "answer withheld");
            return;
        case Answer::wrong:
            std::memset(p.word, 0xEE, 8);
            r.answers.push_back(p);
            return;
        case Answer::late:
            // The extra delay comes on top of the normal latency.
            p.ready_time += a.delay;
            std::memcpy(p.word, word, 8);
            r.answers.push_back(p);
            return;
        // Two answers for one command: a decoy word first, then the real one in the following
        // packet of the same transfer. Both count in the response counter, so a reader that takes
        // the first change gets the decoy.
        case Answer::twice: {
            PendingAnswer decoy = p;
            std::memset(decoy.word, 0xEE, 8);
            decoy.pair_head = true;
            r.answers.push_back(decoy);
            std::memcpy(p.word, word, 8);
            p.ready_packet = UINT64_MAX;  // set when the decoy goes out
            r.answers.push_back(p);
            return;
        }
        case Answer::normal:
            std::memcpy(p.word, word, 8);
            r.answers.push_back(p);
            return;
    }
}

// Checks the half-open range from..to-1; an empty range counts as zero.
bool padding_zero(const uint8_t* f, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (f[i] != 0) return false;
    return true;
}

// Acts on a command frame at once, when it is submitted and not when its transfer completes, so
// the state changes and an answer is scheduled even while hold_writes delays the completion. The
// frame is logged before any check, so rejected ones appear in the log too.
void process_frame(Receiver& r, const uint8_t* f, size_t len) {
    LogEntry e{LogEntry::command_frame, std::vector<uint8_t>(f, f + len), {}, 0};
    r.log.push_back(std::move(e));
    if (!r.announced)
        protocol_error(r, "write of " + std::to_string(len) + " bytes on 0x02 without announcement");
    else if (*r.announced != len)
        protocol_error(
            r, "write of " + std::to_string(len) + " bytes on 0x02 announced as " + std::to_string(*r.announced));
    r.announced.reset();
    if (len < 8) {
        protocol_error(r, "command frame of " + std::to_string(len) + " bytes");
        return;
    }
    ReceiverState& st = r.state;
    uint32_t seq = le32(f);
    // Sequence numbers skip 0: after 0xFFFFFFFF the next expected is 1. A frame numbered 1 is
    // accepted at any point, as a sender starting over.
    uint32_t expected = st.last_command_sequence + 1 == 0 ? 1 : st.last_command_sequence + 1;
    if (seq != expected && seq != 1)
        protocol_error(r, "command sequence " + std::to_string(seq) + ", expected " + std::to_string(expected));
    if (seq == 0) protocol_error(r, "command sequence 0");
    // The received number is adopted even when it was wrong, so one gap gives one error and not
    // one for each frame after it.
    st.last_command_sequence = seq;

    uint8_t op = f[4];
    uint8_t p5 = f[5];
    size_t want = 0;
    size_t pad_from = 0;
    bool answered = true;
    bool bad_param = false;
    // Echoes the opcode in the first byte; the rest stays zero unless a case below fills it in.
    uint8_t word[8] = {op, 0, 0, 0, 0, 0, 0, 0};
    switch (op) {
        case 0x12:
            want = 8, pad_from = 6, bad_param = p5 != 0;
            if (!bad_param) {
                ++st.version_queries;
                auto v = tqvsim::version_answer(r.config.version_serial, r.config.firmware);
                std::memcpy(word, v.data(), 8);
            }
            break;
        case 0x15:
        case 0x16:
            want = 8, pad_from = 6, bad_param = p5 != 0x02, answered = false;
            // 0x15 starts streaming and 0x16 stops it. Neither is answered, so neither uses up an
            // entry of the answer script.
            if (!bad_param) st.streaming = op == 0x15;
            break;
        case 0xB2:
            want = 8, pad_from = 6, bad_param = p5 != 0, answered = false;
            if (!bad_param) ++st.resets;
            break;
        case 0xF2:
            want = 8, pad_from = 7;
            st.adc_clock_a = p5;
            st.adc_clock_b = len > 6 ? f[6] : 0;
            st.adc_clock_set = true;
            break;
        case 0xB0:
            want = 12, pad_from = 10;
            // Leaves before reading past the end of a short frame; the common length check after
            // the switch reports it. The longer frames below do the same.
            if (len < 12) break;
            if (p5 <= 2) {
                uint32_t hz = le32(f + 6);
                // Parameter 0 sets the first oscillator, 1 the second and 2 both.
                if (p5 != 1) st.lo_hz[0] = hz;
                if (p5 != 0) st.lo_hz[1] = hz;
            } else if (p5 == 0x09) {
                st.phase_magnitude = le16(f + 6);
                st.phase = static_cast<int16_t>(le16(f + 8));
                st.phase_set = true;
            } else {
                bad_param = true;
            }
            break;
        case 0xB4:
            want = 12, pad_from = 8;
            if (len < 12) break;
            bad_param = p5 != 0x01;
            if (!bad_param) {
                uint8_t x = f[6], y = f[7];
                // Odd values are reported but still taken over below, so the stream follows what
                // was sent.
                if ((x & 0xC0) != 0 || (x & 0x07) > 5 ||
                    (y != 0x00 && y != 0x01 && y != 0x0A && y != 0x02 && y != 0x03))
                    protocol_error(r, "operation mode x=" + hex(x) + " y=" + hex(y));
                st.op_mode_x = x;
                st.op_mode_y = y;
                st.op_mode_set = true;
                // Bit 4 selects two channels and bit 5 16-bit samples: x = 0x30 gives two channels
                // of 16 bits, 8 bytes a frame, while x = 0x10 gives two channels of 24 bits, 12
                // bytes.
                st.channels = (x & 0x10) ? 2 : 1;
                st.iq_bits = (x & 0x20) ? 16 : 24;
                // The new layout changes the number of packets per second, so the pacing needs a
                // fresh start.
                restart_pacing(r);
                word[1] = r.config.restart_on_mode ? 1 : 0;
            }
            break;
        case 0xF5:
            want = 12;
            if (len < 12) break;
            switch (p5) {
                case 0x00:
                    pad_from = 8, st.clock_trim = le16(f + 6);
                    break;
                case 0x01:
                case 0x02:
                    // Parameters 1 and 2 map to array entries 0 and 1.
                    pad_from = 7, st.attenuator[p5 - 1] = f[6];
                    if (f[6] > 35) protocol_error(r, "attenuator byte " + std::to_string(f[6]));
                    break;
                case 0x05:
                    pad_from = 8, st.control_register = le16(f + 6);
                    if (st.control_register & 0xFF00) protocol_error(r, "control register " + hex(st.control_register));
                    break;
                case 0x06:
                case 0x07:
                    pad_from = 8, st.uart[p5 - 6] = le16(f + 6), ++st.uart_count[p5 - 6];
                    if (st.uart[p5 - 6] & 0x8000) protocol_error(r, "UART word with bit 15 set");
                    break;
                default:
                    bad_param = true;
            }
            break;
        case 0xB1:
            want = 16, pad_from = 13;
            if (len < 16) break;
            st.auto_att_threshold = p5;
            // A 24-bit little-endian value, put together by hand because le32 would take in the
            // first byte of the next field.
            st.auto_att_hold = uint32_t(f[6]) | uint32_t(f[7]) << 8 | uint32_t(f[8]) << 16;
            st.auto_att_factor[0] = le16(f + 9);
            st.auto_att_factor[1] = le16(f + 11);
            st.auto_att_set = true;
            if (p5 > 5) protocol_error(r, "automatic attenuation threshold " + std::to_string(p5));
            break;
        default:
            protocol_error(r, "unknown opcode " + hex(op));
            // Returns here because an unknown opcode has no expected length or padding to check.
            return;
    }
    // A frame of the wrong length gets no answer, so the sender sees a missing response as well as
    // the recorded error.
    if (len != want) {
        protocol_error(r, "opcode " + hex(op) + " in a frame of " + std::to_string(len) + " bytes, expected " +
                              std::to_string(want));
        return;
    }
    if (bad_param) {
        protocol_error(r, "opcode " + hex(op) + " with parameter " + hex(p5));
        return;
    }
    // Bad padding is recorded, but the command is still answered. pad_from 0 means there is no
    // padding to check.
    if (pad_from != 0 && !padding_zero(f, pad_from, len))
        protocol_error(r, "opcode " + hex(op) + " frame not zero-padded");
    if (answered) queue_answer(r, word);
}

// Handles the 20-byte packets of the control pipe: pipe in byte 4, command in byte 5,
// little-endian length from byte 8, the rest zero. Command 1 announces the length of the next
// write on 0x02, which process_frame checks; 2 sets the stream transfer size and 0 or 3 clear it
// for the data pipe.
void process_control_packet(Receiver& r, const uint8_t* p, int len) {
    // The max keeps a negative length from forming an invalid range; the length check below still
    // reports it.
    LogEntry e{LogEntry::control_packet, std::vector<uint8_t>(p, p + std::max(len, 0)), {}, 0};
    r.log.push_back(std::move(e));
    if (len != 20) {
        protocol_error(r, "pipe-control packet of " + std::to_string(len) + " bytes");
        return;
    }
    uint8_t pipe = p[4], cmd = p[5];
    uint32_t length = le32(p + 8);
    if (!padding_zero(p, 0, 4) || !padding_zero(p, 6, 8) || !padding_zero(p, 12, 20))
        protocol_error(r, "pipe-control packet not zero-padded");
    if (pipe != EP_DATA && pipe != EP_COMMAND) protocol_error(r, "pipe-control packet for pipe " + hex(pipe));
    switch (cmd) {
        case 0:
        case 3:
            if (length != 0) protocol_error(r, "pipe-control command " + std::to_string(cmd) + " with length");
            if (pipe == EP_DATA) r.state.stream_pipe_size = 0;
            break;
        case 1:
            if (pipe != EP_COMMAND)
                protocol_error(r, "write announcement for pipe " + hex(pipe));
            else
                r.announced = length;
            break;
        case 2:
            if (pipe == EP_DATA) r.state.stream_pipe_size = length;
            break;
        default:
            protocol_error(r, "pipe-control command " + std::to_string(cmd));
    }
}

// ---- transfers --------------------------------------------------------------

bool handle_ok(Sim& s, libusb_device_handle* h, const char* call) {
    if (h == nullptr || s.handle_set.count(h) == 0) {
        violation(s, std::string(call) + " on an unknown device handle");
        return false;
    }
    if (h->closed) {
        violation(s, std::string(call) + " on a closed device handle");
        return false;
    }
    return true;
}

// Marks a transfer complete and queues its callback. The caller must already have taken it out of
// its queue, and the lock must be held. Clearing in_flight here allows the callback, which runs
// later without the lock, to submit the transfer again.
void finish(Sim& s, libusb_transfer* t, libusb_transfer_status status, int length, Batch& out) {
    TransferState& ts = s.transfers[t];
    if (ts.cancelled) --s.cancels;
    ts.in_flight = false;
    ts.cancelled = false;
    ts.fails = false;
    t->status = status;
    t->actual_length = length;
    // Copies queued up to now belong to this transfer or earlier ones, so they are made before
    // this callback.
    out.completions.push_back({t, t->callback, out.copies.size()});
}

// Completes the head IN transfer of r from a script entry or the generator.
// Returns false when the head cannot complete yet.
bool complete_in_head(Sim& s, Receiver& r, Clock::time_point now, Batch& out) {
    libusb_transfer* t = r.in_queue.front();
    uint32_t capacity = static_cast<uint32_t>(std::max(t->length, 0));
    uint32_t fit = capacity / PACKET_BYTES;
    // One script entry completes one transfer, whatever the mode.
    if (!r.scripted.empty()) {
        TransferSpec spec = std::move(r.scripted.front());
        r.scripted.pop_front();
        r.in_queue.pop_front();
        LogEntry e{LogEntry::in_transfer, {}, "scripted", 0};
        // A scripted failure generates no packets, so the sequence number does not move.
        if (spec.status != 0) {
            e.text = "scripted failure";
            r.log.push_back(std::move(e));
            finish(s, t, static_cast<libusb_transfer_status>(spec.status), 0, out);
            return true;
        }
        uint32_t n = 0;
        libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
        if (spec.use_raw) {
            // Raw data longer than the buffer is cut to fit and reported as an overflow, as a
            // device sending too much would be.
            n = static_cast<uint32_t>(std::min<size_t>(spec.raw.size(), capacity));
            std::memcpy(t->buffer, spec.raw.data(), n);
            if (spec.raw.size() > capacity) status = LIBUSB_TRANSFER_OVERFLOW;
        } else {
            // A negative count fills the transfer; otherwise the count is limited to what fits:
            // six asked for where four fit gives four.
            uint32_t packets = spec.packets < 0 ? fit : std::min<uint32_t>(fit, static_cast<uint32_t>(spec.packets));
            // No batch is passed, so payloads are copied at once; the log entry below reads the
            // first bytes of the buffer.
            for (uint32_t i = 0; i < packets; ++i)
                generate_packet(r, t->buffer + size_t(i) * PACKET_BYTES, packets - i, now);
            n = packets * PACKET_BYTES;
            uint32_t extra = std::min(spec.extra_bytes, capacity - n);
            if (extra > 0) {
                // The start of a packet that was cut off.
                std::vector<uint8_t> partial(PACKET_BYTES);
                // The cut-off packet does not count as sent: both counters are put back after it
                // is generated, and the next packet carries the same sequence number.
                uint64_t sent = r.state.packets_sent;
                uint32_t seq = r.state.next_sequence;
                generate_packet(r, partial.data(), 1, now);
                r.state.packets_sent = sent;
                r.state.next_sequence = seq;
                std::memcpy(t->buffer + n, partial.data(), std::min<uint32_t>(extra, PACKET_BYTES));
                if (extra > PACKET_BYTES) std::memset(t->buffer + n + PACKET_BYTES, 0, extra - PACKET_BYTES);
            }
            n += extra;
        }
        e.value = n;
        if (n >= 8) e.bytes.assign(t->buffer, t->buffer + 8);
        r.log.push_back(std::move(e));
        finish(s, t, status, static_cast<int>(n), out);
        return true;
    }
    uint32_t packets = 0;
    switch (r.config.mode) {
        case Mode::manual:
        case Mode::silent:
            return false;
        case Mode::free_running:
            packets = fit;
            break;
        case Mode::paced:
            // A paced transfer completes only when a full load of packets is due, never partly
            // filled. Until then collect() uses due_time to say when to look again.
            if (packets_due(r, now) < fit) return false;
            packets = fit;
            r.paced_packets += fit;
            break;
    }
    r.in_queue.pop_front();
    // Starts the clock for unplug_after. Scripted transfers return earlier and do not start it.
    if (packets > 0 && !r.first_data) r.first_data = now;
    for (uint32_t i = 0; i < packets; ++i)
        generate_packet(r, t->buffer + size_t(i) * PACKET_BYTES, packets - i, now, &out);
    finish(s, t, LIBUSB_TRANSFER_COMPLETED, static_cast<int>(packets * PACKET_BYTES), out);
    return true;
}

// Collects every completion ready on context ctx; returns the earliest time
// a paced transfer will be ready (or time_point::max()).
Clock::time_point collect(Sim& s, libusb_context* ctx, Batch& out) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    auto visit = [&](Receiver& r) {
        // A handler completes only transfers whose handle was opened under its own context; the
        // others stay queued for that context's handler.
        auto mine = [&](libusb_transfer* t) { return s.transfers[t].handle->context == ctx; };
        // Tested only while events are handled, so the unplug takes effect at the first collect()
        // after the time has run out.
        if (!r.gone && r.config.unplug_after > 0 && r.first_data &&
            std::chrono::duration<double>(now - *r.first_data).count() >= r.config.unplug_after) {
            r.gone = true;
            log_event(r, "unplug");
        }
        // Cancelled or unplugged: complete whatever the order.
        for (auto* queue : {&r.in_queue, &r.out_queue}) {
            if (s.cancels == 0 && !r.gone) break;
            for (auto it = queue->begin(); it != queue->end();) {
                libusb_transfer* t = *it;
                TransferState& ts = s.transfers[t];
                if (!mine(t) || !(ts.cancelled || r.gone)) {
                    ++it;
                    continue;
                }
                it = queue->erase(it);
                // An unplugged receiver takes precedence: its transfers report NO_DEVICE even if
                // they were cancelled first.
                finish(s, t, r.gone ? LIBUSB_TRANSFER_NO_DEVICE : LIBUSB_TRANSFER_CANCELLED, 0, out);
            }
        }
        for (auto it = r.out_queue.begin(); it != r.out_queue.end();) {
            libusb_transfer* t = *it;
            // Held writes stay queued, but cancelling or unplugging still completes them in the
            // loop above.
            if (!mine(t) || (r.hold_writes && t->endpoint == EP_COMMAND)) {
                ++it;
                continue;
            }
            it = r.out_queue.erase(it);
            if (t->endpoint != EP_COMMAND) {
                finish(s, t, LIBUSB_TRANSFER_STALL, 0, out);
            } else if (s.transfers[t].fails) {
                finish(s, t, LIBUSB_TRANSFER_ERROR, 0, out);
            } else {
                finish(s, t, LIBUSB_TRANSFER_COMPLETED, t->length, out);
            }
        }
        // IN transfers complete strictly in submission order, so a head that cannot complete yet
        // holds back those behind it.
        while (!r.in_queue.empty() && mine(r.in_queue.front())) {
            libusb_transfer* t = r.in_queue.front();
            if (t->endpoint != EP_DATA) {
                r.in_queue.pop_front();
                finish(s, t, LIBUSB_TRANSFER_STALL, 0, out);
                continue;
            }
            if (!complete_in_head(s, r, now, out)) {
                // Only pacing becomes ready through time alone; the other cases wait for a call
                // that signals `changed`.
                if (r.config.mode == Mode::paced && r.scripted.empty()) {
                    uint32_t fit = static_cast<uint32_t>(std::max(t->length, 0)) / PACKET_BYTES;
                    next = std::min(next, due_time(r, fit));
                }
                break;
            }
        }
    };
    for (auto& r : s.receivers) visit(*r);
    // Transfers left on receivers dropped by reset() still need their callbacks; `gone` makes them
    // complete with NO_DEVICE.
    for (auto& r : s.graveyard)
        if (!r->in_queue.empty() || !r->out_queue.empty()) visit(*r);
    // Queues have become shorter and other handlers may be waiting, so all waiters look again.
    if (!out.empty()) s.changed.notify_all();
    return next;
}

// Behind all four libusb_handle_events variants. It waits until something completes, the handler
// is interrupted, *completed is set or the time is up, then runs the callbacks on the calling
// thread without the lock.
int handle_events(libusb_context* ctx, const timeval* tv, int* completed) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (ctx == nullptr) ctx = s.default_context;
    if (ctx == nullptr) {
        violation(s, "libusb_handle_events without libusb_init");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // A null timeout means 60 seconds. A zero timeout still goes through the loop once, so it
    // works as a poll.
    Clock::time_point deadline = Clock::now();
    if (tv != nullptr)
        deadline += std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    else
        deadline += std::chrono::seconds(60);
    // One batch per thread, reused (a callback that handled events itself
    // would find the spare taken and use a new one).
    thread_local Batch spare;
    Batch batch = std::move(spare);
    batch.clear();
    for (;;) {
        // Checked again after each wake-up, because another thread's callback may have set the
        // flag meanwhile.
        if (completed != nullptr && *completed != 0) {
            spare = std::move(batch);
            return 0;
        }
        Clock::time_point next = collect(s, ctx, batch);
        // Ready completions go before a pending interruption, which stays counted for a later
        // call.
        if (!batch.empty()) break;
        // Like libusb, one interruption wakes one event handler: whichever
        // thread sees it first consumes it.
        if (ctx->interrupts > 0) {
            --ctx->interrupts;
            spare = std::move(batch);
            return LIBUSB_ERROR_INTERRUPTED;
        }
        if (Clock::now() >= deadline) {
            spare = std::move(batch);
            return 0;
        }
        // Releases the lock while waiting. Waking early or for no reason does no harm, since the
        // loop collects again. `next` may be time_point::max(), so the deadline is what limits the
        // wait.
        s.changed.wait_until(lock, std::min(deadline, next));
    }
    // Callbacks may submit, cancel or free transfers, and each of those calls takes the same
    // non-recursive mutex; calling them with the lock held would deadlock.
    lock.unlock();
    size_t copied = 0;
    for (const Completion& c : batch.completions) {
        // Makes the copies of this transfer just before its callback. With copies_end of 4, 4 and
        // 8, the first completion makes copies 0 to 3, the second none and the third 4 to 7.
        for (; copied < c.copies_end; ++copied)
            std::memcpy(batch.copies[copied].to, batch.copies[copied].from, PAYLOAD_BYTES);
        // The callback may free the transfer, so it is not touched after this call.
        if (c.callback != nullptr) c.callback(c.transfer);
    }
    batch.clear();
    spare = std::move(batch);
    return 0;
}

}  // namespace

// ---- libusb-1.0 ---------------------------------------------------------------

extern "C" {

// A null ctx asks for the default context, which the other functions use when given null; the
// first one created stays the default.
int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (fault(s, Call::init)) return LIBUSB_ERROR_OTHER;
    s.contexts.push_back(std::make_unique<libusb_context>());
    libusb_context* c = s.contexts.back().get();
    if (ctx != nullptr)
        *ctx = c;
    else if (s.default_context == nullptr)
        s.default_context = c;
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (ctx == nullptr) ctx = s.default_context;
    // Only handles opened under this context count; another context may still have its own open.
    for (auto& h : s.handles)
        if (!h->closed && h->context == ctx) violation(s, "libusb_exit with open device handles");
    if (ctx != nullptr) ctx->exited = true;
}

// Returns a null-terminated array in which each entry holds a reference. The caller gives both
// back with libusb_free_device_list. Unplugged receivers are left out.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (ctx == nullptr) ctx = s.default_context;
    if (ctx == nullptr) {
        violation(s, "libusb_get_device_list without libusb_init");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (list == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    if (fault(s, Call::get_device_list)) return LIBUSB_ERROR_NO_MEM;
    std::vector<libusb_device*> present;
    for (auto& r : s.receivers)
        if (!r->gone) present.push_back(&r->device);
    // calloc with one entry more than needed provides the null terminator, and matches the
    // std::free in libusb_free_device_list.
    auto* out = static_cast<libusb_device**>(std::calloc(present.size() + 1, sizeof(libusb_device*)));
    if (out == nullptr) return LIBUSB_ERROR_NO_MEM;
    for (size_t i = 0; i < present.size(); ++i) {
        ++present[i]->refs;
        // libusb_open gets no context argument, so the handle takes the one remembered here.
        present[i]->context = ctx;
        out[i] = present[i];
    }
    *list = out;
    return static_cast<ssize_t>(present.size());
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    Lock lock = lock_sim();
    if (dev != nullptr) ++dev->refs;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (dev == nullptr) return;
    if (dev->refs <= 0) {
        violation(s, "libusb_unref_device on a device without references");
        return;
    }
    --dev->refs;
}

// Must not hold the lock itself, because libusb_unref_device takes it for each entry.
void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (list == nullptr) return;
    if (unref_devices)
        for (libusb_device** d = list; *d != nullptr; ++d) libusb_unref_device(*d);
    std::free(list);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
    Lock lock = lock_sim();
    return dev == nullptr ? 0 : 1;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    Lock lock = lock_sim();
    if (dev == nullptr || port_numbers == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    if (port_numbers_len < 1) return LIBUSB_ERROR_OVERFLOW;
    port_numbers[0] = dev->receiver->port;
    return 1;
}

// One above the port, so the first receiver is at port 1 and address 2.
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
    Lock lock = lock_sim();
    return dev == nullptr ? 0 : static_cast<uint8_t>(dev->receiver->port + 1);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (dev == nullptr || desc == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    Receiver& r = *dev->receiver;
    if (r.config.descriptor_fails || fault(s, Call::get_device_descriptor)) return LIBUSB_ERROR_IO;
    std::memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0300;
    // For a USB 3 device this field is an exponent: 2^9 = 512 bytes.
    desc->bMaxPacketSize0 = 9;
    desc->idVendor = r.config.vendor_id;
    desc->idProduct = r.config.product_id;
    desc->bcdDevice = 0x0100;
    desc->iManufacturer = 1;
    // Index 0 means there is no such string. The indexes 1, 2 and 3 match the switch in
    // libusb_get_string_descriptor_ascii.
    desc->iProduct = r.config.product.empty() ? 0 : 2;
    desc->iSerialNumber = r.config.serial.empty() ? 0 : 3;
    desc->bNumConfigurations = 1;
    return 0;
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (dev == nullptr || dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    if (dev->refs <= 0) violation(s, "libusb_open on a device without references");
    Receiver& r = *dev->receiver;
    if (r.gone) return LIBUSB_ERROR_NO_DEVICE;
    if (r.config.no_access || fault(s, Call::open)) return LIBUSB_ERROR_ACCESS;
    auto h = std::make_unique<libusb_device_handle>();
    h->device = dev;
    h->context = dev->context;
    // The handle holds its own reference until libusb_close, so the caller may free the device
    // list right after opening.
    ++dev->refs;
    *dev_handle = h.get();
    // Must come before the move below, which leaves h empty.
    s.handle_set.insert(h.get());
    s.handles.push_back(std::move(h));
    r.state.open = true;
    log_event(r, "open");
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (dev_handle == nullptr) return;
    if (!handle_ok(s, dev_handle, "libusb_close")) return;
    int pending = 0;
    // Transfers have to complete before the close, as libusb requires; cancelling alone is not
    // enough, since it is the event handler that completes them.
    for (auto& [t, ts] : s.transfers)
        if (ts.in_flight && ts.handle == dev_handle) ++pending;
    if (pending != 0) {
        violation(s, "libusb_close with " + std::to_string(pending) + " transfers in flight");
        // They never complete: their callbacks would reach freed records.
        for (auto& [t, ts] : s.transfers) {
            if (!ts.in_flight || ts.handle != dev_handle) continue;
            ts.in_flight = false;
            // Keeps Sim::cancels in step, as finish() will not run for these transfers.
            if (ts.cancelled) {
                ts.cancelled = false;
                --s.cancels;
            }
            Receiver& owner = *dev_handle->device->receiver;
            for (auto* queue : {&owner.in_queue, &owner.out_queue})
                queue->erase(std::remove(queue->begin(), queue->end(), t), queue->end());
        }
    }
    dev_handle->closed = true;
    dev_handle->claimed[0] = dev_handle->claimed[1] = false;
    libusb_device* dev = dev_handle->device;
    --dev->refs;
    Receiver& r = *dev->receiver;
    bool any = false;
    // The same device may be open through several handles, so its open and claimed state is worked
    // out again from those that remain.
    for (auto& h : s.handles) any = any || (!h->closed && h->device == dev);
    r.state.open = any;
    r.state.claimed[0] = r.state.claimed[1] = false;
    for (auto& h : s.handles)
        if (!h->closed && h->device == dev)
            for (int i = 0; i < 2; ++i) r.state.claimed[i] = r.state.claimed[i] || h->claimed[i];
    log_event(r, "close");
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* dev_handle) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (!handle_ok(s, dev_handle, "libusb_get_device")) return nullptr;
    return dev_handle->device;
}

// An interface belongs to one open handle at a time: a claim through a second handle gives BUSY,
// while claiming again through the owner succeeds.
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (!handle_ok(s, dev_handle, "libusb_claim_interface")) return LIBUSB_ERROR_NO_DEVICE;
    Receiver& r = *dev_handle->device->receiver;
    if (interface_number < 0 || interface_number > 1) return LIBUSB_ERROR_NOT_FOUND;
    if (r.gone) return LIBUSB_ERROR_NO_DEVICE;
    if (r.config.in_use || r.config.claim_fails == interface_number || fault(s, Call::claim_interface))
        return LIBUSB_ERROR_BUSY;
    for (auto& h : s.handles)
        if (h.get() != dev_handle && !h->closed && h->device == dev_handle->device && h->claimed[interface_number])
            return LIBUSB_ERROR_BUSY;
    dev_handle->claimed[interface_number] = true;
    r.state.claimed[interface_number] = true;
    log_event(r, "claim " + std::to_string(interface_number));
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (!handle_ok(s, dev_handle, "libusb_release_interface")) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number < 0 || interface_number > 1 || !dev_handle->claimed[interface_number])
        return LIBUSB_ERROR_NOT_FOUND;
    Receiver& r = *dev_handle->device->receiver;
    dev_handle->claimed[interface_number] = false;
    r.state.claimed[interface_number] = false;
    log_event(r, "release " + std::to_string(interface_number));
    return 0;
}

// Returns the length without the terminator and cuts the text to length - 1 characters: a buffer
// of 4 holds at most 3 characters and the zero.
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* dev_handle, uint8_t desc_index,
                                                   unsigned char* data, int length) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (!handle_ok(s, dev_handle, "libusb_get_string_descriptor_ascii")) return LIBUSB_ERROR_NO_DEVICE;
    if (data == nullptr || length <= 0 || desc_index == 0) return LIBUSB_ERROR_INVALID_PARAM;
    Receiver& r = *dev_handle->device->receiver;
    if (r.gone) return LIBUSB_ERROR_NO_DEVICE;
    if (r.config.strings_fail || fault(s, Call::get_string_descriptor)) return LIBUSB_ERROR_IO;
    std::string text;
    switch (desc_index) {
        case 1:
            text = "TQV";
            break;
        case 2:
            text = r.config.product;
            break;
        case 3:
            text = r.config.serial;
            break;
        default:
            return LIBUSB_ERROR_PIPE;
    }
    int n = std::min(static_cast<int>(text.size()), length - 1);
    std::memcpy(data, text.data(), static_cast<size_t>(n));
    data[n] = 0;
    return n;
}

// Completes within the call, so the timeout has no effect. A planned failure returns before the
// packet is processed, so a write announced that way stays unannounced to the receiver.
int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* actual_length, unsigned int timeout) {
    (void)timeout;
    Sim& s = sim();
    Lock lock = lock_sim();
    if (actual_length != nullptr) *actual_length = 0;
    if (!handle_ok(s, dev_handle, "libusb_bulk_transfer")) return LIBUSB_ERROR_NO_DEVICE;
    Receiver& r = *dev_handle->device->receiver;
    if (r.gone) return LIBUSB_ERROR_NO_DEVICE;
    if (fault(s, Call::bulk_transfer)) {
        log_event(r, "failed bulk transfer on " + hex(endpoint));
        return LIBUSB_ERROR_IO;
    }
    if (endpoint != EP_CONTROL) {
        protocol_error(r, "synchronous transfer on endpoint " + hex(endpoint));
        return LIBUSB_ERROR_PIPE;
    }
    process_control_packet(r, data, length);
    if (actual_length != nullptr) *actual_length = length;
    return 0;
}

libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (iso_packets < 0 || fault(s, Call::alloc_transfer)) return nullptr;
    // libusb_transfer ends in a flexible array of packet descriptors, so room for them is added to
    // its size.
    size_t size = sizeof(libusb_transfer) + static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    auto* t = static_cast<libusb_transfer*>(std::calloc(1, size));
    if (t == nullptr) return nullptr;
    t->num_iso_packets = iso_packets;
    s.transfers[t] = TransferState{};
    return t;
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (transfer == nullptr) return;
    auto it = s.transfers.find(transfer);
    if (it == s.transfers.end()) {
        violation(s, "libusb_free_transfer of an unknown transfer");
        return;
    }
    // Checked before the erase: the queues hold the raw pointer, and freeing it now would leave
    // collect() reading freed memory.
    if (it->second.in_flight) {
        violation(s, "libusb_free_transfer of a transfer in flight");
        return;  // kept: the bus still refers to it
    }
    s.transfers.erase(it);
    std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer) {
    Sim& s = sim();
    // Before the lock is taken, so that a slow submission does not stop the other threads.
    slow_down(s, Call::submit_transfer);
    Lock lock = lock_sim();
    auto it = s.transfers.find(transfer);
    if (transfer == nullptr || it == s.transfers.end()) {
        violation(s, "libusb_submit_transfer of an unknown transfer");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    TransferState& ts = it->second;
    if (ts.in_flight) {
        violation(s, "libusb_submit_transfer of a transfer in flight");
        return LIBUSB_ERROR_BUSY;
    }
    if (!handle_ok(s, transfer->dev_handle, "libusb_submit_transfer")) return LIBUSB_ERROR_NO_DEVICE;
    Receiver& r = *transfer->dev_handle->device->receiver;
    if (r.gone) return LIBUSB_ERROR_NO_DEVICE;
    if (fault(s, Call::submit_transfer)) return LIBUSB_ERROR_IO;
    if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK || transfer->length < 0) return LIBUSB_ERROR_INVALID_PARAM;
    ts.handle = transfer->dev_handle;
    ts.in_flight = true;
    ts.cancelled = false;
    transfer->actual_length = 0;
    if (transfer->endpoint & LIBUSB_ENDPOINT_IN) {
        r.in_queue.push_back(transfer);
    } else {
        // The write_completion plan is asked only for 0x02, so other endpoints do not use it up.
        // The submission itself succeeds; the failure shows when the transfer completes with an
        // error, and the frame is never processed.
        ts.fails = transfer->endpoint == EP_COMMAND && fault(s, Call::write_completion);
        if (ts.fails)
            log_event(r, "lost command frame");
        else if (transfer->endpoint == EP_COMMAND)
            process_frame(r, transfer->buffer, static_cast<size_t>(transfer->length));
        else
            protocol_error(r, "asynchronous transfer on endpoint " + hex(transfer->endpoint));
        r.out_queue.push_back(transfer);
    }
    r.state.transfers_in_flight = static_cast<uint32_t>(r.in_queue.size() + r.out_queue.size());
    // Wakes event handlers, which may be able to complete the transfer, and wait_in_flight, which
    // counts the queue.
    s.changed.notify_all();
    return 0;
}

// Only marks the transfer. It stays in flight until collect() completes it as cancelled, so its
// buffer must stay valid until the callback. A second cancel, or one after completion, returns
// NOT_FOUND.
int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* transfer) {
    Sim& s = sim();
    Lock lock = lock_sim();
    auto it = s.transfers.find(transfer);
    if (transfer == nullptr || it == s.transfers.end()) {
        violation(s, "libusb_cancel_transfer of an unknown transfer");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (!it->second.in_flight || it->second.cancelled) return LIBUSB_ERROR_NOT_FOUND;
    it->second.cancelled = true;
    ++s.cancels;
    log_event(*it->second.handle->device->receiver, "cancel " + hex(transfer->endpoint));
    s.changed.notify_all();
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed) {
    return handle_events(ctx, tv, completed);
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    return handle_events(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) { return handle_events(ctx, nullptr, nullptr); }

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
    return handle_events(ctx, nullptr, completed);
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* ctx) {
    Sim& s = sim();
    Lock lock = lock_sim();
    if (ctx == nullptr) ctx = s.default_context;
    // Counted, not just signalled, so an interruption that arrives before the handler starts to
    // wait is not lost.
    if (ctx != nullptr) ++ctx->interrupts;
    s.changed.notify_all();
}

const char* LIBUSB_CALL libusb_error_name(int errcode) {
    switch (errcode) {
        case LIBUSB_SUCCESS:
            return "LIBUSB_SUCCESS";
        case LIBUSB_ERROR_IO:
            return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS:
            return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE:
            return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND:
            return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY:
            return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT:
            return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW:
            return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE:
            return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED:
            return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM:
            return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        default:
            return "LIBUSB_ERROR_OTHER";
    }
}

const char* LIBUSB_CALL libusb_strerror(int errcode) { return libusb_error_name(errcode); }

}  // extern "C"

// ---- control interface ----------------------------------------------------------

namespace tqvsim {

// Gives the next test an empty bus. Handles, contexts and allocated transfers survive, and
// transfers still queued complete with NO_DEVICE when events are handled next. Aborting on
// violations is switched back on.
void reset() {
    Sim& s = sim();
    Lock lock = lock_sim();
    for (auto& r : s.receivers) {
        r->gone = true;
        s.graveyard.push_back(std::move(r));
    }
    s.receivers.clear();
    s.faults.clear();
    s.slow.clear();
    s.violations.clear();
    s.abort_on_violation = true;
    s.changed.notify_all();
}

int add_receiver(const ReceiverConfig& config) {
    Sim& s = sim();
    Lock lock = lock_sim();
    return add_receiver_locked(s, config);
}

int receiver_count() {
    Sim& s = sim();
    Lock lock = lock_sim();
    return static_cast<int>(s.receivers.size());
}

// Queued transfers get NO_DEVICE at the next event handling. The receiver keeps its index, so its
// log and state can still be read.
void unplug(int rx) {
    Sim& s = sim();
    Lock lock = lock_sim();
    Receiver& r = receiver(s, rx);
    r.gone = true;
    log_event(r, "unplug");
    s.changed.notify_all();
}

// Replaces an earlier plan for the same call, including what was left of it.
void fail_calls(Call call, int count, int skip) {
    Sim& s = sim();
    Lock lock = lock_sim();
    s.faults[call] = FaultCounter{skip, count};
}

void slow_calls(Call call, std::chrono::milliseconds delay, int count) {
    Sim& s = sim();
    Lock lock = lock_sim();
    s.slow[call] = {delay, count};
}

// A rate of zero or less keeps the present one. The pacing starts anew, so time spent in another
// mode does not release a burst of packets.
void set_mode(int rx, Mode mode, double rate) {
    Sim& s = sim();
    Lock lock = lock_sim();
    Receiver& r = receiver(s, rx);
    r.config.mode = mode;
    if (rate > 0) r.config.rate = rate;
    restart_pacing(r);
    s.changed.notify_all();
}

void set_trailer(int rx, const Trailer& trailer) {
    Sim& s = sim();
    Lock lock = lock_sim();
    receiver(s, rx).trailer = trailer;
}

// Makes a gap as if n packets had been lost: packets_sent does not move, so answers waiting for a
// packet index are not affected.
void skip_sequence(int rx, uint32_t n) {
    Sim& s = sim();
    Lock lock = lock_sim();
    receiver(s, rx).state.next_sequence += n;
}

void set_next_sequence(int rx, uint32_t sequence) {
    Sim& s = sim();
    Lock lock = lock_sim();
    receiver(s, rx).state.next_sequence = sequence;
}

void push_transfer(int rx, const TransferSpec& spec) {
    Sim& s = sim();
    Lock lock = lock_sim();
    receiver(s, rx).scripted.push_back(spec);
    s.changed.notify_all();
}

// Letting go completes the held writes at the next event handling; the notification wakes a
// handler already waiting.
void hold_writes(int rx, bool hold) {
    Sim& s = sim();
    Lock lock = lock_sim();
    receiver(s, rx).hold_writes = hold;
    s.changed.notify_all();
}

// Counts queued IN transfers only, not writes. Returns false if there are still fewer than n when
// the timeout ends.
bool wait_in_flight(int rx, uint32_t n, std::chrono::milliseconds timeout) {
    Sim& s = sim();
    Lock lock = lock_sim();
    return s.changed.wait_for(lock, timeout, [&] { return receiver(s, rx).in_queue.size() >= n; });
}

void set_response_latency(int rx, uint32_t packets, std::chrono::milliseconds delay) {
    Sim& s = sim();
    Lock lock = lock_sim();
    Receiver& r = receiver(s, rx);
    r.latency_packets = packets;
    r.latency = delay;
}

// Appended to what is left of the script. Commands that get no answer, such as start and stop of
// the stream, do not use up entries.
void script_answers(int rx, const std::vector<Answer>& answers) {
    Sim& s = sim();
    Lock lock = lock_sim();
    Receiver& r = receiver(s, rx);
    r.answer_script.insert(r.answer_script.end(), answers.begin(), answers.end());
}

// A fixed function of its arguments, so a test can work out each expected sample from a packet's
// sequence number without storing the stream. Adding 1 to the frame keeps frame 0 from dropping
// out of the mix.
int32_t payload_sample(uint32_t sequence, uint32_t frame, int channel, bool q, int iq_bits) {
    uint32_t h = sequence * 0x9E3779B1u;
    h ^= (frame + 1) * 0x85EBCA77u;
    h ^= channel != 0 ? 0xC2B2AE3Du : 0u;
    h ^= q ? 0x27D4EB2Fu : 0u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    if (iq_bits == 16) return static_cast<int16_t>(static_cast<uint16_t>(h));
    // Keeps the low 24 bits with their sign: shifting left drops the top byte and the signed shift
    // back copies bit 23 upwards, so 0xFFFFFF becomes -1.
    return static_cast<int32_t>(h << 8) >> 8;
}

void fill_payload(uint8_t* out, uint32_t sequence, int channels, int iq_bits) {
    int bytes = iq_bits / 8;
    int per_frame = frame_bytes(channels, iq_bits);
    uint32_t frames = PAYLOAD_BYTES / static_cast<uint32_t>(per_frame);
    for (uint32_t f = 0; f < frames; ++f) {
        uint8_t* p = out + size_t(f) * static_cast<size_t>(per_frame);
        for (int ch = 0; ch < channels; ++ch) {
            put_sample(p, payload_sample(sequence, f, ch, false, iq_bits), bytes);
            put_sample(p + bytes, payload_sample(sequence, f, ch, true, iq_bits), bytes);
            p += 2 * bytes;
        }
    }
}

// Builds the same layout as generate_packet without a receiver, so tests can compare or feed
// packets of their own. A null response_word gives eight zeros.
std::vector<uint8_t> make_packet(uint32_t sequence, int channels, int iq_bits, const Trailer& trailer,
                                 uint8_t response_counter, const uint8_t* response_word) {
    std::vector<uint8_t> packet(PACKET_BYTES);
    packet[0] = static_cast<uint8_t>(sequence);
    packet[1] = static_cast<uint8_t>(sequence >> 8);
    packet[2] = static_cast<uint8_t>(sequence >> 16);
    packet[3] = static_cast<uint8_t>(sequence >> 24);
    fill_payload(packet.data() + 4, sequence, channels, iq_bits);
    write_trailer(packet.data(), trailer, response_counter, response_word);
    return packet;
}

// Opcode, three bytes of serial and four of firmware, little-endian: serial 0x012345 is sent as 45
// 23 01. Bits of the serial above 24 are dropped.
std::vector<uint8_t> version_answer(uint32_t serial, uint32_t firmware) {
    return {0x12,
            static_cast<uint8_t>(serial),
            static_cast<uint8_t>(serial >> 8),
            static_cast<uint8_t>(serial >> 16),
            static_cast<uint8_t>(firmware),
            static_cast<uint8_t>(firmware >> 8),
            static_cast<uint8_t>(firmware >> 16),
            static_cast<uint8_t>(firmware >> 24)};
}

// Returns a copy made under the lock, so the caller can read it while the receiver goes on
// logging.
std::vector<LogEntry> log_entries(int rx) {
    Sim& s = sim();
    Lock lock = lock_sim();
    return receiver(s, rx).log;
}

namespace {
std::vector<std::vector<uint8_t>> filter(int rx, LogEntry::Kind kind) {
    Sim& s = sim();
    Lock lock = lock_sim();
    std::vector<std::vector<uint8_t>> out;
    for (const LogEntry& e : receiver(s, rx).log)
        if (e.kind == kind) out.push_back(e.bytes);
    return out;
}
}  // namespace

std::vector<std::vector<uint8_t>> control_packets(int rx) { return filter(rx, LogEntry::control_packet); }

std::vector<std::vector<uint8_t>> command_frames(int rx) { return filter(rx, LogEntry::command_frame); }

// Clears the log alone; protocol errors and counters stay.
void clear_log(int rx) {
    Sim& s = sim();
    Lock lock = lock_sim();
    receiver(s, rx).log.clear();
}

// Start time, first sequence number and rate as of the last pacing restart, from which a test can
// work out when a given packet was due.
Pacing pacing(int rx) {
    Sim& s = sim();
    Lock lock = lock_sim();
    const Receiver& r = receiver(s, rx);
    return Pacing{r.pace_start, r.pace_first_sequence, r.config.rate};
}

ReceiverState state(int rx) {
    Sim& s = sim();
    Lock lock = lock_sim();
    Receiver& r = receiver(s, rx);
    // Refreshed here because completions shorten the queues without updating the stored count.
    r.state.transfers_in_flight = static_cast<uint32_t>(r.in_queue.size() + r.out_queue.size());
    return r.state;
}

std::vector<std::string> protocol_errors(int rx) {
    Sim& s = sim();
    Lock lock = lock_sim();
    return receiver(s, rx).protocol_errors;
}

// When off, violations are only collected, for tests that provoke misuse on purpose; reset()
// switches it on again.
void set_abort_on_violation(bool abort_on_violation) {
    Sim& s = sim();
    Lock lock = lock_sim();
    s.abort_on_violation = abort_on_violation;
}

std::vector<std::string> violations() {
    Sim& s = sim();
    Lock lock = lock_sim();
    return s.violations;
}

int open_handles() {
    Sim& s = sim();
    Lock lock = lock_sim();
    int n = 0;
    for (auto& h : s.handles) n += h->closed ? 0 : 1;
    return n;
}

// Counts allocated transfers that were not freed, in flight or not, so a test can check for leaks.
int live_transfers() {
    Sim& s = sim();
    Lock lock = lock_sim();
    return static_cast<int>(s.transfers.size());
}

}  // namespace tqvsim
