// USB pipe layer on libusb-1.0: device list, open/close, pipe-control packets
// on endpoint 0x01 and asynchronous bulk transfers completed by a per-handle
// event thread.
#include "tqv650_d3xx.h"

#include <libusb.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

struct ft_handle {
    libusb_context* context = nullptr;
    libusb_device_handle* device = nullptr;
    std::thread event_thread;
    std::atomic<int32_t> run{0};
    std::mutex lock;  // guards records
    ft_overlapped* records = nullptr;
};

namespace {

constexpr unsigned int CONTROL_TIMEOUT_MS = 2000;
constexpr int CONTROL_PACKET_BYTES = 20;
// Short so that a wake-up consumed by another receiver's event thread (they
// share one context) delays close by at most this much.
constexpr long EVENT_POLL_US = 100000;

enum : uint8_t {
    PIPE_CMD_RESET = 0,
    PIPE_CMD_WRITE = 1,
    PIPE_CMD_STREAM = 2,
    PIPE_CMD_CLEAR = 3,
};

// Module-wide state; listing and opening run on one thread at a time.
libusb_context* g_context = nullptr;
libusb_device** g_devices = nullptr;
int32_t g_device_count = 0;
std::atomic<int32_t> g_open_handles{0};

// Ends the libusb context when the module is unloaded or the process ends.
// libusb runs threads of its own (hotplug monitoring) from the first listing
// on; they must stop before libusb's code goes away with the module, or they
// crash the process on its way out. A device still open keeps the context:
// closing it later needs it.
struct context_owner {
    context_owner() = default;
    context_owner(const context_owner&) = delete;
    context_owner& operator=(const context_owner&) = delete;
    ~context_owner() {
        if (g_open_handles.load() != 0) return;
        if (g_devices != nullptr) libusb_free_device_list(g_devices, 1);
        g_devices = nullptr;
        g_device_count = 0;
        if (g_context != nullptr) libusb_exit(g_context);
        g_context = nullptr;
    }
} g_context_owner;

std::atomic<ft_notice_handler> g_notice{nullptr};

using state = ft_transfer_state;

// Where the device sits on the bus, as Linux names it: bus, then the ports
// from the root hub ("2-3", "1-4.2").
std::string device_name(libusb_device* device) {
    std::string name = std::to_string(libusb_get_bus_number(device));
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    if (depth < 1) return name + " address " + std::to_string(libusb_get_device_address(device));
    for (int i = 0; i < depth; ++i) name += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return name;
}

// The status of an open or a claim that libusb refused.
ft_status refusal_status(int error) {
    switch (error) {
        case LIBUSB_ERROR_ACCESS:
            return FT_ACCESS_DENIED;
        case LIBUSB_ERROR_BUSY:
            return FT_DEVICE_BUSY;
        default:
            return FT_FAILED;
    }
}

// libusb's name of an error and what it usually means for this device.
std::string explain(int error) {
    std::string text = libusb_error_name(error);
    text += ": ";
    if (const char* meaning = tqv650_d3xx_status_meaning(refusal_status(error))) return text + meaning;
    if (error == LIBUSB_ERROR_NO_DEVICE) return text + "the device has been unplugged";
    return text + libusb_strerror(error);
}

// "cannot <what> USB device <name> (<error>: <meaning>)" to the handler.
void notice(const char* what, libusb_device* device, int error) {
    const ft_notice_handler handler = g_notice.load(std::memory_order_acquire);
    if (handler == nullptr) return;
    try {
        const std::string text =
            std::string("cannot ") + what + " USB device " + device_name(device) + " (" + explain(error) + ")";
        handler(text.c_str());
    } catch (...) {
        // An explanation that cannot be built or delivered is left out.
    }
}

ft_status send_pipe_control(ft_handle* handle, uint8_t pipe, uint8_t command, uint32_t length) {
    uint8_t packet[CONTROL_PACKET_BYTES] = {};
    packet[4] = pipe;
    packet[5] = command;
    packet[8] = static_cast<uint8_t>(length);
    packet[9] = static_cast<uint8_t>(length >> 8);
    packet[10] = static_cast<uint8_t>(length >> 16);
    packet[11] = static_cast<uint8_t>(length >> 24);
    int sent = 0;
    int rc = libusb_bulk_transfer(handle->device, FT_PIPE_CONTROL_OUT, packet, CONTROL_PACKET_BYTES, &sent,
                                  CONTROL_TIMEOUT_MS);
    return rc == 0 ? FT_OK : FT_FAILED;
}

void event_thread_main(ft_handle* handle) {
    while (handle->run.load(std::memory_order_acquire) != 0) {
        timeval tv{0, EVENT_POLL_US};
        libusb_handle_events_timeout_completed(handle->context, &tv, nullptr);
    }
}

void LIBUSB_CALL on_transfer_complete(libusb_transfer* transfer) {
    auto* record = static_cast<ft_overlapped*>(transfer->user_data);
    // Wake the waiters while holding the lock: a waiter may release and free
    // the record as soon as it sees the transfer done.
    std::lock_guard<std::mutex> guard(record->lock);
    assert(ft_in_flight(*record) && "completion of a transfer that is not in flight");
    record->transferred = static_cast<uint32_t>(transfer->actual_length);
    record->state.store(transfer->status == LIBUSB_TRANSFER_COMPLETED ? state::done_ok : state::done_failed,
                        std::memory_order_release);
    record->signal.notify_all();
}

ft_status submit(ft_handle* handle, uint8_t pipe, uint8_t* buffer, uint32_t length, ft_overlapped* record) {
    // The lock is held until libusb has taken the transfer: an abort that
    // sees the record in flight then always finds a transfer that libusb can
    // cancel. (libusb calls back only from event handling, never from here.)
    std::lock_guard<std::mutex> guard(record->lock);
    assert(!ft_in_flight(*record) && "submission of a transfer already in flight");
    assert(ft_initialised(*record) && "submission on a record that is not initialised");
    record->state.store(state::in_flight, std::memory_order_release);
    record->pipe = pipe;
    libusb_transfer* transfer = record->transfer;
    transfer->dev_handle = handle->device;
    transfer->endpoint = pipe;
    transfer->type = LIBUSB_TRANSFER_TYPE_BULK;
    transfer->timeout = 0;
    transfer->callback = on_transfer_complete;
    transfer->user_data = record;
    transfer->buffer = buffer;
    transfer->length = static_cast<int>(length);
    if (libusb_submit_transfer(transfer) == 0) return FT_IO_PENDING;
    record->state.store(state::idle, std::memory_order_release);
    return FT_FAILED;
}

ft_status create_device_info_list(uint32_t* count) {
    if (count == nullptr) return FT_FAILED;
    if (g_context == nullptr && libusb_init(&g_context) != 0) {
        g_context = nullptr;
        return FT_FAILED;
    }
    if (g_devices != nullptr) {
        libusb_free_device_list(g_devices, 1);
        g_devices = nullptr;
    }
    g_device_count = 0;

    libusb_device** all = nullptr;
    ssize_t total = libusb_get_device_list(g_context, &all);
    if (total < 0) return FT_FAILED;
    // One entry more than libusb's count: the list ends with a null entry, and
    // libusb_free_device_list frees it with free() later.
    auto* list = static_cast<libusb_device**>(std::calloc(static_cast<size_t>(total) + 1, sizeof(libusb_device*)));
    if (list == nullptr) {
        libusb_free_device_list(all, 1);
        return FT_FAILED;
    }
    int32_t found = 0;
    for (ssize_t i = 0; i < total; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(all[i], &descriptor) != 0) continue;
        if (descriptor.idVendor == TQV650_USB_VID && descriptor.idProduct == TQV650_USB_PID)
            list[found++] = libusb_ref_device(all[i]);
    }
    libusb_free_device_list(all, 1);
    g_devices = list;
    g_device_count = found;
    *count = static_cast<uint32_t>(found);
    return FT_OK;
}

