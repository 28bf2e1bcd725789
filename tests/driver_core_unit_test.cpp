// Driver core pieces that run without a receiver: status texts, last-error
// texts, ring sizing, packet processing into the ring and the statistics,
// the status read, output map, conversion and the read's ring handling.
#include "tqv650_core_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace tqv650_detail;

namespace {

// A context with a ring and no USB device. With fake_usb the read path sees
// an open device (it never touches the handle).
struct BareContext {
    // Owned by this object: the destructor passes it to tqv650_close, so a copy of a BareContext
    // would close the same context twice. Tests keep it as a local variable.
    tqv650_context* ctx;
    // ring_bytes is a request, not the final size: the ring becomes the next power of two strictly
    // above it. A request of 4096 gives 8192 bytes and 8192 gives 16384, which the ring tests
    // below rely on for their wrap positions.
    explicit BareContext(uint64_t ring_bytes = 65536, bool fake_usb = false) {
        ctx = new tqv650_context();
        EXPECT_EQ(ring_allocate(ctx, ring_bytes), TQV650_OK);
        if (fake_usb) {
            // Only the address is used, as a non-null handle. Being static, it outlives the
            // contexts that point to it.
            static int dummy;
            ctx->usb = reinterpret_cast<ft_handle*>(&dummy);
            // tqv650_read takes running == 0 with an empty ring as an ended acquisition and
            // returns TQV650_ERR_USB, so an idle but healthy device needs 1 here.
            ctx->running.store(1);
        }
    }
    ~BareContext() {
        // Must come before tqv650_close: the handle may be the fake one, which does not point to a
        // real USB device.
        ctx->usb = nullptr;
        tqv650_close(ctx);
    }
    tqv650_context* operator->() const { return ctx; }
};

// Fields of one packet as the device would send them. The low seven bits of trailer are the
// temperature and 0x80 flags automatic attenuation. In status, 0x4000 is an ADC1 overflow, 0x8000
// an ADC2 overflow, and the low 14 bits are the lock field. The defaults mean 45 degrees and no
// flags.
struct PacketSpec {
    uint32_t sequence = 0;
    uint8_t trailer = 45;
    uint16_t status = 0;
    uint8_t counter = 0;
    uint8_t response[8] = {};
};

// Payload byte i of packet with sequence s: a pattern that differs per packet.
uint8_t pattern(uint32_t s, uint32_t i) { return static_cast<uint8_t>(i * 7 + s * 13 + (i >> 8)); }

// Appends one 4096-byte packet: sequence number in bytes 0 to 3 (low byte first), 4080 payload
// bytes from 4, trailer at 4084, status at 4085 and 4086 (low byte first), response counter at
// 4087, and the eight response bytes from 4088 to the end.
void append_packet(std::vector<uint8_t>& out, const PacketSpec& p) {
    size_t at = out.size();
    out.resize(at + 4096);
    // Taken after the resize, which may move the buffer; a pointer from before it could dangle.
    uint8_t* b = out.data() + at;
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(p.sequence >> (8 * i));
    for (uint32_t i = 0; i < 4080; ++i) b[4 + i] = pattern(p.sequence, i);
    b[4084] = p.trailer;
    b[4085] = static_cast<uint8_t>(p.status);
    b[4086] = static_cast<uint8_t>(p.status >> 8);
    b[4087] = p.counter;
    memcpy(b + 4088, p.response, 8);
}

// Packets with the given sequence numbers and default values elsewhere, back to back. Leaving a
// number out of the list is how the tests simulate a lost packet.
std::vector<uint8_t> packets(std::initializer_list<uint32_t> sequences) {
    std::vector<uint8_t> out;
    for (uint32_t s : sequences) append_packet(out, PacketSpec{s});
    return out;
}

// Hands the bytes over as a single USB transfer. Calling it twice on the same context therefore
// tests what is carried from one transfer to the next.
void feed(tqv650_context* ctx, const std::vector<uint8_t>& data) {
    process_transfer(ctx, data.data(), static_cast<uint32_t>(data.size()));
}

// Reading the status has side effects: the overflow counts, the attenuation count and the ring
// peak restart from zero, while the packet totals go on. A test that checks several of these
// fields has to keep one result instead of calling this again.
tqv650_telemetry status_of(tqv650_context* ctx) {
    tqv650_telemetry t{};
    EXPECT_EQ(tqv650_get_status(ctx, &t), TQV650_OK);
    return t;
}

}  // namespace

// The last two rows lie just outside the known range on either side, so both an unlisted negative
// code and a positive one must give the fallback text.
TEST(DriverCoreText, StatusStringsCoverEveryCode) {
    const std::pair<int32_t, const char*> table[] = {
        {0, "ok"},
        {-1, "no TQV650 device found"},
        {-2, "device is already opened by another process"},
        {-3, "failed to open device"},
        {-4, "USB transfer failed"},
        {-5, "timed out waiting for the device"},
        {-6, "device is not open"},
        {-7, "invalid argument"},
        {-8, "not supported by this firmware version"},
        {-9, "out of memory"},
        {-10, "unknown error"},
        {1, "unknown error"},
    };
    for (const auto& [code, text] : table) EXPECT_STREQ(tqv650_status_string(code), text) << code;
}

// set_error formats like printf, stores the text in the context and returns the code it was given,
// so callers can write it as their return statement. A text of 300 characters keeps its first 255.
TEST(DriverCoreText, LastErrorKeepsTheLastFailureCutAt255) {
    EXPECT_STREQ(tqv650_last_error(nullptr), "no device");
    BareContext c;
    EXPECT_STREQ(tqv650_last_error(c.ctx), "");
    EXPECT_EQ(set_error(c.ctx, -5, "value %d of %s", 42, "x"), -5);
    EXPECT_STREQ(tqv650_last_error(c.ctx), "value 42 of x");
    const std::string long_text(300, 'a');
    EXPECT_EQ(set_error(c.ctx, -7, "%s", long_text.c_str()), -7);
    EXPECT_EQ(std::string(tqv650_last_error(c.ctx)), long_text.substr(0, 255));
    // A failure that leaves no message keeps the previous one.
    EXPECT_EQ(tqv650_set_output_map(c.ctx, nullptr, 1), TQV650_ERR_INVALID);
    EXPECT_EQ(std::string(tqv650_last_error(c.ctx)), long_text.substr(0, 255));
}

