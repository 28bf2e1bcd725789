// Driver core against the simulated receiver: command frames and pipe-control
// packets byte for byte, answers carried in data packets, the version query,
// enumeration, every open failure, and close.
#include "driver_core_sim_fixture.h"
#include "wait_sim.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

using namespace core_sim;

// ---- open and the first commands -------------------------------------------------

TEST_F(DriverCoreSim, OpenSetsUpThePipeAndSendsTheFirstCommands) {
    // The log is kept because it holds what open itself sent. Open uses up sequence numbers 1 to
    // 3, so the first command of a test that starts with a plain open_receiver() carries number 4.
    int rx = open_receiver({}, small_params(), false);
    auto controls = tqvsim::control_packets(rx);
    auto frames = tqvsim::command_frames(rx);
    // frame() puts the sequence number in bytes 0 to 3, low byte first, and zero-fills the tail.
    // The second entry therefore reads 02 00 00 00 F5 05 00 00 00 00 00 00.
    const std::vector<Bytes> expected_frames = {
        frame(1, 8, {0x12, 0x00}),                           // version query
        frame(2, 12, {0xF5, 0x05, 0x00, 0x00}),              // control register 0
        frame(3, 12, {0xB0, 0x09, 0x00, 0x20, 0x00, 0x00}),  // unity correction
    };
    EXPECT_EQ(frames, expected_frames);
    // The packets for pipe 0x82 come first, and the last of them carries the transfer size of
    // small_params, 4096. Command traffic on pipe 0x02 must not start before that set-up is done.
    std::vector<Bytes> expected_controls = {control_packet(0x82, 0, 0), control_packet(0x82, 3, 0),
                                            control_packet(0x82, 2, 4096)};
    // A command frame is preceded by a packet that announces its size, so the three frames add
    // lengths 8, 12 and 12.
    for (const Bytes& f : expected_frames)
        expected_controls.push_back(control_packet(0x02, 1, static_cast<uint32_t>(f.size())));
    EXPECT_EQ(controls, expected_controls);
    EXPECT_STREQ(ctx_->serial, "123456");
    EXPECT_STREQ(ctx_->firmware, "225");
    // The length in the third 0x82 packet must reach the receiver as its stream pipe size.
    EXPECT_EQ(tqvsim::state(rx).stream_pipe_size, 4096u);
    EXPECT_EQ(tqvsim::state(rx).version_queries, 1u);
}

// Zero, negative and null parameters all select the defaults: 256 transfers of 65536 bytes and a
// ring of 134217728 bytes. The second half checks how an explicit ring size is rounded.
TEST_F(DriverCoreSim, DefaultParametersOpenTheDefaultSlotsAndRing) {
    tqvsim::add_receiver({});
    // Both values must behave alike: a count or size below 1 means "use the default" and is not an
    // error.
    for (int32_t bad : {0, -1}) {
        tqv650_open_params p;
        p.transfers = bad;
        p.transfer_bytes = bad;
        ASSERT_EQ(tqv650_open(&p, &ctx_), TQV650_OK) << tqv650_last_open_error();
        EXPECT_EQ(ctx_->transfers, 256);
        EXPECT_EQ(ctx_->transfer_bytes, 65536);
        EXPECT_EQ(ctx_->ring_size, 134217728u);
        EXPECT_EQ(tqvsim::state(0).stream_pipe_size, 65536u);
        tqv650_close(ctx_);
        // TearDown closes whatever ctx_ points to, so it has to be cleared after a close by hand
        // or the context would be closed twice.
        ctx_ = nullptr;
    }
    // A missing parameter block is as good as one with default values.
    ASSERT_EQ(tqv650_open(nullptr, &ctx_), TQV650_OK);
    EXPECT_EQ(ctx_->ring_size, 134217728u);
    tqv650_close(ctx_);
    ctx_ = nullptr;
    tqv650_open_params p = small_params();
    // 16777216 is already a power of two, yet the ring becomes twice as large, 33554432 bytes.
    // This context stays open and is closed by TearDown.
    p.ring_bytes = 16777216;
    ASSERT_EQ(tqv650_open(&p, &ctx_), TQV650_OK);
    EXPECT_EQ(ctx_->ring_size, 33554432u);
}

// ---- command frames byte for byte ---------------------------------------------

struct FrameCase {
    const char* name;
    // Takes the context as an argument, so the rows capture nothing and can be run against
    // whichever context the test has open.
    std::function<int32_t(tqv650_context*)> call;
    // Size of the whole frame, including the four sequence bytes and the zero padding behind the
    // body.
    size_t length;
    // An initializer_list does not own its bytes. They live as long as the array of cases that is
    // brace-initialised with them, so a copy of a FrameCase must not outlive that array.
    std::initializer_list<uint8_t> body;  // from byte 4 on
};

