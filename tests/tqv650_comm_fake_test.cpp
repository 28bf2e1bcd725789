// TQV650Comm against a scripted receiver: the exact calls each method makes,
// failures the real driver can't be made to produce, and the reader thread's
// error paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tqv650_comm.h"
#include "tqv650_comm_fake.h"

namespace {

using Calls = std::vector<std::string>;

struct Event {
    std::string name;
    std::string text;  // the text, or "<n bytes>" for data
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.name << ": " << e.text; }

class CommFake : public testing::Test {
protected:
    void SetUp() override {
        state = std::make_shared<fake::State>();
        state->devices = {{{"driver", "tqv650"}, {"label", "TQV650 123456"}, {"serial", "123456"}}};
        backend = std::make_shared<fake::Backend>(state);
        comm = std::make_unique<TQV650Comm>(
            [this](const std::string& name, CommPayload payload) {
                if (auto* block = std::get_if<SampleBlock>(&payload)) {
                    blocks.push_back(std::move(block->bytes));
                    received.push_back(block->received);
                    events.push_back({name, "<" + std::to_string(blocks.back().size()) + " bytes>"});
                } else {
                    events.push_back({name, std::get<std::string>(payload)});
                }
            },
            backend);
        // Every loss warning at once: these tests are about what each one
        // says and where it comes; the merging has tests of its own.
        comm->set_loss_report_interval(std::chrono::steady_clock::duration::zero());
    }

    void open() {
        ASSERT_TRUE(comm->open());
        events.clear();
        state->take_calls();
    }

    // Waits until the reader has finished `n` reads in total.
    void wait_reads(int n) {
        std::unique_lock<std::mutex> lock(state->mutex);
        ASSERT_TRUE(state->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state->reads_done >= n; }));
    }

    int reads_done() {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->reads_done;
    }

    // Waits until the reader has queued `n` items.
    void wait_queued(size_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (comm->queued_items() < n) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "waiting for " << n << " items";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Polls until `done` holds; false after a generous deadline.
    template <typename Done>
    bool testwait_poll(Done done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            comm->poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void script(std::initializer_list<fake::Read> reads) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->reads.insert(state->reads.end(), reads);
    }

    std::shared_ptr<fake::State> state;
    std::shared_ptr<fake::Backend> backend;
    std::unique_ptr<TQV650Comm> comm;
    std::vector<Event> events;
    std::vector<ByteBlock> blocks;
    std::vector<std::chrono::steady_clock::time_point> received;  // of each block
};

// ---------------------------------------------------------------------------
// Opening

TEST_F(CommFake, OpenFilterAndSerialOfFirstEntry) {
    state->devices.push_back({{"driver", "tqv650"}, {"label", "TQV650 777"}, {"serial", "777"}});
    auto info = comm->open("123");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serial_no, "123456");
    EXPECT_EQ(info->fw_version, "225");
    EXPECT_EQ(state->filters, (Calls{"driver=tqv650,serial=123"}));
    // The first entry's serial is what gets opened, not the argument.
    EXPECT_EQ(state->made, (Calls{"driver=tqv650,serial=123456"}));
    EXPECT_EQ(events, (std::vector<Event>{{"status", "Found 2 device(s)."}}));

    TQV650Comm other([](const std::string&, CommPayload) {}, backend);
    other.open(std::string());
    other.open();
    EXPECT_EQ(state->filters[1], "driver=tqv650");
    EXPECT_EQ(state->filters[2], "driver=tqv650");
}

TEST_F(CommFake, OpenFailures) {
    // First receiver cannot be opened: the free second one is not tried. The
    // error names the cause where the driver knows it.
    const std::pair<const char*, std::string> causes[] = {
        {nullptr, "Device is already opened by another process."},
        {"something new", "Device is already opened by another process."},
        {"permission",
         "No permission to open the receiver's USB device. Give your account access with a udev rule: see "
         "\"No permission to open the receiver\" in the manual (Help > Open Manual)."},
        {"busy",
         "The receiver is held by another program or driver. Close the program that uses it, then start again."},
    };
    for (const auto& [cause, message] : causes) {
        SCOPED_TRACE(cause ? cause : "no cause");
        events.clear();
        state->devices = {{{"label", "TQV650  (in use)"}, {"serial", ""}}, {{"label", "TQV650 2"}, {"serial", "2"}}};
        if (cause) state->devices[0]["unavailable"] = cause;
        EXPECT_FALSE(comm->open());
        EXPECT_EQ(events, (std::vector<Event>{{"status", "Found 2 device(s)."}, {"error", message}}));
        EXPECT_TRUE(state->made.empty());
        EXPECT_FALSE(comm->is_open());
    }

    // The device refuses to open: the binding's text.
    events.clear();
    state->devices = {{{"label", "TQV650 5"}}};  // no serial entry: empty serial
    state->make_fails = true;
    EXPECT_FALSE(comm->open());
    EXPECT_EQ(state->made.back(), "driver=tqv650,serial=");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (Event{"error", "failed to open SDR ('driver=tqv650,serial='): TQV650: scripted failure"}));
    EXPECT_FALSE(comm->is_open());
    comm->shutdown();  // harmless after a failed open
}

