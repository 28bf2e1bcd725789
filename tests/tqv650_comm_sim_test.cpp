// TQV650Comm against the simulated receiver, through the SoapySDR binding,
// the real SoapySDR library and the test build of the driver module.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tqv650_comm.h"
#include "tqv650_sim.h"
#include "wait_sim.h"
#include "wait_until.h"

namespace {

// SoapySDR loads its modules once, at the first enumeration: the plug-in path
// names the test module's folder before anything else runs.
const bool plugin_path_set = [] {
    setenv("SOAPY_SDR_PLUGIN_PATH", TQV_SIM_MODULE_DIR, 1);
    return true;
}();

using Clock = std::chrono::steady_clock;

struct Event {
    std::string name;
    std::string text;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.name << ": " << e.text; }

std::ostream& operator<<(std::ostream& os, const std::vector<Event>& events) {
    for (const auto& e : events) os << e << "\n";
    return os;
}

class CommSim : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plugin_path_set);
        tqvsim::reset();
        comm = std::make_unique<TQV650Comm>([this](const std::string& name, CommPayload payload) {
            if (auto* block = std::get_if<SampleBlock>(&payload)) {
                data.insert(data.end(), block->bytes.begin(), block->bytes.end());
                ++blocks;
            } else {
                events.push_back({name, std::get<std::string>(payload)});
            }
        });
    }

    void TearDown() override {
        comm.reset();
        EXPECT_EQ(tqvsim::open_handles(), 0);
        EXPECT_TRUE(tqvsim::violations().empty());
    }

    int add(const std::string& serial, tqvsim::ReceiverConfig config = {}) {
        config.serial = serial;
        config.version_serial = static_cast<uint32_t>(std::stoul(serial));
        return tqvsim::add_receiver(config);
    }

    // Polls as the owner's timer would until `done` holds or the deadline passes.
    template <typename Done>
    bool poll_until(Done done) {
        const auto end = Clock::now() + testwait::default_timeout;
        while (!done()) {
            if (Clock::now() > end) return false;
            comm->poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    bool has_event(const std::string& name) const {
        for (const auto& e : events)
            if (e.name == name) return true;
        return false;
    }

    std::unique_ptr<TQV650Comm> comm;
    std::vector<Event> events;
    std::vector<uint8_t> data;
    size_t blocks = 0;
};

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// ---------------------------------------------------------------------------
// Opening

TEST_F(CommSim, OpenReportsSerialAndFirmware) {
    tqvsim::ReceiverConfig config;
    config.firmware = 0x224;
    add("424242", config);
    auto info = comm->open("424242");
    ASSERT_TRUE(info) << events;
    EXPECT_EQ(info->serial_no, "424242");
    EXPECT_EQ(info->fw_version, "224");
    EXPECT_EQ(comm->serial_no(), "424242");
    EXPECT_EQ(events, (std::vector<Event>{{"status", "Found 1 device(s)."}}));
    comm->shutdown();
    comm->shutdown();
    EXPECT_FALSE(comm->is_open());
    EXPECT_EQ(comm->fw_version_string(), "224");
}

TEST_F(CommSim, NoReceiver) {
    EXPECT_FALSE(comm->open("31337"));
    EXPECT_EQ(events, (std::vector<Event>{{"error", "No TQV650 device found."}}));
}

// Through the driver module: a receiver the user may not open is listed as
// in use with its cause; one that another program has claimed fails to open
// with the cause in the driver's text.
TEST_F(CommSim, FirstReceiverCannotBeOpened) {
    struct Case {
        const char* name;
        bool no_access;
        bool in_use;
        std::optional<std::string> asked;  // SoapySDR keeps a listing for a second: distinct filters
        std::string error;
    } cases[] = {
        {"no permission", true, false, std::nullopt,
         "No permission to open the receiver's USB device. Give your account access with a udev rule: see "
         "\"No permission to open the receiver\" in the manual (Help > Open Manual)."},
        {"claimed elsewhere", false, true, "111",
         "failed to open SDR ('driver=tqv650,serial=111'): TQV650: FT_Create failed: held by another program "
         "or driver"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tqvsim::reset();
        events.clear();
        tqvsim::ReceiverConfig held;
        held.no_access = c.no_access;
        held.in_use = c.in_use;
        add("111", held);
        add("222");
        EXPECT_FALSE(comm->open(c.asked));
        const std::string found = c.asked ? "Found 1 device(s)." : "Found 2 device(s).";
        EXPECT_EQ(events, (std::vector<Event>{{"status", found}, {"error", c.error}}));
        EXPECT_FALSE(comm->is_open());
        EXPECT_EQ(tqvsim::open_handles(), 0);
    }
}

// ---------------------------------------------------------------------------
// Configuration

TEST_F(CommSim, SettersReachTheReceiver) {
    const int rx = add("5001");
    ASSERT_TRUE(comm->open("5001"));
    events.clear();

    EXPECT_TRUE(comm->set_lo(7.1e6));
    EXPECT_TRUE(comm->set_attenuation(0, 10.9));
    EXPECT_TRUE(comm->set_attenuation(1, -7));
    EXPECT_TRUE(comm->set_input(0, "VHF"));
    EXPECT_TRUE(comm->set_input(1, "HF2"));
    EXPECT_TRUE(comm->set_vhf_preamp(true));
    EXPECT_TRUE(comm->set_adc2_clock_phase(true));
    EXPECT_TRUE(comm->set_phase(8192, 0));
    EXPECT_TRUE(comm->set_antenna_power(1, "12V"));
    EXPECT_TRUE(comm->send_uart_command(0, 300.7));
    EXPECT_TRUE(comm->set_operation_mode("SEPARATE", 24));
    EXPECT_TRUE(comm->set_auto_attenuation(true, 3, 500, 16));
    EXPECT_TRUE(events.empty()) << events.front();

    const auto st = tqvsim::state(rx);
    EXPECT_EQ(st.lo_hz[0], 7100000u);
    EXPECT_EQ(st.lo_hz[1], 7100000u);
    EXPECT_EQ(st.attenuator[0], 10 + 7);  // 10 dB
    EXPECT_EQ(st.attenuator[1], 0);       // -7 dB
    EXPECT_TRUE(st.phase_set);
    EXPECT_EQ(st.phase_magnitude, 8192);
    EXPECT_EQ(st.uart[0], 300);
    EXPECT_EQ(st.uart_count[0], 1u);
    EXPECT_TRUE(st.auto_att_set);
    EXPECT_EQ(st.auto_att_threshold, 3);
    EXPECT_EQ(st.auto_att_hold, 500u);
    EXPECT_TRUE(tqvsim::protocol_errors(rx).empty());

    // The channel mode reaches the receiver when the stream starts.
    ASSERT_TRUE(comm->start_streaming());
    EXPECT_TRUE(tqvsim::state(rx).op_mode_set);
    EXPECT_EQ(tqvsim::state(rx).channels, 2);
    EXPECT_EQ(tqvsim::state(rx).iq_bits, 24);
    comm->stop_streaming();
}

TEST_F(CommSim, RefusedSettingsAndClock) {
    add("5002");
    ASSERT_TRUE(comm->open("5002"));
    events.clear();

    EXPECT_FALSE(comm->set_input(0, "HF2"));
    EXPECT_FALSE(comm->set_operation_mode("BOGUS", 16));
    EXPECT_FALSE(comm->set_antenna_power(0, "5V"));
    EXPECT_FALSE(comm->set_clock(1.0, 64, false));
    EXPECT_EQ(events,
              (std::vector<Event>{
                  {"error", "setAntenna failed: TQV650: channel 0 antenna must be HF1 or VHF"},
                  {"error", "writeSetting(dsp_mode) failed: TQV650: unknown dsp_mode BOGUS"},
                  {"error", "writeSetting(ant_power_ch1) failed: TQV650: antenna power must be OFF, 12V or CONTROL"},
                  {"error", "setSampleRate failed: TQV650: no ADC clock and decimation give 15625.000000 Hz"}}));

    // The receiver stays usable after a refusal.
    events.clear();
    auto clock = comm->set_clock(70.1, 64, false);
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->adc_clock_mhz, 70.1);
    EXPECT_EQ(clock->sample_rate_hz, 1095312);
    clock = comm->set_clock(160.0, 8, true);
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->adc_clock_mhz, 160.0);
    EXPECT_EQ(clock->sample_rate_hz, 20000000);
    EXPECT_TRUE(events.empty());
}

