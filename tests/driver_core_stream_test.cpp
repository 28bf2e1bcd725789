// Driver core streaming against the simulated receiver: every sample out of
// the ring compared with the receiver's payload, losses and overruns through
// the whole chain, unplugging during a read, and a free-running stream with
// concurrent status reads and commands.
#include "driver_core_sim_fixture.h"
#include "wait_until.h"
#include "wait_sim.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>

using namespace core_sim;

namespace {

// Gives the scalar a read must return for raw sample `v`. With 24-bit input, 256 comes out as 256
// / 8388608 in CF32, 65536 in CS32 and 1 in CS16.
double expected_output(int32_t v, int iq_bits, int format) {
    if (format == TQV650_FORMAT_CF32)
        return static_cast<float>(v) * (iq_bits == 16 ? 1.0f / 32768.0f : 1.0f / 8388608.0f);
    if (format == TQV650_FORMAT_CS32) return static_cast<double>(v) * (iq_bits == 16 ? 65536.0 : 256.0);
    // `floor` rounds towards minus infinity, as an arithmetic shift by 8 does. A 24-bit -1 must
    // therefore come out as -1, while a plain integer division would give 0.
    return iq_bits == 16 ? v : std::floor(v / 256.0);
}

double output_at(const std::vector<uint8_t>& out, uint64_t index, int format) {
    if (format == TQV650_FORMAT_CF32) {
        float f;
        memcpy(&f, out.data() + index * 4, 4);
        return f;
    }
    if (format == TQV650_FORMAT_CS32) {
        int32_t v;
        memcpy(&v, out.data() + index * 4, 4);
        return v;
    }
    int16_t v;
    memcpy(&v, out.data() + index * 2, 2);
    return v;
}

// The tests share one path: `open_manual` fixes the first sequence number, the test pushes
// transfers, `read_frames` collects the output, and `check_samples` recomputes the payload from
// the sequence numbers. The `first_sequence` given to the check must therefore agree with what was
// set and pushed.
class DriverCoreStream : public DriverCoreSim {
protected:
    // Opens a receiver, sets the channel mode and map, then makes the
    // receiver send only what the test pushes, starting at `first_sequence`.
    int open_manual(int mode, int iq_bits, std::vector<int32_t> map, uint64_t ring_bytes, uint32_t first_sequence,
                    int32_t transfer_bytes = 4 * 4096) {
        tqv650_open_params p = small_params();
        p.ring_bytes = ring_bytes;
        p.transfer_bytes = transfer_bytes;
        int rx = open_receiver({}, p);
        EXPECT_EQ(tqv650_set_operation_mode(ctx_, mode, 8, iq_bits, nullptr), TQV650_OK);
        EXPECT_EQ(tqv650_set_output_map(ctx_, map.data(), static_cast<int32_t>(map.size())), TQV650_OK);
        // The switch to manual and the new sequence number both come before the start, so the
        // first packet of the stream is the one the test pushes, numbered `first_sequence`.
        tqvsim::set_mode(rx, tqvsim::Mode::manual);
        EXPECT_TRUE(testwait::reads_back(rx, 4));
        tqvsim::set_next_sequence(rx, first_sequence);
        EXPECT_EQ(tqv650_start(ctx_), TQV650_OK);
        return rx;
    }

    // Reads until `frames` frames arrived (or a read delivers nothing for 20 s).
    std::vector<std::vector<uint8_t>> read_frames(uint64_t frames, int outputs, int format,
                                                  tqv650_read_status* last_status = nullptr) {
        // Bytes one frame takes in one output buffer: an I/Q pair of two 16-bit values for CS16,
        // or of two 32-bit values for the other formats.
        const size_t position = format == TQV650_FORMAT_CS16 ? 4 : 8;
        std::vector<std::vector<uint8_t>> out(outputs, std::vector<uint8_t>(frames * position));
        uint64_t got = 0;
        while (got < frames) {
            void* ptrs[2] = {out[0].data() + got * position, outputs > 1 ? out[1].data() + got * position : nullptr};
            // At most 333 frames are asked for at a time, which divides none of the packet sizes
            // used here. With 1020-frame packets, reads of 333 put the fourth one over frames 999
            // to 1331, across a packet boundary.
            const int32_t chunk = static_cast<int32_t>(std::min<uint64_t>(frames - got, 333));
            tqv650_read_status st{};
            int32_t n = tqv650_read(ctx_, ptrs, chunk, format, 20000000, &st);
            // Each pass overwrites the caller's status, so after the loop it describes the final
            // read only. A loss reported by an earlier read is no longer in it.
            if (last_status) *last_status = st;
            EXPECT_GE(n, 0) << tqv650_last_error(ctx_);
            // A read that returns 0 but reports a loss or an overrun is not the end: the loss
            // comes in a read of its own, with the data still to follow. Only a read with neither
            // data nor a loss ends the loop early, and the count check below then fails.
            if (n <= 0 && st.frames_lost == 0 && st.overrun == 0) break;
            got += static_cast<uint64_t>(n);
        }
        EXPECT_EQ(got, frames);
        return out;
    }

