// The simulated receiver itself: packet generator, answers, decoded commands,
// data modes. Driven through the real pipe layer.
#include "tqv650_d3xx.h"
#include "tqv650_sim.h"
#include "wait_until.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const tqv650_d3xx_ops& ops() { return *tqv650_d3xx(); }

// Assembles four bytes in little-endian order. Each byte is widened to uint32_t before its shift,
// so a top byte of 0x80 or more does not shift into the sign bit of an int.
uint32_t u32_at(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads one little-endian signed sample. A 24-bit sample goes into the upper three bytes of a
// 32-bit word, and the shift back by 8 carries its sign down: bytes 00 00 80 give 0x80000000, then
// -8388608.
int32_t sample_at(const uint8_t* p, int iq_bits) {
    if (iq_bits == 16) return static_cast<int16_t>(p[0] | p[1] << 8);
    return static_cast<int32_t>(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
}

TEST(SimGenerator, PayloadFollowsTheSampleFunctionInEveryLayout) {
    struct Layout {
        int channels, iq_bits, frames;
    } layouts[] = {{1, 16, 1020}, {2, 16, 510}, {1, 24, 680}, {2, 24, 340}};
    for (const Layout& l : layouts) {
        Bytes payload(tqvsim::PAYLOAD_BYTES);
        tqvsim::fill_payload(payload.data(), 0xABCDEF01, l.channels, l.iq_bits);
        int bytes = l.iq_bits / 8;
        std::set<int32_t> distinct;
        bool negative = false;
        for (int f = 0; f < l.frames; ++f) {
            for (int ch = 0; ch < l.channels; ++ch) {
                for (int q = 0; q < 2; ++q) {
                    const uint8_t* p = payload.data() + f * bytes * 2 * l.channels + (ch * 2 + q) * bytes;
                    int32_t want = tqvsim::payload_sample(0xABCDEF01, static_cast<uint32_t>(f), ch, q != 0, l.iq_bits);
                    ASSERT_EQ(sample_at(p, l.iq_bits), want) << l.channels << "ch " << l.iq_bits << " frame " << f;
                    // The wanted value must itself fit the signed range of the layout, -32768 to
                    // 32767 at 16 bits. Otherwise the packed bytes could not represent it.
                    ASSERT_GE(want, -(1 << (l.iq_bits - 1)));
                    ASSERT_LT(want, 1 << (l.iq_bits - 1));
                    distinct.insert(want);
                    negative = negative || want < 0;
                }
            }
        }
        EXPECT_GT(distinct.size(), static_cast<size_t>(l.frames)) << "samples must tell frames apart";
        EXPECT_TRUE(negative);
    }
    // Neighbouring packets, channels and I/Q differ.
    EXPECT_NE(tqvsim::payload_sample(1, 0, 0, false, 16), tqvsim::payload_sample(2, 0, 0, false, 16));
    EXPECT_NE(tqvsim::payload_sample(1, 0, 0, false, 24), tqvsim::payload_sample(1, 0, 1, false, 24));
    EXPECT_NE(tqvsim::payload_sample(1, 0, 0, false, 24), tqvsim::payload_sample(1, 0, 0, true, 24));
}

TEST(SimGenerator, TrailerBytes) {
    // Byte 4084 holds the temperature in its low seven bits and the first flag in bit 7. Bytes
    // 4085 and 4086 hold the lock value, low byte first, with the other two flags in bits 6 and 7
    // of 4086: lock 0x1234 with the second flag gives 0x34, then 0x12 | 0x40 = 0x52.
    struct Case {
        tqvsim::Trailer trailer;
        uint8_t b4084, b4085, b4086;
    } cases[] = {
        {{45, false, false, false, 0x0000}, 45, 0x00, 0x00}, {{127, true, false, false, 0x2000}, 0xFF, 0x00, 0x20},
        {{0, false, true, false, 0x1234}, 0x00, 0x34, 0x52}, {{70, false, false, true, 0x3FFF}, 70, 0xFF, 0xBF},
        {{1, true, true, true, 0xFFFF}, 0x81, 0xFF, 0xFF},  // lock is 14 bits
    };
    const uint8_t word[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : cases) {
        // The 4096 bytes divide into a 4-byte sequence number, 4080 bytes of payload, three
        // trailer bytes, the response counter at 4087 and the eight-byte answer word from 4088.
        Bytes p = tqvsim::make_packet(0x01020304, 1, 16, c.trailer, 0x9A, word);
        ASSERT_EQ(p.size(), 4096u);
        EXPECT_EQ(u32_at(p.data()), 0x01020304u);
        EXPECT_EQ(p[4084], c.b4084);
        EXPECT_EQ(p[4085], c.b4085);
        EXPECT_EQ(p[4086], c.b4086);
        EXPECT_EQ(p[4087], 0x9A);
        EXPECT_TRUE(std::equal(word, word + 8, p.begin() + 4088));
    }
    // The answer word starts with the opcode 0x12 of the query, followed by the serial in three
    // bytes and the firmware in two, both low byte first, then two zero bytes.
    EXPECT_EQ(tqvsim::version_answer(0x123456, 0x225), (Bytes{0x12, 0x56, 0x34, 0x12, 0x25, 0x02, 0, 0}));
}

// Receiver 0 opened through the pipe layer, in manual mode.
class SimTest : public ::testing::Test {
protected:
    // The reset comes first so that receivers and records of an earlier test are gone and index 0
    // is the receiver added here. The device list is built before the open by index.
    void SetUp() override {
        tqvsim::reset();
        tqvsim::ReceiverConfig cfg;
        cfg.mode = tqvsim::Mode::manual;
        cfg.version_serial = 0x0A0B0C;
        cfg.firmware = 0x225;
        // Derived fixtures change the defaults here. The call has to come before add_receiver(),
        // which takes the finished configuration.
        configure(cfg);
        rx = tqvsim::add_receiver(cfg);
        uint32_t n = 0;
        ASSERT_EQ(ops().ft_create_device_info_list(&n), FT_OK);
        ASSERT_EQ(ops().ft_create(0, 0, &handle), FT_OK);
        ASSERT_EQ(ops().ft_initialize_overlapped(handle, &in), FT_OK);
        ASSERT_EQ(ops().ft_initialize_overlapped(handle, &out), FT_OK);
    }
    virtual void configure(tqvsim::ReceiverConfig&) {}
    void TearDown() override {
        // Aborting ends a read that would otherwise stay pending in manual mode. Only then can the
        // blocking wait below return and the overlapped structures be released before the handle
        // is closed.
        ops().ft_abort_pipe(handle, FT_PIPE_DATA_IN);
        uint32_t n = 0;
        if (read_pending) ops().ft_get_overlapped_result(handle, &in, &n, 1);
        ops().ft_release_overlapped(handle, &in);
        ops().ft_release_overlapped(handle, &out);
        ops().ft_close(handle);
        // Checked last, so that the abort, release and close calls above are covered as well as
        // those of the test body.
        EXPECT_TRUE(tqvsim::violations().empty());
    }
    void send(Bytes frame) {
        // The bytes move into a member because the write is asynchronous: the pipe layer is given
        // a pointer, which has to stay valid until the blocking wait below has returned.
        frame_buffer = std::move(frame);
        ASSERT_EQ(ops().ft_write_pipe(handle, FT_PIPE_COMMAND_OUT, frame_buffer.data(),
                                      static_cast<uint32_t>(frame_buffer.size()), nullptr, &out),
                  FT_IO_PENDING);
        uint32_t n = 0;
        ASSERT_EQ(ops().ft_get_overlapped_result(handle, &out, &n, 1), FT_OK);
    }
    // Frame with the next sequence number.
    void command(Bytes body) {
        // Incremented before use, so the first command of a test carries 1. The number goes out
        // low byte first, ahead of the body. Frames passed straight to send() do not advance it.
        ++sequence;
        Bytes f = {uint8_t(sequence), uint8_t(sequence >> 8), uint8_t(sequence >> 16), uint8_t(sequence >> 24)};
        f.insert(f.end(), body.begin(), body.end());
        send(f);
    }
    // One transfer of `packets` generated packets.
    Bytes fetch(int packets = 1, uint32_t length = 65536) {
        // The buffer is sized before the read starts, since a reallocation during the transfer
        // would leave the read with a stale pointer. Filling it with zeros keeps data of an
        // earlier fetch from being mistaken for new data.
        buffer.assign(length, 0);
        EXPECT_EQ(ops().ft_read_pipe_ex(handle, FT_PIPE_DATA_IN, buffer.data(), length, nullptr, &in), FT_IO_PENDING);
        read_pending = true;
        // The push follows the read, so a request is already waiting for it. A negative count
        // pushes nothing, which is for the modes that fill reads on their own; in manual mode the
        // wait below would then not be served.
        if (packets >= 0) tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(packets));
        uint32_t n = 0;
        EXPECT_EQ(ops().ft_get_overlapped_result(handle, &in, &n, 1), FT_OK);
        read_pending = false;
        return Bytes(buffer.begin(), buffer.begin() + n);
    }

    // Index that the tqvsim calls take for this receiver; -1 until SetUp() has added it.
    int rx = -1;
    ft_handle* handle = nullptr;
    // One structure for each direction, so a command can be written while a read is pending.
    ft_overlapped in, out;
    bool read_pending = false;
    uint32_t sequence = 0;
    Bytes buffer, frame_buffer;
};

TEST_F(SimTest, SequenceNumbersWrapJumpAndStepBack) {
    tqvsim::set_next_sequence(rx, 0xFFFFFFFE);
    Bytes data = fetch(3);
    ASSERT_EQ(data.size(), 3u * 4096);
    EXPECT_EQ(u32_at(&data[0]), 0xFFFFFFFEu);
    EXPECT_EQ(u32_at(&data[4096]), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(&data[8192]), 0u);
    // After 0xFFFFFFFE, 0xFFFFFFFF and 0 the next number would be 1; skipping 3 makes it 4.
    tqvsim::skip_sequence(rx, 3);
    EXPECT_EQ(u32_at(fetch(1).data()), 4u);
    tqvsim::set_next_sequence(rx, 2);
    EXPECT_EQ(u32_at(fetch(1).data()), 2u);
    // Three, one and one packets were fetched. The skipped numbers do not count as sent.
    EXPECT_EQ(tqvsim::state(rx).packets_sent, 5u);
}

TEST_F(SimTest, PayloadLayoutFollowsTheOperationMode) {
    // Default before any operation-mode command: one channel, 16 bits.
    Bytes p = fetch(1);
    // The expected packet takes its sequence number from the received one, because the payload
    // depends on it. With no command sent yet, the whole packet can be compared: default trailer,
    // counter 0 and no answer word.
    Bytes want = tqvsim::make_packet(u32_at(p.data()), 1, 16, tqvsim::Trailer{}, 0, nullptr);
    EXPECT_EQ(p, want);
    // SEPARATE, decimation 8, 24-bit: x = 0x12.
    command({0xB4, 0x01, 0x12, 0x00, 0, 0, 0, 0});
    auto st = tqvsim::state(rx);
    EXPECT_EQ(st.channels, 2);
    EXPECT_EQ(st.iq_bits, 24);
    Bytes data = fetch(2);
    for (int k = 0; k < 2; ++k) {
        const uint8_t* packet = &data[size_t(k) * 4096];
        Bytes payload(tqvsim::PAYLOAD_BYTES);
        tqvsim::fill_payload(payload.data(), u32_at(packet), 2, 24);
        // Only the payload is compared here, starting after the four sequence bytes: the mode
        // command is itself answered, which changes the counter and answer word at the end of the
        // packet.
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet + 4));
    }
}

