// Simulated TQV650 receiver behind a stand-in libusb-1.0 (test side only).
//
// libtqv650sim.so exports the libusb-1.0 functions the pipe layer calls, with
// the declarations of <libusb.h>, and a model of the USB bus and of the
// receivers on it. Link it in place of libusb: the real pipe layer, the real
// driver core and the real SoapySDR module then run against the model. There
// is one simulator per process (it is a shared library for that reason: a test
// executable and a test SoapySDR module that both link it see the same bus).
//
// Starting it
//   Programmatically: tqvsim::reset(); int rx = tqvsim::add_receiver(cfg);
//   From outside: the environment variable TQV650_SIM, read once at the first
//   libusb_init (or the first control call) when no receiver was added yet:
//     TQV650_SIM="serial=123456,firmware=225,mode=paced,rate=2000000;serial=7"
//   One receiver per ';'-separated entry, keys (all optional, defaults as in
//   ReceiverConfig):
//     serial=<USB serial text>   (also the version answer's serial when it is
//                                 a decimal number below 2^24)
//     product=<USB product text>
//     firmware=<hex digits>      firmware word of the version answer, "225"
//     mode=manual|free|paced|silent
//     rate=<frames per second>   paced mode
//     in_use=0|1                 claiming fails with LIBUSB_ERROR_BUSY (held by
//                                 another program)
//     no_access=0|1              opening fails with LIBUSB_ERROR_ACCESS (no
//                                 permission on the device)
//     temperature=<0..127>
//     first_sequence=<u32>
//     prebuilt=0|1               payloads from the pre-built cycle (see below)
//     unplug_after=<seconds>     unplugged that long after its first data packet
//   reset() forgets the receivers but not whether TQV650_SIM was read.
//
// Scripting data
//   Each IN transfer on 0x82 completes with whole 4096-byte data packets made
//   by the generator: a sequence number (one more each packet, wrapping at
//   2^32), a payload given by payload_sample() in the layout of the last
//   operation-mode command, the trailer from set_trailer() and the current
//   response counter/word. Modes decide when transfers complete:
//     manual        only when the test pushes a transfer with push_transfer()
//     free_running  at once, full, as fast as the consumer submits
//     paced         full, when `rate` frames per second have produced enough
//                   packets (the transfer completes when it is full)
//     silent        never (until cancelled or unplugged)
//   Transfers pushed with push_transfer() are used first in every mode (in
//   silent mode too): a number of generated packets, exact raw bytes, extra
//   trailing bytes, zero bytes, or a failing status. skip_sequence() and
//   set_next_sequence() make gaps and backward steps.
//
// Pre-built packets
//   Computing every sample of every packet costs more than the driver takes
//   to process it, so a throughput measurement would measure the generator.
//   With ReceiverConfig::prebuilt the generator computes the payloads of
//   sequences 0 .. PREBUILT_CYCLE-1 once for the current layout (and again
//   after an operation-mode command changes the layout) and each packet copies
//   one of them: packet `sequence` carries the payload of sequence
//   `sequence % PREBUILT_CYCLE`, so its samples are
//     payload_sample(sequence % PREBUILT_CYCLE, frame, channel, q, iq_bits)
//   (prebuilt_payload_sequence()). The sequence number, the trailer and the
//   response counter and word are written into each packet as without it.
//   It applies to every generated packet, whatever the mode (pushed
//   generated transfers too); free_running + prebuilt is the fast source.
//
// Scripting answers
//   Command frames that expect an answer (version 0x12, ADC clock 0xF2, LO and
//   correction 0xB0, operation mode 0xB4, 0xF5 family, automatic attenuation
//   0xB1) get one: the response counter of the packets changes and the word
//   is carried from then on. The answer appears in the first packet generated
//   at least `latency_packets` packets and `latency` after the frame was
//   written. script_answers() queues faults for the next answered frames: no
//   answer, a wrong answer, a late answer, two answers in one transfer.
//   Answers go out in the order of their frames: a late answer holds back
//   the answers queued behind it. Start (0x15), stop (0x16) and reset (0xB2)
//   get no answer.
//
// Faults on the bus
//   fail_calls(Call, count, skip) makes libusb calls fail; slow_calls(
//   Call::submit_transfer, delay, count) makes submissions take `delay` before
//   they act (a busy USB stack: it widens the window between the caller's
//   bookkeeping and libusb's); per receiver,
//   in_use / no_access / descriptor_fails / strings_fail / claim_fails in the
//   config; receivers sit on bus 1 at ports 1, 2, ... in the order added
//   (USB device names "1-1", "1-2", ...);
//   unplug() makes every transfer of the receiver fail with NO_DEVICE.
//
// Logs
//   log_entries(rx) holds every pipe-control packet, command frame and bus event with
//   exact bytes; control_packets(rx) and command_frames(rx) filter it.
//   state(rx) is what the receiver decoded. protocol_errors(rx) lists frames
//   the receiver found malformed (wrong length, padding, sequence, missing
//   announcement); they are not fatal, tests assert the list is empty.
//
// Misuse
//   Calls that would hang or corrupt memory on real hardware (closing a handle
//   with transfers in flight, using a closed handle, freeing or resubmitting a
//   transfer in flight, unreferencing a device too often, exiting a context
//   with open handles) are violations: printed to stderr and, by default,
//   the process aborts at once. set_abort_on_violation(false) records them in
//   violations() instead, for tests that provoke them on purpose.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tqvsim {