    // Compares outputs with the payload of packets first_sequence, ... .
    void check_samples(const std::vector<std::vector<uint8_t>>& out, std::vector<int32_t> map, int channels,
                       int iq_bits, int format, uint32_t first_sequence, uint64_t packets) {
        // Frames in one 4080-byte payload: 1020 for one 16-bit channel, 680 for one 24-bit
        // channel, 510 for two 16-bit channels and 340 for two 24-bit channels.
        const uint32_t per_packet = 4080 / (iq_bits / 8 * 2 * channels);
        for (size_t k = 0; k < map.size(); ++k)
            for (uint64_t p = 0; p < packets; ++p)
                for (uint32_t f = 0; f < per_packet; ++f)
                    for (int q = 0; q < 2; ++q) {
                        // The 32-bit addition wraps like the packet counter: starting at
                        // 0xFFFFFFFE, the third packet is number 0.
                        const uint32_t seq = first_sequence + static_cast<uint32_t>(p);
                        const int32_t v = tqvsim::payload_sample(seq, f, map[k], q == 1, iq_bits);
                        const uint64_t index = (p * per_packet + f) * 2 + q;
                        // Exact comparison works for floats too, because a 24-bit sample fits a
                        // float's significand and the scale is a power of two. A failed ASSERT
                        // leaves only this helper; the calling test goes on.
                        ASSERT_EQ(output_at(out[k], index, format), expected_output(v, iq_bits, format))
                            << "output " << k << " packet " << p << " frame " << f << " q " << q;
                    }
    }
};

// `map` has one entry per output, naming the channel that output carries. {1, 0} swaps the two
// channels, and {1} delivers the second one alone.
struct Layout {
    int mode;
    int iq_bits;
    std::vector<int32_t> map;
};

}  // namespace

TEST_F(DriverCoreStream, EverySampleOutOfTheRingMatchesThePayload) {
    const Layout layouts[] = {
        {TQV650_MODE_ADC1, 16, {0}},        {TQV650_MODE_ADC1, 24, {0}},        {TQV650_MODE_SEPARATE, 16, {0, 1}},
        {TQV650_MODE_SEPARATE, 24, {0, 1}}, {TQV650_MODE_SEPARATE, 24, {1, 0}}, {TQV650_MODE_SEPARATE, 16, {1}},
    };
    for (const Layout& layout : layouts) {
        for (int format : {TQV650_FORMAT_CF32, TQV650_FORMAT_CS32, TQV650_FORMAT_CS16}) {
            SCOPED_TRACE(testing::Message() << "mode " << layout.mode << " bits " << layout.iq_bits << " outputs "
                                            << layout.map.size() << " format " << format);
            tqvsim::reset();
            // A ring of 16 KiB makes payloads and frames wrap at its end.
            int rx = open_manual(layout.mode, layout.iq_bits, layout.map, 8192, 0xFFFFFFFE);
            // The count follows from the mode, not from the map. With map {1} in separate mode
            // there is one output, yet each packet still carries both channels and so holds 510
            // frames at 16 bits.
            const int channels = tqv650_mode_channel_count(layout.mode);
            const uint32_t per_packet = 4080 / (layout.iq_bits / 8 * 2 * channels);
            // Each round puts 3 * 4080 = 12240 bytes into the ring, which fits, and empties it
            // again. Over three rounds that makes 36720 bytes, so the ring's end is passed twice.
            // The rounds start at sequence numbers 0xFFFFFFFE, 1 and 4.
            for (int round = 0; round < 3; ++round) {
                tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(3));
                auto out = read_frames(3ull * per_packet, static_cast<int>(layout.map.size()), format);
                check_samples(out, layout.map, channels, layout.iq_bits, format,
                              0xFFFFFFFE + 3u * static_cast<uint32_t>(round), 3);
            }
            tqv650_telemetry t{};
            ASSERT_EQ(tqv650_get_status(ctx_, &t), TQV650_OK);
            EXPECT_EQ(t.packets_lost, 0u);  // the wrap past 0xFFFFFFFF is no gap
            // Each combination opens its own context, so the closed one is cleared here rather
            // than left as a dangling pointer.
            tqv650_close(ctx_);
            ctx_ = nullptr;
        }
    }
}

