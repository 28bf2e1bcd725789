// The receive stream of the TQV650 SoapySDR module through the real SoapySDR:
// set-up, activation frames, reads in every format checked sample by sample
// against the simulator's payload, loss reporting, time-outs and failures.
#include "soapy_module_fixture.h"
#include "wait_sim.h"

#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

using namespace soapy_test;

namespace {

struct Layout {
    const char* mode;
    int bits;
    std::vector<size_t> channels;  // stream channels; empty = no set-up at all
    const char* format;
};

std::string name(const Layout& l) {
    std::string s = std::string(l.mode) + "_" + std::to_string(l.bits) + "_";
    if (l.channels.empty()) s += "nosetup";
    for (size_t c : l.channels) s += "c" + std::to_string(c);
    return s + "_" + (l.format[0] ? l.format : "none");
}

size_t bytesPerSample(const std::string& format) { return format == SOAPY_SDR_CS16 ? 2 : 4; }

// The value the caller's buffer should hold for a raw sample.
std::vector<uint8_t> expectedSample(int32_t v, int bits, const std::string& format) {
    std::vector<uint8_t> out(bytesPerSample(format));
    if (format == SOAPY_SDR_CF32) {
        const float f = float(v) * (bits == 16 ? 1.0f / 32768.0f : 1.0f / 8388608.0f);
        std::memcpy(out.data(), &f, 4);
    } else if (format == SOAPY_SDR_CS32) {
        const int32_t s = int32_t(uint32_t(v) << (bits == 16 ? 16 : 8));
        std::memcpy(out.data(), &s, 4);
    } else {
        const int16_t s = int16_t(bits == 16 ? v : v >> 8);
        std::memcpy(out.data(), &s, 2);
    }
    return out;
}

class StreamTest : public SimDeviceTest {
protected:
    int flags = 0;
    long long timeNs = 0;

    int read(SoapySDR::Stream* stream, std::vector<void*> buffs, size_t frames, long timeoutUs) {
        return device->readStream(stream, buffs.data(), frames, flags, timeNs, timeoutUs);
    }

    // Reads until a time-out; returns the frames read and counts overflows.
    size_t drain(SoapySDR::Stream* stream, int* overflows = nullptr) {
        std::vector<uint8_t> a(65536 * 8), b(65536 * 8);
        size_t total = 0;
        for (;;) {
            const int r = read(stream, {a.data(), b.data()}, 65536, 50000);
            if (r == SOAPY_SDR_TIMEOUT) return total;
            if (r == SOAPY_SDR_OVERFLOW && overflows != nullptr) {
                ++*overflows;
                continue;
            }
            if (r < 0) {
                ADD_FAILURE() << "read returned " << r;
                return total;
            }
            total += size_t(r);
        }
    }