// Each row is one public call and the exact bytes it must produce. The rows run in order on one
// context, and the expected sequence number is computed in the loop, so rows can be inserted
// without renumbering the others.
TEST_F(DriverCoreSim, CommandFramesByteForByte) {
    int rx = open_receiver();
    // Phase is scaled by 65536/360 and truncated: 45 gives 0x2000, -90 gives 0xC000 and 0.01 gives
    // 1.82, sent as 1. The clock goes out in tenths: 122.88 rounds to 1229 (0x04CD), 250 is
    // limited to 2000, and 69.5 is raised to 700 (0x02BC) with bit 15 set for source 1. In the
    // mode word, bits 0 to 2 hold log2 of the third argument minus 1 (64 gives 5) and bit 5 is set
    // for 16 but not for 24. Trim is in tenths, truncated toward zero: -0.55 gives -5 (0xFFFB).
    const FrameCase cases[] = {
        {"lo ch0", [](auto c) { return tqv650_set_lo(c, 0, 0x01020304); }, 12, {0xB0, 0, 4, 3, 2, 1}},
        {"lo ch1", [](auto c) { return tqv650_set_lo(c, 1, 10000000); }, 12, {0xB0, 1, 0x80, 0x96, 0x98, 0x00}},
        {"lo both", [](auto c) { return tqv650_set_lo(c, -5, 7); }, 12, {0xB0, 2, 7, 0, 0, 0}},
        {"phase 45", [](auto c) { return tqv650_set_phase(c, 8192, 45.0); }, 12, {0xB0, 0x09, 0x00, 0x20, 0x00, 0x20}},
        {"phase -90",
         [](auto c) { return tqv650_set_phase(c, 0x18000, -90.0); },
         12,
         {0xB0, 0x09, 0x00, 0x80, 0x00, 0xC0}},
        {"phase trunc", [](auto c) { return tqv650_set_phase(c, 1, 0.01); }, 12, {0xB0, 0x09, 0x01, 0x00, 0x01, 0x00}},
        {"phase huge", [](auto c) { return tqv650_set_phase(c, 1, 1e300); }, 12, {0xB0, 0x09, 0x01, 0x00, 0xFF, 0xFF}},
        {"clock 160 gpsdo", [](auto c) { return tqv650_set_adc_clock(c, 0, 160.0); }, 8, {0xF2, 0x40, 0x06}},
        {"clock 69.5 internal", [](auto c) { return tqv650_set_adc_clock(c, 1, 69.5); }, 8, {0xF2, 0xBC, 0x82}},
        {"clock 250", [](auto c) { return tqv650_set_adc_clock(c, 0, 250.0); }, 8, {0xF2, 0xD0, 0x07}},
        {"clock 122.88", [](auto c) { return tqv650_set_adc_clock(c, 0, 122.88); }, 8, {0xF2, 0xCD, 0x04}},
        {"mode separate",
         [](auto c) { return tqv650_set_operation_mode(c, 2, 8, 16, nullptr); },
         12,
         {0xB4, 0x01, 0x32, 0x00}},
        {"mode diversity",
         [](auto c) { return tqv650_set_operation_mode(c, 6, 64, 24, nullptr); },
         12,
         {0xB4, 0x01, 0x05, 0x03}},
        {"mode adc2",
         [](auto c) { return tqv650_set_operation_mode(c, 1, 4, 16, nullptr); },
         12,
         {0xB4, 0x01, 0x29, 0x00}},
        {"mode serial_u",
         [](auto c) { return tqv650_set_operation_mode(c, 4, 2, 16, nullptr); },
         12,
         {0xB4, 0x01, 0x20, 0x0A}},
        {"mode serial_l",
         [](auto c) { return tqv650_set_operation_mode(c, 5, 16, 24, nullptr); },
         12,
         {0xB4, 0x01, 0x03, 0x02}},
        {"mode parallel",
         [](auto c) { return tqv650_set_operation_mode(c, 3, 32, 16, nullptr); },
         12,
         {0xB4, 0x01, 0x24, 0x01}},
        {"mode adc1",
         [](auto c) { return tqv650_set_operation_mode(c, 0, 8, 16, nullptr); },
         12,
         {0xB4, 0x01, 0x22, 0x00}},
        {"trim -0.55", [](auto c) { return tqv650_set_clock_correction(c, -0.55); }, 12, {0xF5, 0x00, 0xFB, 0xFF}},
        {"trim 100", [](auto c) { return tqv650_set_clock_correction(c, 100.0); }, 12, {0xF5, 0x00, 0xE8, 0x03}},
        {"trim 3276.8", [](auto c) { return tqv650_set_clock_correction(c, 3276.8); }, 12, {0xF5, 0x00, 0x00, 0x00}},
        {"trim 3300", [](auto c) { return tqv650_set_clock_correction(c, 3300.0); }, 12, {0xF5, 0x00, 0xE8, 0x00}},
        {"trim huge", [](auto c) { return tqv650_set_clock_correction(c, 1e300); }, 12, {0xF5, 0x00, 0xFF, 0xFF}},
        {"att -10", [](auto c) { return tqv650_set_attenuation(c, 0, -10); }, 12, {0xF5, 0x01, 0}},
        {"att 40", [](auto c) { return tqv650_set_attenuation(c, 0, 40); }, 12, {0xF5, 0x01, 35}},
        {"att adc2 5", [](auto c) { return tqv650_set_attenuation(c, 1, 5); }, 12, {0xF5, 0x02, 12}},
        {"uart ch0", [](auto c) { return tqv650_send_uart(c, 0, 0x1234); }, 12, {0xF5, 0x06, 0x34, 0x12}},
        {"uart ch1 ffff", [](auto c) { return tqv650_send_uart(c, 1, 0xFFFF); }, 12, {0xF5, 0x07, 0xFF, 0x7F}},
        {"auto att",
         [](auto c) { return tqv650_set_auto_attenuation(c, 3, 0x123456, 1024, 2048); },
         16,
         {0xB1, 3, 0x56, 0x34, 0x12, 0x00, 0x04, 0x00, 0x08}},
        {"auto att clamps",
         [](auto c) { return tqv650_set_auto_attenuation(c, 9, 0x1FFFFFF, 0x12345, -1); },
         16,
         {0xB1, 5, 0xFF, 0xFF, 0xFF, 0x45, 0x23, 0xFF, 0xFF}},
        {"auto att low", [](auto c) { return tqv650_set_auto_attenuation(c, -3, 0, 0, 0); }, 16, {0xB1, 0}},
        {"reset", [](auto c) { return tqv650_reset_device(c); }, 8, {0xB2, 0x00}},
    };
    for (const FrameCase& k : cases) {
        // Read before the call, because the call itself advances command_sequence.
        const uint32_t sequence = ctx_->command_sequence + 1;
        ASSERT_EQ(k.call(ctx_), TQV650_OK) << k.name << ": " << tqv650_last_error(ctx_);
        // The comparison covers the full length, so a stray byte in the padding fails the row as
        // well.
        EXPECT_EQ(last_frame(rx), frame(sequence, k.length, k.body)) << k.name;
        // The newest control packet must announce exactly the size of the frame just checked.
        EXPECT_EQ(tqvsim::control_packets(rx).back(), control_packet(0x02, 1, static_cast<uint32_t>(k.length)))
            << k.name;
    }
    // The reset row is the one command in the table that may raise this counter.
    EXPECT_EQ(tqvsim::state(rx).resets, 1u);
}