TEST_F(DriverCoreStream, GapsAndPartialPacketsThroughTheWholeChain) {
    int rx = open_manual(TQV650_MODE_ADC1, 16, {0}, 1 << 20, 10);
    tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(2, 1808));  // 10, 11 + a partial packet
    // Takes out packets 10 and 11, so the loss created next meets an empty ring. The partial
    // packet adds no frames and uses up no sequence number: skipping 3 from 12 leads to 15.
    read_frames(2 * 1020, 1, TQV650_FORMAT_CS16);
    tqvsim::skip_sequence(rx, 3);
    tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(1));  // 15
    std::vector<int16_t> out(2 * 4096);
    void* ptrs[1] = {out.data()};
    tqv650_read_status st{};
    // The loss is reported once, before any data.
    ASSERT_TRUE(testwait::until([&] { return ctx_->frames_lost.load() != 0; }));
    // This read returns no frames, only the report: 3 missing packets of 1020 frames make 3060.
    // `frames_read` is the running total of the stream, here the 2040 frames delivered before the
    // loss.
    EXPECT_EQ(tqv650_read(ctx_, ptrs, 4096, TQV650_FORMAT_CS16, 1000000, &st), 0);
    EXPECT_EQ(st.frames_lost, 3060u);
    EXPECT_EQ(st.overrun, 0u);
    EXPECT_EQ(st.frames_read, 2040u);
    auto data = read_frames(1020, 1, TQV650_FORMAT_CS16);
    check_samples(data, {0}, 1, 16, TQV650_FORMAT_CS16, 15, 1);
    tqv650_telemetry t{};
    ASSERT_EQ(tqv650_get_status(ctx_, &t), TQV650_OK);
    EXPECT_EQ(t.packets_lost, 3u);
    EXPECT_EQ(t.max_gap, 3u);
    // Two packets, 10 and 11, had arrived when the gap appeared.
    EXPECT_EQ(t.first_loss_index, 2u);
    // A backward step counts modulo 2^32: 14 after 15 is a gap of 2^32 - 2.
    tqvsim::set_next_sequence(rx, 14);
    tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(1));
    // The first read inside this call returns 0 frames with the new loss, and the helper carries
    // on to the packet's data. The number expected after 15 was 16, and 14 - 16 is 0xFFFFFFFE in
    // 32 bits.
    read_frames(1020, 1, TQV650_FORMAT_CS16, &st);
    ASSERT_EQ(tqv650_get_status(ctx_, &t), TQV650_OK);
    EXPECT_EQ(t.max_gap, 0xFFFFFFFEu);
}