    // Reads `frames` frames into one buffer per output and checks every
    // sample against the payload of consecutive packets.
    void readAndCheck(SoapySDR::Stream* stream, const std::vector<size_t>& deviceChannels, int bits,
                      const std::string& format, size_t packets = 3) {
        const int frameChannels = device->readSetting("dsp_mode") == "SEPARATE" ? 2 : 1;
        const size_t fpp = 4080 / size_t(frameChannels * 2 * bits / 8);
        const size_t wanted = fpp * packets;
        const size_t sampleBytes = bytesPerSample(format);
        std::vector<std::vector<uint8_t>> out(deviceChannels.size(), std::vector<uint8_t>(wanted * 2 * sampleBytes));
        size_t got = 0;
        const uint32_t sentBefore = uint32_t(tqvsim::state(rx).next_sequence);
        const auto deadline = std::chrono::steady_clock::now() + testwait::default_timeout;
        while (got < wanted && std::chrono::steady_clock::now() < deadline) {
            std::vector<void*> buffs;
            for (auto& o : out) buffs.push_back(o.data() + got * 2 * sampleBytes);
            const int r = read(stream, buffs, wanted - got, 100000);
            ASSERT_NE(r, SOAPY_SDR_OVERFLOW) << "frames lost while checking";
            ASSERT_NE(r, SOAPY_SDR_STREAM_ERROR);
            if (r > 0) got += size_t(r);
        }
        ASSERT_EQ(got, wanted);
        EXPECT_EQ(flags, 0);
        EXPECT_EQ(timeNs, 0);

        // The first frame read is frame 0 of some packet: find its sequence.
        std::optional<uint32_t> first;
        const uint32_t now = tqvsim::state(rx).next_sequence;
        for (uint32_t s = sentBefore - 20000; s != now; ++s) {
            bool match = true;
            for (size_t k = 0; k < deviceChannels.size() && match; ++k)
                for (int q = 0; q < 2 && match; ++q)
                    match = std::memcmp(out[k].data() + size_t(q) * sampleBytes,
                                        expectedSample(tqvsim::payload_sample(s, 0, int(deviceChannels[k]), q, bits),
                                                       bits, format)
                                            .data(),
                                        sampleBytes) == 0;
            if (match) {
                first = s;
                break;
            }
        }
        ASSERT_TRUE(first.has_value()) << "no packet starts with the first frame read";
        size_t mismatches = 0;
        for (size_t i = 0; i < wanted; ++i) {
            const uint32_t seq = *first + uint32_t(i / fpp);
            for (size_t k = 0; k < deviceChannels.size(); ++k)
                for (int q = 0; q < 2; ++q) {
                    const auto e = expectedSample(
                        tqvsim::payload_sample(seq, uint32_t(i % fpp), int(deviceChannels[k]), q, bits), bits, format);
                    if (std::memcmp(out[k].data() + (i * 2 + size_t(q)) * sampleBytes, e.data(), sampleBytes) != 0)
                        ++mismatches;
                }
        }
        EXPECT_EQ(mismatches, 0u);
    }
};

// --- reads in every format and layout ----------------------------------------------

class StreamReadTest : public StreamTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(StreamReadTest, EverySampleMatchesThePayload) {
    const Layout& l = GetParam();
    device->writeSetting("dsp_mode", l.mode);
    device->writeSetting("iq_bits", std::to_string(l.bits));
    SoapySDR::Stream* stream = reinterpret_cast<SoapySDR::Stream*>(device);
    std::vector<size_t> deviceChannels = l.channels;
    std::string format = l.format;
    if (!l.channels.empty())
        stream = device->setupStream(SOAPY_SDR_RX, l.format, l.channels);
    else
        deviceChannels = {0}, format = SOAPY_SDR_CF32;  // never set up: channel 0, CF32
    ASSERT_EQ(device->activateStream(stream), 0);
    readAndCheck(stream, deviceChannels, l.bits, format);
    EXPECT_EQ(device->deactivateStream(stream), 0);
    device->closeStream(stream);
}

std::vector<Layout> layouts() {
    std::vector<Layout> out;
    for (const char* f : {SOAPY_SDR_CF32, SOAPY_SDR_CS32, SOAPY_SDR_CS16}) {
        out.push_back({"ADC1", 16, {0}, f});
        out.push_back({"ADC2", 24, {0}, f});
        out.push_back({"SEPARATE", 16, {0, 1}, f});
        out.push_back({"SEPARATE", 24, {1, 0}, f});
        out.push_back({"SEPARATE", 24, {1}, f});
    }
    out.push_back({"ADC1", 16, {}, ""});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Layouts, StreamReadTest, ::testing::ValuesIn(layouts()),
                         [](const auto& info) { return name(info.param); });

// --- set-up, activation and deactivation -------------------------------------------

TEST_F(StreamTest, SetupRefusalsKeepTheStreamAndSendNothing) {
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { device->setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16, {0}); }, "TQV650 is receive only"},
        {[&] {
             device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0, 1});
         },
         "TQV650: the current dsp_mode provides 1 channel(s); set dsp_mode to SEPARATE for two"},
        {[&] { device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CU8, {0}); }, "TQV650: unsupported stream format CU8"},
    };
    tqvsim::clear_log(rx);
    for (const auto& [call, text] : cases) {
        try {
            call();
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
    EXPECT_TRUE(tqvsim::command_frames(rx).empty());
    // Every set-up returns a handle of its own.
    device->writeSetting("dsp_mode", "SEPARATE");
    EXPECT_NE(device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0, 1}),
              device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32, {}));
}

