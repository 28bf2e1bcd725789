// Pipe layer against the simulated receiver: listing, open/close, pipe-control
// packets, overlapped transfers and their statuses, abort, misuse.
#include "tqv650_d3xx.h"
#include "tqv650_sim.h"
#include "wait_until.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Exercises the driver's function table against a simulated receiver and compares statuses, byte
// counts, control packets and the simulator's log with what is expected. The tests call the driver
// through ops(), while tqvsim calls script what the receiver sends, withholds or fails. The
// simulator's state is shared by the whole process, so PipeTest resets it before a test and
// afterwards demands that no handle is open and no violation is recorded. OpenPipeTest adds an
// opened, silent receiver with two records. The usual order is to list, create, initialize a
// record, start a transfer, fetch its result, release the record and close.
const tqv650_d3xx_ops& ops() { return *tqv650_d3xx(); }

// Counts the entries of /proc/self/task, one for each thread of the process on Linux. The number
// means nothing by itself: a test takes it before and after a step and compares the two.
size_t thread_count() {
    // Sanitizer runtimes start a helper thread with the first thread: start
    // one first so that the count only moves with the layer's threads.
    static bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Builds the expected bytes of a control packet: pipe at offset 4, command at 5, length in 8 to
// 11, and zeros elsewhere. With pipe 0x82, command 2 and length 65536 (0x00010000), bytes 8 to 11
// are 00 00 01 00.
Bytes control_packet(uint8_t pipe, uint8_t command, uint32_t length) {
    Bytes p(20, 0);
    p[4] = pipe;
    p[5] = command;
    std::memcpy(&p[8], &length, 4);  // little-endian host
    return p;
}

// Polls without blocking so that a broken layer fails the test instead of
// hanging it.
ft_status await(ft_overlapped& record, uint32_t* transferred) {
    auto deadline = std::chrono::steady_clock::now() + testwait::default_timeout;
    for (;;) {
        // The result is looked up through the record alone, hence the null handle. The final 0
        // asks for an immediate answer instead of a wait.
        ft_status st = ops().ft_get_overlapped_result(nullptr, &record, transferred, 0);
        // The status is tested before the deadline, so at least one query is made. On a time-out
        // the caller gets FT_IO_INCOMPLETE, which then fails its comparison with the status it
        // wanted.
        if (st != FT_IO_INCOMPLETE || std::chrono::steady_clock::now() > deadline) return st;
        std::this_thread::sleep_for(1ms);
    }
}

uint32_t list_count() {
    // The odd start value keeps a listing that fails without writing its count from passing for a
    // real number of receivers.
    uint32_t n = 0xDEAD;
    EXPECT_EQ(ops().ft_create_device_info_list(&n), FT_OK);
    return n;
}

class PipeTest : public ::testing::Test {
protected:
    void SetUp() override { tqvsim::reset(); }
    // Runs even when a fatal assertion ended the test body early. A derived fixture has to close
    // its handle before calling this, or the open-handle count fails the test.
    void TearDown() override {
        EXPECT_EQ(tqvsim::open_handles(), 0);
        EXPECT_TRUE(tqvsim::violations().empty());
    }
};

// An opened receiver 0 with records; closes everything it opened.
class OpenPipeTest : public PipeTest {
protected:
    void SetUp() override {
        PipeTest::SetUp();
        tqvsim::ReceiverConfig cfg;
        // A silent receiver sends nothing by itself, so a read stays pending until the test pushes
        // a transfer, aborts it or unplugs the receiver.
        cfg.mode = tqvsim::Mode::silent;
        rx = tqvsim::add_receiver(cfg);
        // The listing must come first, because ft_create takes an index into the latest listing.
        ASSERT_EQ(list_count(), 1u);
        ASSERT_EQ(ops().ft_create(0, 0, &handle), FT_OK);
        for (auto& r : records) ASSERT_EQ(ops().ft_initialize_overlapped(handle, &r), FT_OK);
        // Drops the entries that opening left in the log, so that tests can compare whole packet
        // lists from an empty start.
        tqvsim::clear_log(rx);
    }
    void TearDown() override {
        // The handle is null when set-up failed before opening, or when the test closed it and
        // cleared the pointer. There is then nothing to release here.
        if (handle != nullptr) {
            // Ending the transfers comes first: a record may be released only when it is no longer
            // in flight, and the handle may be closed only after its records are released. A read
            // on a silent receiver would not end without the abort.
            ops().ft_abort_pipe(handle, FT_PIPE_DATA_IN);
            ops().ft_abort_pipe(handle, FT_PIPE_COMMAND_OUT);
            tqvsim::hold_writes(rx, false);
            for (auto& r : records) {
                uint32_t n = 0;
                // Waits for the cancelled transfer to be reported as finished. The polling in
                // await bounds the wait, so a transfer that never ends cannot hang the clean-up.
                if (ft_in_flight(r)) await(r, &n);
                ops().ft_release_overlapped(handle, &r);
            }
            ops().ft_close(handle);
        }
        PipeTest::TearDown();
    }
    // Starts a read into the fixture's single buffer, so a second read overwrites the data of the
    // first and length must not exceed 65536. The marker in `unused` shows that an overlapped call
    // leaves its direct count alone; the real count comes from ft_get_overlapped_result.
    ft_status read(ft_overlapped& r, uint32_t length = 65536) {
        uint32_t unused = 0xBEEF;
        ft_status st = ops().ft_read_pipe_ex(handle, FT_PIPE_DATA_IN, buffer.data(), length, &unused, &r);
        EXPECT_EQ(unused, 0xBEEFu);
        return st;
    }
    ft_status write(ft_overlapped& r, Bytes frame) {
        // The bytes must outlive this call, since the transfer may still be pending when it
        // returns. Keeping them in the fixture ensures that, but the next write replaces them, so
        // one write has to finish before another starts.
        frame_buffer = std::move(frame);
        uint32_t unused = 0xBEEF;
        ft_status st = ops().ft_write_pipe(handle, FT_PIPE_COMMAND_OUT, frame_buffer.data(),
                                           static_cast<uint32_t>(frame_buffer.size()), &unused, &r);
        EXPECT_EQ(unused, 0xBEEFu);
        return st;
    }

    int rx = -1;
    ft_handle* handle = nullptr;
    ft_overlapped records[2];
    Bytes buffer = Bytes(65536);
    Bytes frame_buffer;
};

// A version query frame with sequence 1.
Bytes version_frame() { return {1, 0, 0, 0, 0x12, 0, 0, 0}; }

TEST(PipeTable, NamesAndTable) {
    const tqv650_d3xx_ops* table = tqv650_d3xx();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table, tqv650_d3xx());
    EXPECT_STREQ(tqv650_d3xx_library(), "libusb");
    EXPECT_STREQ(tqv650_d3xx_error(), "");
    // Views the table as an array of pointers, so an entry added later is covered without changing
    // the test. This holds only while the struct consists of nothing but pointers of this size.
    const void* const* entries = reinterpret_cast<const void* const*>(table);
    for (size_t i = 0; i < sizeof(tqv650_d3xx_ops) / sizeof(void*); ++i)
        EXPECT_NE(entries[i], nullptr) << "entry " << i;
}