ft_status get_device_info_list(ft_device_info* list, uint32_t* count) {
    if (count == nullptr) return FT_OK;
    int32_t n = static_cast<int32_t>(*count);
    if (n > g_device_count) n = g_device_count;
    if (list == nullptr && n > 0) n = 0;
    for (int32_t i = 0; i < n; ++i) {
        ft_device_info& info = list[i];
        std::memset(&info, 0, sizeof info);
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(g_devices[i], &descriptor) != 0) continue;
        libusb_device_handle* device = nullptr;
        if (const int rc = libusb_open(g_devices[i], &device); rc != 0) {
            info.flags |= FT_FLAGS_OPENED;
            info.open_status = refusal_status(rc);
            notice("open", g_devices[i], rc);
            continue;
        }
        if (descriptor.iSerialNumber != 0)
            libusb_get_string_descriptor_ascii(device, descriptor.iSerialNumber,
                                               reinterpret_cast<unsigned char*>(info.serial), 15);
        if (descriptor.iProduct != 0)
            libusb_get_string_descriptor_ascii(device, descriptor.iProduct,
                                               reinterpret_cast<unsigned char*>(info.description), 63);
        // A failed fetch may leave bytes behind; the texts stay terminated.
        info.serial[sizeof info.serial - 1] = '\0';
        info.description[sizeof info.description - 1] = '\0';
        libusb_close(device);
    }
    *count = static_cast<uint32_t>(n);
    return FT_OK;
}