TEST_F(SimTest, CommandsAreDecodedIntoState) {
    command({0xF2, 0x40, 0x06, 0x00});                                         // ADC clock 160.0 MHz, GPSDO
    // Values are sent low byte first: 40 42 0F 00 is 0x000F4240, or 1000000. This command sets
    // both channels, so it must precede the next one, which replaces channel 1 alone.
    command({0xB0, 0x02, 0x40, 0x42, 0x0F, 0x00, 0, 0});                       // LO both: 1000000 Hz
    command({0xB0, 0x01, 0x80, 0x84, 0x1E, 0x00, 0, 0});                       // LO ch 1: 2000000 Hz
    // Both values are signed 16-bit: 00 20 is 0x2000 = 8192, and 00 C0 is 0xC000, read as -16384.
    command({0xB0, 0x09, 0x00, 0x20, 0x00, 0xC0, 0, 0});                       // phase: 8192, -16384
    command({0xB4, 0x01, 0x32, 0x00, 0, 0, 0, 0});                             // SEPARATE, dec 8, 16-bit
    command({0xF5, 0x00, 0xFB, 0xFF, 0, 0, 0, 0});                             // trim 0xFFFB
    command({0xF5, 0x01, 0x00, 0, 0, 0, 0, 0});                                // ADC1 -7 dB
    // The attenuator code is the gain in dB plus 7, so 28 dB is sent as 35 and -7 dB as 0.
    command({0xF5, 0x02, 35, 0, 0, 0, 0, 0});                                  // ADC2 28 dB
    command({0xF5, 0x05, 0x9A, 0x00, 0, 0, 0, 0});                             // control register
    command({0xF5, 0x07, 0xFF, 0x7F, 0, 0, 0, 0});                             // UART ch 1
    // The threshold 3 is followed by the hold time in three bytes (0x123456) and one 16-bit factor
    // per channel, 0x0400 and 0x0401. The differing factors would reveal swapped channels.
    command({0xB1, 0x03, 0x56, 0x34, 0x12, 0x00, 0x04, 0x01, 0x04, 0, 0, 0});  // auto att
    command({0x15, 0x02, 0, 0});                                               // start
    auto st = tqvsim::state(rx);
    // The message operand is evaluated only when the check fails, so element 0 is read only from a
    // list that is not empty.
    EXPECT_TRUE(tqvsim::protocol_errors(rx).empty()) << tqvsim::protocol_errors(rx)[0];
    EXPECT_TRUE(st.adc_clock_set);
    EXPECT_EQ(st.adc_clock_a, 0x40);
    EXPECT_EQ(st.adc_clock_b, 0x06);
    EXPECT_EQ(st.lo_hz[0], 1000000u);
    EXPECT_EQ(st.lo_hz[1], 2000000u);
    EXPECT_EQ(st.phase_magnitude, 8192);
    EXPECT_EQ(st.phase, -16384);
    EXPECT_EQ(st.op_mode_x, 0x32);
    EXPECT_EQ(st.op_mode_y, 0x00);
    EXPECT_EQ(st.channels, 2);
    EXPECT_EQ(st.iq_bits, 16);
    EXPECT_EQ(st.clock_trim, 0xFFFB);
    EXPECT_EQ(st.attenuator[0], 0);
    EXPECT_EQ(st.attenuator[1], 35);
    EXPECT_EQ(st.control_register, 0x9A);
    EXPECT_EQ(st.uart[1], 0x7FFF);
    EXPECT_EQ(st.uart_count[1], 1u);
    EXPECT_EQ(st.uart_count[0], 0u);
    EXPECT_TRUE(st.auto_att_set);
    EXPECT_EQ(st.auto_att_threshold, 3);
    EXPECT_EQ(st.auto_att_hold, 0x123456u);
    EXPECT_EQ(st.auto_att_factor[0], 0x0400);
    EXPECT_EQ(st.auto_att_factor[1], 0x0401);
    EXPECT_TRUE(st.streaming);
    // Twelve commands were sent above and numbering starts at 1. Adding or removing one changes
    // this number and the frame count at the end.
    EXPECT_EQ(st.last_command_sequence, 12u);
    command({0x16, 0x02, 0, 0});
    EXPECT_FALSE(tqvsim::state(rx).streaming);
    EXPECT_EQ(tqvsim::command_frames(rx).size(), 13u);
}