TEST_F(PipeTest, ListingWithNoReceiverGivesZero) {
    EXPECT_EQ(list_count(), 0u);
    ft_device_info info[2];
    // The count goes in as the room in the array and comes out as the number of records filled,
    // here from 2 to 0.
    uint32_t n = 2;
    EXPECT_EQ(ops().ft_get_device_info_list(info, &n), FT_OK);
    EXPECT_EQ(n, 0u);
    ft_handle* h = nullptr;
    EXPECT_EQ(ops().ft_create(0, 0, &h), FT_FAILED);
}

TEST_F(PipeTest, ListingRecords) {
    tqvsim::ReceiverConfig a;
    a.serial = "123456";
    a.product = "TQV650 SDR";
    tqvsim::ReceiverConfig busy = a;
    busy.serial = "222222";
    busy.no_access = true;
    tqvsim::ReceiverConfig foreign = a;
    foreign.product_id = 0x6010;
    tqvsim::ReceiverConfig broken = a;
    broken.descriptor_fails = true;
    tqvsim::ReceiverConfig longtexts = a;
    longtexts.serial = "0123456789ABCDEFGHIJ";
    longtexts.product = std::string(80, 'p');
    tqvsim::ReceiverConfig nostrings = a;
    nostrings.serial = "";
    nostrings.product = "";
    for (const auto& c : {a, foreign, busy, broken, longtexts, nostrings}) tqvsim::add_receiver(c);

    // Six receivers are added and two drop out, leaving a, busy, longtexts and nostrings in the
    // order they were added. The rows of `want` below follow that order.
    ASSERT_EQ(list_count(), 4u);  // foreign id and unreadable descriptor left out
    ft_device_info info[6];
    // The fill pattern makes untouched records recognisable: their flags read 0x55555555.
    std::memset(info, 0x55, sizeof info);
    uint32_t n = 6;
    ASSERT_EQ(ops().ft_get_device_info_list(info, &n), FT_OK);
    ASSERT_EQ(n, 4u);
    // The second row is the receiver without access. It stays in the list, marked as opened and
    // with the reason in open_status, but its texts are empty because reading them needs an open
    // device.
    struct Want {
        const char* serial;
        const char* description;
        uint32_t flags;
        ft_status open_status;
    } want[] = {
        {"123456", "TQV650 SDR", 0, FT_OK},
        {"", "", FT_FLAGS_OPENED, FT_ACCESS_DENIED},
        {"0123456789ABCD", "", 0, FT_OK},  // 14 + NUL; description checked below
        {"", "", 0, FT_OK},
    };
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_STREQ(info[i].serial, want[i].serial) << i;
        if (i != 2) {
            EXPECT_STREQ(info[i].description, want[i].description) << i;
        }
        EXPECT_EQ(info[i].flags, want[i].flags) << i;
        EXPECT_EQ(info[i].open_status, want[i].open_status) << i;
    }
    // The 80-character product name is cut to 62 characters, just as the 20-character serial above
    // is cut to 14. Both remain terminated strings.
    EXPECT_EQ(std::string(info[2].description), std::string(62, 'p'));
    EXPECT_EQ(info[4].flags, 0x55555555u) << "records past the count stay untouched";
    // Listing opened and closed each device to read its strings.
    EXPECT_EQ(tqvsim::open_handles(), 0);
}

