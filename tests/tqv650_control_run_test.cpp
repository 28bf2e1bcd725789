// Recording controller at run time against the simulated receiver: which
// blocks are counted and written, the hold for GPS lock, writer failures,
// status and overflow counts, folder sessions and shut-down.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <limits>

#include "iq_file_reader.h"
#include "iq_header.h"
#include "tqv650_control_fixture.h"

namespace {

using namespace ctltest;
using namespace std::chrono_literals;

// Sample bytes in the recording files (Linrad: the header comes first).
std::int64_t data_bytes(const std::vector<fs::path>& paths) {
    std::int64_t total = 0;
    for (const auto& p : paths) total += static_cast<std::int64_t>(fs::file_size(p) - iq_header::LINRAD_HEADER_BYTES);
    return total;
}

// Restores a resource limit (and the default action of SIGXFSZ) on exit.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit l = saved_;
        l.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &l);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int);
};

std::vector<LogLine> errors(const std::vector<LogLine>& lines) {
    std::vector<LogLine> out;
    for (const auto& l : lines)
        if (l.level == "error") out.push_back(l);
    return out;
}

// ---------------------------------------------------------------------------
// Data

TEST_F(TQV650ControlTest, BlocksCountOnlyWhileEnabledAndAllReachTheFile) {
    add_receiver();
    auto& c = make();
    start();
    // Before enabling, blocks are handed on but neither counted nor written.
    ASSERT_TRUE(poll_until([&] { return c.comm()->bytes_received() > 20000; }));
    poll_for(50ms);
    EXPECT_EQ(c.bytes_received(), 0);
    EXPECT_TRUE(files().empty());

    // Queued blocks are dropped by enable_recording itself.
    ASSERT_TRUE(testwait::until([&] { return c.comm()->queued_items() > 0; }));
    c.enable_recording();
    EXPECT_EQ(c.bytes_received(), 0);
    EXPECT_TRUE(c.recording_enabled());
    EXPECT_FALSE(c.recording_inhibited());

    ASSERT_TRUE(poll_until([&] { return c.packets_received() >= 50; }));
    EXPECT_TRUE(c.writer_active());
    EXPECT_EQ(c.packets_received(), c.bytes_received() / 4080);
    const auto status = c.poll_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->packets_received, c.packets_received());
    EXPECT_FALSE(status->error);

    c.disable_recording();
    EXPECT_FALSE(c.writer_active());
    const std::int64_t accepted = c.bytes_received();
    // After disabling, the drain of shutdown drops the rest.
    ASSERT_TRUE(testwait::until([&] { return c.comm()->queued_items() > 0; }));
    c.shutdown();
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.bytes_received(), accepted);

    const auto written = files();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(data_bytes(written), accepted);
    EXPECT_EQ(c.get_file_path_for_tasks(), written[0].string());
    const auto log = take_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], (LogLine{"info", "Writing to file " + written[0].string() + "."}));
    EXPECT_TRUE(errors(log).empty()) << testing::PrintToString(log);
}

TEST_F(TQV650ControlTest, LossWarningsReachTheLogOnlyWhileRecordingIsEnabled) {
    const int rx = add_receiver();
    auto& c = make();
    start();
    // A gap counts only once packets flow.
    ASSERT_TRUE(poll_until([&] { return c.comm()->bytes_received() > 0; }));
    tqvsim::skip_sequence(rx, 3);
    ASSERT_TRUE(poll_until([&] { return c.comm()->packets_lost_total() >= 3; }));
    EXPECT_TRUE(take_log().empty());

    c.enable_recording();
    tqvsim::skip_sequence(rx, 5);
    ASSERT_TRUE(poll_until([&] { return c.comm()->packets_lost_total() >= 8; }));
    std::vector<LogLine> warnings;
    for (const auto& l : take_log())
        if (l.level != "info") warnings.push_back(l);
    EXPECT_EQ(warnings, (std::vector<LogLine>{{"warning", "5 packet(s) lost"}}));
    EXPECT_FALSE(c.error_occurred());
}

TEST_F(TQV650ControlTest, ShutdownWhileRecordingWritesTheQueuedRest) {
    add_receiver();
    auto& c = make();
    start();
    c.enable_recording();
    ASSERT_TRUE(poll_until([&] { return c.writer_active(); }));
    ASSERT_TRUE(testwait::until([&] { return c.comm()->queued_items() > 0; }));
    // The owner's abort after an error: shutdown alone.
    c.shutdown();
    EXPECT_FALSE(c.writer_active());
    EXPECT_EQ(data_bytes(files()), c.bytes_received());
}

