// Shared set-up of the tests that load the test build of the TQV650 SoapySDR
// module through the real SoapySDR, against the simulated receiver.
#pragma once

#include "sim/tqv650_sim.h"

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Modules.hpp>
#include <SoapySDR/Registry.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace soapy_test {

// SoapySDR loads its modules once, at the first enumerate or make: the plug-in
// path must name the test module's folder before that.
inline void useSimModule() {
    static const bool done = [] {
        setenv("SOAPY_SDR_PLUGIN_PATH", TQV_SIM_MODULE_DIR, 1);
        SoapySDR::loadModules();
        return true;
    }();
    (void)done;
}

// Lines that reached SoapySDR's logger, with their levels.
class LogCapture {
public:
    static void install() {
        SoapySDR::registerLogHandler(&LogCapture::handler);
        SoapySDR::setLogLevel(SOAPY_SDR_SSI);
        clear();
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }
    static std::vector<std::pair<int, std::string>> take() {
        std::lock_guard<std::mutex> lock(mutex());
        auto out = std::move(lines());
        lines().clear();
        return out;
    }
    // Lines of one level only.
    static std::vector<std::string> take(int level) {
        std::vector<std::string> out;
        for (auto& [l, text] : take())
            if (l == level) out.push_back(std::move(text));
        return out;
    }

private:
    static void handler(const SoapySDRLogLevel level, const char* message) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(int(level), message);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, std::string>>& lines() {
        static std::vector<std::pair<int, std::string>> l;
        return l;
    }
};

// The module's own find function, without SoapySDR's enumeration cache.
inline SoapySDR::KwargsList findDirect(const SoapySDR::Kwargs& args) {
    useSimModule();
    return SoapySDR::Registry::listFindFunctions().at("tqv650")(args);
}

// Opcode (byte 4) of each command frame the receiver saw.
inline std::vector<uint8_t> opcodes(int rx) {
    std::vector<uint8_t> out;
    for (const auto& frame : tqvsim::command_frames(rx)) out.push_back(frame.size() > 4 ? frame[4] : 0);
    return out;
}

// Command frames without their sequence numbers (bytes 0-3).
inline std::vector<std::vector<uint8_t>> framesWithoutSequence(int rx) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& frame : tqvsim::command_frames(rx))
        out.emplace_back(frame.begin() + (frame.size() >= 4 ? 4 : 0), frame.end());
    return out;
}

// A fixture with one paced receiver (serial 123456, firmware 225) opened
// through SoapySDR::Device::make and released through unmake.
class SimDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        useSimModule();
        tqvsim::reset();
        rx = tqvsim::add_receiver(config());
        LogCapture::install();
        device = SoapySDR::Device::make(makeArgs());
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        if (device != nullptr) SoapySDR::Device::unmake(device);
        device = nullptr;
        EXPECT_EQ(tqvsim::open_handles(), 0);
        EXPECT_EQ(tqvsim::protocol_errors(rx), std::vector<std::string>{});
        SoapySDR::registerLogHandler(nullptr);
    }
    virtual tqvsim::ReceiverConfig config() const { return {}; }
    virtual SoapySDR::Kwargs makeArgs() const { return {{"driver", "tqv650"}}; }

    int rx = 0;
    SoapySDR::Device* device = nullptr;
};

}  // namespace soapy_test