// ---------------------------------------------------------------------------
// Streaming

class CommSimLayout : public CommSim, public testing::WithParamInterface<std::tuple<std::string, int>> {};

// Hundreds of packets of streaming; every byte that arrives is the simulator's payload
// of consecutive packets, in the receiver's own layout.
TEST_P(CommSimLayout, BlocksArriveInFileLayout) {
    const auto [mode, bits] = GetParam();
    const int channels = mode == "SEPARATE" ? 2 : 1;
    // A quarter of a million frames per second: enough for hundreds of
    // packets, and slow enough that a sanitizer build on a busy machine keeps
    // up without losses (which this test does not expect).
    tqvsim::ReceiverConfig config;
    config.rate = 250000;
    const int rx = add("6001", config);
    ASSERT_TRUE(comm->open("6001"));
    ASSERT_TRUE(comm->set_operation_mode(mode, bits));
    events.clear();

    ASSERT_TRUE(comm->start_streaming());
    ASSERT_TRUE(poll_until([&] { return blocks > 0; }));
    bool named = false;
    for (const auto& name : thread_names()) named = named || name == "TQV650 reader";
    EXPECT_TRUE(named);
    ASSERT_TRUE(poll_until([&] { return data.size() > 300 * tqv650comm::PACKET_PAYLOAD_BYTES; }));
    comm->stop_streaming();
    comm->poll(1000000);

    EXPECT_TRUE(events.empty()) << events.front();
    EXPECT_EQ(data.size(), comm->bytes_received());
    const auto status = comm->get_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->packets_received, static_cast<int64_t>(data.size() / tqv650comm::PACKET_PAYLOAD_BYTES));
    ASSERT_GT(data.size(), 300 * tqv650comm::PACKET_PAYLOAD_BYTES);
    EXPECT_LT(blocks, data.size() / 4);  // blocks of many frames, not frame by frame

    // Which packet came first: the one whose payload starts the data.
    const uint64_t sent = tqvsim::state(rx).packets_sent;
    std::vector<uint8_t> payload(tqv650comm::PACKET_PAYLOAD_BYTES);
    uint32_t first = 0;
    bool found = false;
    for (uint32_t seq = 0; seq <= sent && !found; ++seq) {
        tqvsim::fill_payload(payload.data(), seq, channels, bits);
        found = std::equal(payload.begin(), payload.end(), data.begin());
        if (found) first = seq;
    }
    ASSERT_TRUE(found) << "the first block is no packet's payload";

    size_t offset = 0;
    for (uint32_t seq = first; offset < data.size(); ++seq) {
        tqvsim::fill_payload(payload.data(), seq, channels, bits);
        const size_t n = std::min(payload.size(), data.size() - offset);
        ASSERT_TRUE(std::equal(payload.begin(), payload.begin() + static_cast<long>(n),
                               data.begin() + static_cast<long>(offset)))
            << "packet " << seq << " at byte " << offset;
        offset += n;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CommSimLayout,
                         testing::Values(std::tuple{std::string("ADC1"), 16}, std::tuple{std::string("ADC2"), 24},
                                         std::tuple{std::string("SEPARATE"), 16},
                                         std::tuple{std::string("SEPARATE"), 24}),
                         [](const auto& info) {
                             return std::get<0>(info.param) + "_" + std::to_string(std::get<1>(info.param));
                         });