constexpr uint32_t PACKET_BYTES = 4096;
constexpr uint32_t PAYLOAD_BYTES = 4080;
// Distinct payloads of a receiver with pre-built packets.
constexpr uint32_t PREBUILT_CYCLE = 32;

enum class Mode { manual, free_running, paced, silent };

struct ReceiverConfig {
    std::string serial = "123456";   // USB iSerialNumber text; empty = index 0
    std::string product = "TQV650";  // USB iProduct text; empty = index 0
    uint16_t vendor_id = 0x0403;
    uint16_t product_id = 0x601F;
    uint32_t version_serial = 123456;  // u24 of the version answer
    uint32_t firmware = 0x225;         // u32 of the version answer
    bool in_use = false;               // claiming fails with LIBUSB_ERROR_BUSY
    bool no_access = false;            // libusb_open fails with LIBUSB_ERROR_ACCESS
    bool descriptor_fails = false;     // libusb_get_device_descriptor fails
    bool strings_fail = false;         // string descriptors fail
    int claim_fails = -1;              // this interface (0 or 1) cannot be claimed
    Mode mode = Mode::paced;
    double rate = 2e6;             // paced: frames per second
    uint32_t first_sequence = 0;   // sequence number of the first packet
    bool restart_on_mode = false;  // operation-mode answer asks for a restart (byte 1)
    bool prebuilt = false;         // payloads copied from a pre-built cycle
    double unplug_after = 0;       // unplugged this many seconds after its first data
                                   // packet (0 = never), like a cable pulled mid-recording
};

// Trailer of the generated packets (bytes 4084..4086).
struct Trailer {
    uint8_t temperature = 45;    // 0..127
    bool auto_att = false;       // bit 7 of byte 4084
    bool overflow_adc1 = false;  // status word bit 14
    bool overflow_adc2 = false;  // status word bit 15
    uint16_t lock = 0x0000;      // status word bits 0..13 (0x2000 = not locked)
};

// One scripted completion of an IN transfer on 0x82.
struct TransferSpec {
    int packets = -1;      // generated packets; -1 = as many as fit
    bool use_raw = false;  // deliver `raw` instead of generated packets
    std::vector<uint8_t> raw;
    uint32_t extra_bytes = 0;  // partial trailing bytes after the packets
    int status = 0;            // libusb_transfer_status; non-zero = fails, 0 bytes