TEST_F(StreamTest, ActivationSendsModeThenStartAndDeactivationOneStop) {
    device->writeSetting("dsp_mode", "SEPARATE");
    device->setSampleRate(SOAPY_SDR_RX, 0, 2e6);  // decimation 64
    auto* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0, 1});
    tqvsim::clear_log(rx);
    EXPECT_EQ(device->activateStream(stream, 1), SOAPY_SDR_NOT_SUPPORTED);
    EXPECT_TRUE(tqvsim::command_frames(rx).empty());

    ASSERT_EQ(device->activateStream(stream), 0);
    const auto frames = framesWithoutSequence(rx);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (std::vector<uint8_t>{0xB4, 0x01, 0x35, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(frames[1], (std::vector<uint8_t>{0x15, 0x02, 0, 0}));
    EXPECT_TRUE(tqvsim::state(rx).streaming);

    tqvsim::clear_log(rx);
    EXPECT_EQ(device->deactivateStream(stream), 0);
    EXPECT_EQ(device->deactivateStream(stream), 0);
    device->closeStream(stream);
    EXPECT_EQ(opcodes(rx), std::vector<uint8_t>{0x16});
    EXPECT_FALSE(tqvsim::state(rx).streaming);
}

TEST_F(StreamTest, CloseOfAStreamNeverActivatedSendsNothing) {
    auto* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0});
    tqvsim::clear_log(rx);
    device->closeStream(stream);
    EXPECT_TRUE(tqvsim::command_frames(rx).empty());
}

TEST_F(StreamTest, ActivationFailuresAreLoggedAndReportedAsStreamError) {
    // Channel 1 in a one-channel mode: the core refuses the output map.
    auto* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {1});
    LogCapture::clear();
    EXPECT_EQ(device->activateStream(stream), SOAPY_SDR_STREAM_ERROR);
    EXPECT_EQ(LogCapture::take(SOAPY_SDR_ERROR),
              std::vector<std::string>{"TQV650: output 0 maps to device channel 1, but the current mode has 1"});
    EXPECT_FALSE(tqvsim::state(rx).streaming);

    // A channel number that does not fit is refused before anything is sent
    // (2^32 must not become channel 0).
    const size_t huge = size_t(1) << 32;
    stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {huge});
    tqvsim::clear_log(rx);
    EXPECT_EQ(device->activateStream(stream), SOAPY_SDR_STREAM_ERROR);
    EXPECT_TRUE(tqvsim::command_frames(rx).empty());
    EXPECT_EQ(LogCapture::take(SOAPY_SDR_ERROR),
              std::vector<std::string>{"TQV650: stream channel 4294967296 does not exist; channels are 0 and 1"});
}

TEST_F(StreamTest, RestartFlagStopsBeforeStartingAgain) {
    SoapySDR::Device::unmake(device);
    device = nullptr;
    tqvsim::reset();
    tqvsim::ReceiverConfig cfg;
    cfg.restart_on_mode = true;
    rx = tqvsim::add_receiver(cfg);
    device = SoapySDR::Device::make(SoapySDR::Kwargs{{"driver", "tqv650"}});
    auto* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0});
    ASSERT_EQ(device->activateStream(stream), 0);
    tqvsim::clear_log(rx);
    ASSERT_EQ(device->activateStream(stream), 0);  // again, while active
    EXPECT_EQ(opcodes(rx), (std::vector<uint8_t>{0xB4, 0x16, 0x15}));
    EXPECT_TRUE(tqvsim::state(rx).streaming);
}

TEST_F(StreamTest, FormatsMtuAndNativeFormatFollowTheSettings) {
    EXPECT_EQ(device->getStreamFormats(SOAPY_SDR_RX, 1), (std::vector<std::string>{"CF32", "CS32", "CS16"}));
    auto* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0});
    const std::tuple<const char*, const char*, size_t, const char*, double> cases[] = {
        {"ADC1", "16", 1020, "CS16", 32768.0},
        {"SEPARATE", "16", 510, "CS16", 32768.0},
        {"DIVERSITY", "24", 680, "CS32", 2147483648.0},
        {"SEPARATE", "24", 340, "CS32", 2147483648.0},
    };
    for (const auto& [mode, bits, mtu, native, scale] : cases) {
        device->writeSetting("dsp_mode", mode);
        device->writeSetting("iq_bits", bits);
        EXPECT_EQ(device->getStreamMTU(stream), mtu) << mode << bits;
        double fullScale = 0;
        EXPECT_EQ(device->getNativeStreamFormat(SOAPY_SDR_RX, 0, fullScale), native);
        EXPECT_EQ(fullScale, scale);
    }
}

// --- loss, time-outs and failures --------------------------------------------------