// ---------------------------------------------------------------------------
// Configuration

TEST_F(CommFake, SettersSendTheirValues) {
    open();
    EXPECT_TRUE(comm->set_lo(7.1e6));
    EXPECT_TRUE(comm->set_attenuation(0, 7.9));
    EXPECT_TRUE(comm->set_attenuation(1, -7));
    EXPECT_TRUE(comm->set_input(1, "ADC1"));
    EXPECT_TRUE(comm->set_vhf_preamp(false));
    EXPECT_TRUE(comm->set_vhf_preamp(true));
    EXPECT_TRUE(comm->set_adc2_clock_phase(true));
    EXPECT_TRUE(comm->set_adc2_clock_phase(false));
    EXPECT_TRUE(comm->set_phase(8192.9, 45));
    EXPECT_TRUE(comm->set_antenna_power(1, "12V"));
    EXPECT_TRUE(comm->send_uart_command(0, 300.7));
    EXPECT_TRUE(comm->set_operation_mode("SEPARATE", 24));
    EXPECT_TRUE(comm->set_auto_attenuation(true, 3, 500, 16));
    EXPECT_TRUE(comm->set_auto_attenuation(false, 0, 1e6, 14.25));
    EXPECT_EQ(state->take_calls(), (Calls{"setFrequency 7100000.0 ch0",
                                          "setFrequency 7100000.0 ch1",
                                          "setGain ATT -7.0 ch0",
                                          "setGain ATT 7.0 ch1",
                                          "setAntenna ADC1 ch1",
                                          "setGain PREAMP 0.0 ch0",
                                          "setGain PREAMP 1.0 ch0",
                                          "writeSetting adc2_clock_phase='true'",
                                          "writeSetting adc2_clock_phase='false'",
                                          "writeSetting phase_mag=8192",
                                          "writeSetting phase_deg=45.0d",
                                          "writeSetting ant_power_ch2='12V'",
                                          "writeSetting uart_ch1=300",
                                          "writeSetting dsp_mode='SEPARATE'",
                                          "writeSetting iq_bits=24",
                                          "writeSetting autoatt_threshold=3",
                                          "writeSetting autoatt_hold=500",
                                          "writeSetting autoatt_correction='16.0'",
                                          "setGainMode true ch0",
                                          "writeSetting autoatt_threshold=0",
                                          "writeSetting autoatt_hold=1000000",
                                          "writeSetting autoatt_correction='14.2'",
                                          "setGainMode false ch0"}));
    EXPECT_EQ(comm->channels(), 2);
    EXPECT_EQ(comm->iq_bits(), 24);
    EXPECT_TRUE(events.empty());
}