TEST_F(PipeTest, ListingCountInOut) {
    for (int i = 0; i < 3; ++i) {
        tqvsim::ReceiverConfig c;
        c.serial = std::to_string(100 + i);
        tqvsim::add_receiver(c);
    }
    ASSERT_EQ(list_count(), 3u);
    // The count is read as signed. With three receivers listed, room for 5 gives 3 and room for 2
    // gives 2, while zero and negative values come back unchanged and no record is written.
    struct Case {
        int32_t in;
        int32_t out;
    } cases[] = {{5, 3}, {3, 3}, {2, 2}, {0, 0}, {-1, -1}, {-7, -7}};
    for (const Case& c : cases) {
        ft_device_info info[5];
        std::memset(info, 0x55, sizeof info);
        uint32_t n = static_cast<uint32_t>(c.in);
        EXPECT_EQ(ops().ft_get_device_info_list(info, &n), FT_OK);
        EXPECT_EQ(static_cast<int32_t>(n), c.out) << "in " << c.in;
        for (int32_t i = 0; i < 5; ++i) {
            // For an output of 2, records 0 and 1 must be filled and 2 to 4 must keep the pattern.
            // For -1 the comparison is false for all five, so none may be touched.
            bool filled = i < c.out;
            EXPECT_EQ(info[i].flags == 0x55555555u, !filled) << "in " << c.in << " record " << i;
        }
        if (c.out > 0) {
            EXPECT_STREQ(info[0].serial, "100");
        }
    }
}

TEST_F(PipeTest, ListingFailures) {
    tqvsim::add_receiver();
    // The bus listing fails: status 3, count not written.
    tqvsim::fail_calls(tqvsim::Call::get_device_list);
    uint32_t n = 0xDEAD;
    EXPECT_EQ(ops().ft_create_device_info_list(&n), FT_FAILED);
    EXPECT_EQ(n, 0xDEADu);
    // After a failed listing nothing can be opened.
    ft_handle* h = nullptr;
    EXPECT_EQ(ops().ft_create(0, 0, &h), FT_FAILED);

    // Listed, but the descriptor cannot be read later: all-zero record, not in use.
    ASSERT_EQ(list_count(), 1u);
    // Armed after the listing, so that the failure hits the later query for details and not the
    // count.
    tqvsim::fail_calls(tqvsim::Call::get_device_descriptor);
    ft_device_info info;
    // The non-zero fill proves that the call itself wrote the zeros. The record is compared as raw
    // memory, so padding bytes count as well.
    std::memset(&info, 0x55, sizeof info);
    n = 1;
    EXPECT_EQ(ops().ft_get_device_info_list(&info, &n), FT_OK);
    EXPECT_EQ(n, 1u);
    ft_device_info zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);

    // String descriptors that fail leave empty texts.
    tqvsim::fail_calls(tqvsim::Call::get_string_descriptor, 2);
    n = 1;
    EXPECT_EQ(ops().ft_get_device_info_list(&info, &n), FT_OK);
    EXPECT_STREQ(info.serial, "");
    EXPECT_STREQ(info.description, "");
    EXPECT_EQ(info.flags, 0u);
}

