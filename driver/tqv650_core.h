// Driver core of the TQV650 receiver: plain functions over one context per
// open receiver. Every function that can fail returns a status code (0 or one
// of the negative TQV650_ERR_* values) and usually leaves a message in the
// context's last-error text.
#pragma once

#include <cstddef>
#include <cstdint>

// Status codes.
enum : int32_t {
    TQV650_OK = 0,
    TQV650_ERR_NO_DEVICE = -1,  // "no TQV650 device found"
    TQV650_ERR_IN_USE = -2,     // "device is already opened by another process"
    TQV650_ERR_OPEN = -3,       // "failed to open device"
    TQV650_ERR_USB = -4,        // "USB transfer failed"
    TQV650_ERR_TIMEOUT = -5,    // "timed out waiting for the device"
    TQV650_ERR_NOT_OPEN = -6,   // "device is not open"
    TQV650_ERR_INVALID = -7,    // "invalid argument"
    TQV650_ERR_FIRMWARE = -8,   // "not supported by this firmware version"
    TQV650_ERR_NO_MEMORY = -9,  // "out of memory"
};

// Receiver inputs.
enum : int32_t {
    TQV650_INPUT_HF1 = 0,
    TQV650_INPUT_HF2 = 1,
    TQV650_INPUT_VHF = 2,
    TQV650_INPUT_ADC1 = 3,
};

// Channel modes (operation mode of the receiver).
enum : int32_t {
    TQV650_MODE_ADC1 = 0,
    TQV650_MODE_ADC2 = 1,
    TQV650_MODE_SEPARATE = 2,
    TQV650_MODE_PARALLEL = 3,
    TQV650_MODE_SERIAL_U = 4,
    TQV650_MODE_SERIAL_L = 5,
    TQV650_MODE_DIVERSITY = 6,
};

// Antenna power modes.
enum : int32_t {
    TQV650_ANTENNA_POWER_OFF = 0,
    TQV650_ANTENNA_POWER_12V = 1,
    TQV650_ANTENNA_POWER_CONTROL = 2,
};

// Output formats of a read.
enum : int32_t {
    TQV650_FORMAT_CF32 = 0,  // pairs of 32-bit floats I, Q
    TQV650_FORMAT_CS32 = 1,  // pairs of signed 32-bit integers
    TQV650_FORMAT_CS16 = 2,  // pairs of signed 16-bit integers
};

// Bytes of sample payload in one data packet.
constexpr uint32_t TQV650_PACKET_BYTES = 4096;
constexpr uint32_t TQV650_PAYLOAD_BYTES = 4080;

// The ranges the receiver commands hold their values to: a value beyond one
// is sent as the nearest limit.
constexpr double TQV650_ADC_CLOCK_MIN_MHZ = 70.0;
constexpr double TQV650_ADC_CLOCK_MAX_MHZ = 200.0;
constexpr int32_t TQV650_ATTENUATION_MIN_DB = -7;
constexpr int32_t TQV650_ATTENUATION_MAX_DB = 28;
constexpr int32_t TQV650_AUTO_ATT_THRESHOLD_MAX = 5;     // threshold index 0 .. 5
constexpr uint32_t TQV650_AUTO_ATT_HOLD_MAX = 0xFFFFFF;  // ADC clocks, 24 bits
constexpr uint32_t TQV650_UART_WORD_MAX = 0x7FFF;        // 15 bits
constexpr uint32_t TQV650_PHASE_MAGNITUDE_MAX = 0xFFFF;  // 16 bits, 8192 is unity

// Upper limits of the open parameters: the host ring itself is at most
// 4 GiB, so the requested ring bytes must stay below that.
constexpr uint64_t TQV650_MAX_RING_BYTES = 4ull << 30;  // 4 GiB
constexpr int32_t TQV650_MAX_TRANSFERS = 4096;

// Per-receiver record; opaque to callers.
struct tqv650_context;

// Open parameters; a null record means all defaults and no serial.
struct tqv650_open_params {
    const char* serial = nullptr;  // null or empty: the first listed receiver
    int32_t transfers = 0;         // below 1: 256
    int32_t transfer_bytes = 0;    // below 1: 65536; must be a multiple of 4096
    uint64_t ring_bytes = 0;       // 0: 64 MiB
};

// Why a listed receiver could not be opened, where that is known.
enum : uint32_t {
    TQV650_CAUSE_UNKNOWN = 0,
    TQV650_CAUSE_NO_PERMISSION = 1,  // the user may not open the USB device
    TQV650_CAUSE_BUSY = 2,           // another program or driver holds it
};

// One listed receiver.
struct tqv650_device_info {
    char serial[16];       // empty for a receiver that could not be opened
    char description[64];  // USB product text
    uint32_t in_use;       // 1: could not be opened (held by another process)
    uint32_t cause;        // with in_use: why, one of TQV650_CAUSE_*
};