// A setter of several steps stops at the first failure, reports it once and
// keeps what was done before.
TEST_F(CommFake, SettersStopAtFirstFailure) {
    open();
    struct Case {
        std::string failing;
        std::function<bool()> run;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"setFrequency ch0", [&] { return comm->set_lo(1e6); }, {"setFrequency 1000000.0 ch0"}},
        {"setFrequency ch1",
         [&] { return comm->set_lo(1e6); },
         {"setFrequency 1000000.0 ch0", "setFrequency 1000000.0 ch1"}},
        {"writeSetting(phase_mag)", [&] { return comm->set_phase(8192, 1.5); }, {"writeSetting phase_mag=8192"}},
        {"writeSetting(dsp_mode)",
         [&] { return comm->set_operation_mode("ADC2", 16); },
         {"writeSetting dsp_mode='ADC2'"}},
        {"writeSetting(autoatt_hold)",
         [&] { return comm->set_auto_attenuation(true, 1, 2, 3); },
         {"writeSetting autoatt_threshold=1", "writeSetting autoatt_hold=2"}},
        {"setGainMode",
         [&] { return comm->set_auto_attenuation(true, 1, 2, 3); },
         {"writeSetting autoatt_threshold=1", "writeSetting autoatt_hold=2", "writeSetting autoatt_correction='3.0'",
          "setGainMode true ch0"}},
        {"setGain(ATT)", [&] { return comm->set_attenuation(0, 3); }, {"setGain ATT -3.0 ch0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        state->failing = {c.failing};
        events.clear();
        EXPECT_FALSE(c.run());
        EXPECT_EQ(state->take_calls(), c.calls);
        EXPECT_EQ(events, (std::vector<Event>{{"error", c.failing + " failed: TQV650: scripted failure"}}));
    }
    // The mode attributes change even when the write fails.
    EXPECT_EQ(comm->channels(), 1);
    EXPECT_EQ(comm->iq_bits(), 16);
}

TEST_F(CommFake, NotConnected) {
    const std::vector<std::pair<std::string, std::function<bool()>>> cases = {
        {"setFrequency", [&] { return comm->set_lo(1e6); }},
        {"setGain(ATT)", [&] { return comm->set_attenuation(0, 1); }},
        {"setAntenna", [&] { return comm->set_input(0, "HF1"); }},
        {"setGain(PREAMP)", [&] { return comm->set_vhf_preamp(true); }},
        {"writeSetting(adc2_clock_phase)", [&] { return comm->set_adc2_clock_phase(true); }},
        {"writeSetting(phase_mag)", [&] { return comm->set_phase(1, 2); }},
        {"writeSetting(ant_power_ch1)", [&] { return comm->set_antenna_power(0, "OFF"); }},
        {"writeSetting(uart_ch2)", [&] { return comm->send_uart_command(1, 5); }},
        {"writeSetting(dsp_mode)", [&] { return comm->set_operation_mode("SEPARATE", 24); }},
        {"writeSetting(autoatt_threshold)", [&] { return comm->set_auto_attenuation(true, 1, 2, 3); }},
        {"setClockSource", [&] { return comm->set_clock(100, 2, false).has_value(); }},
        {"setupStream", [&] { return comm->start_streaming(); }},
    };
    for (const auto& [label, run] : cases) {
        events.clear();
        EXPECT_FALSE(run());
        EXPECT_EQ(events, (std::vector<Event>{{"error", label + ": not connected to device"}}));
    }
    EXPECT_EQ(comm->channels(), 2);  // set before the write was refused
    events.clear();
    EXPECT_FALSE(comm->get_status());
    EXPECT_EQ(events, (std::vector<Event>{{"error", "Failed to read TQV650 status: not connected to device"}}));
    comm->stop_streaming();
    comm->shutdown();
    EXPECT_TRUE(state->made.empty());
}

TEST_F(CommFake, ValuesWithoutIntegerFormThrow) {
    open();
    EXPECT_THROW(comm->set_attenuation(0, std::nan("")), std::invalid_argument);
    EXPECT_THROW(comm->send_uart_command(0, 1e300), std::invalid_argument);
    EXPECT_THROW(comm->set_auto_attenuation(true, std::numeric_limits<double>::infinity(), 1, 1),
                 std::invalid_argument);
    EXPECT_TRUE(state->take_calls().empty());
    // The extremes that do have an integer value are negated without overflow.
    EXPECT_TRUE(comm->set_attenuation(0, -9223372036854775808.0));
    EXPECT_TRUE(comm->set_attenuation(1, 0.5));
    EXPECT_EQ(state->take_calls(), (Calls{"setGain ATT 9.223372036854776e+18 ch0", "setGain ATT 0.0 ch1"}));
}

// The reader sizes buffers and blocks from the sample width: a width other
// than 16 or 24 bits is refused before the stream is touched.
TEST_F(CommFake, StartRefusesOtherSampleWidths) {
    open();
    for (int bits : {0, 8, 32}) {
        comm->set_operation_mode("ADC1", bits);
        state->take_calls();
        events.clear();
        EXPECT_FALSE(comm->start_streaming());
        EXPECT_EQ(events, (std::vector<Event>{{"error", "TQV650 stream: sample width must be 16 or 24 bits, not " +
                                                            std::to_string(bits) + "."}}));
        EXPECT_TRUE(state->take_calls().empty());
        EXPECT_FALSE(comm->reader_running());
    }
}

TEST_F(CommFake, SetClock) {
    open();
    auto r = comm->set_clock(70.1, 64, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->adc_clock_mhz, 70.1);
    EXPECT_EQ(r->sample_rate_hz, 1095312);  // 1,095,312.5 rounds to even
    state->sample_rate = 1098437.5;
    state->master_clock = 160e6;
    r = comm->set_clock(160.0, 8, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->adc_clock_mhz, 160.0);
    EXPECT_EQ(r->sample_rate_hz, 1098438);
    EXPECT_EQ(state->take_calls(), (Calls{"setClockSource internal", "setSampleRate 1095312.5 ch0",
                                          "setClockSource gpsdo", "setSampleRate 20000000.0 ch0"}));

    // A refused clock source: no sample rate attempted.
    state->failing = {"setClockSource"};
    EXPECT_FALSE(comm->set_clock(100, 2, false));
    EXPECT_EQ(state->take_calls(), (Calls{"setClockSource internal"}));
    state->failing = {"setSampleRate"};
    EXPECT_FALSE(comm->set_clock(100, 2, false));
    EXPECT_EQ(events.size(), 2u);
    state->failing.clear();
    EXPECT_THROW(comm->set_clock(100, 0, false), std::invalid_argument);
}

TEST_F(CommFake, CallbackExceptionsReachTheCaller) {
    TQV650Comm throwing([](const std::string&, CommPayload) { throw std::runtime_error("owner"); }, backend);
    EXPECT_THROW(throwing.set_lo(1), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Streaming

TEST_F(CommFake, StreamSetUpPerMode) {
    open();
    for (auto [mode, bits, setup] :
         {std::tuple{"ADC1", 16, "setupStream 0 CS16"}, std::tuple{"SEPARATE", 16, "setupStream 01 CS16"},
          std::tuple{"ADC2", 24, "setupStream 0 CS32"}, std::tuple{"SEPARATE", 24, "setupStream 01 CS32"}}) {
        comm->set_operation_mode(mode, bits);
        state->take_calls();
        ASSERT_TRUE(comm->start_streaming());
        wait_reads(reads_done() + 1);
        {
            // The reader may already be in its next read, writing these.
            std::lock_guard<std::mutex> lock(state->mutex);
            EXPECT_EQ(backend->last->requested_, 4080 / (comm->channels() * 2 * bits / 8) * 16);
            EXPECT_EQ(backend->last->timeout_, 100000);
        }
        comm->stop_streaming();
        EXPECT_EQ(state->take_calls(), (Calls{setup, "activateStream", "closeStream"}));
    }
    EXPECT_TRUE(events.empty());  // time-outs never reach the owner
    EXPECT_EQ(comm->poll(), 0u);
}

TEST_F(CommFake, StartFailures) {
    open();
    script({{100}});
    ASSERT_TRUE(comm->start_streaming());
    wait_reads(1);
    comm->stop_streaming();
    ASSERT_EQ(comm->bytes_received(), 400u);

    state->failing = {"activateStream"};
    EXPECT_FALSE(comm->start_streaming());
    EXPECT_EQ(events, (std::vector<Event>{{"error", "activateStream failed: TQV650: scripted failure"}}));
    EXPECT_FALSE(comm->reader_running());
    EXPECT_EQ(comm->bytes_received(), 400u);  // counters untouched
    state->failing.clear();
    events.clear();

    // A second start while the reader runs is refused; the first goes on.
    ASSERT_TRUE(comm->start_streaming());
    EXPECT_EQ(comm->bytes_received(), 0u);
    EXPECT_FALSE(comm->start_streaming());
    EXPECT_EQ(events, (std::vector<Event>{{"error", "TQV650 stream already running."}}));
    EXPECT_TRUE(comm->reader_running());
    comm->stop_streaming();
    comm->stop_streaming();
    EXPECT_FALSE(comm->reader_running());
}

// Data and losses reach the callback in queue order, only in poll(); the
// reader's error goes ahead of them.
TEST_F(CommFake, QueueOrderAndStreamError) {
    open();
    state->sensors["packets_lost"] = "5";
    script({{3},
            {soapy_lib::SOAPY_SDR_TIMEOUT},
            {soapy_lib::SOAPY_SDR_OVERFLOW},
            {soapy_lib::SOAPY_SDR_OVERFLOW},
            {1},
            {soapy_lib::SOAPY_SDR_STREAM_ERROR},
            {7}});
    ASSERT_TRUE(comm->start_streaming());
    wait_queued(5);
    // Nothing before poll; the reader has ended at the error.
    EXPECT_TRUE(events.empty());
    comm->stop_streaming();
    EXPECT_EQ(comm->queued_items(), 5u);
    EXPECT_EQ(comm->bytes_received(), 16u);

    EXPECT_EQ(comm->poll(), 3u);
    EXPECT_EQ(events, (std::vector<Event>{
                          {"error", "TQV650 stream error: STREAM_ERROR (-2), no reason given - see the SoapySDR log"},
                          {"data", "<12 bytes>"},
                          {"warning", "5 packet(s) lost"},
                          {"warning", "packet(s) lost"},
                          {"data", "<4 bytes>"}}));
    EXPECT_EQ(comm->packets_lost_total(), 5);
    // The counter was read once for both losses, and once more when the
    // poll found the stream ended, for losses after its first reading.
    const auto calls = state->take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "readSensor packets_lost"), 2);
    // The block is in file layout: values 0,1 then 2,3 ... little-endian.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0][0], 0);
    EXPECT_EQ(blocks[0][2], 1);
    EXPECT_EQ(blocks[0][10], 5);
}

// A block carries the time its read returned (its last sample had arrived),
// not the time it was polled.
TEST_F(CommFake, EachBlockCarriesTheTimeItsReadReturned) {
    open();
    script({{3}, {5}});
    ASSERT_TRUE(comm->start_streaming());
    wait_queued(2);
    std::vector<std::chrono::steady_clock::time_point> returned;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        returned = state->data_returned;
    }
    const auto polled = std::chrono::steady_clock::now();
    EXPECT_EQ(comm->poll(), 2u);
    ASSERT_EQ(returned.size(), 2u);
    ASSERT_EQ(received.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_GE(received[i], returned[i]) << i;
        EXPECT_LE(received[i], polled) << i;
    }
    // Taken as the first read returned, before the second one began.
    EXPECT_LE(received[0], returned[1]);
}

