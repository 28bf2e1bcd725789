// USB pipe layer of the TQV650 driver: D3XX-style pipe operations on libusb-1.0.
//
// The driver core reaches USB only through the operation table returned by
// tqv650_d3xx(). No libusb type is visible here beyond an opaque pointer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct libusb_transfer;
struct ft_handle;

// Result of every pipe operation; printed by the core as "FT status %lu".
using ft_status = uint32_t;
enum : ft_status {
    FT_OK = 0,             // done / success
    FT_IO_PENDING = 1,     // submitted, not waited for yet
    FT_IO_INCOMPLETE = 2,  // a non-waiting query found the transfer running
    FT_FAILED = 3,
    FT_ACCESS_DENIED = 4,  // the device may not be opened: no permission on it
    FT_DEVICE_BUSY = 5,    // the device is held by another program or driver
};

constexpr uint16_t TQV650_USB_VID = 0x0403;
constexpr uint16_t TQV650_USB_PID = 0x601F;

constexpr uint8_t FT_PIPE_DATA_IN = 0x82;      // data packets, device to host
constexpr uint8_t FT_PIPE_COMMAND_OUT = 0x02;  // command frames, host to device
constexpr uint8_t FT_PIPE_CONTROL_OUT = 0x01;  // 20-byte pipe-control packets

constexpr uint32_t FT_FLAGS_OPENED = 1;  // bit 0: could not be opened (in use)

// One record per listed device.
struct ft_device_info {
    char serial[16];
    char description[64];
    uint32_t flags;
    // Why the listing could not open the device (flags bit 0):
    // FT_ACCESS_DENIED, FT_DEVICE_BUSY or FT_FAILED; FT_OK when it could.
    ft_status open_status;
};

// Life of one transfer record. Every change happens under the record's lock
// and is checked in debug builds:
//   released              -> idle         ft_initialize_overlapped
//   idle, done_ok/failed  -> in_flight    ft_read_pipe_ex, ft_write_pipe
//   in_flight             -> idle         libusb refused the submission
//   in_flight             -> cancelling   ft_abort_pipe
//   in_flight, cancelling -> done_ok / done_failed   completion (event thread)
//   idle, done_ok/failed  -> released     ft_release_overlapped
// A done state stays until the next submission, so repeated result queries
// give the same answer.
enum class ft_transfer_state : uint8_t {
    released,     // not initialised (or released): no libusb transfer
    idle,         // initialised; nothing submitted, or the submission failed
    in_flight,    // submitted, not completed
    cancelling,   // submitted, cancel requested, not completed
    done_ok,      // completed with LIBUSB_TRANSFER_COMPLETED
    done_failed,  // completed with any other transfer status
};

// One record per transfer slot of the caller. The caller owns the memory;
// the pipe layer fills it in ft_initialize_overlapped.
struct ft_overlapped {
    libusb_transfer* transfer = nullptr;
    // Taken for every change of state .. pipe, and held while libusb takes
    // the transfer in (submission) or is asked to cancel it (abort).
    std::mutex lock;
    std::condition_variable signal;  // broadcast on completion
    // Written under the lock; may be looked at without it.
    std::atomic<ft_transfer_state> state{ft_transfer_state::released};
    uint32_t transferred = 0;       // bytes of the last completed transfer
    uint8_t pipe = 0;               // pipe of the last submission
    ft_overlapped* next = nullptr;  // handle's record list, guarded by the handle lock
    ft_handle* owner = nullptr;
};

// True while the record's transfer is submitted and has not completed: it
// must be waited for before the record is released.
inline bool ft_in_flight(const ft_overlapped& record) {
    const ft_transfer_state s = record.state.load(std::memory_order_acquire);
    return s == ft_transfer_state::in_flight || s == ft_transfer_state::cancelling;
}

// True once the record has been initialised and until it is released.
inline bool ft_initialised(const ft_overlapped& record) {
    return record.state.load(std::memory_order_acquire) != ft_transfer_state::released;
}

// The pipe-operation table, entries in this order.
struct tqv650_d3xx_ops {
    ft_status (*ft_create_device_info_list)(uint32_t* count);
    ft_status (*ft_get_device_info_list)(ft_device_info* list, uint32_t* count);
    // FT_ACCESS_DENIED / FT_DEVICE_BUSY when the device may not be opened or
    // claimed, FT_FAILED for every other failure.
    ft_status (*ft_create)(int32_t index, uint32_t flags, ft_handle** out);
    ft_status (*ft_close)(ft_handle* handle);
    ft_status (*ft_initialize_overlapped)(ft_handle* handle, ft_overlapped* record);
    ft_status (*ft_release_overlapped)(ft_handle* handle, ft_overlapped* record);
    ft_status (*ft_set_stream_pipe)(ft_handle* handle, int32_t f1, int32_t f2, uint8_t pipe, uint32_t stream_size);
    ft_status (*ft_clear_stream_pipe)(ft_handle* handle, int32_t f1, int32_t f2, uint8_t pipe);
    ft_status (*ft_abort_pipe)(ft_handle* handle, uint8_t pipe);
    ft_status (*ft_read_pipe_ex)(ft_handle* handle, uint8_t pipe, uint8_t* buffer, uint32_t length,
                                 uint32_t* transferred, ft_overlapped* record);
    ft_status (*ft_write_pipe)(ft_handle* handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                               ft_overlapped* record);
    ft_status (*ft_get_overlapped_result)(ft_handle* handle, ft_overlapped* record, uint32_t* transferred,
                                          int32_t wait);
};

// Returns the operation table, filled on first use; never null.
const tqv650_d3xx_ops* tqv650_d3xx();
// Name of the backend: "libusb".
const char* tqv650_d3xx_library();
// Load-error text of the backend: always empty for libusb.
const char* tqv650_d3xx_error();
// What a status of a refused open or claim means for the user
// (FT_ACCESS_DENIED, FT_DEVICE_BUSY); null for every other status.
const char* tqv650_d3xx_status_meaning(ft_status status);

// Receives the layer's explanations of failures that its statuses cannot
// carry: why a listed device could not be opened, why a device could not be
// claimed (libusb's error name and what it usually means). Called on the
// thread that lists or opens; null for none.
using ft_notice_handler = void (*)(const char* text);
void tqv650_d3xx_set_notice_handler(ft_notice_handler handler);