// The setters share one 16-bit register and send it whole, so the driver has to remember the bits
// set by earlier calls. The steps depend on their order: every expected value builds on the one
// before it, starting from the 0 that open writes.
TEST_F(DriverCoreSim, ControlRegisterShadow) {
    int rx = open_receiver();
    struct Step {
        const char* name;
        std::function<int32_t(tqv650_context*)> call;
        // Complete register value after the step, not just the bits that the step changes.
        uint16_t reg;
    };
    // A step may touch no bits but its own. Channel 1 uses bits 5 and 6: control power sets both
    // (0x008F to 0x00EF) and 12V keeps bit 5 alone (0x00AF). Channel 0 does the same with bits 3
    // and 4, and off clears both (0x00BF to 0x00A7). A clock phase of 5 simply sets bit 0. At the
    // end 0x0020 remains, because channel 1 is still at 12V.
    const Step steps[] = {
        {"adc2 phase", [](auto c) { return tqv650_set_adc2_clock_phase(c, 5); }, 0x0001},
        {"adc1 vhf", [](auto c) { return tqv650_set_input_adc1(c, TQV650_INPUT_VHF); }, 0x0003},
        {"adc2 hf2", [](auto c) { return tqv650_set_input_adc2(c, TQV650_INPUT_HF2); }, 0x0007},
        {"preamp", [](auto c) { return tqv650_set_vhf_preamp(c, 1); }, 0x0087},
        {"ch0 12V", [](auto c) { return tqv650_set_antenna_power(c, 0, TQV650_ANTENNA_POWER_12V); }, 0x008F},
        {"ch1 control", [](auto c) { return tqv650_set_antenna_power(c, 1, TQV650_ANTENNA_POWER_CONTROL); }, 0x00EF},
        {"ch1 12V", [](auto c) { return tqv650_set_antenna_power(c, 1, TQV650_ANTENNA_POWER_12V); }, 0x00AF},
        {"ch0 control", [](auto c) { return tqv650_set_antenna_power(c, 0, TQV650_ANTENNA_POWER_CONTROL); }, 0x00BF},
        {"ch0 off", [](auto c) { return tqv650_set_antenna_power(c, 0, TQV650_ANTENNA_POWER_OFF); }, 0x00A7},
        {"adc1 hf1", [](auto c) { return tqv650_set_input_adc1(c, TQV650_INPUT_HF1); }, 0x00A5},
        {"adc2 adc1", [](auto c) { return tqv650_set_input_adc2(c, TQV650_INPUT_ADC1); }, 0x00A1},
        {"preamp off", [](auto c) { return tqv650_set_vhf_preamp(c, 0); }, 0x0021},
        {"adc2 phase off", [](auto c) { return tqv650_set_adc2_clock_phase(c, 0); }, 0x0020},
    };
    for (const Step& s : steps) {
        const uint32_t sequence = ctx_->command_sequence + 1;
        ASSERT_EQ(s.call(ctx_), TQV650_OK) << s.name;
        EXPECT_EQ(last_frame(rx),
                  frame(sequence, 12, {0xF5, 0x05, static_cast<uint8_t>(s.reg), static_cast<uint8_t>(s.reg >> 8)}))
            << s.name;
        // Checks the receiver's own decoding too, so that the frame and its meaning cannot drift
        // apart.
        EXPECT_EQ(tqvsim::state(rx).control_register, s.reg) << s.name;
    }
}

TEST_F(DriverCoreSim, SequenceNumbersSkipZeroOnWrap) {
    allowed_protocol_errors_ = {"command sequence"};  // the jump to 0xFFFFFFFF
    int rx = open_receiver();
    // Moves the counter next to its end instead of sending four billion commands. The next command
    // uses 0xFFFFFFFF, and the one after it goes straight to 1, as 0 is skipped.
    ctx_->command_sequence = 0xFFFFFFFE;
    ASSERT_EQ(tqv650_set_lo(ctx_, 0, 1), TQV650_OK);
    EXPECT_EQ(last_frame(rx), frame(0xFFFFFFFF, 12, {0xB0, 0, 1}));
    ASSERT_EQ(tqv650_set_lo(ctx_, 0, 2), TQV650_OK);
    EXPECT_EQ(last_frame(rx), frame(1, 12, {0xB0, 0, 2}));
}