TEST_F(CommFake, PollLimitsAndLossCounter) {
    open();
    state->sensors["packets_lost"] = "5";
    script({{soapy_lib::SOAPY_SDR_OVERFLOW}, {1}, {1}});
    ASSERT_TRUE(comm->start_streaming());
    wait_queued(3);
    EXPECT_EQ(comm->poll(0), 0u);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(comm->poll(1), 1u);
    EXPECT_EQ(events, (std::vector<Event>{{"warning", "5 packet(s) lost"}, {"data", "<4 bytes>"}}));
    EXPECT_EQ(comm->queued_items(), 1u);
    // Stopped by the limit with an item left: the owner is told.
    EXPECT_TRUE(comm->last_poll_cut_short());

    // At the limit with nothing left, or with the queue drained, it is not.
    EXPECT_EQ(comm->poll(1), 1u);
    EXPECT_FALSE(comm->last_poll_cut_short());
    comm->poll();
    EXPECT_FALSE(comm->last_poll_cut_short());

    // An unreadable or empty counter keeps the running total.
    for (const char* text : {"", "x7", "5"}) {
        events.clear();
        state->sensors["packets_lost"] = text;
        script({{soapy_lib::SOAPY_SDR_OVERFLOW}});
        wait_queued(1);
        comm->poll();
        EXPECT_EQ(events, (std::vector<Event>{{"warning", "packet(s) lost"}})) << text;
        EXPECT_EQ(comm->packets_lost_total(), 5);
    }
    state->sensors["packets_lost"] = "9";
    script({{soapy_lib::SOAPY_SDR_OVERFLOW}});
    wait_queued(1);
    events.clear();
    comm->poll();
    EXPECT_EQ(events, (std::vector<Event>{{"warning", "4 packet(s) lost"}}));

    // A storm of losses: one poll takes at most max_items of them and reads
    // the counter once.
    const int overflow = soapy_lib::SOAPY_SDR_OVERFLOW;
    script({{overflow}, {overflow}, {overflow}, {overflow}, {overflow}});
    wait_queued(5);
    events.clear();
    state->take_calls();
    EXPECT_EQ(comm->poll(2), 0u);
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(comm->queued_items(), 3u);
    EXPECT_TRUE(comm->last_poll_cut_short());
    EXPECT_EQ(state->take_calls(), (Calls{"readSensor packets_lost"}));
    comm->stop_streaming();
}