class ManualStreamTest : public StreamTest {
protected:
    // Activates a one-channel 16-bit CS16 stream, then stops the receiver's
    // own packets and empties the ring: from then on only pushed packets come.
    SoapySDR::Stream* startManual() {
        auto* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0});
        EXPECT_EQ(device->activateStream(stream), 0);
        tqvsim::set_mode(rx, tqvsim::Mode::manual);
        EXPECT_TRUE(testwait::reads_back(rx));
        drain(stream);
        LogCapture::clear();
        return stream;
    }
    void push(int packets) {
        const uint64_t before = tqvsim::state(rx).packets_sent;
        tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(packets));
        EXPECT_TRUE(testwait::packets_taken(rx, before, uint64_t(packets)));
    }
};

TEST_F(ManualStreamTest, LossIsReportedOnceAsOverflowWithOneLogLine) {
    auto* stream = startManual();
    push(2);
    tqvsim::skip_sequence(rx, 5);
    push(2);
    int overflows = 0;
    EXPECT_EQ(drain(stream, &overflows), 4u * 1020u);
    EXPECT_EQ(overflows, 1);
    EXPECT_EQ(LogCapture::take(SOAPY_SDR_SSI), std::vector<std::string>{"TQV650: 5100 frames lost"});
    EXPECT_EQ(device->readSensor("packets_lost"), "5");
    EXPECT_EQ(device->readSensor("packets_overrun"), "0");
}

// A storm of losses, each met by a read of its own: every one is an
// overflow, but the log lines are merged (the first at once, then at most
// one a second, the rest at deactivation) and their frames add up to every
// frame lost.
TEST_F(ManualStreamTest, LossStormGivesFewLogLinesThatCountEveryFrame) {
    constexpr int kLosses = 200;
    auto* stream = startManual();
    push(1);  // a packet in sequence first, as after any mode change
    drain(stream);
    LogCapture::clear();
    const auto start = std::chrono::steady_clock::now();
    std::vector<int16_t> buf(2 * 4096);
    int overflows = 0;
    for (int i = 0; i < kLosses; ++i) {
        tqvsim::skip_sequence(rx, 1);
        push(1);
        // The packet is in the ring: the reads don't wait for it.
        for (int r = 0; (r = read(stream, {buf.data()}, 4096, 1000)) != SOAPY_SDR_TIMEOUT;) {
            ASSERT_TRUE(r == SOAPY_SDR_OVERFLOW || r == 1020) << r;
            if (r == SOAPY_SDR_OVERFLOW) ++overflows;
        }
    }
    EXPECT_EQ(overflows, kLosses);
    EXPECT_EQ(device->readSensor("packets_lost"), std::to_string(kLosses));
    device->deactivateStream(stream);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();

    const auto lines = LogCapture::take(SOAPY_SDR_SSI);
    uint64_t frames = 0;
    const std::string prefix = "TQV650: ", suffix = " frames lost";
    for (const auto& line : lines) {
        ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(suffix)) << line;
        const uint64_t n = std::stoull(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
        ASSERT_EQ(line, prefix + std::to_string(n) + suffix);
        frames += n;
    }
    EXPECT_EQ(frames, uint64_t{kLosses} * 1020);
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), size_t(2 + seconds)) << seconds << " s";
    // Nothing is left to tell.
    device->closeStream(stream);
    EXPECT_TRUE(LogCapture::take(SOAPY_SDR_SSI).empty());
}

TEST_F(ManualStreamTest, TimeOutsAndBadCountsReturnTheirCodes) {
    auto* stream = startManual();
    std::vector<int16_t> buf(2048);
    EXPECT_EQ(read(stream, {buf.data()}, 1024, 0), SOAPY_SDR_TIMEOUT);
    EXPECT_EQ(read(stream, {buf.data()}, 1024, 5000), SOAPY_SDR_TIMEOUT);
    push(1);
    // Nothing asked, nothing read: the waiting packet stays for the next read.
    EXPECT_EQ(read(stream, {buf.data()}, 0, 5000), 0);
    // A read returns what is there; it does not wait for the count.
    std::vector<int16_t> big(2 * 4096);
    EXPECT_EQ(read(stream, {big.data()}, 4096, 100000), 1020);
    EXPECT_TRUE(LogCapture::take().empty());
}