TEST_F(PipeTest, CreateRejectsBadIndexWithoutThread) {
    tqvsim::add_receiver();
    tqvsim::add_receiver();
    ASSERT_EQ(list_count(), 2u);
    size_t threads = thread_count();
    // With two receivers the valid indexes are 0 and 1, so -1 and 2 are the nearest values
    // outside. The extremes catch an index used before its range is tested.
    for (int32_t index : {-1, 2, 1000, INT32_MIN}) {
        ft_handle* h = nullptr;
        EXPECT_EQ(ops().ft_create(index, 0, &h), FT_FAILED) << index;
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(tqvsim::open_handles(), 0);
}

TEST_F(PipeTest, CreateFailuresReleaseEverything) {
    // The status tells a refusal for lack of permission (libusb ACCESS) and
    // a device held elsewhere (BUSY) from other failures.
    struct Case {
        const char* name;
        int claim_fails;
        bool open_fails;
        bool in_use;
        ft_status status;
    } cases[] = {{"open", -1, true, false, FT_ACCESS_DENIED},
                 {"claim 0", 0, false, false, FT_DEVICE_BUSY},
                 {"claim 1", 1, false, false, FT_DEVICE_BUSY},
                 {"held by another program", -1, false, true, FT_DEVICE_BUSY}};
    for (const Case& c : cases) {
        // Each case starts from an empty simulator, so the new receiver is at index 0 again and no
        // claim or handle is carried over.
        tqvsim::reset();
        tqvsim::ReceiverConfig cfg;
        cfg.claim_fails = c.claim_fails;
        cfg.in_use = c.in_use;
        int rx = tqvsim::add_receiver(cfg);
        ASSERT_EQ(list_count(), 1u);
        // Armed after the listing, so that the refusal meets the open made by ft_create.
        if (c.open_fails) tqvsim::fail_calls(tqvsim::Call::open);
        size_t threads = thread_count();
        ft_handle* h = nullptr;
        EXPECT_EQ(ops().ft_create(0, 0, &h), c.status) << c.name;
        EXPECT_EQ(thread_count(), threads) << c.name;
        EXPECT_EQ(tqvsim::open_handles(), 0) << c.name;
        auto st = tqvsim::state(rx);
        // Matters most for "claim 1": interface 0 has been claimed by the time interface 1 is
        // refused, so it has to be given back before ft_create returns.
        EXPECT_FALSE(st.claimed[0] || st.claimed[1]) << c.name;
    }
}

TEST_F(PipeTest, OpenClaimsAndCloseReleases) {
    int rx = tqvsim::add_receiver();
    ASSERT_EQ(list_count(), 1u);
    tqvsim::clear_log(rx);
    size_t threads = thread_count();
    ft_handle* h = nullptr;
    ASSERT_EQ(ops().ft_create(0, 0, &h), FT_OK);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(thread_count(), threads + 1) << "one event thread per handle";
    auto st = tqvsim::state(rx);
    EXPECT_TRUE(st.open && st.claimed[0] && st.claimed[1]);
    EXPECT_EQ(ops().ft_close(h), FT_OK);
    EXPECT_EQ(thread_count(), threads);
    st = tqvsim::state(rx);
    EXPECT_FALSE(st.open || st.claimed[0] || st.claimed[1]);
    std::vector<std::string> events;
    for (const auto& e : tqvsim::log_entries(rx)) events.push_back(e.text);
    // Release runs in the reverse order of the claims, and both interfaces are given back before
    // the device is closed.
    EXPECT_EQ(events, (std::vector<std::string>{"open", "claim 0", "claim 1", "release 1", "release 0", "close"}));
}

TEST_F(PipeTest, TwoReceiversShareTheContext) {
    tqvsim::ReceiverConfig cfg;
    cfg.mode = tqvsim::Mode::free_running;
    int a = tqvsim::add_receiver(cfg);
    cfg.serial = "654321";
    int b = tqvsim::add_receiver(cfg);
    ASSERT_EQ(list_count(), 2u);
    ft_handle* h[2] = {};
    ASSERT_EQ(ops().ft_create(0, 0, &h[0]), FT_OK);
    ASSERT_EQ(ops().ft_create(1, 0, &h[1]), FT_OK);
    // Close the first while the second keeps its event thread busy.
    ft_overlapped r;
    ASSERT_EQ(ops().ft_initialize_overlapped(h[1], &r), FT_OK);
    Bytes buf(65536);
    for (int i = 0; i < 50; ++i) {
        // A null count pointer is accepted for an overlapped read, since the count is delivered
        // with the result.
        ASSERT_EQ(ops().ft_read_pipe_ex(h[1], FT_PIPE_DATA_IN, buf.data(), 65536, nullptr, &r), FT_IO_PENDING);
        uint32_t n = 0;
        ASSERT_EQ(ops().ft_get_overlapped_result(h[1], &r, &n, 1), FT_OK);
        EXPECT_EQ(n, 65536u);
        // By now 11 reads have finished on the second handle. The remaining 39 show that closing
        // the first neither stops the other's event handling nor takes away what they share.
        if (i == 10) {
            EXPECT_EQ(ops().ft_close(h[0]), FT_OK);
        }
    }
    EXPECT_EQ(ops().ft_release_overlapped(h[1], &r), FT_OK);
    EXPECT_EQ(ops().ft_close(h[1]), FT_OK);
    EXPECT_FALSE(tqvsim::state(a).open || tqvsim::state(b).open);
}

TEST_F(OpenPipeTest, PipeControlPacketsByteForByte) {
    EXPECT_EQ(ops().ft_set_stream_pipe(handle, 0, 0, FT_PIPE_DATA_IN, 65536), FT_OK);
    EXPECT_EQ(ops().ft_clear_stream_pipe(handle, 0, 0, FT_PIPE_DATA_IN), FT_OK);
    ASSERT_EQ(write(records[0], version_frame()), FT_IO_PENDING);
    uint32_t n = 0;
    EXPECT_EQ(await(records[0], &n), FT_OK);
    EXPECT_EQ(n, 8u);
    // Setting the stream pipe sends commands 0, 3 and 2, the last with the stream length. Clearing
    // it sends 0 and 3. The write announces its 8-byte frame on pipe 0x02 with command 1.
    std::vector<Bytes> want = {
        control_packet(0x82, 0, 0), control_packet(0x82, 3, 0), control_packet(0x82, 2, 65536),
        control_packet(0x82, 0, 0), control_packet(0x82, 3, 0), control_packet(0x02, 1, 8),
    };
    EXPECT_EQ(tqvsim::control_packets(rx), want);
    EXPECT_EQ(tqvsim::command_frames(rx), std::vector<Bytes>{version_frame()});
    // Announcement comes right before its frame.
    auto log = tqvsim::log_entries(rx);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].kind, tqvsim::LogEntry::control_packet);
    EXPECT_EQ(log.back().kind, tqvsim::LogEntry::command_frame);
    EXPECT_TRUE(tqvsim::protocol_errors(rx).empty());
}