TEST_F(CommFake, CallbackExceptionInPollLeavesLaterItemsQueued) {
    int data = 0;
    TQV650Comm c(
        [&](const std::string& name, CommPayload) {
            if (name == "data" && ++data == 1) throw std::runtime_error("owner");
        },
        backend);
    ASSERT_TRUE(c.open());
    script({{1}, {2}});
    ASSERT_TRUE(c.start_streaming());
    wait_reads(2);
    c.stop_streaming();
    EXPECT_THROW(c.poll(), std::runtime_error);
    EXPECT_EQ(c.queued_items(), 1u);
    EXPECT_EQ(c.poll(), 1u);
}

// Any exception inside the reader becomes an "error" item instead of a
// silently dead thread.
TEST_F(CommFake, ReaderFailuresBecomeErrors) {
    open();
    fake::Read failing;
    failing.throws = true;
    script({{2}, failing, {3}});
    ASSERT_TRUE(comm->start_streaming());
    wait_queued(2);
    comm->poll();
    EXPECT_EQ(events, (std::vector<Event>{{"error", "TQV650 reader failed: std::bad_alloc"}, {"data", "<8 bytes>"}}));
    EXPECT_TRUE(comm->reader_running());  // ended, not yet joined
    comm->stop_streaming();

    // A driver claiming more frames than asked for is not trusted.
    events.clear();
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->reads.clear();
    }
    script({{16321}});
    ASSERT_TRUE(comm->start_streaming());
    wait_queued(1);
    comm->poll();
    EXPECT_EQ(events,
              (std::vector<Event>{
                  {"error", "TQV650 stream error: read delivered 16321 frames, more than the 16320 requested"}}));
    comm->stop_streaming();
}