TEST_F(DriverCoreStream, FullRingDropsWholePacketsAndReportsThemOnce) {
    // 16384-byte ring: room for 4 payloads.
    int rx = open_manual(TQV650_MODE_ADC1, 16, {0}, 8192, 100, 10 * 4096);
    // All ten packets arrive while nobody reads. Four payloads take 16320 bytes, and the 64 bytes
    // left hold no fifth, so six packets are dropped.
    tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(10));
    ASSERT_TRUE(testwait::until([&] { return ctx_->overrun.load() != 0; }));
    std::vector<int16_t> out(2 * 8192);
    void* ptrs[1] = {out.data()};
    tqv650_read_status st{};
    // The timeout is 0 and four packets are waiting, yet the read returns 0 frames: the loss is
    // handed over first, and the data comes with the next reads.
    EXPECT_EQ(tqv650_read(ctx_, ptrs, 8192, TQV650_FORMAT_CS16, 0, &st), 0);
    EXPECT_EQ(st.frames_lost, 6u * 1020);
    EXPECT_EQ(st.overrun, 1u);
    auto data = read_frames(4 * 1020, 1, TQV650_FORMAT_CS16);
    // The packets kept are the oldest, 100 to 103. A full ring drops what arrives and does not
    // overwrite what it holds.
    check_samples(data, {0}, 1, 16, TQV650_FORMAT_CS16, 100, 4);
    tqv650_telemetry t{};
    ASSERT_EQ(tqv650_get_status(ctx_, &t), TQV650_OK);
    EXPECT_EQ(t.packets_overrun, 6u);
    // Packets dropped for want of room count in both totals, as overrun and as lost.
    EXPECT_EQ(t.packets_lost, 6u);
    // The integer division gives 99: the ring never reaches 100 percent with whole payloads of
    // this size.
    EXPECT_EQ(t.ring_peak_percent, 16320u * 100 / 16384);

    // A new start forgets the losses of the previous stream.
    ASSERT_EQ(tqv650_stop(ctx_), TQV650_OK);
    // The count is taken before the push so that the wait can tell when these ten packets are
    // gone. They must be taken while the stream is stopped; otherwise they could turn up as data
    // after the start.
    const uint64_t sent = tqvsim::state(rx).packets_sent;
    tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(10));
    ASSERT_TRUE(testwait::packets_taken(rx, sent, 10, 4));
    ASSERT_EQ(tqv650_start(ctx_), TQV650_OK);
    EXPECT_EQ(tqv650_read(ctx_, ptrs, 10, TQV650_FORMAT_CS16, 0, &st), 0);
    EXPECT_EQ(st.frames_lost, 0u);
    EXPECT_EQ(st.overrun, 0u);
    EXPECT_EQ(st.frames_read, 0u);
}

// A blocked read must end with the USB error when the receiver disappears, not with a timeout. A
// timeout would store 0 and fail the test.
TEST_F(DriverCoreStream, ReadLearnsThatTheReceiverIsGone) {
    int rx = open_manual(TQV650_MODE_ADC1, 16, {0}, 1 << 20, 0);
    tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(1));
    // Starts at 1, a value the thread cannot store, since its loop ends only on zero or a negative
    // result.
    std::atomic<int32_t> result{1};
    std::thread reader([&] {
        std::vector<int16_t> out(2 * 1020);
        void* ptrs[1] = {out.data()};
        int32_t n = 0;
        while ((n = tqv650_read(ctx_, ptrs, 1020, TQV650_FORMAT_CS16, 5000000, nullptr)) > 0) {
        }
        result.store(n);
    });
    // Gives the reader time to use up the single packet and block in its next read before the
    // receiver goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tqvsim::unplug(rx);
    reader.join();
    EXPECT_EQ(result.load(), TQV650_ERR_USB);
    EXPECT_STREQ(tqv650_last_error(ctx_), "acquisition stopped: the receiver sends no more data");
}