TEST_F(DriverCoreSim, OldFirmwareClockEncodingAndRules) {
    tqvsim::ReceiverConfig cfg;
    // Below the newer firmware's encoding in tenths, this version takes whole units: 160 is sent
    // as 0xA0 rather than 1600, and the source goes in a byte of its own instead of bit 15.
    cfg.firmware = 0x221;
    allowed_protocol_errors_ = {"command sequence"};  // the number the refused clock used
    int rx = open_receiver(cfg);
    EXPECT_STREQ(ctx_->firmware, "221");
    ASSERT_EQ(tqv650_set_adc_clock(ctx_, 0, 160.0), TQV650_OK);
    // After a call command_sequence holds the number that the call used, so no 1 is added here.
    EXPECT_EQ(last_frame(rx), frame(ctx_->command_sequence, 8, {0xF2, 0xA0, 0x00}));
    ASSERT_EQ(tqv650_set_adc_clock(ctx_, 1, 64.0), TQV650_OK);  // clamped to 70
    EXPECT_EQ(last_frame(rx), frame(ctx_->command_sequence, 8, {0xF2, 70, 0x01}));
    const size_t sent = tqvsim::command_frames(rx).size();
    // 150.5 has a fraction that the one-byte encoding cannot carry. The call is refused before
    // anything goes out, which the unchanged frame count proves.
    EXPECT_EQ(tqv650_set_adc_clock(ctx_, 1, 150.5), TQV650_ERR_FIRMWARE);
    EXPECT_EQ(tqvsim::command_frames(rx).size(), sent);
    // The refused clock used a sequence number up.
    const uint32_t before = ctx_->command_sequence;
    // The counter already includes the refused call, so the next frame is one above it. The
    // receiver sees a gap of one, hence the complaint allowed at the top of the test.
    ASSERT_EQ(tqv650_set_lo(ctx_, 0, 5), TQV650_OK);
    EXPECT_EQ(last_frame(rx)[0], static_cast<uint8_t>(before + 1));
    tqv650_telemetry t{};
    ASSERT_EQ(tqv650_get_status(ctx_, &t), TQV650_OK);
    // The last clock that was accepted passed 1 as its source, and the status must reflect that.
    EXPECT_EQ(t.clock_is_gpsdo, 0u);
}

// ---- answers --------------------------------------------------------------------

TEST_F(DriverCoreSim, OperationModeAnswerCarriesTheRestartFlag) {
    // Both answers are tried, so a flag that is hard-wired to either value would fail one of the
    // passes.
    for (bool restart : {false, true}) {
        // Removes the receiver of the previous pass. Its context was closed at the end of that
        // pass, so nothing still refers to it.
        tqvsim::reset();
        tqvsim::ReceiverConfig cfg;
        cfg.restart_on_mode = restart;
        open_receiver(cfg);
        // -1 is neither possible result, which exposes a call that succeeds without writing the
        // flag.
        int32_t flag = -1;
        ASSERT_EQ(tqv650_set_operation_mode(ctx_, TQV650_MODE_SEPARATE, 8, 24, &flag), TQV650_OK);
        EXPECT_EQ(flag, restart ? 1 : 0);
        // The context takes over the layout of the new mode as well: 2 channels, 2 outputs and 12
        // bytes per frame.
        EXPECT_EQ(ctx_->channels.load(), 2);
        EXPECT_EQ(ctx_->frame_bytes.load(), 12);
        EXPECT_EQ(ctx_->outputs.load(), 2);
        tqv650_close(ctx_);
        ctx_ = nullptr;
    }
}

TEST_F(DriverCoreSim, VersionQueryRetriesUntilItsOpcodeAnswers) {
    tqvsim::ReceiverConfig cfg;
    cfg.version_serial = 654321;
    cfg.firmware = 0x22A;
    int rx = open_receiver(cfg);
    // Two answers with the wrong opcode are scripted. The third query finds the script empty and
    // gets a proper answer, so one call sends three frames.
    tqvsim::script_answers(rx, {{tqvsim::Answer::wrong}, {tqvsim::Answer::wrong}});
    char out[32];
    // The filler leaves no zero byte in the buffer, so a string stored without its terminator
    // would show up in the comparisons below.
    memset(out, 'x', sizeof out);
    ASSERT_EQ(tqv650_get_version(ctx_, out), TQV650_OK);
    EXPECT_STREQ(out, "654321");
    // The buffer has two parts, the serial at 0 and the firmware at 16. The firmware is printed as
    // lower-case hex, so 0x22A becomes "22a".
    EXPECT_STREQ(out + 16, "22a");
    auto frames = tqvsim::command_frames(rx);
    ASSERT_EQ(frames.size(), 3u);
    // Open used 1 to 3, so the three tries carry 4, 5 and 6.
    for (size_t i = 0; i < frames.size(); ++i)  // a new sequence number each time
        EXPECT_EQ(frames[i], frame(4 + static_cast<uint32_t>(i), 8, {0x12, 0x00}));

    // Five wrong answers exhaust the tries, and the call then gives up with a time-out. Together
    // with the three frames above that makes 8. If the number of tries changes, this script and
    // the one in the open failure table must change with it.
    tqvsim::script_answers(rx, std::vector<tqvsim::Answer>(5, {tqvsim::Answer::wrong}));
    // The output pointer may be null when the caller just wants the query to be made.
    EXPECT_EQ(tqv650_get_version(ctx_, nullptr), TQV650_ERR_TIMEOUT);
    EXPECT_STREQ(tqv650_last_error(ctx_), "no version response from device");
    EXPECT_EQ(tqvsim::command_frames(rx).size(), 8u);
}