// ---------------------------------------------------------------------------
// A disk that can't keep up, a reader that fails, a receiver that goes silent

// The sum of the numbers of the "N packet(s) lost" warnings in the log.
std::int64_t logged_losses(const std::vector<LogLine>& lines) {
    std::int64_t total = 0;
    for (const auto& l : lines) {
        const auto end = l.message.find(" packet(s) lost");
        if (l.level == "warning" && end != std::string::npos)
            total += numtext::parse_int(std::string_view(l.message).substr(0, end)).value_or(0);
    }
    return total;
}

std::int64_t loss_lines(const std::vector<LogLine>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const LogLine& l) {
        return l.level == "warning" && l.message.find("packet(s) lost") != std::string::npos;
    });
}

// A writer slower than the receiver: the queue stays within its budget, the
// blocks that don't fit are dropped and logged as lost packets with their
// number, and the recording goes on and ends with a whole file.
TEST_F(TQV650ControlTest, SlowDiskDropsWhatDoesNotFitAndKeepsTheFileWhole) {
    add_receiver();  // 8 MB/s
    set("path", "file_format", "Winrad");
    auto& c = make();
    const std::uint64_t budget = 8 * tqv650comm::BLOCK_BYTES;
    c.set_queue_budget(budget);
    // At most 50 blocks a second, and each data poll stops after 50 ms.
    c.set_write_hook([](const ByteBlock&) { std::this_thread::sleep_for(20ms); });
    start();
    const auto started = std::chrono::steady_clock::now();
    c.enable_recording();
    const std::int64_t lost_before = c.comm()->packets_lost_total();

    std::vector<LogLine> lines;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (c.comm()->bytes_dropped() < 20 * tqv650comm::BLOCK_BYTES || logged_losses(lines) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        ASSERT_LE(c.comm()->queue_bytes(), budget);
        EXPECT_LE(c.poll_data().value_or(0), 3u);
        const auto more = take_log();
        lines.insert(lines.end(), more.begin(), more.end());
    }
    EXPECT_LE(c.comm()->queue_peak_bytes(), budget);
    EXPECT_TRUE(c.recording_enabled());
    EXPECT_FALSE(c.error_occurred());

    // The losses still merged are logged when the recording ends.
    c.disable_recording();
    const auto more = take_log();
    lines.insert(lines.end(), more.begin(), more.end());
    EXPECT_EQ(logged_losses(lines), c.comm()->packets_lost_total() - lost_before);
    // Drops at almost every poll, but their warnings merged: the first at
    // once, then at most one a second, and the rest at the end.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LE(loss_lines(lines), 2 + seconds.count()) << testing::PrintToString(lines);
    c.shutdown();
    EXPECT_TRUE(errors(lines).empty()) << testing::PrintToString(lines);
    const auto written = files();
    ASSERT_EQ(written.size(), 1u);
    const auto bytes = iqtest::read_file(written[0].string());
    const auto header = iqtest::parse_winrad(bytes);
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->tags_ok);
    EXPECT_EQ(header->data_size, bytes.size() - iq_header::WINRAD_HEADER_BYTES);
    EXPECT_EQ(static_cast<std::int64_t>(header->data_size), c.bytes_received());
    EXPECT_EQ(header->data_size % 4, 0u);
}