TEST_F(SimTest, MalformedFramesAreReported) {
    struct Case {
        const char* name;
        // Complete raw frame including its sequence number, since command() would always number it
        // correctly. Each frame has a single fault: in "padding" the register value ends before
        // the stray 7.
        Bytes frame;
        const char* error;
    } cases[] = {
        {"short", {1, 0, 0, 0, 0x12}, "command frame of 5 bytes"},
        {"length", {1, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 0}, "expected 8"},
        {"padding", {1, 0, 0, 0, 0xF5, 0x05, 1, 0, 0, 0, 7, 0}, "not zero-padded"},
        {"sequence", {5, 0, 0, 0, 0x12, 0, 0, 0}, "command sequence 5, expected 2"},
        {"opcode", {1, 0, 0, 0, 0x77, 0, 0, 0}, "unknown opcode 0x77"},
        {"parameter", {1, 0, 0, 0, 0xB0, 0x05, 0, 0, 0, 0, 0, 0}, "parameter 0x5"},
        {"register", {1, 0, 0, 0, 0xF5, 0x05, 0, 0x80, 0, 0, 0, 0}, "control register 0x8000"},
    };
    for (const Case& c : cases) {
        // A fresh receiver per case clears the recorded errors and expects sequence 1 again, so
        // exactly one error can be demanded below.
        tqvsim::reset();
        rx = tqvsim::add_receiver();
        tqvsim::set_mode(rx, tqvsim::Mode::manual);
        // The handle still refers to the receiver that was reset away: open anew.
        ops().ft_release_overlapped(handle, &in);
        ops().ft_release_overlapped(handle, &out);
        ops().ft_close(handle);
        uint32_t n = 0;
        ASSERT_EQ(ops().ft_create_device_info_list(&n), FT_OK);
        ASSERT_EQ(ops().ft_create(0, 0, &handle), FT_OK);
        ASSERT_EQ(ops().ft_initialize_overlapped(handle, &in), FT_OK);
        ASSERT_EQ(ops().ft_initialize_overlapped(handle, &out), FT_OK);
        // A valid frame 1 goes first, so that the receiver expects 2 when the frame numbered 5
        // arrives.
        if (std::string(c.name) == "sequence") send({1, 0, 0, 0, 0x12, 0, 0, 0});
        send(c.frame);
        auto errors = tqvsim::protocol_errors(rx);
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << c.name << ": " << errors[0];
    }
}