TEST_F(CommSim, LostPacketsBecomeWarnings) {
    const int rx = add("6002");
    ASSERT_TRUE(comm->open("6002"));
    events.clear();
    ASSERT_TRUE(comm->start_streaming());
    ASSERT_TRUE(poll_until([&] { return blocks > 0; }));
    tqvsim::skip_sequence(rx, 10);
    ASSERT_TRUE(poll_until([&] { return has_event("warning"); }));
    EXPECT_EQ(events.front(), (Event{"warning", "10 packet(s) lost"}));
    EXPECT_EQ(comm->packets_lost_total(), 10);

    tqvsim::skip_sequence(rx, 3);
    ASSERT_TRUE(poll_until([&] { return events.size() >= 2; }));
    EXPECT_EQ(events[1], (Event{"warning", "3 packet(s) lost"}));
    EXPECT_EQ(comm->packets_lost_total(), 13);

    // A new stream counts from zero again.
    comm->stop_streaming();
    comm->poll(1000000);
    ASSERT_TRUE(comm->start_streaming());
    EXPECT_EQ(comm->packets_lost_total(), 0);
    const size_t before = blocks;
    ASSERT_TRUE(poll_until([&] { return blocks > before; }));
    tqvsim::skip_sequence(rx, 2);
    ASSERT_TRUE(poll_until([&] { return events.size() >= 3; }));
    EXPECT_EQ(events[2], (Event{"warning", "2 packet(s) lost"}));
    EXPECT_EQ(events.size(), 3u);
}