// Ten seconds of a receiver that sends as fast as it is asked, read on one
// thread while another reads the status and sends commands.
TEST_F(DriverCoreStream, FreeRunningStreamWithConcurrentStatusAndCommands) {
    tqv650_open_params p = small_params();
    p.transfers = 16;
    p.transfer_bytes = 16 * 4096;
    p.ring_bytes = 16 << 20;
    int rx = open_receiver({}, p);
    ASSERT_EQ(tqv650_set_operation_mode(ctx_, TQV650_MODE_ADC1, 8, 16, nullptr), TQV650_OK);
    const int32_t map[1] = {0};
    ASSERT_EQ(tqv650_set_output_map(ctx_, map, 1), TQV650_OK);
    tqvsim::set_mode(rx, tqvsim::Mode::free_running);
    ASSERT_EQ(tqv650_start(ctx_), TQV650_OK);

    std::atomic<bool> done{false};
    // Written by the reader thread and checked after the join. `errors` can reach 1 at most,
    // because the reader stops at its first failed read.
    std::atomic<uint64_t> frames{0}, lost{0}, mismatches{0}, errors{0};
    std::thread reader([&] {
        constexpr uint32_t per_packet = 1020;
        std::vector<int16_t> packet(2 * per_packet);
        uint32_t filled = 0;  // frames of the current packet read so far
        uint32_t expected_sequence = 0;
        bool synced = false;
        uint64_t unexplained_packets = 0;  // reported lost, not yet seen as a jump
        // Compares the start of the assembled packet with the payload of a candidate sequence
        // number. Two frames are enough to pick a candidate cheaply; the full packet is compared
        // once a number is chosen.
        auto matches = [&](uint32_t sequence, uint32_t frames_to_check) {
            for (uint32_t f = 0; f < frames_to_check; ++f)
                if (packet[2 * f] != tqvsim::payload_sample(sequence, f, 0, false, 16) ||
                    packet[2 * f + 1] != tqvsim::payload_sample(sequence, f, 0, true, 16))
                    return false;
            return true;
        };
        // The ring holds whole payloads, so the frames read form packets in
        // order. A loss is reported before the packets that preceded it are
        // read; the sequence then jumps ahead by at most the packets reported.
        while (!done.load()) {
            // Asking for no more than the rest of the packet keeps a read from crossing into the
            // next one, so `packet` always holds frames of a single sequence number. After a short
            // read of 300 frames, the next asks for 720 at offset 300.
            void* ptrs[1] = {packet.data() + 2 * filled};
            tqv650_read_status st{};
            int32_t n =
                tqv650_read(ctx_, ptrs, static_cast<int32_t>(per_packet - filled), TQV650_FORMAT_CS16, 100000, &st);
            if (n < 0) {
                errors.fetch_add(1);
                break;
            }
            // Added up even when the read brings no frames, because a loss report comes with a
            // count of 0. The 100 ms timeout also lets the loop notice `done` when no data
            // arrives.
            lost.fetch_add(st.frames_lost);
            unexplained_packets += st.frames_lost / per_packet;
            frames.fetch_add(static_cast<uint64_t>(n));
            filled += static_cast<uint32_t>(n);
            if (filled < per_packet) continue;
            filled = 0;
            if (!synced) {  // first packet after start
                // The number of the first packet is not known here, so it is searched for. The
                // same search runs again after a mismatch.
                for (uint32_t s = 0; s < (1u << 24) && !synced; ++s)
                    if (matches(s, 2)) {
                        expected_sequence = s;
                        synced = true;
                    }
            } else if (!matches(expected_sequence, 2)) {
                bool found = false;
                // Suppose 50 is expected and 3 lost packets are reported. Packets 50 and 51 may
                // still match; if the next does not match 52, jumps of 1 to 3 are tried and 55
                // fits. The jump is then taken off the budget, so one report cannot excuse two
                // gaps.
                for (uint64_t jump = 1; jump <= unexplained_packets && !found; ++jump)
                    if (matches(expected_sequence + static_cast<uint32_t>(jump), 2)) {
                        expected_sequence += static_cast<uint32_t>(jump);
                        unexplained_packets -= jump;
                        found = true;
                    }
                // A jump larger than the reported losses leaves the reader unsynced, and the check
                // below counts it as a mismatch. A silent loss thus fails the test.
                if (!found) synced = false;
            }
            if (!synced || !matches(expected_sequence, per_packet)) {
                mismatches.fetch_add(1);
                synced = false;
                continue;
            }
            ++expected_sequence;
        }
    });

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t round = 0;
    while (std::chrono::steady_clock::now() < end) {
        tqv650_telemetry t{};
        EXPECT_EQ(tqv650_get_status(ctx_, &t), TQV650_OK);
        // The arguments change each round: the index alternates between 0 and 1, the frequency
        // rises by 1 and the attenuation runs from 0 to 19.
        EXPECT_EQ(tqv650_set_lo(ctx_, static_cast<int32_t>(round % 2), 1000000 + round), TQV650_OK)
            << tqv650_last_error(ctx_);
        EXPECT_EQ(tqv650_set_attenuation(ctx_, 0, static_cast<int32_t>(round % 20)), TQV650_OK);
        ++round;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done.store(true);
    // The reader is joined before the stop, so no read is in progress when the stream ends and the
    // counters are final.
    reader.join();
    ASSERT_EQ(tqv650_stop(ctx_), TQV650_OK);
    tqvsim::set_mode(rx, tqvsim::Mode::manual);
    EXPECT_TRUE(testwait::reads_back(rx, 16));
    EXPECT_EQ(errors.load(), 0u);
    EXPECT_EQ(mismatches.load(), 0u);
    EXPECT_GT(frames.load(), 0u);
    // `lost` holds what the reads reported, and the context's own counter what no read has
    // collected yet. Only their sum can equal the telemetry's packet count times 1020.
    tqv650_telemetry t{};
    ASSERT_EQ(tqv650_get_status(ctx_, &t), TQV650_OK);
    // Every lost frame was reported to the reader (packets dropped for the
    // ring or skipped in sequence), none silently.
    EXPECT_EQ(lost.load() + ctx_->frames_lost.load(), t.packets_lost * 1020);
    RecordProperty("frames", std::to_string(frames.load()));
    RecordProperty("frames_lost", std::to_string(lost.load()));
}

// Reads of every size around the edges that matter: one packet's frames (the
// stream's transfer unit), the ring's end and the whole ring, and an odd size.
// Each read returns every whole frame there is, up to the size asked for, and
// every sample arrives.
TEST_F(DriverCoreStream, ReadsOfEverySizeAroundPacketAndRingEdges) {
    const struct {
        Layout layout;
        int format;
    } layouts[] = {
        {{TQV650_MODE_ADC1, 16, {0}}, TQV650_FORMAT_CS16},
        {{TQV650_MODE_SEPARATE, 24, {0, 1}}, TQV650_FORMAT_CS32},  // 12-byte frames straddle the ring's end
    };
    constexpr uint64_t ring_size = 16384;  // asked as 8192 bytes
    constexpr uint32_t packets = 10;       // payloads wrap the ring twice and more
    std::mt19937 random(650);
    for (const auto& [layout, format] : layouts) {
        const int channels = tqv650_mode_channel_count(layout.mode);
        const uint32_t frame_bytes = static_cast<uint32_t>(layout.iq_bits / 8 * 2 * channels);
        const uint32_t per_packet = 4080 / frame_bytes;
        // One byte of the ring stays free, since equal head and tail mean empty. That leaves room
        // for 16383 / 4 = 4095 frames of 4 bytes, or 1365 of 12 bytes.
        const uint32_t ring_frames = static_cast<uint32_t>((ring_size - 1) / frame_bytes);
        const uint32_t sizes[] = {1,
                                  per_packet - 1,
                                  per_packet,
                                  per_packet + 1,
                                  2 * per_packet + 1,
                                  ring_frames - 1,
                                  ring_frames,
                                  ring_frames + 1,
                                  std::uniform_int_distribution<uint32_t>(2, 3 * per_packet)(random)};
        for (const uint32_t size : sizes) {
            SCOPED_TRACE(testing::Message()
                         << "bits " << layout.iq_bits << " outputs " << layout.map.size() << " read size " << size);
            tqvsim::reset();
            const uint32_t first = 0xFFFFFFF0;
            const int rx = open_manual(layout.mode, layout.iq_bits, layout.map, ring_size / 2, first);
            const size_t position = format == TQV650_FORMAT_CS16 ? 4 : 8;
            const uint64_t total = uint64_t{packets} * per_packet;
            std::vector<std::vector<uint8_t>> out(layout.map.size(), std::vector<uint8_t>(total * position));
            // Bytes waiting in the ring. The mask relies on the power-of-two size and keeps the
            // result right after the head has wrapped: head 4016 and tail 16320 give 4080.
            auto fill = [&] { return (ctx_->head.load() - ctx_->tail.load()) & (ring_size - 1); };
            uint32_t pushed = 0;
            uint64_t got = 0;
            while (got < total) {
                const uint64_t bytes = fill();
                // Two more payloads when a read would come up short and they fit.
                if (pushed < packets && bytes / frame_bytes < size && bytes + 2 * 4080 < ring_size) {
                    const uint32_t n = std::min(2u, packets - pushed);
                    tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(static_cast<int>(n)));
                    pushed += n;
                    // Nothing reads meanwhile, so the fill level settles at a known value. The
                    // exact frame count expected from the next read depends on this wait.
                    ASSERT_TRUE(testwait::until([&] { return fill() == bytes + n * 4080; }));
                    continue;
                }
                void* ptrs[2] = {out[0].data() + got * position,
                                 out.size() > 1 ? out[1].data() + got * position : nullptr};
                const int32_t want = static_cast<int32_t>(std::min<uint64_t>(size, total - got));
                tqv650_read_status st{};
                const int32_t n = tqv650_read(ctx_, ptrs, want, format, 2000000, &st);
                // A request the ring cannot satisfy returns what is there. For 4094 frames of 4
                // bytes, four payloads are buffered and no more fit, so the read must return 4080.
                ASSERT_EQ(n, static_cast<int32_t>(std::min<uint64_t>(want, bytes / frame_bytes)))
                    << "after " << got << " frames";
                ASSERT_EQ(st.frames_lost, 0u);
                got += static_cast<uint64_t>(n);
            }
            check_samples(out, layout.map, channels, layout.iq_bits, format, first, packets);
            EXPECT_EQ(fill(), 0u);
            tqv650_close(ctx_);
            ctx_ = nullptr;
        }
    }
}
