// Receiver commands: command frames on the command pipe, the answer hand-off,
// the control register and every setter that sends a command.
#include "tqv650_core_internal.h"

#include "number_text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

namespace tqv650_detail {

namespace {

constexpr auto WRITE_TIMEOUT = std::chrono::seconds(2);
// Counted from the end of the write, so a command that waits for an answer can hold command_lock
// for about four seconds: two for a slow write and two for the answer.
constexpr auto ANSWER_TIMEOUT = std::chrono::seconds(2);
constexpr int VERSION_ATTEMPTS = 5;

constexpr uint8_t OP_VERSION = 0x12;
constexpr uint8_t OP_START = 0x15;
constexpr uint8_t OP_STOP = 0x16;
constexpr uint8_t OP_RESET = 0xB2;
constexpr uint8_t OP_ADC_CLOCK = 0xF2;
constexpr uint8_t OP_TUNE = 0xB0;
constexpr uint8_t OP_MODE = 0xB4;
constexpr uint8_t OP_F5 = 0xF5;
constexpr uint8_t OP_AUTO_ATT = 0xB1;

// A command frame under construction: sequence number and opcode filled.
struct frame {
    // Zeroed, so payload bytes a setter leaves alone go out as zero. Layout: sequence number in
    // bytes 0 to 3, opcode in 4, parameter in 5, payload from 6 on.
    uint8_t bytes[16] = {};
    uint32_t length;