TEST_F(DriverCoreSim, OnlyTheLastAnswerOfATransferIsHandedOver) {
    tqv650_open_params p = small_params();
    // Four times the usual transfer size leaves room for both copies of the answer in a single
    // transfer.
    p.transfer_bytes = 4 * 4096;
    int rx = open_receiver({}, p);
    tqvsim::script_answers(rx, {{tqvsim::Answer::twice}});
    ASSERT_EQ(tqv650_get_version(ctx_, nullptr), TQV650_OK);
    EXPECT_EQ(tqvsim::state(rx).version_queries, 2u);  // open's and this one
    // The doubled answer completes the query at the first try; it must not be taken for a bad one
    // and cause a second frame.
    EXPECT_EQ(tqvsim::command_frames(rx).size(), 1u);
}

TEST_F(DriverCoreSim, MissingAnswerTimesOut) {
    int rx = open_receiver();
    tqvsim::script_answers(rx, {{tqvsim::Answer::none}});
    // The write succeeds here and the answer is what is missing, so the status is a time-out and
    // not a USB error.
    EXPECT_EQ(tqv650_set_lo(ctx_, 0, 1), TQV650_ERR_TIMEOUT);
    EXPECT_STREQ(tqv650_last_error(ctx_), "no response from device");
    // The timed-out command left nothing behind.
    EXPECT_EQ(tqv650_set_lo(ctx_, 0, 2), TQV650_OK);
}

// ---- command pipe faults ----------------------------------------------------------

TEST_F(DriverCoreSim, CommandWriteThatIsNeverTakenFailsAfterItsTimeOut) {
    int rx = open_receiver();
    // The receiver stops accepting writes, so the command fails in the write stage and does not
    // get as far as waiting for an answer.
    tqvsim::hold_writes(rx, true);
    EXPECT_EQ(tqv650_set_lo(ctx_, 0, 1), TQV650_ERR_USB);
    EXPECT_STREQ(tqv650_last_error(ctx_), "command write failed (FT status 3)");
    tqvsim::hold_writes(rx, false);
    EXPECT_EQ(tqv650_set_lo(ctx_, 0, 2), TQV650_OK);
    // The value of the second command arrived, which shows that the pipe works again after the
    // abandoned write.
    EXPECT_EQ(tqvsim::state(rx).lo_hz[0], 2u);
}

TEST_F(DriverCoreSim, FailedWriteReportsItsPipeStatus) {
    allowed_protocol_errors_ = {"command sequence"};  // frames that never arrived
    open_receiver();
    // A command can fail at two points, the frame's own write and the control packet ahead of it.
    // Both give the same status. Each injected fault is used up by one command, which is why the
    // third call succeeds with nothing being reset.
    tqvsim::fail_calls(tqvsim::Call::write_completion);
    EXPECT_EQ(tqv650_set_attenuation(ctx_, 0, 3), TQV650_ERR_USB);
    EXPECT_STREQ(tqv650_last_error(ctx_), "command write failed (FT status 3)");
    tqvsim::fail_calls(tqvsim::Call::bulk_transfer);  // the announcing control packet
    EXPECT_EQ(tqv650_set_attenuation(ctx_, 0, 3), TQV650_ERR_USB);
    EXPECT_EQ(tqv650_set_attenuation(ctx_, 0, 3), TQV650_OK);
}

TEST_F(DriverCoreSim, CommandWaitingForAnAnswerWakesWhenTheReceiverIsUnplugged) {
    int rx = open_receiver();
    tqvsim::script_answers(rx, {{tqvsim::Answer::none}});
    tqvsim::set_mode(rx, tqvsim::Mode::manual);
    // All four reads must be waiting before the command starts, because the helper thread
    // recognises the right moment by a count of exactly four transfers in flight.
    ASSERT_TRUE(testwait::reads_back(rx, 4));
    // Unplugged once the command frame was written and its write completed:
    // only the four reads are in flight then.
    std::thread unplug([rx] {
        EXPECT_TRUE(testwait::until(
            [rx] { return !tqvsim::command_frames(rx).empty() && tqvsim::state(rx).transfers_in_flight == 4; }));
        tqvsim::unplug(rx);
    });
    // This thread blocks inside the call, so the unplugging has to come from the other one. The
    // USB error instead of a time-out shows that the waiting command was woken by the end of the
    // acquisition.
    EXPECT_EQ(tqv650_set_lo(ctx_, 0, 1), TQV650_ERR_USB);
    EXPECT_STREQ(tqv650_last_error(ctx_), "acquisition stopped while waiting for a response");
    unplug.join();
    // Later commands fail on the write; status reads still work.
    EXPECT_EQ(tqv650_set_lo(ctx_, 0, 1), TQV650_ERR_USB);
    EXPECT_STREQ(tqv650_last_error(ctx_), "command write failed (FT status 3)");
    tqv650_telemetry t{};
    EXPECT_EQ(tqv650_get_status(ctx_, &t), TQV650_OK);
    EXPECT_EQ(ctx_->running.load(), 0);
}

TEST_F(DriverCoreSim, CommandAfterTheAcquisitionEndedFailsAtOnce) {
    int rx = open_receiver();
    // One failed read ends the acquisition although the receiver is still plugged in, so commands
    // can be written but no answer can be received.
    tqvsim::push_transfer(rx, tqvsim::TransferSpec::failing(TRANSFER_ERROR));
    // The failure is handled on the acquisition thread, so the test has to wait for it to show.
    ASSERT_TRUE(testwait::until([&] { return ctx_->running.load() == 0; }));
    EXPECT_EQ(tqv650_set_lo(ctx_, 0, 1), TQV650_ERR_USB);  // the write itself succeeds
    EXPECT_STREQ(tqv650_last_error(ctx_), "acquisition stopped while waiting for a response");
    // The receiver did apply the value although the call returned an error. After this status a
    // caller cannot assume that the setting is unchanged.
    EXPECT_EQ(tqvsim::state(rx).lo_hz[0], 1u);
}