// The size is strictly above the request because one byte of the ring stays unused, so that head
// == tail can only mean empty. A request of exactly 1024 therefore needs 2048, while 1023 fits
// into 1024. Zero is the answer for a request that cannot be met.
TEST(DriverCoreRing, SizeIsTheSmallestPowerOfTwoAboveTheRequest) {
    const std::pair<uint64_t, uint64_t> table[] = {
        {1000, 1024},
        {1023, 1024},
        {1024, 2048},
        {16777216, 33554432},
        {67108864, 134217728},
        // The limit is on the ring: a 4 GiB request would need 8 GiB.
        {TQV650_MAX_RING_BYTES - 1, TQV650_MAX_RING_BYTES},
        {TQV650_MAX_RING_BYTES, 0},
        {TQV650_MAX_RING_BYTES + 1, 0},
        {UINT64_MAX, 0},
    };
    for (const auto& [bytes, size] : table) EXPECT_EQ(ring_size_for(bytes), size) << bytes;
}

// Only mode 2 delivers two channels. The values 7 and -1 are not valid modes and still count as
// one channel, so the result is not a validity check.
TEST(DriverCoreRing, ModeChannelCount) {
    const std::pair<int32_t, int32_t> table[] = {{2, 2}, {0, 1}, {1, 1}, {6, 1}, {7, 1}, {-1, 1}};
    for (const auto& [mode, n] : table) EXPECT_EQ(tqv650_mode_channel_count(mode), n) << mode;
}

// The comparison goes character by character, not by number: "1000" is older than "222" because
// '1' sorts before '2', and "22a" is newer than "225" because 'a' sorts after '5'. Equal versions
// are not older, and an empty version is older than any other.
TEST(DriverCoreFirmware, VersionsCompareAsText) {
    BareContext c;
    const std::tuple<const char*, const char*, bool> table[] = {
        {"221", "222", true}, {"222", "222", false}, {"1000", "222", true}, {"22a", "225", false},
        {"224", "225", true}, {"", "222", true},     {"3", "225", false},
    };
    for (const auto& [firmware, version, older] : table) {
        strcpy(c->firmware, firmware);
        EXPECT_EQ(firmware_older(c.ctx, version), older) << firmware << " vs " << version;
    }
}

// ---- sequence numbers and losses -------------------------------------------

TEST(DriverCoreAcquisition, GapAfterStartCountsExactLoss) {
    BareContext c;
    // Packets 12, 13 and 14 are missing. The loss is noted at index 2, the zero-based position of
    // packet 15 among the packets received.
    feed(c.ctx, packets({10, 11, 15}));
    tqv650_telemetry t = status_of(c.ctx);
    EXPECT_EQ(t.packets_lost, 3u);
    EXPECT_EQ(t.max_gap, 3u);
    EXPECT_EQ(t.first_loss_index, 2u);
    EXPECT_EQ(t.packets, 3u);
    // Three packets of 1020 frames each: a new context has 4-byte frames, and 4080 / 4 = 1020.
    EXPECT_EQ(c->frames_lost.load(), 3060u);
    // The overrun count stays zero because it is for packets dropped at a full ring, not for gaps
    // in the numbering.
    EXPECT_EQ(c->overrun.load(), 0u);
}