struct AnswerCase {
    const char* name;
    tqvsim::Answer answer;
    // Counts packets from the command to the first one with the answer: 1 puts it in the first
    // packet, 3 leaves two packets without it.
    uint32_t latency_packets;
    // Response counter of each of 4 packets after the frame (starting at 0)
    // and which of them carry the version word (V), the 0xEE word (E) or none.
    uint8_t counters[4];
    // One letter per packet. Any character other than V or E, such as '-', expects eight zero
    // bytes.
    const char* words;
};

class SimAnswerTest : public SimTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SimAnswerTest, VersionAnswerInTheDataPackets) {
    const AnswerCase& c = GetParam();
    // Latency and script are set before the command is sent, because they decide how that command
    // is answered.
    tqvsim::set_response_latency(rx, c.latency_packets);
    tqvsim::script_answers(rx, {c.answer});
    command({0x12, 0x00, 0, 0});
    // All four packets come in one transfer, which the "twice" case needs to show both of its
    // answers.
    Bytes data = fetch(4);
    ASSERT_EQ(data.size(), 4u * 4096);
    Bytes version = tqvsim::version_answer(0x0A0B0C, 0x225);
    for (int k = 0; k < 4; ++k) {
        const uint8_t* packet = &data[size_t(k) * 4096];
        EXPECT_EQ(packet[4087], c.counters[k]) << c.name << " packet " << k;
        Bytes word(packet + 4088, packet + 4096);
        switch (c.words[k]) {
            case 'V':
                EXPECT_EQ(word, version) << c.name << " packet " << k;
                break;
            case 'E':
                EXPECT_EQ(word, Bytes(8, 0xEE)) << c.name << " packet " << k;
                break;
            default:
                EXPECT_EQ(word, Bytes(8, 0)) << c.name << " packet " << k;
        }
    }
    // The query is counted when it is received, so this holds for the "none" and "late" cases too.
    EXPECT_EQ(tqvsim::state(rx).version_queries, 1u);
}