// ---- enumeration ------------------------------------------------------------------

TEST_F(DriverCoreSim, EnumerationListsUpToTheMaximum) {
    // With no receiver present the result is a count of 0, not an error.
    EXPECT_EQ(tqv650_enumerate(nullptr, 16), 0);
    for (int i = 0; i < 20; ++i) {
        tqvsim::ReceiverConfig cfg;
        cfg.serial = std::to_string(1000 + i);
        // The second receiver alone refuses access, so entry 1 can be compared with its normal
        // neighbours.
        cfg.no_access = i == 1;
        cfg.product = "TQV650 receiver";
        tqvsim::add_receiver(cfg);
    }
    std::vector<tqv650_device_info> list(20);
    EXPECT_EQ(tqv650_enumerate(list.data(), 16), 16);
    // A null list asks for the number alone, and the maximum still caps it: 20 receivers are
    // reported as 16.
    EXPECT_EQ(tqv650_enumerate(nullptr, 16), 16);
    EXPECT_EQ(tqv650_enumerate(list.data(), 0), 0);
    // A maximum of zero or less yields 0 even though receivers exist.
    EXPECT_EQ(tqv650_enumerate(list.data(), -3), 0);
    ASSERT_EQ(tqv650_enumerate(list.data(), 20), 20);
    EXPECT_STREQ(list[0].serial, "1000");
    EXPECT_STREQ(list[0].description, "TQV650 receiver");
    EXPECT_EQ(list[0].in_use, 0u);
    EXPECT_STREQ(list[1].serial, "");  // a receiver in use shows no serial
    EXPECT_STREQ(list[1].description, "");
    EXPECT_EQ(list[1].in_use, 1u);
    EXPECT_EQ(list[1].cause, TQV650_CAUSE_NO_PERMISSION);
    EXPECT_EQ(list[0].cause, TQV650_CAUSE_UNKNOWN);
    EXPECT_STREQ(list[19].serial, "1019");
    // A failed listing must return an error code, so that it differs from finding nothing.
    tqvsim::fail_calls(tqvsim::Call::get_device_list);
    EXPECT_EQ(tqv650_enumerate(list.data(), 16), TQV650_ERR_USB);
}

// ---- open failures ----------------------------------------------------------------

struct OpenFailure {
    const char* name;
    // Runs inside the loop after the simulation is reset, so the receivers and faults of one row
    // do not reach another.
    std::function<void()> arrange;  // receivers and faults
    tqv650_open_params params;
    int32_t status;
    // Compared as a whole string, so rewording a driver message means changing its row here.
    const char* message;  // null: g_open_error must stay as it was
};