    static TransferSpec generated(int n, uint32_t extra = 0) {
        TransferSpec s;
        s.packets = n;
        s.extra_bytes = extra;
        return s;
    }
    static TransferSpec bytes(std::vector<uint8_t> b) {
        TransferSpec s;
        s.use_raw = true;
        s.raw = std::move(b);
        return s;
    }
    static TransferSpec empty() {
        TransferSpec s;
        s.packets = 0;
        return s;
    }
    static TransferSpec failing(int status) {
        TransferSpec s;
        s.packets = 0;
        s.status = status;
        return s;
    }
};

// What happens to the answer of one answered command frame.
struct Answer {
    // normal: the right word; none: no answer; wrong: a word of 0xEE bytes (a
    // version query sees another opcode); late: the right word after `delay`;
    // twice: a 0xEE word and then the right one, in consecutive packets of
    // one transfer (the counter changes twice).
    enum Kind { normal, none, wrong, late, twice };
    Kind kind = normal;
    std::chrono::milliseconds delay{0};  // `late`: extra delay before it appears
};

// libusb calls whose failure can be injected.
enum class Call {
    init,
    get_device_list,
    get_device_descriptor,
    open,
    claim_interface,
    get_string_descriptor,
    bulk_transfer,
    alloc_transfer,
    submit_transfer,
    write_completion,  // an OUT transfer on 0x02 is lost: not decoded, completes with
                       // LIBUSB_TRANSFER_ERROR
};
// (libusb_init runs once per process in the pipe layer: Call::init only
// affects the first listing of a process.)

// Decoded receiver state.
struct ReceiverState {
    bool open = false;  // a handle is open
    bool claimed[2] = {false, false};
    bool streaming = false;         // after a start command, until stop
    uint32_t stream_pipe_size = 0;  // set-up sequence 0,3,2 on 0x82; 0 after clearing
    uint16_t control_register = 0;
    uint32_t lo_hz[2] = {0, 0};
    uint8_t adc_clock_a = 0, adc_clock_b = 0;  // raw bytes of the last ADC-clock frame
    bool adc_clock_set = false;
    uint8_t attenuator[2] = {0, 0};  // raw byte (dB + 7)
    bool op_mode_set = false;
    uint8_t op_mode_x = 0, op_mode_y = 0;
    int channels = 1;  // payload layout: from the last operation mode
    int iq_bits = 16;
    uint8_t auto_att_threshold = 0;
    uint32_t auto_att_hold = 0;
    uint16_t auto_att_factor[2] = {0, 0};
    bool auto_att_set = false;
    uint16_t clock_trim = 0;
    uint16_t uart[2] = {0, 0};
    uint32_t uart_count[2] = {0, 0};
    uint16_t phase_magnitude = 0;
    int16_t phase = 0;
    bool phase_set = false;
    uint32_t version_queries = 0;
    uint32_t resets = 0;
    uint32_t last_command_sequence = 0;
    uint64_t packets_sent = 0;  // data packets delivered to the host
    uint32_t next_sequence = 0;
    uint8_t response_counter = 0;
    uint32_t transfers_in_flight = 0;  // IN and OUT transfers submitted, not completed
};

struct LogEntry {
    enum Kind {
        control_packet,  // synchronous bulk OUT on 0x01 (bytes as sent)
        command_frame,   // asynchronous bulk OUT on 0x02 (bytes as sent)
        in_transfer,     // a pushed IN transfer completed (bytes = first 8 bytes; length in value)
        event,           // open, close, claim, release, cancel, unplug...: text
    };
    Kind kind;
    std::vector<uint8_t> bytes;
    std::string text;
    uint64_t value = 0;
};

