// Driver core: status texts, last-error texts, enumeration, open, close and
// the telemetry read.
#include "tqv650_core_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

using namespace tqv650_detail;

namespace {

// Guards the pipe layer's module-wide device list (listing, reading it,
// opening by index) and the last open error.
std::mutex g_module_lock;
// The text survives the failed open that produced it, since the context is already deleted by the
// time a caller can ask for the reason.
char g_open_error[ERROR_TEXT_BYTES] = {};

// One buffer per thread serves both tqv650_last_error and tqv650_last_open_error, so a call to
// either overwrites the text the other returned to the same thread.
thread_local char t_error_copy[ERROR_TEXT_BYTES];

// The timeout message in start_acquisition spells out "3 s" as plain text, so the two have to
// change together.
constexpr auto FIRST_PACKET_TIMEOUT = std::chrono::seconds(3);
constexpr auto FIRST_PACKET_POLL = std::chrono::milliseconds(10);

// Copies at most size - 1 characters and always terminates, so a 16-byte target keeps 15
// characters of a longer text. The source needs no terminator within those bytes. The size must be
// at least 1, because size - 1 would wrap around at zero.
void copy_text(char* dst, size_t size, const char* src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Takes g_module_lock, which is not recursive, so code already holding it must not call this. That
// is why open_device records its failures in the context through set_error, and tqv650_open copies
// the text across after the lock is released.
void set_open_error(const char* text) {
    std::lock_guard<std::mutex> lock(g_module_lock);
    copy_text(g_open_error, sizeof g_open_error, text);
}

// Reduces the driver status noted for a listed device to a cause code that callers can test.
// Statuses other than the two named here are reported as unknown.
uint32_t cause_of(ft_status refusal) {
    switch (refusal) {
        case FT_ACCESS_DENIED:
            return TQV650_CAUSE_NO_PERMISSION;
        case FT_DEVICE_BUSY:
            return TQV650_CAUSE_BUSY;
        default:
            return TQV650_CAUSE_UNKNOWN;
    }
}

// Fails an open before the context's locks exist: text into the open error.
int32_t fail_early(tqv650_context* ctx, int32_t code, const char* text) {
    // A plain delete is enough here, because the ring, USB handle, slots and thread do not exist
    // yet. Later failures have to go through tqv650_close. A null text leaves the open error as it
    // was.
    delete ctx;
    if (text != nullptr) set_open_error(text);
    return code;
}

}  // namespace

namespace tqv650_detail {

// Stores a printf-style message in the context and hands back the code unchanged, so callers can
// report and return in one statement. A null context drops the message but still passes the code
// on. Text longer than the buffer is cut off by vsnprintf.
int32_t set_error(tqv650_context* ctx, int32_t code, const char* format, ...) {
    if (ctx == nullptr) return code;
    // Formatting into a local buffer keeps the lock short and lets readers of last_error see
    // either the old or the new message, never a half-written one.
    char text[ERROR_TEXT_BYTES];
    va_list args;
    va_start(args, format);
    int written = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (written < 0) text[0] = '\0';
    std::lock_guard<std::mutex> lock(ctx->error_lock);
    memcpy(ctx->last_error, text, sizeof text);
    return code;
}

// Returns the smallest power of two above the requested bytes, or 0 when the request is too large.
// The power of two is what lets ring_allocate derive a mask from the size.
uint64_t ring_size_for(uint64_t bytes) {
    // The limit is on the ring itself: a request of 4 GiB already needs an
    // 8 GiB ring (one byte always stays free).
    if (bytes >= TQV650_MAX_RING_BYTES) return 0;
    // A request of 65535 bytes gives a ring of 65536, but 65536 bytes gives 131072, because the
    // free byte no longer fits. The largest accepted request, 4 GiB - 1, ends at exactly 4 GiB.
    uint64_t size = 1;
    while (size < bytes + 1) size <<= 1;
    return size;
}

int32_t ring_allocate(tqv650_context* ctx, uint64_t bytes) {
    uint64_t size = ring_size_for(bytes);
    if (size == 0) return TQV650_ERR_INVALID;
    ctx->ring = new (std::nothrow) uint8_t[size];
    if (ctx->ring == nullptr) return TQV650_ERR_NO_MEMORY;
    ctx->ring_size = size;
    // With a power-of-two size, ANDing a position with size - 1 wraps it into the ring: for 65536
    // the mask is 65535, and position 65540 lands on offset 4.
    ctx->ring_mask = size - 1;
    // Relaxed stores suffice because the acquisition thread is created later, and thread creation
    // makes these writes visible to it.
    ctx->head.store(0, std::memory_order_relaxed);
    ctx->tail.store(0, std::memory_order_relaxed);
    return TQV650_OK;
}

}  // namespace tqv650_detail

// Returns string literals, so the pointer stays valid for good, unlike the texts from
// tqv650_last_error. Values outside the status list, such as a positive count from
// tqv650_enumerate, give "unknown error".
const char* tqv650_status_string(int32_t code) {
    switch (code) {
        case TQV650_OK:
            return "ok";
        case TQV650_ERR_NO_DEVICE:
            return "no TQV650 device found";
        case TQV650_ERR_IN_USE:
            return "device is already opened by another process";
        case TQV650_ERR_OPEN:
            return "failed to open device";
        case TQV650_ERR_USB:
            return "USB transfer failed";
        case TQV650_ERR_TIMEOUT:
            return "timed out waiting for the device";
        case TQV650_ERR_NOT_OPEN:
            return "device is not open";
        case TQV650_ERR_INVALID:
            return "invalid argument";
        case TQV650_ERR_FIRMWARE:
            return "not supported by this firmware version";
        case TQV650_ERR_NO_MEMORY:
            return "out of memory";
        default:
            return "unknown error";
    }
}

const char* tqv650_last_error(tqv650_context* ctx) {
    if (ctx == nullptr) return "no device";
    std::lock_guard<std::mutex> lock(ctx->error_lock);
    // Copying under the lock means a set_error on another thread cannot alter the text while the
    // caller reads it.
    memcpy(t_error_copy, ctx->last_error, sizeof t_error_copy);
    return t_error_copy;
}

const char* tqv650_last_open_error() {
    std::lock_guard<std::mutex> lock(g_module_lock);
    memcpy(t_error_copy, g_open_error, sizeof t_error_copy);
    return t_error_copy;
}

void tqv650_set_warning_handler(tqv650_warning_handler handler) { tqv650_d3xx_set_notice_handler(handler); }

// Only the separate mode yields two channels; every other value, including one outside the mode
// list, counts as one.
int32_t tqv650_mode_channel_count(int32_t mode) { return mode == TQV650_MODE_SEPARATE ? 2 : 1; }

int32_t tqv650_enumerate(tqv650_device_info* out, int32_t max_count) {
    const tqv650_d3xx_ops* ops = tqv650_d3xx();
    // Held across both list calls, since another thread listing in between would replace the
    // shared device list that the count belongs to.
    std::lock_guard<std::mutex> lock(g_module_lock);
    uint32_t count = 0;
    if (ops->ft_create_device_info_list(&count) != FT_OK) return TQV650_ERR_USB;
    if (count == 0) return 0;
    std::unique_ptr<ft_device_info[]> list(new (std::nothrow) ft_device_info[count]);
    if (!list) return TQV650_ERR_NO_MEMORY;
    // Entries start zeroed, so a field the library leaves untouched reads as zero or empty text.
    memset(list.get(), 0, sizeof(ft_device_info) * count);
    if (ops->ft_get_device_info_list(list.get(), &count) != FT_OK) return TQV650_ERR_USB;
    if (count == 0 || max_count < 1) return 0;
    // The limit applies even when only counting: with three receivers listed and max_count 2, the
    // result is 2 whether or not out is null.
    int32_t n = count < static_cast<uint32_t>(max_count) ? static_cast<int32_t>(count) : max_count;
    if (out == nullptr) return n;
    for (int32_t i = 0; i < n; ++i) {
        copy_text(out[i].serial, sizeof out[i].serial, list[i].serial);
        copy_text(out[i].description, sizeof out[i].description, list[i].description);
        out[i].in_use = list[i].flags & FT_FLAGS_OPENED;
        out[i].cause = out[i].in_use ? cause_of(list[i].open_status) : TQV650_CAUSE_UNKNOWN;
    }
    return n;
}

namespace {

// Steps of open that use the module-wide device list: choose the receiver
// and open it. Returns 0 or a status with the context's message set.
int32_t open_device(tqv650_context* ctx, const char* serial) {
    const tqv650_d3xx_ops* ops = ctx->ops;
    const char* library = tqv650_d3xx_library();
    // Stays locked until ft_create returns, because the index found below refers to this listing
    // and a new listing from another thread could renumber the devices. set_error takes the
    // context's error_lock inside it, so the order is module lock first, then error lock.
    std::lock_guard<std::mutex> lock(g_module_lock);
    uint32_t count = 0;
    ft_status st = ops->ft_create_device_info_list(&count);
    if (st != FT_OK)
        return set_error(ctx, TQV650_ERR_USB, "%s failed to list the D3XX devices (FT status %lu)", library,
                         static_cast<unsigned long>(st));
    if (count == 0) return set_error(ctx, TQV650_ERR_NO_DEVICE, "no D3XX devices found (library %s)", library);
    std::unique_ptr<ft_device_info[]> list(new (std::nothrow) ft_device_info[count]);
    if (!list) return TQV650_ERR_NO_MEMORY;
    memset(list.get(), 0, sizeof(ft_device_info) * count);
    st = ops->ft_get_device_info_list(list.get(), &count);
    if (st != FT_OK)
        return set_error(ctx, TQV650_ERR_USB, "%s failed to read the D3XX device list (FT status %lu)", library,
                         static_cast<unsigned long>(st));
    if (count == 0) return set_error(ctx, TQV650_ERR_NO_DEVICE, "no TQV650 device matched");
    int32_t index = 0;
    if (serial != nullptr && serial[0] != '\0') {
        index = -1;
        for (uint32_t i = 0; i < count; ++i) {
            // The extra zero byte terminates a serial that fills its whole field, so strcmp
            // compares the complete serial and cannot run past the array.
            char listed[sizeof list[i].serial + 1] = {};
            memcpy(listed, list[i].serial, sizeof list[i].serial);
            if (strcmp(listed, serial) == 0) {
                index = static_cast<int32_t>(i);
                break;
            }
        }
        if (index < 0) return set_error(ctx, TQV650_ERR_NO_DEVICE, "no TQV650 device matched");
    }
    const ft_device_info& chosen = list[index];
    char chosen_serial[sizeof chosen.serial];
    copy_text(chosen_serial, sizeof chosen_serial, chosen.serial);
    if (chosen.flags & FT_FLAGS_OPENED) {
        // Where the listing learnt why, the message says so.
        if (const char* meaning = tqv650_d3xx_status_meaning(chosen.open_status))
            return set_error(ctx, TQV650_ERR_IN_USE, "device %s cannot be opened: %s", chosen_serial, meaning);
        return set_error(ctx, TQV650_ERR_IN_USE, "device %s is already opened by another process", chosen_serial);
    }
    copy_text(ctx->serial, sizeof ctx->serial, chosen_serial);
    ft_handle* handle = nullptr;
    st = ops->ft_create(index, 0, &handle);
    // A null handle counts as failure even with FT_OK, since every later call needs the handle.
    // Leaving usb null tells tqv650_close to skip the abort, stream pipe and close calls.
    if (st != FT_OK || handle == nullptr) {
        ctx->usb = nullptr;
        if (const char* meaning = tqv650_d3xx_status_meaning(st))
            return set_error(ctx, TQV650_ERR_OPEN, "FT_Create failed: %s", meaning);
        return set_error(ctx, TQV650_ERR_OPEN, "FT_Create failed");
    }
    ctx->usb = handle;
    return TQV650_OK;
}

// Slots, command record, stream pipe, acquisition thread, first packet.
int32_t start_acquisition(tqv650_context* ctx) {
    const tqv650_d3xx_ops* ops = ctx->ops;
    ctx->slots = new (std::nothrow) transfer_slot[ctx->transfers];
    if (ctx->slots == nullptr) return TQV650_ERR_NO_MEMORY;
    for (int32_t i = 0; i < ctx->transfers; ++i) {
        transfer_slot& slot = ctx->slots[i];
        slot.buffer = new (std::nothrow) uint8_t[ctx->transfer_bytes];
        if (slot.buffer == nullptr) return TQV650_ERR_NO_MEMORY;
        if (ops->ft_initialize_overlapped(ctx->usb, &slot.record) != FT_OK) {
            delete[] slot.buffer;
            // Cleared after the delete because tqv650_close also frees each slot's buffer and
            // would otherwise free this one twice.
            slot.buffer = nullptr;
            return set_error(ctx, TQV650_ERR_USB, "FT_InitializeOverlapped failed");
        }
    }
    if (ops->ft_initialize_overlapped(ctx->usb, &ctx->command_record) != FT_OK)
        return set_error(ctx, TQV650_ERR_USB, "FT_InitializeOverlapped failed for the command pipe");
    // The stream size has to match the size each slot buffer was allocated with, so both use
    // transfer_bytes.
    ops->ft_set_stream_pipe(ctx->usb, 0, 0, PIPE_DATA_IN, static_cast<uint32_t>(ctx->transfer_bytes));

    // Both flags are set before the thread exists; setting them afterwards could overwrite a
    // change the new thread had already made.
    ctx->running.store(1);
    ctx->stop.store(0);
    try {
        ctx->acquisition = std::thread(acquisition_thread, ctx);
        // tqv650_close joins only when this is set, so a failed thread creation does not lead to
        // joining a thread that never ran.
        ctx->thread_started = true;
    } catch (...) {
        ctx->running.store(0);
        return set_error(ctx, TQV650_ERR_USB, "failed to start the acquisition thread");
    }

    // The receiver sends packets without a start command; wait for the first.
    const auto deadline = std::chrono::steady_clock::now() + FIRST_PACKET_TIMEOUT;
    for (;;) {
        {
            // The inner scope releases stats_lock before the sleep below, so the wait does not
            // block others who update or read the counters.
            std::lock_guard<std::mutex> lock(ctx->stats_lock);
            if (ctx->packets != 0) break;
        }
        // Gives up at once when acquisition has ended with nothing in flight, instead of waiting
        // out the deadline. The packet count is tested first, so a packet already counted still
        // makes the open succeed.
        if (ctx->running.load() == 0 && ctx->active_transfers.load() == 0)
            return set_error(ctx, TQV650_ERR_USB,
                             "no USB transfer could be submitted; the kernel limits USB transfer "
                             "memory (usbcore.usbfs_memory_mb)");
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return set_error(ctx, TQV650_ERR_TIMEOUT, "no data from the device after 3 s");
        // Sleeps for the shorter of the poll interval and the time left: with 4 ms to go it sleeps
        // 4 ms, not 10, and then makes one last check.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, FIRST_PACKET_POLL));
    }
    return TQV650_OK;
}

}  // namespace

// Fills in defaults, checks the parameters, then runs the steps in order, each only if the one
// before succeeded: ring, device, acquisition, version query. On success the caller owns the
// context and must pass it to tqv650_close. On failure *out is left untouched and everything built
// so far is released.
int32_t tqv650_open(const tqv650_open_params* params, tqv650_context** out) {
    if (out == nullptr) return TQV650_ERR_INVALID;
    const tqv650_d3xx_ops* ops = tqv650_d3xx();
    if (ops == nullptr) {
        set_open_error(tqv650_d3xx_error());
        return TQV650_ERR_NO_DEVICE;
    }
    tqv650_context* ctx = new (std::nothrow) tqv650_context();
    if (ctx == nullptr) return TQV650_ERR_NO_MEMORY;
    ctx->ops = ops;

    const char* serial = params ? params->serial : nullptr;
    int32_t transfers = params ? params->transfers : 0;
    int32_t transfer_bytes = params ? params->transfer_bytes : 0;
    uint64_t ring_bytes = params ? params->ring_bytes : 0;
    if (transfers < 1) transfers = DEFAULT_TRANSFERS;
    if (transfer_bytes < 1) transfer_bytes = DEFAULT_TRANSFER_BYTES;
    if (ring_bytes == 0) ring_bytes = DEFAULT_RING_BYTES;
    // Transfers must hold whole packets: 65536 is 16 packets and passes, while 6000 leaves a
    // remainder of 1904 and is refused.
    if (transfer_bytes % static_cast<int32_t>(TQV650_PACKET_BYTES) != 0)
        return fail_early(ctx, TQV650_ERR_INVALID, nullptr);
    if (transfers > TQV650_MAX_TRANSFERS) return fail_early(ctx, TQV650_ERR_INVALID, "transfers must be at most 4096");
    if (ring_size_for(ring_bytes) == 0)
        return fail_early(ctx, TQV650_ERR_INVALID, "requested ring size must be below 4 GiB");
    ctx->transfers = transfers;
    ctx->transfer_bytes = transfer_bytes;

    int32_t status = ring_allocate(ctx, ring_bytes);
    if (status == TQV650_OK) status = open_device(ctx, serial);
    if (status == TQV650_OK) status = start_acquisition(ctx);
    if (status == TQV650_OK) status = tqv650_get_version(ctx, nullptr);
    if (status == TQV650_OK) {
        ctx->control_register = 0;
        command_f5_switch(ctx);
        // Magnitude 8192 is unity, so with 0 degrees the receiver starts without scaling or phase
        // rotation.
        tqv650_set_phase(ctx, 8192, 0.0);
        int32_t active = ctx->active_transfers.load();
        // Fewer transfers than requested is not a failure: the open still returns TQV650_OK, and
        // the note, for example 200 of 256, can be read through tqv650_last_error.
        if (active < ctx->transfers)
            set_error(ctx, TQV650_OK,
                      "only %d of %d USB transfers could be submitted; the kernel limits USB "
                      "transfer memory (usbcore.usbfs_memory_mb)",
                      static_cast<int>(active), static_cast<int>(ctx->transfers));
        *out = ctx;
        return TQV650_OK;
    }
    // The message is copied out first because tqv650_close deletes the context that holds it.
    char message[ERROR_TEXT_BYTES];
    {
        std::lock_guard<std::mutex> lock(ctx->error_lock);
        memcpy(message, ctx->last_error, sizeof message);
    }
    set_open_error(message);
    tqv650_close(ctx);
    return status;
}

// Releases a fully or partly opened context, which is why each resource is tested before it is
// freed. The context is gone afterwards, so no other thread may still be using it. A null context
// is ignored.
void tqv650_close(tqv650_context* ctx) {
    if (ctx == nullptr) return;
    const tqv650_d3xx_ops* ops = ctx->ops;
    if (ctx->streaming.load() != 0 && ctx->usb != nullptr && ft_initialised(ctx->command_record)) tqv650_stop(ctx);
    ctx->streaming.store(0);
    if (ctx->thread_started) {
        // The stop flag goes up before the abort, so that the thread finds it set when its
        // transfers are cancelled. The join must finish before the slots and ring are freed,
        // because the thread works on this context.
        ctx->stop.store(1);
        if (ctx->usb != nullptr) ops->ft_abort_pipe(ctx->usb, PIPE_DATA_IN);
        ctx->acquisition.join();
        ctx->thread_started = false;
    }
    if (ctx->usb != nullptr) ops->ft_clear_stream_pipe(ctx->usb, 0, 0, PIPE_DATA_IN);
    if (ctx->slots != nullptr) {
        for (int32_t i = 0; i < ctx->transfers; ++i) {
            transfer_slot& slot = ctx->slots[i];
            // Records are released while the handle is still open, since the call needs it;
            // ft_close therefore comes after the slots and the command record.
            if (ft_initialised(slot.record)) ops->ft_release_overlapped(ctx->usb, &slot.record);
            delete[] slot.buffer;
            slot.buffer = nullptr;
        }
        delete[] ctx->slots;
        ctx->slots = nullptr;
    }
    if (ft_initialised(ctx->command_record)) ops->ft_release_overlapped(ctx->usb, &ctx->command_record);
    if (ctx->usb != nullptr) ops->ft_close(ctx->usb);
    ctx->usb = nullptr;
    delete[] ctx->ring;
    ctx->ring = nullptr;
    delete ctx;
}

// Reads the counters and resets some of them under one lock, so no event between the two is
// missed. The resets are shared: if two callers poll the same receiver, each sees only what came
// in since the other's last read.
int32_t tqv650_get_status(tqv650_context* ctx, tqv650_telemetry* out) {
    if (ctx == nullptr || out == nullptr) return TQV650_ERR_INVALID;
    std::lock_guard<std::mutex> lock(ctx->stats_lock);
    if (ctx->temperature_samples != 0) {
        double average = ctx->temperature_sum / static_cast<double>(ctx->temperature_samples);
        if (!ctx->average_valid) {
            ctx->temperature_average = average;
            ctx->average_valid = 1;
        } else {
            // Smooths the readings by giving the new average a tenth of the weight: after 40.0, a
            // batch averaging 50.0 yields 41.0. The first batch is taken as it is, so the value
            // does not have to climb from zero.
            ctx->temperature_average = 0.1 * average + 0.9 * ctx->temperature_average;
        }
        ctx->temperature_sum = 0.0;
        ctx->temperature_samples = 0;
    }
    out->temperature = ctx->average_valid ? ctx->temperature_average : 50.0;
    out->gps_locked = ctx->gps_locked;
    out->clock_is_gpsdo = ctx->clock_is_gpsdo;
    out->ovf_adc1 = ctx->ovf_adc1;
    out->ovf_adc2 = ctx->ovf_adc2;
    out->auto_att = ctx->auto_att;
    out->packets = ctx->packets;
    out->packets_lost = ctx->packets_lost;
    out->packets_overrun = ctx->packets_overrun;
    out->first_loss_index = ctx->first_loss_index;
    out->max_gap = ctx->max_gap;
    // Whole percent, rounded down: a peak of 96 MiB in a 128 MiB ring gives 75, and anything under
    // one percent gives 0. The size test avoids a division by zero.
    out->ring_peak_percent = ctx->ring_size ? static_cast<uint32_t>(ctx->peak_ring_use * 100 / ctx->ring_size) : 0;
    // Only the peak, the two overflow counts and auto_att restart here; the packet and loss
    // counters keep running across status reads.
    ctx->peak_ring_use = 0;
    ctx->ovf_adc1 = 0;
    ctx->ovf_adc2 = 0;
    ctx->auto_att = 0;
    return TQV650_OK;
}