ft_status create(int32_t index, uint32_t /*flags*/, ft_handle** out) {
    if (out == nullptr || index < 0 || index >= g_device_count) return FT_FAILED;
    auto* handle = new (std::nothrow) ft_handle;
    if (handle == nullptr) return FT_FAILED;
    handle->context = g_context;
    if (const int rc = libusb_open(g_devices[index], &handle->device); rc != 0) {
        notice("open", g_devices[index], rc);
        delete handle;
        return refusal_status(rc);
    }
    if (const int rc = libusb_claim_interface(handle->device, 0); rc != 0) {
        notice("claim", g_devices[index], rc);
        libusb_close(handle->device);
        delete handle;
        return refusal_status(rc);
    }
    if (const int rc = libusb_claim_interface(handle->device, 1); rc != 0) {
        notice("claim", g_devices[index], rc);
        libusb_release_interface(handle->device, 0);
        libusb_close(handle->device);
        delete handle;
        return refusal_status(rc);
    }
    handle->run.store(1, std::memory_order_release);
    try {
        handle->event_thread = std::thread(event_thread_main, handle);
    } catch (...) {
        libusb_release_interface(handle->device, 1);
        libusb_release_interface(handle->device, 0);
        libusb_close(handle->device);
        delete handle;
        return FT_FAILED;
    }
    g_open_handles.fetch_add(1);
    *out = handle;
    return FT_OK;
}

ft_status close(ft_handle* handle) {
    if (handle == nullptr) return FT_OK;
    {
        std::lock_guard<std::mutex> guard(handle->lock);
        assert(handle->records == nullptr && "close with records not yet released");
    }
    handle->run.store(0, std::memory_order_release);
    libusb_interrupt_event_handler(handle->context);
    if (handle->event_thread.joinable()) handle->event_thread.join();
    libusb_release_interface(handle->device, 1);
    libusb_release_interface(handle->device, 0);
    libusb_close(handle->device);
    delete handle;
    g_open_handles.fetch_sub(1);
    return FT_OK;
}

ft_status initialize_overlapped(ft_handle* handle, ft_overlapped* record) {
    if (handle == nullptr || record == nullptr) return FT_FAILED;
    assert(!ft_initialised(*record) && "record initialised twice");
    record->transfer = nullptr;
    record->state.store(state::released, std::memory_order_release);
    record->transferred = 0;
    record->pipe = 0;
    record->next = nullptr;
    record->owner = nullptr;
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return FT_FAILED;
    record->transfer = transfer;
    record->owner = handle;
    record->state.store(state::idle, std::memory_order_release);
    std::lock_guard<std::mutex> guard(handle->lock);
    record->next = handle->records;
    handle->records = record;
    return FT_OK;
}

ft_status release_overlapped(ft_handle* handle, ft_overlapped* record) {
    if (handle == nullptr || record == nullptr || !ft_initialised(*record)) return FT_OK;
    assert(!ft_in_flight(*record) && "release of a record whose transfer is in flight");
    {
        std::lock_guard<std::mutex> guard(handle->lock);
        for (ft_overlapped** link = &handle->records; *link != nullptr; link = &(*link)->next) {
            if (*link == record) {
                *link = record->next;
                break;
            }
        }
    }
    if (record->transfer != nullptr) libusb_free_transfer(record->transfer);
    record->transfer = nullptr;
    record->next = nullptr;
    record->owner = nullptr;
    std::lock_guard<std::mutex> guard(record->lock);
    record->state.store(state::released, std::memory_order_release);
    return FT_OK;
}