// ---- bus -----------------------------------------------------------------
// Forgets every receiver, log, fault and violation (devices and handles the
// pipe layer still holds stay valid memory; they are simply gone from the bus).
void reset();
// Adds a receiver to the bus; returns its index (0, 1, ...).
int add_receiver(const ReceiverConfig& config = {});
int receiver_count();
// The receiver disappears: transfers in flight complete with NO_DEVICE, new
// ones and synchronous transfers fail, it is no longer listed.
void unplug(int rx);
// Make the next `count` calls of `call` fail after letting `skip` succeed.
void fail_calls(Call call, int count = 1, int skip = 0);
// The next `count` calls of `call` wait `delay` (without holding any lock of
// the simulator) before they act. Honoured by Call::submit_transfer.
void slow_calls(Call call, std::chrono::milliseconds delay, int count = 1);

// ---- data ----------------------------------------------------------------
void set_mode(int rx, Mode mode, double rate = 0);  // rate 0 keeps the current
void set_trailer(int rx, const Trailer& trailer);
void skip_sequence(int rx, uint32_t n);             // next packet jumps n numbers ahead
void set_next_sequence(int rx, uint32_t sequence);  // any value: backward steps too
void push_transfer(int rx, const TransferSpec& spec);
// OUT transfers on 0x02 stay in flight while held (pending writes).
void hold_writes(int rx, bool hold);
// Waits (up to timeout) until `n` IN transfers of rx are in flight on 0x82.
bool wait_in_flight(int rx, uint32_t n, std::chrono::milliseconds timeout);

// The time line of paced mode: from `start` on the receiver makes `rate`
// frames a second, beginning with the first frame of packet
// `first_sequence`, so that the frame n frames after it comes at
// start + n / rate (its packet goes out when the packet's last frame has
// come, and its transfer when the transfer is full). It restarts with an
// operation-mode command and with set_mode().
struct Pacing {
    std::chrono::steady_clock::time_point start;
    uint32_t first_sequence = 0;
    double rate = 0;
};
Pacing pacing(int rx);

// ---- answers -------------------------------------------------------------
// Default: 1 packet, 0 ms (the answer rides in the next packet generated).
void set_response_latency(int rx, uint32_t packets, std::chrono::milliseconds delay = {});
void script_answers(int rx, const std::vector<Answer>& answers);

// ---- packet generator (pure functions) -----------------------------------
// Sample of frame `frame` (0-based inside the packet), device channel 0/1,
// I (q false) or Q, for packet `sequence`, as a signed value of iq_bits bits.
int32_t payload_sample(uint32_t sequence, uint32_t frame, int channel, bool q, int iq_bits);
// With pre-built packets: the sequence whose payload packet `sequence` carries.
constexpr uint32_t prebuilt_payload_sequence(uint32_t sequence) { return sequence % PREBUILT_CYCLE; }
// The 4080 payload bytes of packet `sequence` in the given layout.
void fill_payload(uint8_t* out, uint32_t sequence, int channels, int iq_bits);
// A whole 4096-byte packet.
std::vector<uint8_t> make_packet(uint32_t sequence, int channels, int iq_bits, const Trailer& trailer,
                                 uint8_t response_counter, const uint8_t* response_word /* 8 bytes or null */);
// The version answer word: 0x12, u24 serial, u32 firmware.
std::vector<uint8_t> version_answer(uint32_t serial, uint32_t firmware);

// ---- logs and state ------------------------------------------------------
std::vector<LogEntry> log_entries(int rx);
std::vector<std::vector<uint8_t>> control_packets(int rx);
std::vector<std::vector<uint8_t>> command_frames(int rx);
void clear_log(int rx);
ReceiverState state(int rx);
std::vector<std::string> protocol_errors(int rx);

// ---- misuse --------------------------------------------------------------
void set_abort_on_violation(bool abort_on_violation);
std::vector<std::string> violations();
// Handles currently open over all receivers (0 after every close).
int open_handles();
// libusb transfers allocated and not freed.
int live_transfers();

}  // namespace tqvsim