// A stop while the disk is behind: what was received before it but not
// written (the queued backlog) is said in one warning once it is more than
// a normal stop leaves queued. Written, dropped (the loss warnings) and
// unwritten add up to what the receiver sent before the stop; what comes
// after it is no part of the recording.
TEST_F(TQV650ControlTest, StopSaysWhatTheDiskLeftUnwritten) {
    constexpr std::int64_t block = tqv650comm::BLOCK_BYTES;
    const std::string tail = " received but not written, as the disk was slower than the receiver.";
    const struct {
        const char* what;
        int queued;          // blocks queued at the stop
        int dropped_before;  // reads dropped before it (budget full)
        int dropped_after;   // reads dropped after it
        std::optional<std::string> line;
    } cases[] = {
        {"a normal stop", 5, 0, 0, std::nullopt},
        {"just below the threshold", 199, 0, 0, std::nullopt},
        {"a backlog", 250, 0, 0, "Discarded at the stop: 16.3 MB (3.7 s of samples)" + tail},
        {"a full queue with drops", 200, 2, 3, "Discarded at the stop: 13.1 MB (3.0 s of samples)" + tail},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto state = std::make_shared<fake::State>();
        state->devices = {{{"driver", "tqv650"}, {"label", "TQV650 123456"}, {"serial", "123456"}}};
        auto& c = make(std::make_shared<fake::Backend>(state));
        const auto script = [&](int reads) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->reads.insert(state->reads.end(), reads, fake::Read{16320});
        };
        start();
        c.enable_recording();
        // Ten blocks written, then a backlog that is not polled.
        script(10);
        ASSERT_TRUE(poll_until([&] { return c.bytes_received() == 10 * block; }));
        if (k.dropped_before + k.dropped_after > 0) c.comm()->set_queue_budget(k.queued * block);
        script(k.queued + k.dropped_before);
        ASSERT_TRUE(testwait::until([&] {
            return c.comm()->queued_items() == static_cast<std::size_t>(k.queued) &&
                   c.comm()->bytes_dropped() == static_cast<std::uint64_t>(k.dropped_before * block);
        }));
        c.disable_recording();
        script(k.dropped_after);
        ASSERT_TRUE(testwait::until([&] {
            return c.comm()->bytes_dropped() ==
                   static_cast<std::uint64_t>((k.dropped_before + k.dropped_after) * block);
        }));
        c.shutdown();

        const auto lines = take_log();
        std::vector<LogLine> reports;
        for (const auto& l : lines)
            if (l.message.find("Discarded") != std::string::npos) reports.push_back(l);
        if (k.line) {
            EXPECT_EQ(reports, (std::vector<LogLine>{{"warning", *k.line}}));
        } else {
            EXPECT_TRUE(reports.empty()) << testing::PrintToString(reports);
        }
        EXPECT_EQ(c.unwritten_report(), k.line);
        EXPECT_EQ(c.bytes_unwritten_at_stop(), k.queued * block);
        const std::int64_t sent = (10 + k.queued + k.dropped_before) * block;
        EXPECT_EQ(data_bytes(files()) + logged_losses(lines) * 4080 + c.bytes_unwritten_at_stop(), sent);
        EXPECT_TRUE(errors(lines).empty()) << testing::PrintToString(lines);
        control.reset();
        fs::remove_all(out);
        fs::create_directory(out);
    }
}

// A failure inside the reader (here running out of memory) goes ahead of the
// backlog: the next status run sees the error while the data is still
// queued, and the owner's abort writes that data into the file.
TEST_F(TQV650ControlTest, ReaderFailureReachesTheNextStatusAheadOfTheBacklog) {
    auto state = std::make_shared<fake::State>();
    state->devices = {{{"driver", "tqv650"}, {"label", "TQV650 123456"}, {"serial", "123456"}}};
    auto& c = make(std::make_shared<fake::Backend>(state));
    start();
    c.enable_recording();
    fake::Read out_of_memory;
    out_of_memory.throws = true;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->reads.assign(30, fake::Read{16320});
        state->reads.push_back(out_of_memory);
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (c.comm()->queued_items() < 31) {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(1ms);
    }
    const auto status = c.poll_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->error);
    EXPECT_EQ(errors(take_log()), (std::vector<LogLine>{{"error", "TQV650 reader failed: std::bad_alloc"}}));
    EXPECT_EQ(c.comm()->queued_items(), 30u);
    EXPECT_FALSE(c.writer_active());

    c.shutdown();
    EXPECT_EQ(c.bytes_received(), 30 * 65280);
    EXPECT_EQ(data_bytes(files()), c.bytes_received());
}

// A receiver that stops sending while recording: one warning after five
// seconds of silence, one line when data comes back, nothing else.
TEST_F(TQV650ControlTest, SilentReceiverIsReportedOnceAndItsReturnToo) {
    const int rx = add_receiver();
    auto& c = make();
    start();
    c.enable_recording();
    ASSERT_TRUE(poll_until([&] { return c.writer_active(); }));
    tqvsim::set_mode(rx, tqvsim::Mode::silent);
    const LogLine stalled{"warning", "No data from TQV650 for 5 seconds."};
    const LogLine back{"info", "Receiving data from TQV650 again."};
    const auto wait_for = [&](const LogLine& line) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!logged(line.level, line.message)) {
            if (std::chrono::steady_clock::now() > end) return false;
            c.poll_data();
            c.poll_status();
            std::this_thread::sleep_for(5ms);
        }
        return true;
    };
    ASSERT_TRUE(wait_for(stalled));
    EXPECT_FALSE(logged(back.level, back.message));
    tqvsim::set_mode(rx, tqvsim::Mode::paced);
    ASSERT_TRUE(wait_for(back));
    const std::int64_t at_return = c.bytes_received();
    ASSERT_TRUE(poll_until([&] { return c.bytes_received() > at_return + 100000; }));
    c.disable_recording();
    c.shutdown();
    const auto log = take_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), stalled), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), back), 1);
    EXPECT_TRUE(errors(log).empty()) << testing::PrintToString(log);
    EXPECT_FALSE(c.error_occurred());
}