// A storm of losses, each handled on its own: the first warning at once,
// the rest merged into at most one a second and what is left when the
// stream has ended; the warnings add up to every packet lost.
TEST_F(CommSim, LossStormGivesFewWarningsThatCountEveryPacket) {
    constexpr int kLosses = 200;
    const int rx = add("6005");
    ASSERT_TRUE(comm->open("6005"));
    ASSERT_TRUE(comm->start_streaming());
    ASSERT_TRUE(poll_until([&] { return blocks > 0; }));
    tqvsim::set_mode(rx, tqvsim::Mode::manual);
    ASSERT_TRUE(testwait::reads_back(rx));
    events.clear();
    const auto start = Clock::now();
    for (int i = 0; i < kLosses; ++i) {
        tqvsim::skip_sequence(rx, 1);
        const uint64_t before = tqvsim::state(rx).packets_sent;
        tqvsim::push_transfer(rx, tqvsim::TransferSpec::generated(1));
        ASSERT_TRUE(testwait::packets_taken(rx, before, 1));
        // Each loss is counted when its item is handled, merged or not.
        ASSERT_TRUE(poll_until([&] { return comm->packets_lost_total() == i + 1; }));
    }
    comm->stop_streaming();
    comm->poll(1000000);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();

    int64_t lost = 0;
    size_t warnings = 0;
    for (const auto& e : events) {
        ASSERT_EQ(e.name, "warning") << e;
        const auto end = e.text.find(" packet(s) lost");
        ASSERT_NE(end, std::string::npos) << e;
        lost += tqv650comm::to_int(e.text.substr(0, end));
        ++warnings;
    }
    EXPECT_EQ(lost, kLosses);
    EXPECT_EQ(comm->packets_lost_total(), kLosses);
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, size_t(2 + seconds)) << seconds << " s";
}

// A receiver that disappears ends the reader with an "error" event, not
// silence.
TEST_F(CommSim, UnpluggedReceiverIsAnError) {
    const int rx = add("6003");
    ASSERT_TRUE(comm->open("6003"));
    events.clear();
    ASSERT_TRUE(comm->start_streaming());
    ASSERT_TRUE(poll_until([&] { return blocks > 0; }));
    tqvsim::unplug(rx);
    ASSERT_TRUE(poll_until([&] { return has_event("error"); }));
    const Event& e = events.back();
    EXPECT_EQ(e.text.rfind("TQV650 stream error: ", 0), 0u) << e;
    for (const auto& ev : events) EXPECT_NE(ev.name, "data");
    comm->stop_streaming();
    comm->shutdown();
}

// Stop returns while the receiver sends nothing (each read waits at most
// its time-out), and the receiver can stream again.
TEST_F(CommSim, StopWhileNoDataArrives) {
    const int rx = add("6004");
    ASSERT_TRUE(comm->open("6004"));
    ASSERT_TRUE(comm->start_streaming());
    tqvsim::set_mode(rx, tqvsim::Mode::silent);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    comm->stop_streaming();
    EXPECT_FALSE(comm->reader_running());
    comm->poll(1000000);
    blocks = 0;

    tqvsim::set_mode(rx, tqvsim::Mode::paced);
    ASSERT_TRUE(comm->start_streaming());
    ASSERT_TRUE(poll_until([&] { return blocks > 0; }));
    // Dropping the object mid-stream stops the reader and closes the receiver.
    comm.reset();
    EXPECT_FALSE(tqvsim::state(rx).open);
}

// ---------------------------------------------------------------------------
// Status

TEST_F(CommSim, Status) {
    const int rx = add("7001");
    ASSERT_TRUE(comm->open("7001"));
    ASSERT_TRUE(comm->set_clock(160.0, 8, true));  // GPS lock is reported with gpsdo only
    tqvsim::Trailer trailer;
    trailer.temperature = 30;
    trailer.auto_att = true;
    trailer.overflow_adc1 = true;
    tqvsim::set_trailer(rx, trailer);
    events.clear();

    ASSERT_TRUE(comm->start_streaming());
    ASSERT_TRUE(poll_until([&] { return blocks > 0; }));
    auto s = comm->get_status();
    ASSERT_TRUE(s);
    EXPECT_LT(s->temperature, 50.0);
    EXPECT_GT(s->temperature, 0.0);
    EXPECT_TRUE(s->gps_locked);
    EXPECT_GT(s->auto_att, 0);
    EXPECT_GT(s->overflow_ch1, 0);
    EXPECT_EQ(s->overflow_ch2, 0);

    comm->stop_streaming();
    comm->poll(1000000);
    s = comm->get_status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->packets_received, static_cast<int64_t>(comm->bytes_received() / 4080));
    EXPECT_GT(s->packets_received, 0);
    // The counters were consumed by the read; packets received stay.
    const auto again = comm->get_status();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->packets_received, s->packets_received);
    EXPECT_TRUE(events.empty()) << events.front();
}

}  // namespace