ft_status set_stream_pipe(ft_handle* handle, int32_t, int32_t, uint8_t pipe, uint32_t stream_size) {
    if (handle == nullptr) return FT_FAILED;
    send_pipe_control(handle, pipe, PIPE_CMD_RESET, 0);
    send_pipe_control(handle, pipe, PIPE_CMD_CLEAR, 0);
    return send_pipe_control(handle, pipe, PIPE_CMD_STREAM, stream_size);
}

ft_status clear_stream_pipe(ft_handle* handle, int32_t, int32_t, uint8_t pipe) {
    if (handle == nullptr) return FT_OK;
    send_pipe_control(handle, pipe, PIPE_CMD_RESET, 0);
    send_pipe_control(handle, pipe, PIPE_CMD_CLEAR, 0);
    return FT_OK;
}

ft_status abort_pipe(ft_handle* handle, uint8_t pipe) {
    if (handle == nullptr) return FT_OK;
    std::lock_guard<std::mutex> guard(handle->lock);
    for (ft_overlapped* record = handle->records; record != nullptr; record = record->next) {
        std::lock_guard<std::mutex> record_guard(record->lock);
        if (record->state.load(std::memory_order_relaxed) == state::in_flight && record->pipe == pipe) {
            record->state.store(state::cancelling, std::memory_order_release);
            libusb_cancel_transfer(record->transfer);
        }
    }
    return FT_OK;
}

ft_status read_pipe_ex(ft_handle* handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* /*transferred*/,
                       ft_overlapped* record) {
    if (handle == nullptr || record == nullptr || record->transfer == nullptr) return FT_FAILED;
    return submit(handle, pipe, buffer, length, record);
}

ft_status write_pipe(ft_handle* handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* /*transferred*/,
                     ft_overlapped* record) {
    if (handle == nullptr || record == nullptr || record->transfer == nullptr) return FT_FAILED;
    if (send_pipe_control(handle, pipe, PIPE_CMD_WRITE, length) != FT_OK) return FT_FAILED;
    return submit(handle, pipe, buffer, length, record);
}

ft_status get_overlapped_result(ft_handle*, ft_overlapped* record, uint32_t* transferred, int32_t wait) {
    if (record == nullptr) return FT_FAILED;
    std::unique_lock<std::mutex> guard(record->lock);
    if (ft_in_flight(*record)) {
        if (wait == 0) return FT_IO_INCOMPLETE;
        record->signal.wait(guard, [record] { return !ft_in_flight(*record); });
    }
    const state now = record->state.load(std::memory_order_relaxed);
    // Nothing submitted (or the submission failed): no completion will ever
    // come, so waiting would block for good.
    if (now != state::done_ok && now != state::done_failed) return FT_FAILED;
    if (transferred != nullptr) *transferred = record->transferred;
    return now == state::done_ok ? FT_OK : FT_FAILED;
}

}  // namespace

const tqv650_d3xx_ops* tqv650_d3xx() {
    // Filled once, on the first request (thread-safe static initialisation).
    static const tqv650_d3xx_ops ops = {
        create_device_info_list,
        get_device_info_list,
        create,
        close,
        initialize_overlapped,
        release_overlapped,
        set_stream_pipe,
        clear_stream_pipe,
        abort_pipe,
        read_pipe_ex,
        write_pipe,
        get_overlapped_result,
    };
    return &ops;
}

const char* tqv650_d3xx_library() { return "libusb"; }

const char* tqv650_d3xx_error() { return ""; }

const char* tqv650_d3xx_status_meaning(ft_status status) {
    switch (status) {
        case FT_ACCESS_DENIED:
            return "no permission; the user needs access to the device, for example through a "
                   "udev rule";
        case FT_DEVICE_BUSY:
            return "held by another program or driver";
        default:
            return nullptr;
    }
}

void tqv650_d3xx_set_notice_handler(ft_notice_handler handler) { g_notice.store(handler, std::memory_order_release); }