TEST_F(DriverCoreSim, OpenFailuresLeaveNothingBehind) {
    auto receiver = [](const char* serial, bool no_access = false) {
        // Captures by value, because the returned function runs long after the parameters of the
        // helper are gone. Only the pointer to the serial is copied; the rows pass string
        // literals, which outlive it.
        return [=] {
            tqvsim::ReceiverConfig cfg;
            cfg.serial = serial;
            cfg.no_access = no_access;
            tqvsim::add_receiver(cfg);
        };
    };
    // Works on its own copy and returns it, so a row can state the one field that differs from
    // small_params.
    auto with = [](tqv650_open_params p, auto change) {
        change(p);
        return p;
    };
    // The last argument of fail_calls is the number of calls let through first. With four
    // transfers, 2 hits the third slot record, while 4 lets all slot records pass and hits the one
    // for the command pipe. The ring rows cover the limit itself, as exactly 4 GiB is already
    // refused, and UINT64_MAX, where rounding up would wrap.
    const OpenFailure cases[] = {
        {"no receiver", [] {}, small_params(), -1, "no D3XX devices found (library libusb)"},
        {"serial mismatch", receiver("12346"), small_params("12345"), -1, "no TQV650 device matched"},
        {"in use by serial", receiver("777", true), small_params("777"), -1, "no TQV650 device matched"},
        {"in use first", receiver("777", true), small_params(), -2,
         "device  cannot be opened: no permission; the user needs access to the device, for example "
         "through a udev rule"},
        {"listing fails",
         [] {
             tqvsim::add_receiver({});
             tqvsim::fail_calls(tqvsim::Call::get_device_list);
         },
         small_params(), -4, "libusb failed to list the D3XX devices (FT status 3)"},
        {"claim fails",
         [] {
             tqvsim::ReceiverConfig c;
             c.claim_fails = 1;
             tqvsim::add_receiver(c);
         },
         small_params(), -3, "FT_Create failed: held by another program or driver"},
        {"held by another program",
         [] {
             tqvsim::ReceiverConfig c;
             c.in_use = true;
             tqvsim::add_receiver(c);
         },
         small_params(), -3, "FT_Create failed: held by another program or driver"},
        {"slot record fails",
         [] {
             tqvsim::add_receiver({});
             tqvsim::fail_calls(tqvsim::Call::alloc_transfer, 1, 2);
         },
         small_params(), -4, "FT_InitializeOverlapped failed"},
        {"command record fails",
         [] {
             tqvsim::add_receiver({});
             tqvsim::fail_calls(tqvsim::Call::alloc_transfer, 1, 4);
         },
         small_params(), -4, "FT_InitializeOverlapped failed for the command pipe"},
        {"no transfer accepted",
         [] {
             tqvsim::add_receiver({});
             tqvsim::fail_calls(tqvsim::Call::submit_transfer, 1);
         },
         small_params(), -4,
         "no USB transfer could be submitted; the kernel limits USB transfer memory (usbcore.usbfs_memory_mb)"},
        {"transfer bytes 6000", receiver("1"), with(small_params(), [](auto& p) { p.transfer_bytes = 6000; }), -7,
         nullptr},
        {"too many transfers", receiver("1"), with(small_params(), [](auto& p) { p.transfers = 4097; }), -7,
         "transfers must be at most 4096"},
        {"ring too large", receiver("1"), with(small_params(), [](auto& p) { p.ring_bytes = 4ull << 30; }), -7,
         "requested ring size must be below 4 GiB"},
        {"ring wraps", receiver("1"), with(small_params(), [](auto& p) { p.ring_bytes = UINT64_MAX; }), -7,
         "requested ring size must be below 4 GiB"},
        {"version fails",
         [] {
             tqvsim::ReceiverConfig c;
             tqvsim::add_receiver(c);
             tqvsim::script_answers(0, std::vector<tqvsim::Answer>(5, {tqvsim::Answer::wrong}));
         },
         small_params(), -5, "no version response from device"},
    };
    for (const OpenFailure& k : cases) {
        tqvsim::reset();
        // A known earlier message shows whether the open error was replaced.
        tqv650_open_params earlier = small_params();
        // 5000 is above the limit of 4096, so this open fails before it needs a receiver and
        // leaves a known message.
        earlier.transfers = 5000;
        tqv650_context* unused = nullptr;
        tqv650_open(&earlier, &unused);
        const std::string before = tqv650_last_open_error();
        k.arrange();
        // The address is a marker that is compared and not dereferenced. A null pointer could not
        // show the difference between a result left alone and one overwritten with null.
        tqv650_context* ctx = reinterpret_cast<tqv650_context*>(0x1);
        tqv650_context* place = ctx;
        EXPECT_EQ(tqv650_open(&k.params, &place), k.status) << k.name;
        EXPECT_EQ(place, ctx) << k.name;  // nothing stored
        EXPECT_EQ(std::string(tqv650_last_open_error()), k.message ? std::string(k.message) : before) << k.name;
        // Checked for each row, since TearDown would see no more than what the last row left.
        EXPECT_EQ(tqvsim::open_handles(), 0) << k.name;
        EXPECT_EQ(tqvsim::live_transfers(), 0) << k.name;
    }
    EXPECT_EQ(tqv650_open(nullptr, nullptr), TQV650_ERR_INVALID);
}

TEST_F(DriverCoreSim, OpenFailsWhenTheReceiverSendsNothing) {
    tqvsim::ReceiverConfig cfg;
    // The receiver opens normally but delivers no data, so open runs into its 3 second limit and
    // this test takes about that long.
    cfg.mode = tqvsim::Mode::silent;
    tqvsim::add_receiver(cfg);
    tqv650_open_params p = small_params();
    tqv650_context* place = nullptr;
    EXPECT_EQ(tqv650_open(&p, &place), TQV650_ERR_TIMEOUT);
    EXPECT_STREQ(tqv650_last_open_error(), "no data from the device after 3 s");
    EXPECT_EQ(place, nullptr);
    // The reads that open had submitted must be finished before it returns, as their buffers go
    // away with the context.
    EXPECT_EQ(tqvsim::state(0).transfers_in_flight, 0u);
}

TEST_F(DriverCoreSim, OpenCarriesOnWithTheTransfersTheKernelAccepted) {
    tqvsim::add_receiver({});
    // The first three submissions pass and the fourth is refused. The driver stops there and does
    // not try the remaining four, so 3 of 8 are active.
    tqvsim::fail_calls(tqvsim::Call::submit_transfer, 1, 3);
    tqv650_open_params p = small_params();
    p.transfers = 8;
    ASSERT_EQ(tqv650_open(&p, &ctx_), TQV650_OK) << tqv650_last_open_error();
    EXPECT_EQ(ctx_->active_transfers.load(), 3);
    // Open succeeds and still leaves a message as a warning, so a text in last_error does not by
    // itself mean failure.
    EXPECT_STREQ(tqv650_last_error(ctx_),
                 "only 3 of 8 USB transfers could be submitted; the kernel limits USB transfer "
                 "memory (usbcore.usbfs_memory_mb)");
    // Commands are answered through the slots that run.
    EXPECT_EQ(tqv650_set_lo(ctx_, 0, 3), TQV650_OK);
    // The three accepted reads must be handed back after use; otherwise the smaller set would run
    // dry.
    EXPECT_TRUE(testwait::reads_back(0, 3));
}

TEST_F(DriverCoreSim, OpenBySerialChoosesThatReceiver) {
    // The order of adding fixes the index: "111" is receiver 0 and "222" is receiver 1. The wanted
    // one is second, so a driver that ignored the serial would open the wrong one.
    for (const char* serial : {"111", "222"}) {
        tqvsim::ReceiverConfig cfg;
        cfg.serial = serial;
        tqvsim::add_receiver(cfg);
    }
    tqv650_open_params p = small_params("222");
    ASSERT_EQ(tqv650_open(&p, &ctx_), TQV650_OK);
    EXPECT_TRUE(tqvsim::state(1).open);
    EXPECT_FALSE(tqvsim::state(0).open);
    // Without a serial the first listed receiver is opened.
    tqv650_context* second = nullptr;
    tqv650_open_params none = small_params();
    // The first context is still open, so this also shows that two receivers can be in use side by
    // side.
    ASSERT_EQ(tqv650_open(&none, &second), TQV650_OK);
    EXPECT_TRUE(tqvsim::state(0).open);
    // TearDown knows about ctx_ alone, so the second context is closed here.
    tqv650_close(second);
}

