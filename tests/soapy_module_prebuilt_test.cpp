// The module's samples when the simulated receiver runs free with pre-built
// packets (the source of the module benchmark): every sample read through
// SoapySDR is still the one the receiver sent.
#include "soapy_module_fixture.h"

#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>

using namespace soapy_test;

namespace {

struct Case {
    const char* mode;
    int bits;
    std::vector<size_t> channels;
    const char* format;
};

std::string name(const Case& c) {
    return std::string(c.mode) + "_" + std::to_string(c.bits) + "_" + (c.channels.size() == 2 ? "2ch" : "1ch") + "_" +
           c.format;
}

void PrintTo(const Case& c, std::ostream* os) { *os << name(c); }

// The caller's value of a raw sample, compared bit for bit.
bool sampleIs(const uint8_t* p, int32_t raw, int bits, const std::string& format) {
    if (format == SOAPY_SDR_CF32) {
        const float want = float(raw) * (bits == 16 ? 1.0f / 32768.0f : 1.0f / 8388608.0f);
        return std::memcmp(p, &want, 4) == 0;
    }
    const int16_t want = int16_t(bits == 16 ? raw : raw >> 8);  // CS16
    return std::memcmp(p, &want, 2) == 0;
}

class PrebuiltStreamTest : public SimDeviceTest, public ::testing::WithParamInterface<Case> {
protected:
    tqvsim::ReceiverConfig config() const override {
        tqvsim::ReceiverConfig c;
        c.mode = tqvsim::Mode::free_running;
        c.prebuilt = true;
        return c;
    }
};

// Each round starts the stream (which empties the ring), reads 64 packets'
// worth of frames at once, before the ring could fill up, and checks them:
// the first frame is frame 0 of some place in the cycle, and from there every
// sample follows packet after packet.
TEST_P(PrebuiltStreamTest, SamplesReadAreTheOnesSent) {
    const Case& c = GetParam();
    device->writeSetting("dsp_mode", c.mode);
    device->writeSetting("iq_bits", std::to_string(c.bits));
    SoapySDR::Stream* stream = device->setupStream(SOAPY_SDR_RX, c.format, c.channels);
    const size_t outputs = c.channels.size();
    const size_t sampleBytes = std::string(c.format) == SOAPY_SDR_CS16 ? 2 : 4;
    const size_t fpp = 4080 / size_t((c.mode == std::string("SEPARATE") ? 2 : 1) * 2 * c.bits / 8);
    constexpr uint32_t kPackets = 64;
    const size_t wanted = fpp * kPackets;
    std::vector<std::vector<uint8_t>> out(outputs, std::vector<uint8_t>(wanted * 2 * sampleBytes));

    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    int rounds = 0;
    while (rounds < 3 || std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(device->activateStream(stream), 0);
        size_t got = 0;
        while (got < wanted) {
            std::vector<void*> buffs;
            for (auto& o : out) buffs.push_back(o.data() + got * 2 * sampleBytes);
            int flags = 0;
            long long timeNs = 0;
            const int r = device->readStream(stream, buffs.data(), wanted - got, flags, timeNs, 1000000);
            ASSERT_GT(r, 0) << "round " << rounds << " after " << got << " frames";
            got += size_t(r);
        }
        ASSERT_EQ(device->deactivateStream(stream), 0);

        auto matches = [&](uint32_t seq, size_t i) {
            for (size_t k = 0; k < outputs; ++k)
                for (int q = 0; q < 2; ++q) {
                    const int32_t raw = tqvsim::payload_sample(tqvsim::prebuilt_payload_sequence(seq),
                                                               uint32_t(i % fpp), int(c.channels[k]), q != 0, c.bits);
                    if (!sampleIs(out[k].data() + (2 * i + size_t(q)) * sampleBytes, raw, c.bits, c.format))
                        return false;
                }
            return true;
        };
        std::optional<uint32_t> first;
        for (uint32_t s = 0; s < tqvsim::PREBUILT_CYCLE && !first; ++s)
            if (matches(s, 0)) first = s;
        ASSERT_TRUE(first.has_value()) << "round " << rounds << ": no packet starts with the first frame";
        size_t wrong = 0;
        for (size_t i = 0; i < wanted; ++i) wrong += matches(*first + uint32_t(i / fpp), i) ? 0 : 1;
        ASSERT_EQ(wrong, 0u) << "round " << rounds;
        ++rounds;
    }
    device->closeStream(stream);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PrebuiltStreamTest,
                         ::testing::Values(Case{"SEPARATE", 16, {1, 0}, SOAPY_SDR_CS16},
                                           Case{"ADC2", 24, {0}, SOAPY_SDR_CF32}),
                         [](const auto& info) { return name(info.param); });

}  // namespace