TEST_F(OpenPipeTest, StreamPipeStatusCountsOnlyTheThirdPacket) {
    struct Case {
        int skip;
        ft_status set_up;
    } cases[] = {{0, FT_OK}, {1, FT_OK}, {2, FT_FAILED}};
    for (const Case& c : cases) {
        tqvsim::clear_log(rx);
        tqvsim::fail_calls(tqvsim::Call::bulk_transfer, 1, c.skip);
        EXPECT_EQ(ops().ft_set_stream_pipe(handle, 0, 0, FT_PIPE_DATA_IN, 4096), c.set_up) << c.skip;
        // Two of the three packets arrive in each case. With skip 0 the first is lost and the
        // other two are still sent, so an early failure does not stop the sequence.
        EXPECT_EQ(tqvsim::control_packets(rx).size(), 2u) << "the failed packet is not delivered";
    }
    // Clearing sends just two packets, and the loss of either one still gives FT_OK.
    for (int skip : {0, 1}) {
        tqvsim::fail_calls(tqvsim::Call::bulk_transfer, 1, skip);
        EXPECT_EQ(ops().ft_clear_stream_pipe(handle, 0, 0, FT_PIPE_DATA_IN), FT_OK);
    }
}

TEST_F(OpenPipeTest, ReadStatuses) {
    // Pending, not yet complete (transferred untouched), then done.
    ASSERT_EQ(read(records[0]), FT_IO_PENDING);
    uint32_t n = 777;
    EXPECT_EQ(ops().ft_get_overlapped_result(handle, &records[0], &n, 0), FT_IO_INCOMPLETE);
    EXPECT_EQ(n, 777u);
    // Fixes the sequence numbers of the next packets at 41 and 42, so that the buffer can be
    // compared byte for byte. Two packets of 4096 bytes give the 8192 expected below.
    tqvsim::set_next_sequence(rx, 41);
    tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(2));
    EXPECT_EQ(ops().ft_get_overlapped_result(handle, &records[0], &n, 1), FT_OK);
    EXPECT_EQ(n, 8192u);
    // Fetching a result does not use it up: later queries must give the same status and count.
    for (int again = 0; again < 3; ++again) {
        uint32_t m = 0;
        EXPECT_EQ(ops().ft_get_overlapped_result(handle, &records[0], &m, 0), FT_OK);
        EXPECT_EQ(m, 8192u);
    }
    tqvsim::Trailer trailer;
    auto p0 = tqvsim::make_packet(41, 1, 16, trailer, 0, nullptr);
    auto p1 = tqvsim::make_packet(42, 1, 16, trailer, 0, nullptr);
    EXPECT_TRUE(std::equal(p0.begin(), p0.end(), buffer.begin()));
    EXPECT_TRUE(std::equal(p1.begin(), p1.end(), buffer.begin() + 4096));

    // Each way a transfer can end.
    struct Case {
        const char* name;
        tqvsim::TransferSpec spec;
        ft_status status;
        uint32_t transferred;
    } cases[] = {
        {"full", tqvsim::TransferSpec::generated(-1), FT_OK, 65536},
        {"partial tail", tqvsim::TransferSpec::generated(1, 100), FT_OK, 4196},
        {"zero bytes", tqvsim::TransferSpec::empty(), FT_OK, 0},
        {"raw", tqvsim::TransferSpec::bytes(Bytes(10, 7)), FT_OK, 10},
        {"stall", tqvsim::TransferSpec::failing(LIBUSB_TRANSFER_STALL), FT_FAILED, 0},
        {"error", tqvsim::TransferSpec::failing(LIBUSB_TRANSFER_ERROR), FT_FAILED, 0},
        {"overflow", tqvsim::TransferSpec::bytes(Bytes(65537, 1)), FT_FAILED, 65536},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(read(records[1]), FT_IO_PENDING) << c.name;
        tqvsim::push_transfer(rx, c.spec);
        uint32_t m = 999;
        EXPECT_EQ(await(records[1], &m), c.status) << c.name;
        EXPECT_EQ(m, c.transferred) << c.name;
    }
}