// The loss at each step is (current - previous - 1) modulo 2^32. From 0xFFFFFFFF to 2 that gives
// 2, the missing 0 and 1. From 100 back to 90 it gives -11, which wraps to 0xFFFFFFF5. A
// first_loss of 0 goes with no loss in these rows, since a first packet cannot be a gap.
TEST(DriverCoreAcquisition, SequenceStepsTable) {
    struct Case {
        std::vector<uint32_t> sequences;
        uint64_t lost, max_gap, first_loss;
    };
    const Case cases[] = {
        {{0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, 0, 0, 0},     // wrap counts no gap
        {{500}, 0, 0, 0},                              // first packet: never a gap
        {{100, 90}, 0xFFFFFFF5ull, 0xFFFFFFF5ull, 1},  // backward step: modulo 2^32
        {{1, 3, 4, 8, 9}, 4, 3, 1},                    // two gaps, max is the larger
        {{0xFFFFFFFF, 2}, 2, 2, 1},                    // gap across the wrap
    };
    for (const Case& k : cases) {
        // A new context for each row, so that the row's first packet has no predecessor to be
        // compared with.
        BareContext c;
        std::vector<uint8_t> data;
        for (uint32_t s : k.sequences) append_packet(data, PacketSpec{s});
        feed(c.ctx, data);
        tqv650_telemetry t = status_of(c.ctx);
        EXPECT_EQ(t.packets_lost, k.lost) << k.sequences[0];
        EXPECT_EQ(t.max_gap, k.max_gap) << k.sequences[0];
        EXPECT_EQ(t.first_loss_index, k.first_loss) << k.sequences[0];
    }
}

// The last sequence number is kept between transfers, so the missing packet 8 is found although 7
// and 9 arrive separately. Lost frames follow the current frame size: 4080 / 12 = 340.
TEST(DriverCoreAcquisition, GapsAcrossTransfersAndFrameSize) {
    BareContext c;
    c->frame_bytes.store(12);  // 340 frames per packet
    feed(c.ctx, packets({7}));
    feed(c.ctx, packets({9}));
    EXPECT_EQ(c->frames_lost.load(), 340u);
}

TEST(DriverCoreAcquisition, PartialTrailingPacketIsIgnored) {
    BareContext c;
    std::vector<uint8_t> data = packets({1, 2, 3});
    // The cut falls inside the third packet: 2 * 4096 = 8192, and 10000 - 8192 = 1808.
    data.resize(10000);  // two whole packets and 1808 bytes
    c->streaming.store(1);
    feed(c.ctx, data);
    EXPECT_EQ(status_of(c.ctx).packets, 2u);
    // Only payload goes into the ring: 2 * 4080 = 8160 bytes, without the sequence numbers and
    // trailers.
    EXPECT_EQ(c->head.load(), 2u * 4080);
    // Sixteen packets fill a 65536-byte transfer exactly, so none may be cut off here. The count
    // goes on from the earlier two to 18.
    std::vector<uint8_t> big = packets({4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
    ASSERT_EQ(big.size(), 65536u);
    feed(c.ctx, big);
    EXPECT_EQ(status_of(c.ctx).packets, 18u);
}

// Statistics are taken from every whole packet whether or not streaming is on; only the copy into
// the ring depends on it. This lets the status be read before a stream is started.
TEST(DriverCoreAcquisition, StreamingOffCountsButStoresNothing) {
    BareContext c;
    std::vector<uint8_t> data;
    // Both overflow bits, the attenuation flag and a temperature of 40. The next packet has only
    // the ADC1 bit and 42, hence the counts 2, 1 and 1 and the mean of 41 below.
    append_packet(data, PacketSpec{1, 0x80 | 40, 0x4000 | 0x8000 | 0x1234, 0});
    append_packet(data, PacketSpec{5, 42, 0x4000, 0});
    feed(c.ctx, data);
    EXPECT_EQ(c->head.load(), 0u);
    tqv650_telemetry t = status_of(c.ctx);
    EXPECT_EQ(t.packets, 2u);
    EXPECT_EQ(t.packets_lost, 3u);
    EXPECT_EQ(t.ovf_adc1, 2u);
    EXPECT_EQ(t.ovf_adc2, 1u);
    EXPECT_EQ(t.auto_att, 1u);
    EXPECT_DOUBLE_EQ(t.temperature, 41.0);
    EXPECT_EQ(t.gps_locked, 1u);
    EXPECT_EQ(t.ring_peak_percent, 0u);
}

// With clock_is_gpsdo at 0, packets leave gps_locked as it was. With 1, the low 14 bits of the
// status word decide: exactly 0x2000 means not locked, while 0x0000 and even the neighbouring
// 0x2001 mean locked. It is a comparison of the whole field, not a test of one bit.
TEST(DriverCoreAcquisition, LockFieldRule) {
    struct Case {
        uint32_t gpsdo;
        uint32_t before;
        uint16_t lock;
        uint32_t after;
    };
    const Case cases[] = {
        {0, 0, 0x2000, 0}, {0, 1, 0x2000, 1}, {0, 0, 0x0000, 0}, {0, 1, 0x1FFF, 1},
        {1, 1, 0x2000, 0}, {1, 0, 0x0000, 1}, {1, 0, 0x2001, 1}, {1, 0, 0x3FFF, 1},
    };
    for (const Case& k : cases) {
        BareContext c;
        c->clock_is_gpsdo = k.gpsdo;
        c->gps_locked = k.before;
        std::vector<uint8_t> data;
        // Overflow bits must not leak into the lock field.
        append_packet(data, PacketSpec{1, 45, static_cast<uint16_t>(0xC000 | k.lock), 0});
        feed(c.ctx, data);
        EXPECT_EQ(status_of(c.ctx).gps_locked, k.after) << k.gpsdo << " " << k.lock;
    }
}

// ---- responses --------------------------------------------------------------

TEST(DriverCoreAcquisition, ResponsesHandedOverOnCounterChange) {
    BareContext c;
    std::vector<uint8_t> first;
    PacketSpec p{1};
    p.counter = 9;
    p.response[0] = 0x12;
    append_packet(first, p);
    // The first packet only sets the counter to compare with. Its response may be left over from
    // before the device was opened, so it must not pass as an answer to a new command.
    feed(c.ctx, first);  // first packet after open: nothing handed over
    EXPECT_EQ(c->response_ready, 0u);
    EXPECT_EQ(c->last_response_counter, 9);

    // Counter 10 hands over AA, 11 replaces it with BB, and the second 11 is ignored although its
    // bytes differ. There is room for one response, and a newer one overwrites it whether or not
    // it was fetched.
    std::vector<uint8_t> two;
    PacketSpec a{2};
    a.counter = 10;
    memset(a.response, 0xAA, 8);
    PacketSpec b{3};
    b.counter = 11;
    memset(b.response, 0xBB, 8);
    PacketSpec same{4};
    same.counter = 11;
    memset(same.response, 0xCC, 8);
    append_packet(two, a);
    append_packet(two, b);
    append_packet(two, same);
    feed(c.ctx, two);
    EXPECT_EQ(c->response_ready, 1u);
    for (uint8_t v : c->response_word) EXPECT_EQ(v, 0xBB);
}

// ---- ring ---------------------------------------------------------------------

TEST(DriverCoreAcquisition, RingTakesAPayloadOnlyWhenItFits) {
    // Ring of 8192 bytes; fill 4112 leaves 4079 free, fill 4111 leaves 4080.
    for (uint64_t fill : {4112u, 4111u}) {
        BareContext c(4096);
        ASSERT_EQ(c->ring_size, 8192u);
        c->streaming.store(1);
        // Moving head alone, with tail still at 0, makes the ring look filled with that many
        // bytes. Free space is size - fill - 1, so 8192 - 4112 - 1 = 4079 is one byte short of a
        // payload.
        c->head.store(fill);
        feed(c.ctx, packets({1}));
        const bool fits = fill == 4111;
        // A payload is stored whole or not at all: on a refusal head does not move, so the ring
        // never holds part of a packet and frames stay aligned.
        EXPECT_EQ(c->head.load(), fits ? (fill + 4080) & 8191 : fill);
        tqv650_telemetry t = status_of(c.ctx);
        EXPECT_EQ(t.packets_overrun, fits ? 0u : 1u);
        // A packet dropped at a full ring counts as lost as well as overrun, and its 1020 frames
        // are added to the loss reported to the reader.
        EXPECT_EQ(t.packets_lost, fits ? 0u : 1u);
        EXPECT_EQ(c->overrun.load(), fits ? 0u : 1u);
        EXPECT_EQ(c->frames_lost.load(), fits ? 0u : 1020u);
        // The peak is noted for a refused packet too, from the fill it met: 4112 * 100 / 8192 =
        // 50. When the packet fits, the fill after storing counts: 8191 * 100 / 8192 = 99.
        EXPECT_EQ(t.ring_peak_percent, fits ? 8191u * 100 / 8192 : 4112u * 100 / 8192);
    }
}

// Starting at 6000, 2192 bytes reach the end of the 8192-byte ring and the other 1888 continue at
// its beginning, which is where head ends up.
TEST(DriverCoreAcquisition, PayloadSplitAtTheEndOfTheRing) {
    BareContext c(4096);
    c->streaming.store(1);
    c->head.store(6000);
    // Tail has to move along with head: left at 0, the ring would hold 6000 bytes and have no room
    // for the payload.
    c->tail.store(6000);
    feed(c.ctx, packets({77}));
    EXPECT_EQ(c->head.load(), (6000u + 4080) & 8191);
    for (uint32_t i = 0; i < 4080; ++i) ASSERT_EQ(c->ring[(6000 + i) & 8191], pattern(77, i)) << i;
}

// ---- status read --------------------------------------------------------------

TEST(DriverCoreStatus, TemperatureAverageAndResets) {
    BareContext c;
    // Without any packet the status gives the starting value of 50, and reading it again does not
    // change it.
    EXPECT_DOUBLE_EQ(status_of(c.ctx).temperature, 50.0);
    EXPECT_DOUBLE_EQ(status_of(c.ctx).temperature, 50.0);
    std::vector<uint8_t> data;
    append_packet(data, PacketSpec{1, 40, 0x4000});
    append_packet(data, PacketSpec{2, 0x80 | 42, 0x8000});
    feed(c.ctx, data);
    tqv650_telemetry t = status_of(c.ctx);
    // The first measured mean, (40 + 42) / 2 = 41, replaces the starting value outright instead of
    // being blended with it.
    EXPECT_DOUBLE_EQ(t.temperature, 41.0);
    EXPECT_EQ(t.ovf_adc1, 1u);
    EXPECT_EQ(t.ovf_adc2, 1u);
    EXPECT_EQ(t.auto_att, 1u);
    t = status_of(c.ctx);  // reset on read, average unchanged without packets
    EXPECT_DOUBLE_EQ(t.temperature, 41.0);
    EXPECT_EQ(t.ovf_adc1 + t.ovf_adc2 + t.auto_att, 0u);
    EXPECT_EQ(t.packets, 2u);
    data.clear();
    append_packet(data, PacketSpec{3, 50});
    append_packet(data, PacketSpec{4, 52});
    feed(c.ctx, data);
    // Later means are blended in slowly: the new packets average 51, and 0.9 * 41 + 0.1 * 51 = 42.
    // The tolerance is there because 0.1 has no exact binary form.
    EXPECT_NEAR(status_of(c.ctx).temperature, 42.0, 1e-12);
    EXPECT_EQ(tqv650_get_status(nullptr, &t), TQV650_ERR_INVALID);
    EXPECT_EQ(tqv650_get_status(c.ctx, nullptr), TQV650_ERR_INVALID);
}

// The peak is one byte under half of the ring, so rounding down must give 49, not 50. The product
// 67108863 * 100 does not fit in 32 bits; wrapped, it would come out as 17, so this also guards
// the 64-bit arithmetic.
TEST(DriverCoreStatus, RingPeakPercentTruncates) {
    // Set up by hand without ring_allocate: the status needs only the size and the peak, so 128
    // MiB of memory need not be allocated.
    tqv650_context* ctx = new tqv650_context();
    ctx->ring_size = 134217728;
    ctx->ring_mask = ctx->ring_size - 1;
    ctx->peak_ring_use = 67108863;
    tqv650_telemetry t{};
    ASSERT_EQ(tqv650_get_status(ctx, &t), TQV650_OK);
    EXPECT_EQ(t.ring_peak_percent, 49u);
    // The second read finds the peak restarted by the first.
    ASSERT_EQ(tqv650_get_status(ctx, &t), TQV650_OK);
    EXPECT_EQ(t.ring_peak_percent, 0u);
    tqv650_close(ctx);
}

// ---- output map -----------------------------------------------------------------

TEST(DriverCoreStream, OutputMap) {
    BareContext c;
    // A new context has one device channel, so 0 is the only valid entry until the stream format
    // changes.
    const int32_t one[] = {1};
    EXPECT_EQ(tqv650_set_output_map(c.ctx, one, 1), TQV650_ERR_INVALID);
    EXPECT_STREQ(tqv650_last_error(c.ctx), "output 0 maps to device channel 1, but the current mode has 1");
    const int32_t pair[] = {0, 1};
    EXPECT_EQ(tqv650_set_output_map(c.ctx, pair, 3), TQV650_ERR_INVALID);
    EXPECT_EQ(tqv650_set_output_map(nullptr, pair, 1), TQV650_ERR_INVALID);
    // Refused second entry: the first stays stored.
    const int32_t zero[] = {0};
    ASSERT_EQ(tqv650_set_output_map(c.ctx, zero, 1), TQV650_OK);
    // The refused call must not raise the output count to 2, or a read would use an entry that was
    // never accepted.
    EXPECT_EQ(c->outputs.load(), 1);
    EXPECT_EQ(tqv650_set_output_map(c.ctx, pair, 2), TQV650_ERR_INVALID);
    EXPECT_STREQ(tqv650_last_error(c.ctx), "output 1 maps to device channel 1, but the current mode has 1");

    // Two device channels make entry 1 valid. The format also sets the number of outputs, so a map
    // has to be set after it, not before.
    ASSERT_EQ(tqv650_set_stream_format(c.ctx, 2, 16), TQV650_OK);
    const int32_t swapped[] = {1, 0};
    ASSERT_EQ(tqv650_set_output_map(c.ctx, swapped, 2), TQV650_OK);
    EXPECT_EQ(c->outputs.load(), 2);
    // The index is the output and the value the device channel, so output 0 now carries channel 1.
    EXPECT_EQ(c->output_map[0].load(), 1);
    EXPECT_EQ(c->output_map[1].load(), 0);
    const int32_t negative[] = {-1};
    EXPECT_EQ(tqv650_set_output_map(c.ctx, negative, 1), TQV650_ERR_INVALID);
}

TEST(DriverCoreStream, StreamFormatChecks) {
    BareContext c;
    EXPECT_EQ(tqv650_set_stream_format(c.ctx, 3, 16), TQV650_ERR_INVALID);
    EXPECT_STREQ(tqv650_last_error(c.ctx), "channels must be 1 or 2");
    EXPECT_EQ(tqv650_set_stream_format(c.ctx, 1, 20), TQV650_ERR_INVALID);
    EXPECT_STREQ(tqv650_last_error(c.ctx), "iq_bits must be 16 or 24");
    ASSERT_EQ(tqv650_set_stream_format(c.ctx, 2, 24), TQV650_OK);
    EXPECT_EQ(c->frame_bytes.load(), 12);
    EXPECT_EQ(c->outputs.load(), 2);
}

// ---- conversion -----------------------------------------------------------------

namespace {

// Reference value of one sample in the output format, from its signed value.
double expected_value(int32_t v, int iq_bits, int format) {
    if (iq_bits == 16) {
        // Computed in float like the output. Samples of 16 and 24 bits fit a float exactly and the
        // divisor is a power of two, so the tests can compare for equality.
        if (format == TQV650_FORMAT_CF32) return static_cast<float>(v) / 32768.0f;
        if (format == TQV650_FORMAT_CS32) return static_cast<double>(v) * 65536.0;
        return v;
    }
    if (format == TQV650_FORMAT_CF32) return static_cast<float>(v) / 8388608.0f;
    if (format == TQV650_FORMAT_CS32) return static_cast<double>(v) * 256.0;
    // Rounds towards minus infinity, as an arithmetic shift right by 8 does: -1 becomes -1, where
    // integer division would give 0.
    return std::floor(v / 256.0);
}

double output_value(const void* out, uint64_t index, int format) {
    if (format == TQV650_FORMAT_CF32) return static_cast<const float*>(out)[index];
    if (format == TQV650_FORMAT_CS32) return static_cast<const int32_t*>(out)[index];
    return static_cast<const int16_t*>(out)[index];
}

void put_sample(uint8_t* p, int32_t v, int iq_bits) {
    // Low byte first, in two's complement. The cast to unsigned makes the shift well defined for
    // negative values; -1 at 24 bits becomes FF FF FF.
    for (int i = 0; i < iq_bits / 8; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

int32_t test_sample(uint32_t frame, int channel, bool q, int iq_bits) {
    const int32_t range = iq_bits == 16 ? 32768 : 8388608;
    // Covers both extremes and values around zero.
    const int32_t picks[] = {-range, range - 1, 0, -1, 1, range / 2, -range / 2};
    const uint32_t k = frame * 4 + static_cast<uint32_t>(channel) * 2 + (q ? 1 : 0);
    if (k < 7) return picks[k];
    // The multiplication wraps at 32 bits and scatters k; the remainder and the subtraction bring
    // it into -range to range - 1, the full range of a signed sample.
    return static_cast<int32_t>((k * 2654435761u) % static_cast<uint32_t>(2 * range)) - range;
}

}  // namespace

// 37 frames is not a multiple of any vector width, so a remainder is left at the end, and the
// start index of 5 checks that output positions are offset by whole frames.
TEST(DriverCoreConvert, EveryLayoutFormatAndMapSampleBySample) {
    const uint64_t frames = 37;
    const uint64_t first = 5;
    for (int iq_bits : {16, 24}) {
        for (int channels : {1, 2}) {
            std::vector<std::vector<int32_t>> maps = {{0}};
            // Besides both orders, the maps cover a single output taken from the second channel
            // and one channel sent to both outputs.
            if (channels == 2) maps = {{0, 1}, {1, 0}, {1}, {1, 1}};
            for (const auto& map : maps) {
                for (int format : {TQV650_FORMAT_CF32, TQV650_FORMAT_CS32, TQV650_FORMAT_CS16}) {
                    const uint32_t b = iq_bits / 8;
                    std::vector<uint8_t> src(frames * b * 2 * channels);
                    for (uint32_t f = 0; f < frames; ++f)
                        for (int ch = 0; ch < channels; ++ch)
                            for (int q = 0; q < 2; ++q)
                                put_sample(&src[(f * channels * 2 + ch * 2 + q) * b], test_sample(f, ch, q, iq_bits),
                                           iq_bits);
                    // Eight bytes per frame is the largest case, two 32-bit numbers. CS16 fills
                    // only half of it.
                    std::vector<std::vector<uint8_t>> out(map.size(), std::vector<uint8_t>((first + frames) * 8, 0x5A));
                    void* ptrs[2] = {out[0].data(), out.size() > 1 ? out[1].data() : nullptr};
                    convert_frames(src.data(), frames, channels, iq_bits, format, ptrs, first, map.data(),
                                   static_cast<int32_t>(map.size()));
                    for (size_t k = 0; k < map.size(); ++k) {
                        // Positions before the first index stay untouched.
                        EXPECT_EQ(out[k][0], 0x5A);
                        for (uint32_t f = 0; f < frames; ++f)
                            for (int q = 0; q < 2; ++q) {
                                // The expected sample is taken from map[k], the device channel,
                                // not from k, so ignoring the map fails the test.
                                const int32_t v = test_sample(f, map[k], q, iq_bits);
                                ASSERT_EQ(output_value(out[k].data(), (first + f) * 2 + q, format),
                                          expected_value(v, iq_bits, format))
                                    << "bits " << iq_bits << " ch " << channels << " fmt " << format << " out " << k
                                    << " frame " << f << " q " << q;
                            }
                    }
                }
            }
        }
    }
}

// Fixed bit patterns with results worked out by hand, independent of expected_value. For example,
// 0xFFFFFF at 24 bits is -1, and in CS32 the sample sits in the upper 24 bits: -1 * 256 = -256.
TEST(DriverCoreConvert, NamedValues) {
    struct Case {
        uint32_t raw;
        int iq_bits;
        int format;
        double expected;
    };
    const Case cases[] = {
        {0x8000, 16, TQV650_FORMAT_CF32, -1.0},     {0x4000, 16, TQV650_FORMAT_CF32, 0.5},
        {0x7FFFFF, 24, TQV650_FORMAT_CS16, 0x7FFF}, {0x800000, 24, TQV650_FORMAT_CS16, -32768},
        {0xFFFFFF, 24, TQV650_FORMAT_CS32, -256},   {0x8000, 16, TQV650_FORMAT_CS32, -2147483648.0},
        {0x800000, 24, TQV650_FORMAT_CF32, -1.0},   {0x7FFF, 16, TQV650_FORMAT_CS16, 32767},
    };
    for (const Case& k : cases) {
        uint8_t src[6] = {};
        // Only the low two or three bytes of raw are written, so 0x8000 reaches the converter
        // without its sign and has to be extended to -32768 there.
        put_sample(src, static_cast<int32_t>(k.raw), k.iq_bits);
        uint8_t out[16] = {};
        void* ptrs[1] = {out};
        const int32_t map[1] = {0};
        convert_frames(src, 1, 1, k.iq_bits, k.format, ptrs, 0, map, 1);
        EXPECT_EQ(output_value(out, 0, k.format), k.expected) << std::hex << k.raw;
    }
}

TEST(DriverCoreConvert, UnknownFormatWritesNothing) {
    uint8_t src[4] = {1, 2, 3, 4};
    uint8_t out[8];
    memset(out, 0x77, sizeof out);
    void* ptrs[1] = {out};
    const int32_t map[1] = {0};
    // 3 stands for no known format. The call has no return value, so an untouched output is the
    // only sign of the refusal.
    convert_frames(src, 1, 1, 16, 3, ptrs, 0, map, 1);
    for (uint8_t v : out) EXPECT_EQ(v, 0x77);
}

// convert_frames takes vector instructions for 24-bit frames where the
// processor has them: it must match the plain code byte for byte at every
// frame count around its vector widths, with the source at every byte
// offset (and ending where its buffer ends, so that a read past the frames
// shows under the address sanitizer), with outputs starting at odd indexes,
// and must write nothing outside the frames it converts.
TEST(DriverCoreConvert, TwentyFourBitMatchesThePlainCodeAtEveryCountAndAlignment) {
    struct Layout {
        int32_t channels;
        std::vector<int32_t> map;
    };
    // The second layout sends a single device channel to both outputs, the last does the same with
    // channel 1 of two.
    const Layout layouts[] = {{1, {0}}, {1, {0, 0}}, {2, {0, 1}}, {2, {1, 0}}, {2, {1}}, {2, {1, 1}}};
    // Extremes and the bytes around the sign bit, then a pseudo-random mix.
    std::vector<uint8_t> pattern = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x01, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x7F, 0xFF, 0x7F, 0x80};
    uint32_t x = 0x9E3779B9u;
    // 384 bytes cover the largest case: 26 frames of 12 bytes plus a shift of 31 need 343.
    while (pattern.size() < 32 * 12) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        pattern.push_back(static_cast<uint8_t>(x >> 24));
    }
    for (const Layout& layout : layouts) {
        const int32_t outputs = static_cast<int32_t>(layout.map.size());
        for (int format : {TQV650_FORMAT_CF32, TQV650_FORMAT_CS32, TQV650_FORMAT_CS16}) {
            for (uint64_t frames = 1; frames <= 26; ++frames) {
                const size_t bytes = frames * 6 * static_cast<size_t>(layout.channels);
                for (size_t shift : {0, 1, 2, 3, 4, 7, 13, 31}) {
                    std::vector<uint8_t> src(shift + bytes);
                    // The pattern is read from the same shift, so the extreme bytes also fall on
                    // different positions within the samples.
                    std::memcpy(src.data() + shift, pattern.data() + shift, bytes);
                    for (uint64_t first : {0, 1, 3}) {
                        // The 32 extra bytes lie behind the last frame. Whole buffers are compared
                        // below, so a write past the end shows up as a changed 0x5A.
                        const size_t out_bytes = (first + frames) * 8 + 32;
                        std::vector<uint8_t> got[2], want[2];
                        void* got_ptrs[2] = {};
                        void* want_ptrs[2] = {};
                        for (int32_t k = 0; k < outputs; ++k) {
                            got[k].assign(out_bytes, 0x5A);
                            want[k].assign(out_bytes, 0x5A);
                            got_ptrs[k] = got[k].data();
                            want_ptrs[k] = want[k].data();
                        }
                        convert_frames(src.data() + shift, frames, layout.channels, 24, format, got_ptrs, first,
                                       layout.map.data(), outputs);
                        convert_frames_scalar(src.data() + shift, frames, layout.channels, 24, format, want_ptrs, first,
                                              layout.map.data(), outputs);
                        for (int32_t k = 0; k < outputs; ++k)
                            ASSERT_EQ(got[k], want[k])
                                << "channels " << layout.channels << " map[0] " << layout.map[0] << " format " << format
                                << " frames " << frames << " shift " << shift << " first " << first << " output " << k;
                    }
                }
            }
        }
    }
}

// ---- read from the ring ----------------------------------------------------------

TEST(DriverCoreRead, ArgumentChecksAndTimeOut) {
    BareContext closed;
    void* ptrs[1] = {nullptr};
    // Without a device handle the read is refused before anything else is looked at in the ring.
    EXPECT_EQ(tqv650_read(closed.ctx, ptrs, 1, 0, 0, nullptr), TQV650_ERR_NOT_OPEN);
    BareContext c(65536, true);
    EXPECT_EQ(tqv650_read(c.ctx, nullptr, 1, 0, 0, nullptr), TQV650_ERR_INVALID);
    EXPECT_EQ(tqv650_read(c.ctx, ptrs, 0, 0, 0, nullptr), TQV650_ERR_INVALID);
    // An empty ring is no error: the read returns 0 frames, at once without a time-out and also
    // after the time-out in the next call has run out. No output is written, so the null pointer
    // in ptrs does no harm.
    EXPECT_EQ(tqv650_read(c.ctx, ptrs, 1, 0, 0, nullptr), 0);
    EXPECT_EQ(tqv650_read(c.ctx, ptrs, 1, 0, 1500, nullptr), 0);
}

TEST(DriverCoreRead, EndedAcquisitionIsReportedOnceTheRingIsEmpty) {
    BareContext c(65536, true);
    c->streaming.store(1);
    feed(c.ctx, packets({1}));
    // Cleared only after the packet is stored, as when a receiver is unplugged while data is still
    // waiting to be read.
    c->running.store(0);
    std::vector<int16_t> out(2 * 2000);
    void* ptrs[1] = {out.data()};
    const int32_t map[1] = {0};
    ASSERT_EQ(tqv650_set_output_map(c.ctx, map, 1), TQV650_OK);
    // Data already in the ring is still delivered.
    EXPECT_EQ(tqv650_read(c.ctx, ptrs, 2000, TQV650_FORMAT_CS16, 0, nullptr), 1020);
    // With the ring empty the end is reported as an error, although the call allows time to wait.
    // Returning 0 would look like an ordinary time-out, and a caller would go on polling.
    EXPECT_EQ(tqv650_read(c.ctx, ptrs, 2000, TQV650_FORMAT_CS16, 100000, nullptr), TQV650_ERR_USB);
    EXPECT_STREQ(tqv650_last_error(c.ctx), "acquisition stopped: the receiver sends no more data");
}

// A return value of 0 does not always mean that no data is there: the first read leaves 3060
// frames in the ring and only reports the loss. Callers have to look at frames_lost to tell this
// from a time-out.
TEST(DriverCoreRead, LossIsReportedOnceBeforeData) {
    BareContext c(65536, true);
    c->streaming.store(1);
    feed(c.ctx, packets({1, 2, 4}));
    std::vector<int16_t> out(2 * 4096);
    void* ptrs[1] = {out.data()};
    const int32_t map[1] = {0};
    ASSERT_EQ(tqv650_set_output_map(c.ctx, map, 1), TQV650_OK);
    tqv650_read_status st{};
    EXPECT_EQ(tqv650_read(c.ctx, ptrs, 4096, TQV650_FORMAT_CS16, 0, &st), 0);
    // Packet 3 is missing, 4080 / 4 = 1020 frames. The report clears the loss, so the next read
    // delivers the three stored packets with frames_lost at 0.
    EXPECT_EQ(st.frames_lost, 1020u);
    EXPECT_EQ(st.overrun, 0u);
    EXPECT_EQ(st.frames_read, 0u);
    EXPECT_EQ(tqv650_read(c.ctx, ptrs, 4096, TQV650_FORMAT_CS16, 0, &st), 3060);
    EXPECT_EQ(st.frames_lost, 0u);
    EXPECT_EQ(tqv650_read(c.ctx, ptrs, 10, TQV650_FORMAT_CS16, 0, &st), 0);
    // A running total: it still shows 3060 although this read delivered nothing.
    EXPECT_EQ(st.frames_read, 3060u);
}

TEST(DriverCoreRead, Separate24BitFramesStraddlingTheRingEndArriveIntact) {
    // 12-byte frames in a 16384-byte ring: 4096 is no multiple of 12, so
    // frames are split by the end of the ring at varying places.
    BareContext c(8192, true);
    ASSERT_EQ(c->ring_size, 16384u);
    // No output map is set afterwards: the format alone gives two outputs in device channel order,
    // which the final comparison relies on.
    ASSERT_EQ(tqv650_set_stream_format(c.ctx, 2, 24), TQV650_OK);
    c->streaming.store(1);
    std::vector<uint8_t> expected;  // every payload byte in order
    std::vector<int32_t> out0, out1;
    uint32_t sequence = 0;
    // Each round adds 8160 bytes, so 40 rounds go around the ring almost 20 times.
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> data = packets({sequence, sequence + 1});
        for (uint32_t s : {sequence, sequence + 1})
            for (uint32_t i = 0; i < 4080; ++i) expected.push_back(pattern(s, i));
        sequence += 2;
        feed(c.ctx, data);
        std::vector<int32_t> o0(2 * 700), o1(2 * 700);
        void* ptrs[2] = {o0.data(), o1.data()};
        int32_t got = 0;
        // Read in odd chunk sizes to move the tail to many places.
        while (true) {
            // Round 0 takes 18 reads of 37 frames and one of 14, 680 in all, before a read returns
            // 0. A count larger than what is left gives a short read, not a wait.
            int32_t n = tqv650_read(c.ctx, ptrs, 37 + round, TQV650_FORMAT_CS32, 0, nullptr);
            ASSERT_GE(n, 0);
            if (n == 0) break;
            out0.insert(out0.end(), o0.begin(), o0.begin() + 2 * n);
            out1.insert(out1.end(), o1.begin(), o1.begin() + 2 * n);
            got += n;
        }
        // Two payloads of 4080 bytes make 680 frames of 12 bytes, so no frame remains between
        // rounds. A reported loss would also return 0, end the loop early and fail here.
        ASSERT_EQ(got, 680);
    }
    ASSERT_EQ(out0.size() * 12 / 2, expected.size());
    // Rebuilds the CS32 value from three payload bytes, low byte first. Shifting by 8 puts the
    // sign into bit 31, so FF FF FF becomes 0xFFFFFF00, which is -256.
    auto s24 = [&](size_t at) {
        uint32_t u = expected[at] | expected[at + 1] << 8 | expected[at + 2] << 16;
        return static_cast<int32_t>(u << 8);
    };
    for (size_t f = 0; f < out0.size() / 2; ++f) {
        ASSERT_EQ(out0[2 * f], s24(f * 12)) << f;
        ASSERT_EQ(out0[2 * f + 1], s24(f * 12 + 3)) << f;
        ASSERT_EQ(out1[2 * f], s24(f * 12 + 6)) << f;
        ASSERT_EQ(out1[2 * f + 1], s24(f * 12 + 9)) << f;
    }
}

// ---- argument checks of the commands (nothing is sent) -----------------------------

TEST(DriverCoreCommandChecks, MessagesOfRefusedCommands) {
    BareContext c;
    using Fn = int32_t (*)(tqv650_context*);
    // Some rows break several rules at once to fix the order of the checks: the first has a bad
    // mode, decimation and bit depth, and the bit depth is reported. Lambdas without captures
    // convert to the plain function pointer Fn.
    const std::pair<Fn, const char*> table[] = {
        {[](tqv650_context* x) { return tqv650_set_operation_mode(x, 99, 3, 20, nullptr); },
         "iq_bits must be 16 or 24"},
        {[](tqv650_context* x) { return tqv650_set_operation_mode(x, 0, 1, 16, nullptr); },
         "decimation must be a power of two between 2 and 64"},
        {[](tqv650_context* x) { return tqv650_set_operation_mode(x, 7, 8, 16, nullptr); }, "unknown channel mode"},
        {[](tqv650_context* x) { return tqv650_set_lo(x, 2, 1000); }, "channel must be 0, 1 or -1"},
        {[](tqv650_context* x) { return tqv650_set_attenuation(x, -1, 0); }, "adc_index must be 0 or 1"},
        {[](tqv650_context* x) { return tqv650_set_input_adc1(x, TQV650_INPUT_HF2); }, "ADC1 input must be HF1 or VHF"},
        {[](tqv650_context* x) { return tqv650_set_input_adc2(x, TQV650_INPUT_VHF); },
         "ADC2 input must be HF2 or ADC1"},
        {[](tqv650_context* x) { return tqv650_set_antenna_power(x, 2, 9); }, "channel must be 0 or 1"},
        {[](tqv650_context* x) { return tqv650_set_antenna_power(x, 0, 3); }, "unknown antenna power mode"},
        {[](tqv650_context* x) { return tqv650_send_uart(x, 5, 1); }, "channel must be 0 or 1"},
        {[](tqv650_context* x) { return tqv650_set_phase(x, 8192, NAN); }, "phase must be a finite number of degrees"},
        {[](tqv650_context* x) { return tqv650_set_adc_clock(x, 0, NAN); }, "ADC clock must be a finite number of MHz"},
        {[](tqv650_context* x) { return tqv650_set_clock_correction(x, INFINITY); },
         "clock trim must be a finite number of Hz"},
    };
    for (const auto& [fn, message] : table) {
        // The context has no device, yet the result is not TQV650_ERR_NOT_OPEN: arguments are
        // checked first. Neighbouring rows expect different texts, so a message left over from the
        // previous row would be noticed.
        EXPECT_EQ(fn(c.ctx), TQV650_ERR_INVALID) << message;
        EXPECT_STREQ(tqv650_last_error(c.ctx), message);
    }
    // Refused before a frame was built: no sequence number used, register unchanged.
    EXPECT_EQ(c->command_sequence, 0u);
    EXPECT_EQ(c->control_register, 0u);
}

// Firmware rules are checked before the device is needed. A refused command therefore gives
// TQV650_ERR_FIRMWARE even here, and TQV650_ERR_NOT_OPEN shows that a command has passed them.
TEST(DriverCoreCommandChecks, FirmwareRules) {
    BareContext c;
    strcpy(c->firmware, "221");
    c->clock_is_gpsdo = 1;
    EXPECT_EQ(tqv650_set_adc_clock(c.ctx, 1, 150.5), TQV650_ERR_FIRMWARE);
    EXPECT_STREQ(tqv650_last_error(c.ctx), "ADC clock 150.5 MHz needs firmware 222 or newer");
    EXPECT_EQ(c->clock_is_gpsdo, 0u);    // changed before the check
    EXPECT_EQ(c->command_sequence, 1u);  // a refused clock uses a number up
    EXPECT_EQ(tqv650_set_operation_mode(c.ctx, TQV650_MODE_SEPARATE, 8, 24, nullptr), TQV650_ERR_FIRMWARE);
    EXPECT_STREQ(tqv650_last_error(c.ctx), "24-bit mode on HF2 needs firmware 225 or newer");
    EXPECT_EQ(tqv650_set_operation_mode(c.ctx, TQV650_MODE_ADC2, 8, 24, nullptr), TQV650_ERR_FIRMWARE);
    EXPECT_EQ(tqv650_set_auto_attenuation(c.ctx, 1, 100, 1024, 1024), TQV650_ERR_FIRMWARE);
    EXPECT_STREQ(tqv650_last_error(c.ctx), "automatic attenuation needs firmware 225 or newer");
    // 24-bit ADC1 passes every firmware rule; without a device it ends at -6.
    EXPECT_EQ(tqv650_set_operation_mode(c.ctx, TQV650_MODE_ADC1, 8, 24, nullptr), TQV650_ERR_NOT_OPEN);
    // As text, "1000" sorts before "222" and "225", so it counts as older and both commands are
    // refused.
    strcpy(c->firmware, "1000");
    EXPECT_EQ(tqv650_set_adc_clock(c.ctx, 0, 100.5), TQV650_ERR_FIRMWARE);
    EXPECT_EQ(tqv650_set_auto_attenuation(c.ctx, 1, 100, 1024, 1024), TQV650_ERR_FIRMWARE);
    // 'a' sorts after '5', so this version passes the rule for 225 and the command goes on until
    // it finds no device.
    strcpy(c->firmware, "22a");
    EXPECT_EQ(tqv650_set_auto_attenuation(c.ctx, 1, 100, 1024, 1024), TQV650_ERR_NOT_OPEN);
}