// The queue holds at most its budget of blocks (queued or in the owner's
// hands): reads that don't fit are dropped and reported as the packets'
// worth they held by the next poll; the driver's own losses are reported in
// their place in the queue.
TEST_F(CommFake, BlocksBeyondTheBudgetAreDroppedAndReportedAsLost) {
    open();
    const uint64_t block = tqv650comm::BLOCK_BYTES;
    comm->set_queue_budget(2 * block + block / 2);
    state->sensors["packets_lost"] = "5";
    // Two full blocks fit; two full reads and a one-frame read are dropped,
    // then a driver loss.
    script({{16320}, {16320}, {16320}, {16320}, {1}, {soapy_lib::SOAPY_SDR_OVERFLOW}});
    ASSERT_TRUE(comm->start_streaming());
    wait_queued(3);
    EXPECT_EQ(comm->bytes_dropped(), 2 * block + 4);
    EXPECT_EQ(comm->queue_peak_bytes(), 2 * block);
    EXPECT_EQ(comm->bytes_received(), 2 * block);  // dropped bytes are no success
    EXPECT_EQ(comm->bytes_waiting(), 2 * block);

    EXPECT_EQ(comm->poll(), 2u);
    EXPECT_EQ(events, (std::vector<Event>{{"warning", "33 packet(s) lost"},  // 32 + 1 part-packet
                                          {"data", "<65280 bytes>"},
                                          {"data", "<65280 bytes>"},
                                          {"warning", "5 packet(s) lost"}}));
    EXPECT_EQ(comm->packets_lost_total(), 38);
    EXPECT_EQ(comm->bytes_waiting(), 0u);

    // The owner still holds both blocks: nothing fits until it lets go.
    events.clear();
    script({{16320}});
    ASSERT_TRUE(testwait_poll([&] { return !events.empty(); }));
    EXPECT_EQ(events, (std::vector<Event>{{"warning", "16 packet(s) lost"}}));
    blocks.clear();
    // At most the block of the reader's next read is out now.
    EXPECT_LE(comm->queue_bytes(), block);
    events.clear();
    script({{16320}});
    wait_queued(1);
    comm->poll();
    EXPECT_EQ(events, (std::vector<Event>{{"data", "<65280 bytes>"}}));
    comm->stop_streaming();
}

// Drops behind a backlog: the next poll reports them before it hands on a
// single queued block, however many wait. The packets reported add up to
// the dropped bytes' worth, a part-packet counted once as a whole one.
TEST_F(CommFake, DropsAreReportedAheadOfTheQueuedBacklog) {
    open();
    const uint64_t block = tqv650comm::BLOCK_BYTES;
    comm->set_queue_budget(2 * block);
    const auto wait_dropped = [&](uint64_t bytes) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (comm->bytes_dropped() < bytes) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "waiting for " << bytes << " dropped bytes";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    // Two blocks queued, then two full reads and a one-frame read dropped.
    script({{16320}, {16320}, {16320}, {16320}, {1}});
    ASSERT_TRUE(comm->start_streaming());
    wait_dropped(2 * block + 4);
    EXPECT_EQ(comm->poll(1), 1u);
    EXPECT_EQ(events, (std::vector<Event>{{"warning", "33 packet(s) lost"}, {"data", "<65280 bytes>"}}));
    EXPECT_EQ(comm->queued_items(), 1u);

    // The owner lets go of its block: a one-frame read is queued behind the
    // other block, the next is dropped. Its bytes lie within the packet
    // already reported: no warning.
    events.clear();
    blocks.clear();
    script({{1}});
    wait_queued(2);
    script({{1}});
    wait_dropped(2 * block + 8);
    EXPECT_EQ(comm->poll(), 2u);
    EXPECT_EQ(events, (std::vector<Event>{{"data", "<65280 bytes>"}, {"data", "<4 bytes>"}}));

    // A full read dropped: 16 packets more, 49 in all.
    events.clear();
    script({{16320}});
    wait_dropped(3 * block + 8);
    EXPECT_EQ(comm->poll(), 0u);
    EXPECT_EQ(events, (std::vector<Event>{{"warning", "16 packet(s) lost"}}));
    EXPECT_EQ(comm->packets_lost_total(), 49);
    comm->stop_streaming();
}