TEST_F(OpenPipeTest, SubmissionFailureLeavesNothingInFlight) {
    tqvsim::fail_calls(tqvsim::Call::submit_transfer);
    ASSERT_EQ(read(records[0]), FT_FAILED);
    EXPECT_EQ(tqvsim::state(rx).transfers_in_flight, 0u);
    // The record must go back to idle after the refused submission. If it stayed in flight, the
    // blocking query below would wait for a completion that cannot come.
    EXPECT_EQ(records[0].state.load(), ft_transfer_state::idle);
    // Nothing will ever complete it: waiting reports failure instead of blocking.
    uint32_t n = 5;
    EXPECT_EQ(ops().ft_get_overlapped_result(handle, &records[0], &n, 1), FT_FAILED);
    EXPECT_EQ(n, 5u);
    // A record never submitted behaves the same.
    EXPECT_EQ(ops().ft_get_overlapped_result(handle, &records[1], &n, 1), FT_FAILED);
}

TEST_F(OpenPipeTest, WriteStatuses) {
    // Pending until the receiver takes it.
    tqvsim::hold_writes(rx, true);
    ASSERT_EQ(write(records[0], version_frame()), FT_IO_PENDING);
    uint32_t n = 3;
    EXPECT_EQ(ops().ft_get_overlapped_result(handle, &records[0], &n, 0), FT_IO_INCOMPLETE);
    EXPECT_EQ(n, 3u);
    tqvsim::hold_writes(rx, false);
    EXPECT_EQ(await(records[0], &n), FT_OK);
    EXPECT_EQ(n, 8u);

    // The write fails on the bus.
    tqvsim::fail_calls(tqvsim::Call::write_completion);
    ASSERT_EQ(write(records[0], {2, 0, 0, 0, 0x12, 0, 0, 0}), FT_IO_PENDING);
    EXPECT_EQ(await(records[0], &n), FT_FAILED);

    // The announcement fails: nothing is sent on 0x02, nothing is pending.
    tqvsim::clear_log(rx);
    // The announcement travels by a bulk transfer ahead of the frame. Its failure is returned by
    // ft_write_pipe directly, and the record must not be left in flight.
    tqvsim::fail_calls(tqvsim::Call::bulk_transfer);
    EXPECT_EQ(write(records[0], {3, 0, 0, 0, 0x12, 0, 0, 0}), FT_FAILED);
    EXPECT_TRUE(tqvsim::command_frames(rx).empty());
    EXPECT_EQ(tqvsim::state(rx).transfers_in_flight, 0u);
    EXPECT_FALSE(ft_in_flight(records[0]));
}