// An answer stays in the packets until another replaces it, hence "VVVV" with a steady counter.
// "twice" sends the 0xEE word first and the version second, raising the counter to 2. The
// 60-second delay of "late" far outlasts the fetch that follows the command.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SimAnswerTest,
    ::testing::Values(AnswerCase{"normal", {}, 1, {1, 1, 1, 1}, "VVVV"},
                      AnswerCase{"latency3", {}, 3, {0, 0, 1, 1}, "--VV"},
                      AnswerCase{"none", {tqvsim::Answer::none, {}}, 1, {0, 0, 0, 0}, "----"},
                      AnswerCase{"wrong", {tqvsim::Answer::wrong, {}}, 1, {1, 1, 1, 1}, "EEEE"},
                      AnswerCase{"twice", {tqvsim::Answer::twice, {}}, 1, {1, 2, 2, 2}, "EVVV"},
                      AnswerCase{
                          "late", {tqvsim::Answer::late, std::chrono::milliseconds(60000)}, 1, {0, 0, 0, 0}, "----"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, LateAnswerArrivesAfterItsDelay) {
    tqvsim::script_answers(rx, {{tqvsim::Answer::late, 200ms}});
    // Taken before the command is written, so the span measured at the end includes the entire
    // delay and cannot come out shorter than 200 ms for an answer that was on time.
    const auto written = std::chrono::steady_clock::now();
    command({0x12, 0x00, 0, 0});
    // Packets carry no answer until the delay has passed, then they do.
    const auto deadline = written + testwait::default_timeout;
    uint8_t counter = 0;
    while ((counter = fetch(1)[4087]) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Also fails when the loop ran into its deadline, as the counter is then still 0.
    EXPECT_EQ(counter, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - written, 200ms);
}

TEST_F(SimTest, TwiceKeepsBothAnswersInOneTransfer) {
    tqvsim::script_answers(rx, {{tqvsim::Answer::twice, {}}});
    command({0x12, 0x00, 0, 0});
    // A one-packet transfer cannot hold both: they wait for a larger one.
    EXPECT_EQ(fetch(1)[4087], 0);
    Bytes data = fetch(2);
    EXPECT_EQ(data[4087], 1);
    EXPECT_EQ(data[4096 + 4087], 2);
}

TEST_F(SimTest, AnswersOnlyCommandsThatWait) {
    command({0x15, 0x02, 0, 0});  // start
    command({0x16, 0x02, 0, 0});  // stop
    command({0xB2, 0x00, 0, 0});  // reset
    // The second of two packets is checked, since an answer at a latency of one packet would have
    // shown by then.
    EXPECT_EQ(fetch(2)[4096 + 4087], 0);
    command({0xF5, 0x05, 0, 0, 0, 0, 0, 0});
    Bytes p = fetch(1);
    // A counter of 1 shows that start, stop and reset did not raise it: the register write is the
    // first command answered, and its opcode leads the answer word.
    EXPECT_EQ(p[4087], 1);
    EXPECT_EQ(p[4088], 0xF5);
    EXPECT_EQ(tqvsim::state(rx).resets, 1u);
}

TEST_F(SimTest, Modes) {
    // Free running and paced fill whole transfers without a push.
    for (auto mode : {tqvsim::Mode::free_running, tqvsim::Mode::paced}) {
        tqvsim::set_mode(rx, mode, 8e6);
        EXPECT_EQ(fetch(-1, 16384).size(), 16384u);
    }
    // Silent and manual: nothing completes until a push or a cancel.
    for (auto mode : {tqvsim::Mode::silent, tqvsim::Mode::manual}) {
        tqvsim::set_mode(rx, mode);
        ASSERT_EQ(ops().ft_read_pipe_ex(handle, FT_PIPE_DATA_IN, buffer.data(), 4096, nullptr, &in), FT_IO_PENDING);
        // The read has to be in flight before the pause begins; otherwise an incomplete result
        // could merely mean that it had not been submitted yet.
        ASSERT_TRUE(tqvsim::wait_in_flight(rx, 1, testwait::default_timeout));
        std::this_thread::sleep_for(30ms);
        uint32_t n = 0;
        // The last argument 0 polls without blocking. After the abort the same call with 1 waits
        // until the cancelled read has finished, which frees the overlapped structure for the next
        // round.
        EXPECT_EQ(ops().ft_get_overlapped_result(handle, &in, &n, 0), FT_IO_INCOMPLETE);
        ops().ft_abort_pipe(handle, FT_PIPE_DATA_IN);
        EXPECT_EQ(ops().ft_get_overlapped_result(handle, &in, &n, 1), FT_FAILED);
    }
    // A push is served in silent mode too.
    tqvsim::set_mode(rx, tqvsim::Mode::silent);
    EXPECT_EQ(fetch(2).size(), 8192u);
}

// A receiver with pre-built packets, starting just before the cycle wraps.
class SimPrebuiltTest : public SimTest {
protected:
    void configure(tqvsim::ReceiverConfig& cfg) override {
        cfg.prebuilt = true;
        // Four packets from here take the last two places of the cycle and then places 0 and 1,
        // while their sequence numbers run on past the cycle length.
        cfg.first_sequence = tqvsim::PREBUILT_CYCLE - 2;
    }
    // Packet `seq` as it should arrive: the payload of its place in the cycle.
    static Bytes expected(uint32_t seq, int channels, int bits, const tqvsim::Trailer& trailer, uint8_t counter,
                          const uint8_t* word) {
        Bytes p = tqvsim::make_packet(seq, channels, bits, trailer, counter, word);
        // make_packet() fills the payload for the full sequence number, so it is overwritten with
        // the one for the place in the cycle. The header, trailer and answer stay as built.
        tqvsim::fill_payload(p.data() + 4, tqvsim::prebuilt_payload_sequence(seq), channels, bits);
        return p;
    }
};

// Sequence number, trailer and answers as without pre-built packets; the
// payload is the one of sequence % PREBUILT_CYCLE in the current layout, for
// pushed transfers and free-running ones (copied after the lock) alike.
TEST_F(SimPrebuiltTest, PacketsCarryThePayloadOfTheirPlaceInTheCycle) {
    tqvsim::Trailer trailer;
    // Values that differ from the default trailer show that pre-built packets still get the
    // current trailer when they are sent.
    trailer.temperature = 77;
    trailer.overflow_adc2 = true;
    tqvsim::set_trailer(rx, trailer);
    Bytes data = fetch(4);
    ASSERT_EQ(data.size(), 4u * 4096);
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t seq = tqvsim::PREBUILT_CYCLE - 2 + k;
        EXPECT_EQ(Bytes(data.begin() + k * 4096, data.begin() + (k + 1) * 4096),
                  expected(seq, 1, 16, trailer, 0, nullptr))
            << "pushed packet " << seq;
    }
    // Compares the payloads of the first two packets, bytes 4 to 4083, so that a cycle made of one
    // repeated payload would fail.
    EXPECT_NE(Bytes(data.begin() + 4, data.begin() + 4084), Bytes(data.begin() + 4096 + 4, data.begin() + 4096 + 4084));

    // SEPARATE, 24-bit: the cycle is built again; the mode's answer rides along.
    command({0xB4, 0x01, 0x12, 0x00, 0, 0, 0, 0});
    tqvsim::set_mode(rx, tqvsim::Mode::free_running);
    data = fetch(-1, 3 * 4096);
    ASSERT_EQ(data.size(), 3u * 4096);
    const uint8_t word[8] = {0xB4, 0, 0, 0, 0, 0, 0, 0};
    for (uint32_t k = 0; k < 3; ++k) {
        // Four packets starting at PREBUILT_CYCLE - 2 have been sent, so the numbering continues
        // at PREBUILT_CYCLE + 2, unaffected by the layout change.
        const uint32_t seq = tqvsim::PREBUILT_CYCLE + 2 + k;
        EXPECT_EQ(Bytes(data.begin() + k * 4096, data.begin() + (k + 1) * 4096), expected(seq, 2, 24, trailer, 1, word))
            << "free-running packet " << seq;
    }
}

}  // namespace