// ---- close ------------------------------------------------------------------------

TEST_F(DriverCoreSim, CloseWhileStreamingStopsAndReleasesEverything) {
    int rx = open_receiver();
    ASSERT_EQ(tqv650_start(ctx_), TQV650_OK);
    EXPECT_TRUE(tqvsim::state(rx).streaming);
    // Drops the start command, so the log holds just what close sends.
    tqvsim::clear_log(rx);
    const uint32_t sequence = ctx_->command_sequence + 1;
    tqv650_close(ctx_);
    ctx_ = nullptr;
    EXPECT_EQ(tqvsim::command_frames(rx), std::vector<Bytes>{frame(sequence, 8, {0x16, 0x02})});
    // The stop command is announced first, while the stream pipe is still running, and the pipe is
    // shut down after it. The two 0x82 packets are the same ones that open begins with. No size
    // packet follows them, which is why the stream pipe size ends at 0.
    const std::vector<Bytes> expected = {control_packet(0x02, 1, 8), control_packet(0x82, 0, 0),
                                         control_packet(0x82, 3, 0)};
    EXPECT_EQ(tqvsim::control_packets(rx), expected);
    auto st = tqvsim::state(rx);
    EXPECT_FALSE(st.streaming);
    EXPECT_FALSE(st.open);
    EXPECT_FALSE(st.claimed[0] || st.claimed[1]);
    EXPECT_EQ(st.stream_pipe_size, 0u);
}

TEST_F(DriverCoreSim, CloseEndsWhenTheReceiverStopsTakingCommandsAndData) {
    int rx = open_receiver();
    ASSERT_EQ(tqv650_start(ctx_), TQV650_OK);
    tqvsim::set_mode(rx, tqvsim::Mode::silent);
    // Blocks both directions at once: close can rely neither on an answer nor on a read completing
    // by itself.
    tqvsim::hold_writes(rx, true);
    tqv650_close(ctx_);  // the stop command times out; the reads are cancelled
    ctx_ = nullptr;
    EXPECT_FALSE(tqvsim::state(rx).open);
}

// Close comes while the acquisition thread is handing a read back to a slow
// USB stack, and the receiver sends nothing more: the read must still be
// cancelled, or close waits for it for ever.
TEST_F(DriverCoreSim, CloseDuringAResubmissionEnds) {
    open_receiver();
    tqvsim::set_mode(0, tqvsim::Mode::manual);
    ASSERT_TRUE(testwait::reads_back(0, 4));
    // Stretches the hand-back of a read to 300 ms, so that close reliably falls into that window.
    tqvsim::slow_calls(tqvsim::Call::submit_transfer, std::chrono::milliseconds(300));
    // Taken before the push. Once the counter passes this value, the read has been completed and
    // the acquisition thread is about to submit it again.
    const uint64_t sent = tqvsim::state(0).packets_sent;
    tqvsim::push_transfer(0, tqvsim::TransferSpec::generated(1));
    ASSERT_TRUE(testwait::until([&] { return tqvsim::state(0).packets_sent > sent; }));

    std::atomic<bool> closed{false};
    // Close runs on its own thread so that a hang turns into a failed expectation instead of
    // blocking the whole test program.
    std::thread closer([&] {
        tqv650_close(ctx_);
        closed.store(true);
    });
    const bool ended = testwait::until([&] { return closed.load(); });
    if (!ended) tqvsim::unplug(0);  // ends the lost read so that the test can finish
    closer.join();
    // Cleared after the join, because the closing thread reads ctx_ through its reference capture.
    ctx_ = nullptr;
    EXPECT_TRUE(ended);
}

TEST_F(DriverCoreSim, CloseAfterUnplugAndNullClose) {
    int rx = open_receiver();
    ASSERT_EQ(tqv650_start(ctx_), TQV650_OK);
    // The context still counts as streaming when the receiver disappears, so close has to cope
    // with a stop command that cannot be delivered.
    tqvsim::unplug(rx);
    tqv650_close(ctx_);
    ctx_ = nullptr;
    tqv650_close(nullptr);
}

TEST_F(DriverCoreSim, StartSendsOneStartCommand) {
    int rx = open_receiver();
    ASSERT_EQ(tqv650_start(ctx_), TQV650_OK);
    // Starting twice reports success both times, but the second call finds the stream running and
    // sends nothing.
    ASSERT_EQ(tqv650_start(ctx_), TQV650_OK);
    auto frames = tqvsim::command_frames(rx);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], frame(4, 8, {0x15, 0x02}));
    ASSERT_EQ(tqv650_stop(ctx_), TQV650_OK);
    ASSERT_EQ(tqv650_stop(ctx_), TQV650_OK);  // not streaming: nothing sent
    frames = tqvsim::command_frames(rx);
    ASSERT_EQ(frames.size(), 2u);
    // Number 5 directly follows the start command's 4, so the repeated start did not use up a
    // sequence number either.
    EXPECT_EQ(frames[1], frame(5, 8, {0x16, 0x02}));
    EXPECT_FALSE(tqvsim::state(rx).streaming);
}