// A burst of losses gives its first warning at once and merges the rest,
// driver losses and dropped blocks alike; the merged count comes when the
// owner asks for it, with the counter read afresh, and the next loss starts
// a new burst. The warnings add up to every packet lost.
TEST_F(CommFake, LossWarningsOfABurstAreMergedUntilFlushed) {
    open();
    comm->set_loss_report_interval(std::chrono::hours(1));
    comm->set_queue_budget(tqv650comm::BLOCK_BYTES);
    state->sensors["packets_lost"] = "5";
    const int overflow = soapy_lib::SOAPY_SDR_OVERFLOW;
    // The first block stays in the owner's hands: the two after it are
    // dropped (32 packets).
    script({{overflow}, {16320}, {overflow}, {16320}, {overflow}, {16320}, {overflow}});
    ASSERT_TRUE(comm->start_streaming());
    wait_queued(5);
    EXPECT_EQ(comm->poll(), 1u);
    EXPECT_EQ(events, (std::vector<Event>{{"warning", "32 packet(s) lost"}, {"data", "<65280 bytes>"}}));
    events.clear();
    state->sensors["packets_lost"] = "12";
    EXPECT_EQ(comm->poll(), 0u);
    EXPECT_TRUE(events.empty());

    comm->flush_loss_report();
    EXPECT_EQ(events, (std::vector<Event>{{"warning", "12 packet(s) lost"}}));  // the driver's 5 + 7
    EXPECT_EQ(comm->packets_lost_total(), 44);
    events.clear();
    comm->flush_loss_report();
    EXPECT_TRUE(events.empty());

    state->sensors["packets_lost"] = "13";
    script({{overflow}});
    ASSERT_TRUE(testwait_poll([&] { return !events.empty(); }));
    EXPECT_EQ(events, (std::vector<Event>{{"warning", "1 packet(s) lost"}}));
    comm->stop_streaming();
}

// What is merged comes without a further loss: with a poll once its
// interval has passed, and with the poll that finds the stream ended.
TEST_F(CommFake, MergedLossesComeWithALaterPollOrAtTheEndOfTheStream) {
    open();
    const int overflow = soapy_lib::SOAPY_SDR_OVERFLOW;
    comm->set_loss_report_interval(std::chrono::milliseconds(1));
    state->sensors["packets_lost"] = "3";
    script({{overflow}, {overflow}});
    ASSERT_TRUE(comm->start_streaming());
    wait_queued(2);
    comm->poll(1);
    EXPECT_EQ(events, (std::vector<Event>{{"warning", "3 packet(s) lost"}}));
    // The second loss may hold packets lost after the first reading.
    state->sensors["packets_lost"] = "8";
    ASSERT_TRUE(testwait_poll([&] { return events.size() == 2; }));
    EXPECT_EQ(events[1], (Event{"warning", "5 packet(s) lost"}));

    comm->set_loss_report_interval(std::chrono::hours(1));
    events.clear();
    script({{overflow}, {overflow}, {overflow}});
    wait_queued(3);
    state->sensors["packets_lost"] = "20";
    comm->poll();
    EXPECT_EQ(events, (std::vector<Event>{{"warning", "12 packet(s) lost"}}));
    events.clear();
    comm->stop_streaming();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(comm->poll(), 0u);
    // The two later losses were in the count already: their warning has
    // no number of its own.
    EXPECT_EQ(events, (std::vector<Event>{{"warning", "packet(s) lost"}}));
    EXPECT_EQ(comm->packets_lost_total(), 20);
}

// A poll with a time budget takes no new item once the budget is spent: a
// slow owner can't be held up by a long queue, and hears that items are
// left.
TEST_F(CommFake, PollStopsAfterItsTimeBudget) {
    TQV650Comm slow([](const std::string&, CommPayload) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); },
                    backend);
    ASSERT_TRUE(slow.open());
    script({{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}});
    ASSERT_TRUE(slow.start_streaming());
    wait_reads(10);
    slow.stop_streaming();
    // Each item takes at least 20 ms: the third has used up 50 ms.
    const size_t first = slow.poll(2000, std::chrono::milliseconds(50));
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, 3u);
    EXPECT_EQ(slow.queued_items(), 10u - first);
    EXPECT_TRUE(slow.last_poll_cut_short());
    EXPECT_EQ(slow.poll(), 10u - first);
    EXPECT_FALSE(slow.last_poll_cut_short());
}