// ---------------------------------------------------------------------------
// Hold for GPS lock

TEST_F(TQV650ControlTest, HeldBackUntilGpsLockThenRecorded) {
    const int rx = add_receiver();
    tqvsim::Trailer unlocked;
    unlocked.lock = 0x2000;
    tqvsim::set_trailer(rx, unlocked);
    set("adc", "wait_gps_lock", true);
    auto& c = make();
    start();
    c.enable_recording();
    EXPECT_TRUE(c.recording_inhibited());

    ASSERT_TRUE(poll_until([&] { return c.packets_received() >= 20; }));
    auto status = c.poll_status();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->gps_locked);
    EXPECT_EQ(status->packets_received, c.packets_received());
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(take_log().empty());

    tqvsim::set_trailer(rx, tqvsim::Trailer{});  // locked
    std::int64_t held_bytes = 0;
    ASSERT_TRUE(poll_until([&] {
        // Status and data in turn, as the window's timers do.
        status = c.poll_status();
        held_bytes = c.bytes_received();
        return status && status->gps_locked;
    }));
    EXPECT_FALSE(c.recording_inhibited());
    EXPECT_EQ(take_log(),
              (std::vector<LogLine>{{"info", "GPS locked."}, {"info", "Recording started after GPS lock."}}));

    ASSERT_TRUE(poll_until([&] { return c.bytes_received() > held_bytes + 100000; }));
    tqvsim::set_trailer(rx, unlocked);
    ASSERT_TRUE(poll_until([&] { return !c.poll_status()->gps_locked; }));
    EXPECT_TRUE(logged("warning", "GPS lock lost."));
    EXPECT_FALSE(c.recording_inhibited());  // a lost lock doesn't stop it

    c.disable_recording();
    c.shutdown();
    // The first block after the release is the first one in the file.
    EXPECT_EQ(data_bytes(files()), c.bytes_received() - held_bytes);
}

// ---------------------------------------------------------------------------
// Writer failures

TEST_F(TQV650ControlTest, WriteFailureIsReportedOnceAndHoldsTheRecordingBack) {
    add_receiver();
    auto& c = make();
    start();
    {
        FileSizeLimit limit(200000);
        c.enable_recording();
        ASSERT_TRUE(poll_until([&] { return c.error_occurred(); }));
        EXPECT_TRUE(c.recording_inhibited());
        EXPECT_FALSE(c.writer_active());
        const std::int64_t at_failure = c.bytes_received();
        // Later blocks are counted and dropped, without further errors.
        ASSERT_TRUE(poll_until([&] { return c.bytes_received() > at_failure + 200000; }));
        c.disable_recording();
        c.shutdown();
    }
    const auto log = take_log();
    const auto errs = errors(log);
    ASSERT_EQ(errs.size(), 1u) << testing::PrintToString(log);
    EXPECT_NE(errs[0].message.find(files().at(0).string()), std::string::npos) << errs[0].message;
    EXPECT_TRUE(c.poll_status() == std::nullopt);
}