// Filled by every read that is given one.
struct tqv650_read_status {
    uint64_t frames_lost;  // frames lost since the previous report
    uint32_t overrun;      // 1: the ring overflowed since the previous report
    uint64_t frames_read;  // frames delivered since the stream started, before this read
};

// Filled by the status read.
struct tqv650_telemetry {
    double temperature;  // running average in degrees Celsius; 50.0 until known
    uint32_t gps_locked;
    uint32_t clock_is_gpsdo;
    uint64_t ovf_adc1;           // since the previous status read
    uint64_t ovf_adc2;           // since the previous status read
    uint64_t auto_att;           // since the previous status read
    uint64_t packets;            // since open
    uint64_t packets_lost;       // since start
    uint64_t packets_overrun;    // since start
    uint64_t first_loss_index;   // since start; 0 = none
    uint64_t max_gap;            // since start
    uint32_t ring_peak_percent;  // since the previous status read
};

// --- status and errors -----------------------------------------------------
const char* tqv650_status_string(int32_t code);
// The context's last-error text ("no device" for a null context). The text is
// a copy private to the calling thread, valid until its next call.
const char* tqv650_last_error(tqv650_context* ctx);
// Message of the last failed open (copy private to the calling thread).
const char* tqv650_last_open_error();
// Receives explanations that a status code cannot carry, such as why a listed
// receiver could not be opened or claimed (the USB error and what it usually
// means). Called on the thread that enumerates or opens; null for none.
using tqv650_warning_handler = void (*)(const char* text);
void tqv650_set_warning_handler(tqv650_warning_handler handler);

// --- life of a receiver ----------------------------------------------------
// Lists up to max_count receivers into out (null: only count them).
int32_t tqv650_enumerate(tqv650_device_info* out, int32_t max_count);
int32_t tqv650_open(const tqv650_open_params* params, tqv650_context** out);
void tqv650_close(tqv650_context* ctx);

// --- stream ----------------------------------------------------------------
int32_t tqv650_set_output_map(tqv650_context* ctx, const int32_t* map, int32_t count);
int32_t tqv650_start(tqv650_context* ctx);
int32_t tqv650_stop(tqv650_context* ctx);
// Converts up to frames frames into buffers[0 .. outputs-1]; returns the frames
// written into each buffer or a negative status. timeout_us bounds the wait
// for the first frame.
int32_t tqv650_read(tqv650_context* ctx, void* const* buffers, int32_t frames, int32_t format, int64_t timeout_us,
                    tqv650_read_status* status);
int32_t tqv650_get_status(tqv650_context* ctx, tqv650_telemetry* out);
int32_t tqv650_mode_channel_count(int32_t mode);

// --- receiver commands -----------------------------------------------------
// out (32 bytes or null): serial in bytes 0-15, firmware in bytes 16-31.
int32_t tqv650_get_version(tqv650_context* ctx, char* out);
int32_t tqv650_set_phase(tqv650_context* ctx, int32_t magnitude, double degrees);
int32_t tqv650_set_adc_clock(tqv650_context* ctx, int32_t internal, double clock_mhz);
// restart (may be null) receives 1 when the stream must be stopped and
// started again for the new mode.
int32_t tqv650_set_operation_mode(tqv650_context* ctx, int32_t mode, int32_t decimation, int32_t iq_bits,
                                  int32_t* restart);
int32_t tqv650_set_stream_format(tqv650_context* ctx, int32_t channels, int32_t iq_bits);
// channel 0, 1, or negative for both.
int32_t tqv650_set_lo(tqv650_context* ctx, int32_t channel, uint32_t frequency_hz);
int32_t tqv650_set_attenuation(tqv650_context* ctx, int32_t adc_index, int32_t db);
int32_t tqv650_set_auto_attenuation(tqv650_context* ctx, int32_t threshold, uint32_t hold_clocks, int32_t factor_ch1,
                                    int32_t factor_ch2);
int32_t tqv650_set_clock_correction(tqv650_context* ctx, double trim_hz);
int32_t tqv650_set_adc2_clock_phase(tqv650_context* ctx, int32_t inverted);
int32_t tqv650_set_input_adc1(tqv650_context* ctx, int32_t input);
int32_t tqv650_set_input_adc2(tqv650_context* ctx, int32_t input);
int32_t tqv650_set_vhf_preamp(tqv650_context* ctx, int32_t on);
int32_t tqv650_set_antenna_power(tqv650_context* ctx, int32_t channel, int32_t mode);
int32_t tqv650_send_uart(tqv650_context* ctx, int32_t channel, uint32_t word);
int32_t tqv650_reset_device(tqv650_context* ctx);