TEST_F(ManualStreamTest, ReadAfterTheReceiverIsGoneIsAStreamErrorWithAReason) {
    auto* stream = startManual();
    tqvsim::unplug(rx);
    std::vector<int16_t> buf(2048);
    int r = 0;
    const auto deadline = std::chrono::steady_clock::now() + testwait::default_timeout;
    while ((r = read(stream, {buf.data()}, 1024, 10000)) == SOAPY_SDR_TIMEOUT &&
           std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(r, SOAPY_SDR_STREAM_ERROR);
    const auto errors = LogCapture::take(SOAPY_SDR_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "TQV650: acquisition stopped: the receiver sends no more data");
}

// A read waits at most its time-out, in every state of the stream: it
// returns the time-out code no earlier than the time-out, frames at once, and
// the stream error at once when the receiver is gone.
TEST_F(ManualStreamTest, ReadsKeepTheirTimeOutInEveryStreamState) {
    using namespace std::chrono;
    std::vector<int16_t> buf(2 * 4096);
    SoapySDR::Stream* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0});
    const auto check = [&](const char* state, int code, const std::function<void()>& before) {
        for (const long timeoutUs : {0L, 1000L, 100000L}) {
            if (before) before();
            const auto start = steady_clock::now();
            const int r = read(stream, {buf.data()}, 4096, timeoutUs);
            const auto elapsed = steady_clock::now() - start;
            EXPECT_EQ(r, code) << state << ", time-out " << timeoutUs << " us";
            if (r == SOAPY_SDR_TIMEOUT) {
                EXPECT_GE(elapsed, microseconds(timeoutUs)) << state << ", time-out " << timeoutUs;
            }
            // Generous: a loaded machine may be slow to wake the reader.
            EXPECT_LT(elapsed, microseconds(timeoutUs) + seconds(2)) << state << ", time-out " << timeoutUs;
        }
    };
    check("before activation", SOAPY_SDR_TIMEOUT, nullptr);
    stream = startManual();
    check("active, nothing sent", SOAPY_SDR_TIMEOUT, nullptr);
    check("active, a packet waiting", 1020, [&] { push(1); });
    device->deactivateStream(stream);
    check("after deactivation", SOAPY_SDR_TIMEOUT, nullptr);
    tqvsim::unplug(rx);
    ASSERT_TRUE(testwait::until([&] { return read(stream, {buf.data()}, 4096, 0) == SOAPY_SDR_STREAM_ERROR; }));
    check("receiver gone", SOAPY_SDR_STREAM_ERROR, nullptr);
}

// A set-up with fewer channels than the active stream must not let a read
// write through a buffer the caller did not pass.
TEST_F(StreamTest, ReadFillsOnlyTheBuffersOfTheCurrentSetup) {
    device->writeSetting("dsp_mode", "SEPARATE");
    auto* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0, 1});
    ASSERT_EQ(device->activateStream(stream), 0);
    stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {1});
    std::vector<int16_t> buf(2 * 510), canary(2 * 510, 0x5A5A);
    void* buffs[2] = {buf.data(), canary.data()};
    int r = 0;
    for (int i = 0; i < 100 && r <= 0; ++i) r = device->readStream(stream, buffs, 510, flags, timeNs, 100000);
    ASSERT_GT(r, 0);
    EXPECT_EQ(canary, std::vector<int16_t>(2 * 510, 0x5A5A));
    // The next activation takes the new channel list.
    ASSERT_EQ(device->activateStream(stream), 0);
    readAndCheck(stream, {1}, 16, SOAPY_SDR_CS16, 1);
}

// Activating an active stream with another frame size stops it first, so that
// the ring holds no frames of the old size.
TEST_F(StreamTest, ReactivationWithAnotherFrameSizeFlushesTheRing) {
    device->writeSetting("dsp_mode", "SEPARATE");
    auto* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS32, {0, 1});
    ASSERT_EQ(device->activateStream(stream), 0);
    // Old frames in the ring: two more reads' worth of packets sent.
    const uint64_t sent = tqvsim::state(rx).packets_sent;
    ASSERT_TRUE(testwait::until([&] { return tqvsim::state(rx).packets_sent >= sent + 32; }));
    device->writeSetting("iq_bits", "24");
    tqvsim::clear_log(rx);
    ASSERT_EQ(device->activateStream(stream), 0);
    EXPECT_EQ(opcodes(rx), (std::vector<uint8_t>{0x16, 0xB4, 0x15}));
    readAndCheck(stream, {0, 1}, 24, SOAPY_SDR_CS32, 2);

    // The same frame size: no stop.
    device->writeSetting("dsp_mode", "SEPARATE");
    tqvsim::clear_log(rx);
    ASSERT_EQ(device->activateStream(stream), 0);
    EXPECT_EQ(opcodes(rx), (std::vector<uint8_t>{0xB4}));
}

// --- handles of several set-ups, reads while not streaming ------------------------