// Stop while a read waits: the read completes, its block is queued, the
// thread ends; the destructor does the same and closes the receiver.
TEST_F(CommFake, StopAndDestroyWhileReading) {
    open();
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->block_reads = true;
    }
    script({{4}});
    ASSERT_TRUE(comm->start_streaming());
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->cv.wait(lock, [&] { return state->reads_in_progress == 1; });
    }
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> lock(state->mutex);
        state->block_reads = false;
        state->cv.notify_all();
    });
    comm->stop_streaming();
    release.join();
    EXPECT_EQ(comm->queued_items(), 1u);

    ASSERT_TRUE(comm->start_streaming());
    comm.reset();
    EXPECT_EQ(state->closes, 1);
    EXPECT_GE(state->stream_closes, 2);
}

// ---------------------------------------------------------------------------
// Status

TEST_F(CommFake, Status) {
    open();
    state->sensors = {{"temperature", "43.250000"},
                      {"gps_locked", "true"},
                      {"auto_att", "0"},
                      {"adc_overflow@0", "3"},
                      {"adc_overflow@1", " 0 "}};
    script({{16320}, {16320}, {1019}});  // 130,560 + 4,076 bytes
    ASSERT_TRUE(comm->start_streaming());
    wait_reads(3);
    comm->stop_streaming();
    auto s = comm->get_status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->temperature, 43.25);
    EXPECT_TRUE(s->gps_locked);
    EXPECT_EQ(s->auto_att, 0);
    EXPECT_EQ(s->overflow_ch1, 3);
    EXPECT_EQ(s->overflow_ch2, 0);
    EXPECT_EQ(s->packets_received, 32);  // 134,636 / 4080
    EXPECT_EQ(state->take_calls(), (Calls{"setupStream 0 CS16", "activateStream", "closeStream",
                                          "readSensor temperature", "readSensor gps_locked", "readSensor auto_att",
                                          "readChannelSensor adc_overflow@0", "readChannelSensor adc_overflow@1"}));

    for (const char* lock : {"True", "1", "true "}) {
        state->sensors["gps_locked"] = lock;
        EXPECT_FALSE(comm->get_status()->gps_locked) << lock;
    }
    state->sensors.clear();
    s = comm->get_status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->temperature, 50.0);
    EXPECT_FALSE(s->gps_locked);
    EXPECT_EQ(s->auto_att + s->overflow_ch1 + s->overflow_ch2, 0);
    EXPECT_TRUE(events.empty());
}

TEST_F(CommFake, StatusFailures) {
    open();
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"adc_overflow@1", "many", "Failed to read TQV650 status: not a decimal integer: 'many'"},
        {"temperature", "hot", "Failed to read TQV650 status: not a number: 'hot'"},
        {"auto_att", "1.5", "Failed to read TQV650 status: not a decimal integer: '1.5'"},
    };
    for (const auto& [key, text, error] : cases) {
        state->sensors = {{key, text}};
        events.clear();
        EXPECT_FALSE(comm->get_status());
        EXPECT_EQ(events, (std::vector<Event>{{"error", error}}));
    }
    state->sensors.clear();
    state->failing = {"readSensor gps_locked"};
    state->take_calls();
    events.clear();
    EXPECT_FALSE(comm->get_status());
    EXPECT_EQ(events, (std::vector<Event>{{"error",
                                           "Failed to read TQV650 status: readSensor gps_locked failed: "
                                           "TQV650: scripted failure"}}));
    // The steps after the failing one are not done.
    EXPECT_EQ(state->take_calls(), (Calls{"readSensor temperature", "readSensor gps_locked"}));
}

TEST(CommToInt, Texts) {
    EXPECT_EQ(tqv650comm::to_int(""), 0);
    EXPECT_EQ(tqv650comm::to_int(" 17 "), 17);
    EXPECT_EQ(tqv650comm::to_int("-3"), -3);
    EXPECT_EQ(tqv650comm::to_int("+4"), 4);
    for (const char* bad : {" ", "1.0", "0x10", "+-1", "1 2", "99999999999999999999"})
        EXPECT_THROW(tqv650comm::to_int(bad), std::invalid_argument) << bad;
}

}  // namespace