    // Building a frame uses up a sequence number, even when the caller then returns without
    // sending it. len must be at most 16, and the put methods do not check their offsets.
    frame(tqv650_context* ctx, uint32_t len, uint8_t opcode, uint8_t param) : length(len) {
        put_u32(0, next_sequence(ctx));
        bytes[4] = opcode;
        bytes[5] = param;
    }
    // Little-endian: 0x1234 at offset 6 stores 0x34 in byte 6 and 0x12 in byte 7. The wider put
    // methods build on this one.
    void put_u16(uint32_t at, uint32_t v) {
        bytes[at] = static_cast<uint8_t>(v);
        bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    void put_u24(uint32_t at, uint32_t v) {
        put_u16(at, v);
        bytes[at + 2] = static_cast<uint8_t>(v >> 16);
    }
    void put_u32(uint32_t at, uint32_t v) {
        put_u24(at, v);
        bytes[at + 3] = static_cast<uint8_t>(v >> 24);
    }
};

// With a null answer this returns as soon as the write is done; otherwise answer must have room
// for eight bytes.
int32_t send(tqv650_context* ctx, const frame& f, uint8_t* answer) { return command(ctx, f.bytes, f.length, answer); }

// Waits for the answer but drops its content: success means that a response arrived, not that its
// bytes were checked.
int32_t send_waiting(tqv650_context* ctx, const frame& f) {
    uint8_t answer[8];
    return command(ctx, f.bytes, f.length, answer);
}

// Saturating conversion of a finite double (already truncated) to int64.
int64_t saturate_i64(double v) {
    // The literal rounds to 2^63 as a double, one above INT64_MAX, so >= catches the values whose
    // cast would be undefined.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// Waits for the command write with a deadline; cancels it when the receiver
// does not take it in time.
ft_status finish_write(tqv650_context* ctx) {
    const tqv650_d3xx_ops* ops = ctx->ops;
    const auto deadline = std::chrono::steady_clock::now() + WRITE_TIMEOUT;
    auto pause = std::chrono::microseconds(20);
    uint32_t transferred = 0;
    for (;;) {
        // The last argument 0 polls without blocking, which is what makes the deadline possible.
        // Status is read before the clock, so a write that finished late still counts.
        ft_status st = ops->ft_get_overlapped_result(ctx->usb, &ctx->command_record, &transferred, 0);
        if (st != FT_IO_INCOMPLETE) return st;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
        // Pauses grow 20, 40, 80 microseconds and so on up to 1 ms: a quick write is noticed early
        // and a slow one costs little processor time.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
    }
    ops->ft_abort_pipe(ctx->usb, PIPE_COMMAND_OUT);
    // Waits for the cancelled write to end before returning, because the write uses command_record
    // and a buffer on the stack of command(), which must not go away while it is in flight.
    ops->ft_get_overlapped_result(ctx->usb, &ctx->command_record, &transferred, 1);
    return FT_FAILED;
}

// std::to_chars writes no terminator, so one byte is held back for it. A 32-bit value needs at
// most 10 decimal or 8 hexadecimal digits, and hexadecimal comes out in lower case without a
// prefix.
void to_text(char (&dst)[16], uint32_t value, int base) {
    auto result = std::to_chars(dst, dst + sizeof dst - 1, value, base);
    *result.ptr = '\0';
}

}  // namespace

// Skips zero on wrap-around: after 0xFFFFFFFF comes 1.
uint32_t next_sequence(tqv650_context* ctx) {
    ++ctx->command_sequence;
    if (ctx->command_sequence == 0) ++ctx->command_sequence;
    return ctx->command_sequence;
}

// Text order equals numeric order while both versions have the same number of digits. Lower-case
// hex digits sort after decimal ones, so "22a" counts as newer than "225".
bool firmware_older(const tqv650_context* ctx, const char* version) { return strcmp(ctx->firmware, version) < 0; }

// Sends one frame and, if answer is not null, waits for the response that process_transfer takes
// out of the data packets. That makes a running acquisition thread a precondition for an answer.
// command_lock is held throughout, so a second command cannot take this one's response.
int32_t command(tqv650_context* ctx, const uint8_t* frame_bytes, uint32_t length, uint8_t* answer) {
    if (ctx->usb == nullptr || !ft_initialised(ctx->command_record)) return TQV650_ERR_NOT_OPEN;
    std::lock_guard<std::mutex> command_guard(ctx->command_lock);
    {
        std::lock_guard<std::mutex> lock(ctx->response_lock);
        // Cleared before the write: a response left from an earlier command would otherwise be
        // taken for this one's, and clearing after the write could discard a fast answer.
        ctx->response_ready = 0;
    }
    uint8_t buffer[32] = {};
    length = std::min<uint32_t>(length, sizeof buffer);
    memcpy(buffer, frame_bytes, length);
    uint32_t ignored = 0;
    ft_status st = ctx->ops->ft_write_pipe(ctx->usb, PIPE_COMMAND_OUT, buffer, length, &ignored, &ctx->command_record);
    if (st == FT_IO_PENDING) st = finish_write(ctx);
    if (st != FT_OK)
        return set_error(ctx, TQV650_ERR_USB, "command write failed (FT status %lu)", static_cast<unsigned long>(st));
    // Start, stop and reset leave here; for them success means only that the write was completed.
    if (answer == nullptr) return TQV650_OK;

    const auto deadline = std::chrono::steady_clock::now() + ANSWER_TIMEOUT;
    std::unique_lock<std::mutex> lock(ctx->response_lock);
    while (!ctx->response_ready) {
        // Checked under response_lock. The acquisition thread clears running, then passes through
        // that lock before it notifies, so its end is either seen here or wakes the wait below.
        if (ctx->running.load() == 0) {
            lock.unlock();
            return set_error(ctx, TQV650_ERR_USB, "acquisition stopped while waiting for a response");
        }
        // A response that arrives just as the deadline passes is still accepted, hence the second
        // look at response_ready.
        if (ctx->response_signal.wait_until(lock, deadline) == std::cv_status::timeout && !ctx->response_ready) {
            lock.unlock();
            if (ctx->running.load() == 0)
                return set_error(ctx, TQV650_ERR_USB, "acquisition stopped while waiting for a response");
            return set_error(ctx, TQV650_ERR_TIMEOUT, "no response from device");
        }
    }
    memcpy(answer, ctx->response_word, sizeof ctx->response_word);
    ctx->response_ready = 0;
    return TQV650_OK;
}

// Sends the whole control register, not one switch, so inputs, preamplifier, clock phase and
// antenna power share it and each change repeats the other settings. Bit 15 is masked off.
int32_t command_f5_switch(tqv650_context* ctx) {
    frame f(ctx, 12, OP_F5, 0x05);
    f.put_u16(6, ctx->control_register & 0x7FFF);
    return send_waiting(ctx, f);
}

}  // namespace tqv650_detail

using namespace tqv650_detail;

// Reads serial number and firmware version and keeps both as text in the context. The firmware
// checks in the other commands compare that text, so this has to run before them. out may be null;
// otherwise it needs 32 bytes, with the serial at 0 and the firmware at 16.
int32_t tqv650_get_version(tqv650_context* ctx, char* out) {
    uint8_t answer[8] = {};
    int attempt = 0;
    for (;; ++attempt) {
        if (attempt == VERSION_ATTEMPTS) return set_error(ctx, TQV650_ERR_TIMEOUT, "no version response from device");
        frame f(ctx, 8, OP_VERSION, 0x00);
        int32_t st = send(ctx, f, answer);
        if (st != TQV650_OK) return st;
        // An answer to some other command is dropped and the request is sent again, up to five
        // times in all. A failed send is not retried.
        if (answer[0] == OP_VERSION) break;
    }
    const uint32_t serial = answer[1] | answer[2] << 8 | answer[3] << 16;
    // Little-endian, then printed in base 16: bytes 0x25 0x02 0x00 0x00 give 0x225 and the text
    // "225", the form firmware_older expects.
    const uint32_t firmware =
        static_cast<uint32_t>(answer[4]) | answer[5] << 8 | answer[6] << 16 | static_cast<uint32_t>(answer[7]) << 24;
    to_text(ctx->serial, serial, 10);
    to_text(ctx->firmware, firmware, 16);
    if (out != nullptr) {
        memset(out, 0, 32);
        memcpy(out, ctx->serial, sizeof ctx->serial);
        memcpy(out + 16, ctx->firmware, sizeof ctx->firmware);
    }
    return TQV650_OK;
}

int32_t tqv650_set_phase(tqv650_context* ctx, int32_t magnitude, double degrees) {
    if (!std::isfinite(degrees)) return set_error(ctx, TQV650_ERR_INVALID, "phase must be a finite number of degrees");
    // 180 degrees correspond to 32768, and keeping the low 16 bits wraps whole turns: 90 gives
    // 0x4000, -90 gives 0xC000, and 360 gives 65536, sent as 0.
    const int64_t phase = saturate_i64(std::trunc(degrees * 32768.0 / 180.0));
    frame f(ctx, 12, OP_TUNE, 0x09);
    f.put_u16(6, static_cast<uint32_t>(magnitude) & 0xFFFF);
    f.put_u16(8, static_cast<uint32_t>(static_cast<uint64_t>(phase) & 0xFFFF));
    return send_waiting(ctx, f);
}

int32_t tqv650_stop(tqv650_context* ctx) {
    // The flag is cleared before the command goes out, so process_transfer stops filling the ring
    // even if the write fails. A second stop finds it clear and sends nothing.
    if (ctx->streaming.exchange(0) == 0) return TQV650_OK;
    frame f(ctx, 8, OP_STOP, 0x02);
    return send(ctx, f, nullptr);
}

int32_t tqv650_set_adc_clock(tqv650_context* ctx, int32_t internal, double clock_mhz) {
    if (!std::isfinite(clock_mhz))
        return set_error(ctx, TQV650_ERR_INVALID, "ADC clock must be a finite number of MHz");
    const double clock = std::clamp(clock_mhz, TQV650_ADC_CLOCK_MIN_MHZ, TQV650_ADC_CLOCK_MAX_MHZ);
    {
        // process_transfer reads this flag under the same lock to decide whether the status bits
        // tell the GPS lock.
        std::lock_guard<std::mutex> lock(ctx->stats_lock);
        ctx->clock_is_gpsdo = internal == 0 ? 1 : 0;
    }
    frame f(ctx, 8, OP_ADC_CLOCK, 0);
    uint8_t a, b;
    if (firmware_older(ctx, "222")) {
        if (clock != std::floor(clock))
            return set_error(ctx, TQV650_ERR_FIRMWARE, "ADC clock %s MHz needs firmware 222 or newer",
                             numtext::fixed(clock_mhz, 1).c_str());
        // Older firmware takes whole MHz in one byte and the clock source in the next.
        a = static_cast<uint8_t>(static_cast<uint32_t>(clock + 0.5));
        b = internal ? 1 : 0;
    } else {
        // Newer firmware takes tenths of a MHz in 15 bits, with the top bit of the second byte for
        // the internal clock. 122.9 gives 1229 = 0x4CD, sent as 0xCD 0x84 for internal or 0xCD
        // 0x04 for GPSDO. Adding 0.5 keeps a product just below 1229 from being cut to 1228.
        const uint32_t v = static_cast<uint32_t>(clock * 10.0 + 0.5);
        a = static_cast<uint8_t>(v & 0xFF);
        b = static_cast<uint8_t>((internal ? 0x80 : 0x00) | ((v >> 8) & 0x7F));
    }
    f.bytes[5] = a;
    f.bytes[6] = b;
    return send_waiting(ctx, f);
}

// Arguments are checked before anything is sent, and the host's idea of the stream changes only
// after the receiver has answered, so a refused or failed call leaves the frame layout as it was.
int32_t tqv650_set_operation_mode(tqv650_context* ctx, int32_t mode, int32_t decimation, int32_t iq_bits,
                                  int32_t* restart) {
    if (iq_bits != 16 && iq_bits != 24) return set_error(ctx, TQV650_ERR_INVALID, "iq_bits must be 16 or 24");
    if (decimation < 2 || decimation > 64 || (decimation & (decimation - 1)) != 0)
        return set_error(ctx, TQV650_ERR_INVALID, "decimation must be a power of two between 2 and 64");
    if (iq_bits == 24 && (mode == TQV650_MODE_ADC2 || mode == TQV650_MODE_SEPARATE) && firmware_older(ctx, "225"))
        return set_error(ctx, TQV650_ERR_FIRMWARE, "24-bit mode on HF2 needs firmware 225 or newer");
    // mode indexes y_by_mode below, so this check has to come first.
    if (mode < TQV650_MODE_ADC1 || mode > TQV650_MODE_DIVERSITY)
        return set_error(ctx, TQV650_ERR_INVALID, "unknown channel mode");
    static constexpr uint8_t y_by_mode[7] = {0x00, 0x00, 0x00, 0x01, 0x0A, 0x02, 0x03};
    // The low three bits hold the decimation step, 0 for 2 up to 5 for 64, and the flags sit above
    // them. Decimation 16 gives 3; with SEPARATE and 16-bit samples x becomes 0x33.
    uint8_t x = 0;
    for (int32_t d = decimation; d > 2; d >>= 1) ++x;  // log2(decimation) - 1
    if (mode == TQV650_MODE_ADC2) x |= 0x08;
    if (mode == TQV650_MODE_SEPARATE) x |= 0x10;
    if (iq_bits == 16) x |= 0x20;
    frame f(ctx, 12, OP_MODE, 0x01);
    f.bytes[6] = x;
    f.bytes[7] = y_by_mode[mode];
    uint8_t answer[8];
    int32_t st = send(ctx, f, answer);
    if (st != TQV650_OK) return st;
    // Tells the caller that the stream must be restarted; activateStream then sends a stop before
    // its start.
    if (restart != nullptr) *restart = answer[1] != 0 ? 1 : 0;
    const int32_t channels = tqv650_mode_channel_count(mode);
    ctx->channels.store(channels);
    ctx->iq_bits.store(iq_bits);
    ctx->frame_bytes.store(iq_bits / 8 * 2 * channels);
    // Back to one output per device channel in order, so a caller's own output map must be set
    // again after each mode command.
    ctx->output_map[0].store(0);
    ctx->output_map[1].store(1);
    ctx->outputs.store(channels);
    return TQV650_OK;
}

// Host side only: sets the same layout fields as the mode command but sends nothing to the
// receiver.
int32_t tqv650_set_stream_format(tqv650_context* ctx, int32_t channels, int32_t iq_bits) {
    if (channels != 1 && channels != 2) return set_error(ctx, TQV650_ERR_INVALID, "channels must be 1 or 2");
    if (iq_bits != 16 && iq_bits != 24) return set_error(ctx, TQV650_ERR_INVALID, "iq_bits must be 16 or 24");
    ctx->channels.store(channels);
    ctx->iq_bits.store(iq_bits);
    ctx->frame_bytes.store(channels * iq_bits / 8 * 2);
    ctx->output_map[0].store(0);
    ctx->output_map[1].store(1);
    ctx->outputs.store(channels);
    return TQV650_OK;
}

int32_t tqv650_set_lo(tqv650_context* ctx, int32_t channel, uint32_t frequency_hz) {
    uint8_t which;
    if (channel < 0)
        which = 2;
    else if (channel == 0)
        which = 0;
    else if (channel == 1)
        which = 1;
    else
        return set_error(ctx, TQV650_ERR_INVALID, "channel must be 0, 1 or -1");
    frame f(ctx, 12, OP_TUNE, which);
    // Whole hertz, little-endian: 7100000 is 0x6C5660 and goes out as 0x60 0x56 0x6C 0x00.
    f.put_u32(6, frequency_hz);
    return send_waiting(ctx, f);
}

int32_t tqv650_set_attenuation(tqv650_context* ctx, int32_t adc_index, int32_t db) {
    if (adc_index != 0 && adc_index != 1) return set_error(ctx, TQV650_ERR_INVALID, "adc_index must be 0 or 1");
    const int32_t a = std::clamp(db, TQV650_ATTENUATION_MIN_DB, TQV650_ATTENUATION_MAX_DB);
    frame f(ctx, 12, OP_F5, adc_index == 0 ? 0x01 : 0x02);
    // The byte carries the attenuation plus 7, so 10 dB is sent as 17.
    f.bytes[6] = static_cast<uint8_t>(a + 7);
    return send_waiting(ctx, f);
}

int32_t tqv650_set_auto_attenuation(tqv650_context* ctx, int32_t threshold, uint32_t hold_clocks, int32_t factor_ch1,
                                    int32_t factor_ch2) {
    if (firmware_older(ctx, "225"))
        return set_error(ctx, TQV650_ERR_FIRMWARE, "automatic attenuation needs firmware 225 or newer");
    // The threshold travels in the parameter byte; applyAutoAttenuation passes 0 when gain mode is
    // off. The payload packs 24 bits of hold time at 6 and the two factors at 9 and 11, without
    // padding between them.
    frame f(ctx, 16, OP_AUTO_ATT, static_cast<uint8_t>(std::clamp(threshold, 0, TQV650_AUTO_ATT_THRESHOLD_MAX)));
    f.put_u24(6, std::min(hold_clocks, TQV650_AUTO_ATT_HOLD_MAX));
    f.put_u16(9, static_cast<uint32_t>(factor_ch1) & 0xFFFF);
    f.put_u16(11, static_cast<uint32_t>(factor_ch2) & 0xFFFF);
    return send_waiting(ctx, f);
}

int32_t tqv650_set_clock_correction(tqv650_context* ctx, double trim_hz) {
    if (!std::isfinite(trim_hz)) return set_error(ctx, TQV650_ERR_INVALID, "clock trim must be a finite number of Hz");
    // Tenths of a hertz, cut toward zero: 12.34 Hz gives 123, and -0.5 Hz gives -5, sent as
    // 0xFFFB.
    int64_t t = saturate_i64(std::trunc(trim_hz * 10.0));
    if (t >= 32768 && t <= INT64_MAX - 32768) t += 32768;
    frame f(ctx, 12, OP_F5, 0x00);
    f.put_u16(6, static_cast<uint32_t>(static_cast<uint64_t>(t) & 0xFFFF));
    return send_waiting(ctx, f);
}

namespace {

// Control-register bits.
constexpr uint16_t REG_ADC2_CLOCK_INVERTED = 1u << 0;
constexpr uint16_t REG_ADC1_VHF = 1u << 1;
constexpr uint16_t REG_ADC2_HF2 = 1u << 2;
// Bits 3 to 6, between this one and the inputs, belong to the antenna power setter.
constexpr uint16_t REG_VHF_PREAMP = 1u << 7;

// Changes only the host's copy of the register; command_f5_switch has to follow for the receiver
// to see it.
void set_bit(tqv650_context* ctx, uint16_t bit, bool on) {
    if (on)
        ctx->control_register |= bit;
    else
        ctx->control_register &= static_cast<uint16_t>(~bit);
}

}  // namespace

int32_t tqv650_set_adc2_clock_phase(tqv650_context* ctx, int32_t inverted) {
    set_bit(ctx, REG_ADC2_CLOCK_INVERTED, inverted != 0);
    return command_f5_switch(ctx);
}

int32_t tqv650_set_input_adc1(tqv650_context* ctx, int32_t input) {
    // Refused before the register is touched, so a bad value cannot go out with a later switch
    // command.
    if (input != TQV650_INPUT_HF1 && input != TQV650_INPUT_VHF)
        return set_error(ctx, TQV650_ERR_INVALID, "ADC1 input must be HF1 or VHF");
    set_bit(ctx, REG_ADC1_VHF, input == TQV650_INPUT_VHF);
    return command_f5_switch(ctx);
}

int32_t tqv650_set_input_adc2(tqv650_context* ctx, int32_t input) {
    if (input != TQV650_INPUT_ADC1 && input != TQV650_INPUT_HF2)
        return set_error(ctx, TQV650_ERR_INVALID, "ADC2 input must be HF2 or ADC1");
    set_bit(ctx, REG_ADC2_HF2, input == TQV650_INPUT_HF2);
    return command_f5_switch(ctx);
}

int32_t tqv650_set_vhf_preamp(tqv650_context* ctx, int32_t on) {
    set_bit(ctx, REG_VHF_PREAMP, on != 0);
    return command_f5_switch(ctx);
}

int32_t tqv650_set_antenna_power(tqv650_context* ctx, int32_t channel, int32_t mode) {
    if (channel != 0 && channel != 1) return set_error(ctx, TQV650_ERR_INVALID, "channel must be 0 or 1");
    // Two neighbouring bits per channel: 3 and 4 for channel 0, 5 and 6 for channel 1. On channel
    // 1, 12 V sets 0x20 and control mode 0x60.
    const int shift = channel == 0 ? 3 : 5;
    const uint16_t low = static_cast<uint16_t>(1u << shift);
    const uint16_t high = static_cast<uint16_t>(1u << (shift + 1));
    if (mode == TQV650_ANTENNA_POWER_OFF) {
        set_bit(ctx, low, false);
        set_bit(ctx, high, false);
    } else if (mode == TQV650_ANTENNA_POWER_12V) {
        set_bit(ctx, low, true);
        set_bit(ctx, high, false);
    } else if (mode == TQV650_ANTENNA_POWER_CONTROL) {
        set_bit(ctx, low, true);
        set_bit(ctx, high, true);
    } else {
        return set_error(ctx, TQV650_ERR_INVALID, "unknown antenna power mode");
    }
    return command_f5_switch(ctx);
}

int32_t tqv650_send_uart(tqv650_context* ctx, int32_t channel, uint32_t word) {
    if (channel != 0 && channel != 1) return set_error(ctx, TQV650_ERR_INVALID, "channel must be 0 or 1");
    frame f(ctx, 12, OP_F5, channel == 0 ? 0x06 : 0x07);
    // Bits of word beyond TQV650_UART_WORD_MAX are dropped without an error.
    f.put_u16(6, word & TQV650_UART_WORD_MAX);
    return send_waiting(ctx, f);
}

int32_t tqv650_reset_device(tqv650_context* ctx) {
    frame f(ctx, 8, OP_RESET, 0x00);
    // Does not wait for an answer, so success does not mean that the reset has finished.
    return send(ctx, f, nullptr);
}

// Only sends the command; it leaves ctx->streaming alone, and process_transfer stores no payload
// until that flag is set.
int32_t tqv650_detail::start_command(tqv650_context* ctx) {
    frame f(ctx, 8, OP_START, 0x02);
    return send(ctx, f, nullptr);
}