TEST_F(OpenPipeTest, AbortOnDataPipeLeavesCommandPipe) {
    tqvsim::hold_writes(rx, true);
    ASSERT_EQ(read(records[0]), FT_IO_PENDING);
    ASSERT_EQ(write(records[1], version_frame()), FT_IO_PENDING);
    EXPECT_EQ(ops().ft_abort_pipe(handle, FT_PIPE_DATA_IN), FT_OK);
    uint32_t n = 9;
    EXPECT_EQ(ops().ft_get_overlapped_result(handle, &records[0], &n, 1), FT_FAILED);
    // A cancelled transfer does write its count, here from 9 to 0, unlike a record that was never
    // submitted, whose count stays untouched.
    EXPECT_EQ(n, 0u);
    // Gives a wrongly cancelled write time to complete, so that the next query would notice it.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ops().ft_get_overlapped_result(handle, &records[1], &n, 0), FT_IO_INCOMPLETE);
    tqvsim::hold_writes(rx, false);
    EXPECT_EQ(await(records[1], &n), FT_OK);
    // Abort with nothing pending does nothing.
    EXPECT_EQ(ops().ft_abort_pipe(handle, FT_PIPE_DATA_IN), FT_OK);
}

TEST_F(OpenPipeTest, AbortWhileTheReadIsBeingSubmittedCancelsIt) {
    // The abort comes while libusb is still taking the read in: it must not
    // be lost, or a receiver that sends nothing keeps the read for ever.
    tqvsim::slow_calls(tqvsim::Call::submit_transfer, 300ms);
    std::thread reader([&] { EXPECT_EQ(read(records[0]), FT_IO_PENDING); });
    // The record is marked in flight before the submission returns, and that mark tells this
    // thread that the reader has entered the window.
    ASSERT_TRUE(testwait::until([&] { return ft_in_flight(records[0]); }));
    ops().ft_abort_pipe(handle, FT_PIPE_DATA_IN);
    reader.join();
    uint32_t n = 9;
    const ft_status st = await(records[0], &n);
    if (st == FT_IO_INCOMPLETE) tqvsim::unplug(rx);  // ends the lost read so that the fixture can close
    EXPECT_EQ(st, FT_FAILED);
    EXPECT_EQ(n, 0u);
}

TEST_F(OpenPipeTest, UnplugFailsTransfersAndCloseStillReleases) {
    ASSERT_EQ(read(records[0]), FT_IO_PENDING);
    tqvsim::unplug(rx);
    uint32_t n = 0;
    EXPECT_EQ(await(records[0], &n), FT_FAILED);
    EXPECT_EQ(read(records[0]), FT_FAILED);
    EXPECT_EQ(write(records[1], version_frame()), FT_FAILED);
    EXPECT_EQ(ops().ft_set_stream_pipe(handle, 0, 0, FT_PIPE_DATA_IN, 4096), FT_FAILED);
    // The unplugged receiver is gone from a new listing although its handle is still open.
    EXPECT_EQ(list_count(), 0u);
    for (auto& r : records) EXPECT_EQ(ops().ft_release_overlapped(handle, &r), FT_OK);
    EXPECT_EQ(ops().ft_close(handle), FT_OK);
    // Tells the fixture's TearDown that the handle is already closed, so that it is not closed a
    // second time.
    handle = nullptr;
    auto st = tqvsim::state(rx);
    EXPECT_FALSE(st.open || st.claimed[0] || st.claimed[1]);
}