// Each status poll brings the Winrad header up to date with what is on disk;
// the output folder removed while recording ends the recording there: one
// error line, the error flag, the writer closed, later blocks counted and
// dropped, nothing written again.
TEST_F(TQV650ControlTest, FolderRemovedWhileRecordingEndsItAtTheNextStatus) {
    add_receiver();
    set("path", "file_format", "Winrad");
    auto& c = make();
    start();
    c.enable_recording();
    ASSERT_TRUE(poll_until([&] { return c.packets_received() >= 30; }));
    const auto healthy = c.poll_status();
    ASSERT_TRUE(healthy);
    EXPECT_FALSE(healthy->error);
    const std::string path = c.get_file_path_for_tasks();
    const auto bytes = iqtest::read_file(path);
    const auto header = iqtest::parse_winrad(bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->data_size, c.bytes_received());
    EXPECT_EQ(header->data_size + 216, bytes.size());

    fs::remove_all(out);
    poll_for(20ms);
    const auto status = c.poll_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->error);
    EXPECT_FALSE(c.writer_active());
    EXPECT_TRUE(c.recording_inhibited());
    const std::int64_t at_failure = c.bytes_received();
    ASSERT_TRUE(poll_until([&] { return c.bytes_received() > at_failure + 100000; }));
    c.poll_status();
    c.shutdown();  // the owner's abort
    EXPECT_EQ(errors(take_log()),
              (std::vector<LogLine>{{"error", "The file " + path + " was deleted or moved while recording."}}));
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(TQV650ControlTest, WriterThatCannotStartIsSetUpOnce) {
    add_receiver();
    const std::string missing = (out / "missing").string();
    set("path", "output_path", missing);
    auto& c = make();
    start();
    c.enable_recording();
    ASSERT_TRUE(poll_until([&] { return c.packets_received() >= 30; }));
    const auto status = c.poll_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->error);
    EXPECT_TRUE(c.recording_inhibited());
    EXPECT_FALSE(c.writer_active());
    const auto errs = errors(take_log());
    ASSERT_EQ(errs.size(), 1u) << testing::PrintToString(errs);
    EXPECT_EQ(errs[0].message.rfind("Failed to create file " + missing + "/tqv650_", 0), 0u) << errs[0].message;
    EXPECT_EQ(c.get_file_path_for_tasks(), "");
}

// A writer that throws at construction (a split amount changed after the
// check of prepare): reported and latched, never thrown to the caller.
TEST_F(TQV650ControlTest, WriterExceptionsStayInside) {
    add_receiver();
    set("path", "file_split", "Split by size (Gigabytes)");
    auto& c = make();
    start();
    set("path", "file_split_size", "x GB");
    c.enable_recording();
    ASSERT_TRUE(poll_until([&] { return c.packets_received() >= 30; }));
    EXPECT_TRUE(c.error_occurred());
    EXPECT_TRUE(c.recording_inhibited());
    EXPECT_EQ(errors(take_log()),
              (std::vector<LogLine>{{"error", "Error in the file writer set-up: Invalid file split size \"x GB\"."}}));
    EXPECT_TRUE(files().empty());
}

// ---------------------------------------------------------------------------
// Status and overflow counts

TEST_F(TQV650ControlTest, StatusFlagsAndOverflowCountsResetOnRead) {
    const int rx = add_receiver();
    tqvsim::Trailer trailer;
    trailer.temperature = 61;
    trailer.overflow_adc1 = true;
    trailer.auto_att = true;
    tqvsim::set_trailer(rx, trailer);
    auto& c = make();
    start();
    c.enable_recording();
    ASSERT_TRUE(poll_until([&] { return c.packets_received() >= 50; }));
    auto status = c.poll_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->temperature, 61.0);
    EXPECT_EQ(status->tqv650_flags, (tqv650control::TQV650Flags{true, false, true}));
    EXPECT_TRUE(status->gps_locked);
    EXPECT_TRUE(logged("info", "GPS locked."));

    auto counts = c.get_overflow_count();
    ASSERT_TRUE(counts);
    EXPECT_GT(counts->ch1, 0);
    EXPECT_EQ(counts->ch2, 0);
    EXPECT_GT(counts->packets, 0);
    EXPECT_EQ(c.get_overflow_count(), (tqv650control::OverflowCount{0, 0, 0}));

    // The receiver's counters restart at every read: with the overflow gone,
    // a read after packets made before the change shows none.
    tqvsim::set_trailer(rx, tqvsim::Trailer{});
    const std::uint64_t seen = c.comm()->bytes_received();
    ASSERT_TRUE(poll_until([&] {
        const bool more = c.comm()->bytes_received() > seen;
        status = c.poll_status();
        return more && status && status->tqv650_flags == tqv650control::TQV650Flags{};
    }));
    counts = c.get_overflow_count();
    EXPECT_GT(counts->packets, 0);
    EXPECT_FALSE(status->error);
}