// Two parts of one client share the device (SoapySDR hands out one object per
// argument set) and set up a stream each: the newer set-up is the stream, and
// the older handle is refused without a byte written into its buffer or a
// change to the newer stream.
TEST_F(StreamTest, OlderHandleIsRefusedAndItsBufferStaysUntouched) {
    auto* older = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0});
    auto* newer = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32, {0});
    ASSERT_NE(older, newer);
    EXPECT_EQ(device->activateStream(older), SOAPY_SDR_STREAM_ERROR);
    EXPECT_FALSE(tqvsim::state(rx).streaming);
    ASSERT_EQ(device->activateStream(newer), 0);
    const uint64_t sent = tqvsim::state(rx).packets_sent;
    ASSERT_TRUE(testwait::until([&] { return tqvsim::state(rx).packets_sent >= sent + 8; }));

    // 4096 CS16 frames (4 bytes each), then a guard as large.
    constexpr size_t kFrames = 4096;
    const std::vector<int16_t> guarded(4 * kFrames, 0x5A5A);
    std::vector<int16_t> buf = guarded;
    EXPECT_EQ(read(older, {buf.data()}, kFrames, 100000), SOAPY_SDR_STREAM_ERROR);
    EXPECT_EQ(buf, guarded);
    tqvsim::clear_log(rx);
    EXPECT_EQ(device->deactivateStream(older), SOAPY_SDR_STREAM_ERROR);
    device->closeStream(older);
    EXPECT_TRUE(tqvsim::command_frames(rx).empty());
    EXPECT_TRUE(tqvsim::state(rx).streaming);

    // The newer handle reads its own format: whole CF32 frames, guard intact.
    std::vector<float> floats(4 * kFrames, 1e30f);
    int r = 0;
    const auto deadline = std::chrono::steady_clock::now() + testwait::default_timeout;
    while (r <= 0 && std::chrono::steady_clock::now() < deadline) {
        r = read(newer, {floats.data()}, kFrames, 100000);
        ASSERT_TRUE(r > 0 || r == SOAPY_SDR_TIMEOUT) << r;
    }
    ASSERT_GT(r, 0);
    EXPECT_EQ(std::count(floats.begin() + 2 * kFrames, floats.end(), 1e30f), std::ptrdiff_t(2 * kFrames));
    EXPECT_EQ(std::count(floats.begin(), floats.begin() + 2 * r, 1e30f), 0);
    device->closeStream(newer);
    EXPECT_FALSE(tqvsim::state(rx).streaming);
    // A closed older handle stays refused; the current one can start again.
    EXPECT_EQ(device->activateStream(older), SOAPY_SDR_STREAM_ERROR);
    EXPECT_EQ(device->activateStream(newer), 0);
    device->closeStream(newer);
}

// Frames left in the ring by an earlier run are never handed out once the
// stream is not streaming: after a failed activation, after a deactivation.
TEST_F(StreamTest, ReadWhileNotStreamingGetsNoLeftOverFrames) {
    const std::pair<const char*, std::function<SoapySDR::Stream*(SoapySDR::Stream*)>> cases[] = {
        {"failed activation",
         [&](SoapySDR::Stream*) {
             // Channel 1 in a one-channel mode: the activation fails.
             auto* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {1});
             EXPECT_EQ(device->activateStream(stream), SOAPY_SDR_STREAM_ERROR);
             return stream;
         }},
        {"deactivation",
         [&](SoapySDR::Stream* stream) {
             EXPECT_EQ(device->deactivateStream(stream), 0);
             return stream;
         }},
    };
    for (const auto& [what, after] : cases) {
        SCOPED_TRACE(what);
        auto* stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0});
        ASSERT_EQ(device->activateStream(stream), 0);
        // Packets go into the ring, and nobody reads them.
        const uint64_t sent = tqvsim::state(rx).packets_sent;
        ASSERT_TRUE(testwait::until([&] { return tqvsim::state(rx).packets_sent >= sent + 8; }));
        stream = after(stream);
        EXPECT_FALSE(tqvsim::state(rx).streaming);

        const std::vector<int16_t> guarded(2 * 8192, 0x5A5A);
        std::vector<int16_t> buf = guarded;
        for (const long timeoutUs : {0L, 20000L}) {
            const int r = read(stream, {buf.data()}, 8192, timeoutUs);
            EXPECT_TRUE(r == SOAPY_SDR_TIMEOUT || r == SOAPY_SDR_STREAM_ERROR) << r;
        }
        EXPECT_EQ(buf, guarded);
        device->closeStream(stream);
    }
}

}  // namespace