TEST_F(OpenPipeTest, ManyReadsInFlightCompleteInOrder) {
    tqvsim::set_mode(rx, tqvsim::Mode::paced, 4e6);
    constexpr int slots = 8;
    std::vector<Bytes> bufs(slots, Bytes(16384));
    std::unique_ptr<ft_overlapped[]> recs(new ft_overlapped[slots]);
    for (int i = 0; i < slots; ++i) ASSERT_EQ(ops().ft_initialize_overlapped(handle, &recs[i]), FT_OK);
    uint32_t expected = 0;
    for (int i = 0; i < slots; ++i)
        ASSERT_EQ(ops().ft_read_pipe_ex(handle, FT_PIPE_DATA_IN, bufs[i].data(), 16384, nullptr, &recs[i]),
                  FT_IO_PENDING);
    // Forty rounds visit each of the eight slots five times, always taking the oldest read first.
    // Queueing the slot again at the end of the round puts it behind the other seven.
    for (int round = 0; round < 5 * slots; ++round) {
        int i = round % slots;
        uint32_t n = 0;
        ASSERT_EQ(ops().ft_get_overlapped_result(handle, &recs[i], &n, 1), FT_OK);
        ASSERT_EQ(n, 16384u);
        for (uint32_t p = 0; p < 4; ++p) {
            uint32_t seq;
            std::memcpy(&seq, bufs[i].data() + p * 4096, 4);
            // Each 16384-byte read holds four 4096-byte packets that begin with their sequence
            // number. Slot 0 carries 0 to 3 in round 0 and 32 to 35 in round 8, so a lost or
            // swapped transfer breaks the count.
            ASSERT_EQ(seq, expected++);
        }
        ASSERT_EQ(ops().ft_read_pipe_ex(handle, FT_PIPE_DATA_IN, bufs[i].data(), 16384, nullptr, &recs[i]),
                  FT_IO_PENDING);
    }
    ops().ft_abort_pipe(handle, FT_PIPE_DATA_IN);
    for (int i = 0; i < slots; ++i) {
        uint32_t n = 0;
        // The status is ignored because a read may have completed before the abort reached it. The
        // wait itself is needed, as a record in flight must not be released.
        ops().ft_get_overlapped_result(handle, &recs[i], &n, 1);
        EXPECT_EQ(ops().ft_release_overlapped(handle, &recs[i]), FT_OK);
    }
}

TEST_F(PipeTest, MisuseIsReported) {
    // Violations are recorded from here on instead of ending the process, so that the test can
    // read their texts.
    tqvsim::set_abort_on_violation(false);
    tqvsim::ReceiverConfig cfg;
    cfg.mode = tqvsim::Mode::silent;
    tqvsim::add_receiver(cfg);
    ASSERT_EQ(list_count(), 1u);
    ft_handle* h = nullptr;
    ASSERT_EQ(ops().ft_create(0, 0, &h), FT_OK);
    ft_overlapped r;
    ASSERT_EQ(ops().ft_initialize_overlapped(h, &r), FT_OK);
    Bytes buf(4096);
    ASSERT_EQ(ops().ft_read_pipe_ex(h, FT_PIPE_DATA_IN, buf.data(), 4096, nullptr, &r), FT_IO_PENDING);

#ifndef NDEBUG
    // Builds with assertions stop at the misuse itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each death happens in a child process, so the read in this process stays in flight for all
    // three statements and is properly ended afterwards.
    EXPECT_DEATH(ops().ft_release_overlapped(h, &r), "in flight");
    EXPECT_DEATH(ops().ft_read_pipe_ex(h, FT_PIPE_DATA_IN, buf.data(), 4096, nullptr, &r), "already in flight");
    EXPECT_DEATH(ops().ft_close(h), "not yet released");
    ops().ft_abort_pipe(h, FT_PIPE_DATA_IN);
    uint32_t n = 0;
    EXPECT_EQ(ops().ft_get_overlapped_result(h, &r, &n, 1), FT_FAILED);
    ops().ft_release_overlapped(h, &r);
    ops().ft_close(h);
    ASSERT_TRUE(tqvsim::violations().empty());
#else
    // Releasing a record whose transfer is in flight.
    ops().ft_release_overlapped(h, &r);
    auto misuse = tqvsim::violations();
    ASSERT_EQ(misuse.size(), 1u);
    EXPECT_NE(misuse[0].find("free_transfer of a transfer in flight"), std::string::npos) << misuse[0];
    // Closing with the transfer still in flight.
    ops().ft_close(h);
    misuse = tqvsim::violations();
    ASSERT_EQ(misuse.size(), 2u);
    EXPECT_NE(misuse[1].find("libusb_close with 1 transfers in flight"), std::string::npos) << misuse[1];
#endif

    // A libusb handle used after close.
    const size_t before = tqvsim::violations().size();
    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(nullptr, &list), 1);
    libusb_device_handle* dh = nullptr;
    ASSERT_EQ(libusb_open(list[0], &dh), 0);
    libusb_close(dh);
    EXPECT_NE(libusb_claim_interface(dh, 0), 0);
    libusb_free_device_list(list, 1);
    const auto v = tqvsim::violations();
    ASSERT_EQ(v.size(), before + 1);
    EXPECT_NE(v.back().find("closed device handle"), std::string::npos) << v.back();
    tqvsim::reset();  // forget the provoked violations
}

}  // namespace