// Status reads that fail, on the scripted receiver.
TEST_F(TQV650ControlTest, FailedStatusReadStillGivesTheStatus) {
    auto state = std::make_shared<fake::State>();
    state->devices = {{{"driver", "tqv650"}, {"label", "TQV650 123456"}, {"serial", "123456"}}};
    state->sensors = {{"temperature", "40.5"},
                      {"gps_locked", "true"},
                      {"auto_att", "0"},
                      {"adc_overflow@0", "3"},
                      {"adc_overflow@1", "0"}};
    make(std::make_shared<fake::Backend>(state));
    start();
    auto status = control->poll_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->temperature, 40.5);
    take_log();

    state->failing.insert("readSensor temperature");
    status = control->poll_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->error);
    EXPECT_EQ(status->temperature, 40.5);
    EXPECT_TRUE(status->gps_locked);
    EXPECT_EQ(status->tqv650_flags, (tqv650control::TQV650Flags{true, false, false}));
    const auto log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, "error");
    EXPECT_EQ(log[0].message.rfind("Failed to read TQV650 status: ", 0), 0u);
    EXPECT_EQ(control->get_overflow_count(), (tqv650control::OverflowCount{3, 0, 0}));
}

// Overflow counters near the end of the 64-bit range, read twice: the sums
// stay at the end of the range.
TEST_F(TQV650ControlTest, OverflowSumsSaturate) {
    auto state = std::make_shared<fake::State>();
    state->devices = {{{"driver", "tqv650"}, {"label", "TQV650 123456"}, {"serial", "123456"}}};
    state->sensors = {{"adc_overflow@0", "9223372036854775000"}, {"adc_overflow@1", "-9223372036854775000"}};
    make(std::make_shared<fake::Backend>(state));
    start();
    ASSERT_TRUE(control->poll_status());
    const auto status = control->poll_status();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->error);
    EXPECT_EQ(control->get_overflow_count(),
              (tqv650control::OverflowCount{std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::int64_t>::min(), 0}));
}

// ---------------------------------------------------------------------------
// Shut-down

TEST_F(TQV650ControlTest, AntennaPowerSwitchedOffByTheStoredSettings) {
    struct Case {
        const char* source;
        const char* hf1;
        const char* hf2;
        const char* vhf;
        Calls calls;
    } cases[] = {
        {"HF1", "OFF", "OFF", "OFF", {}},
        {"HF2", "OFF", "OFF", "KTA7", {"writeSetting ant_power_ch1='OFF'"}},
        {"HF1", "OFF", "+12V", "OFF", {"writeSetting ant_power_ch2='OFF'"}},
        {"VHF", "+12V", "+12V", "+12V", {"writeSetting ant_power_ch1='OFF'", "writeSetting ant_power_ch2='OFF'"}},
    };
    add_receiver();
    auto& c = make();
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.calls));
        set("input", "signal_source", k.source);
        set("input", "antenna_hf1", k.hf1);
        set("input", "antenna_hf2", k.hf2);
        set("input", "antenna_vhf", k.vhf);
        start();
        c.shutdown();
        Calls got;
        for (const auto& call : calls->take())
            if (call.find("ant_power") != std::string::npos) got.push_back(call);
        EXPECT_EQ(got, k.calls);
    }
    // Without a connection shutdown does nothing.
    c.shutdown();
    EXPECT_TRUE(calls->take().empty());
    EXPECT_TRUE(take_log().empty());
}

TEST_F(TQV650ControlTest, FolderSessionSharesOneSubFolder) {
    add_receiver();
    set("path", "create_sub_folder", true);
    auto& c = make();
    c.begin_folder_session();
    EXPECT_TRUE(c.folder_session_active());
    std::vector<std::string> paths;
    for (int recording = 0; recording < 2; ++recording) {
        start();
        c.enable_recording();
        ASSERT_TRUE(poll_until([&] { return c.writer_active(); }));
        c.disable_recording();
        c.shutdown();
        paths.push_back(c.get_file_path_for_tasks());
    }
    ASSERT_TRUE(c.session_sub_folder());
    const auto written = files();
    ASSERT_EQ(written.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(written[i].parent_path().string(), *c.session_sub_folder());
        EXPECT_EQ(paths[i], written[i].string());
    }
    c.end_folder_session();
    EXPECT_FALSE(c.folder_session_active());
    EXPECT_FALSE(c.session_sub_folder());

    // A start that fails before any data keeps the last path.
    tqvsim::reset();
    ASSERT_TRUE(c.prepare());
    EXPECT_FALSE(c.connect());
    EXPECT_EQ(c.get_file_path_for_tasks(), paths[1]);
}

}  // namespace
