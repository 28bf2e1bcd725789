/*
 * Runs a writer against real files in a scratch folder and compares what lands on disk with what
 * was handed in. A test stores its settings first, then builds the writer through the fixture,
 * because bad split texts already throw during construction; start, writes, checkpoints and stop
 * follow in that order. The fake clock decides names, folders and start times, so the expected
 * texts are fixed strings. Blocks written through the fixture's helpers are remembered and later
 * compared with the sample bytes of the files joined in order. Failures are real ones: resource
 * limits lowered for a scope, impossible paths, deleted files and a killed child process.
 */
#include "iq_writer.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "iq_file_checks.h"
#include "iq_file_reader.h"
#include "preferences.h"

namespace fs = std::filesystem;
using iq_header::UtcTime;
using namespace std::chrono;

namespace {

// Builds a UTC time from calendar parts with microsecond resolution. The year may be negative,
// which one test uses to get a start time that the header cannot hold.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
    return UtcTime{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// The UTC clock of a test: returns `now`, then moves it on by `step`.
struct FakeClock {
    UtcTime now;
    // At zero the clock stands still, so every file opened gets the same time stamp and names must
    // be told apart in another way.
    microseconds step{0};
    // Each time handed out, in order. Tests read it to learn what start time the writer was given,
    // or to prove that the clock was not asked at all.
    std::vector<UtcTime> calls;
};

// Gives a block a byte pattern that depends on its index: block 1 begins 131, 138, 145, and block
// 2 begins 6, since 262 wraps at 256. As 131 is odd, two blocks whose indexes are less than 256
// apart differ in their first byte, so equal-sized blocks that are swapped, lost or repeated show
// up in the content check.
std::vector<std::uint8_t> block(int index, std::size_t size) {
    std::vector<std::uint8_t> b(size);
    for (std::size_t j = 0; j < size; ++j) b[j] = static_cast<std::uint8_t>(index * 131 + j * 7);
    return b;
}

// Lists names, not paths, of everything directly in the folder, subfolders included. The sort is
// needed because a directory iterator has no fixed order; since file names carry their time stamp,
// sorted also means oldest first for files of one recording.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Restores a resource limit (and the default action of SIGXFSZ) on exit.
class LimitGuard {
public:
    // Lowers only the soft limit and keeps the hard one, so the destructor may raise it again
    // without special rights. The old limits must be read before the new ones are set, as both the
    // restore and the unchanged hard limit come from them.
    LimitGuard(int resource, rlim_t soft) : resource_(resource) {
        ::getrlimit(resource_, &saved_);
        rlimit l = saved_;
        l.rlim_cur = soft;
        ::setrlimit(resource_, &l);
        // A write past RLIMIT_FSIZE raises SIGXFSZ, which kills the process by default. With the
        // signal ignored the write fails with EFBIG instead, and the writer meets an ordinary
        // error.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    // The limit goes back first and the signal handler second. In the other order a write between
    // the two could still hit the low limit with the default action in force and end the test
    // program.
    ~LimitGuard() {
        ::setrlimit(resource_, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    int resource_;
    rlimit saved_{};
    void (*old_handler_)(int);
};

// Gives each test its own folder tree, preferences, clock and at most one live writer. The
// writer's log callback points back into the fixture, so the writer must not outlive it; TearDown
// drops it first.
class IqWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs this writable string and not
        // a literal. The root path is taken from it only after the call.
        std::string tmpl = (fs::temp_directory_path() / "iq_writer_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::create_directory(root_ / "home");
        out_ = root_ / "out";
        fs::create_directory(out_);
        // The real HOME is remembered before it is overwritten; the optional stays empty when the
        // variable was not set.
        if (const char* h = std::getenv("HOME")) saved_home_ = h;
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        preferences::reset_for_tests();
        preferences::set_pref("path", "output_path", out_.string());
        preferences::set_pref("path", "create_sub_folder", false);
        clock_ = std::make_shared<FakeClock>();
        // Less than one second before midnight on the last day of a month, in a leap year. A step
        // of one second thus changes day, month and weekday together, which most expected names
        // and time records rely on.
        clock_->now = at(2024, 1, 31, 23, 59, 59, 123456);
    }
    void TearDown() override {
        // The writer goes first: its destructor may still finalise an open file, and that must
        // happen before the folder is removed. The removal below takes an error code so that a
        // failure to tidy up does not throw.
        writer_.reset();
        preferences::reset_for_tests();
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static void set(const char* module, const char* key, preferences::Value v) {
        preferences::set_pref(module, key, std::move(v));
    }

    // Builds a new writer from the preferences as they stand now, so settings must be stored
    // before the call. The previous writer is destroyed once the new one exists, which leaves
    // references from earlier calls dangling: use only the latest one. By default it has 1,500,000
    // frames a second and a centre of 1,122,500 Hz.
    IqWriter& make(std::int64_t rate = 1500000, std::int64_t lo = 1122500,
                   std::optional<std::string> session = std::nullopt) {
        // The copy of the shared pointer lets the callback keep the clock alive by itself, while
        // tests go on changing the same clock object through the fixture.
        auto clock = clock_;
        writer_ = std::make_unique<IqWriter>(
            rate, lo, std::move(session),
            [this](const std::string& m, const std::string& level) { logs_.push_back(level + ": " + m); },
            [clock] {
                // The time is taken before the step is added, so the first reading is exactly what
                // the test set. With a start of 23:59:59 and a step of 7 s the readings are
                // 23:59:59, 00:00:06 and 00:00:13.
                const UtcTime t = clock->now;
                clock->calls.push_back(t);
                clock->now += clock->step;
                return t;
            });
        return *writer_;
    }

    // An empty output folder, nothing written, no clock reading yet.
    void start_afresh() {
        // The clock's time and step and the collected log lines stay as they are; a test that
        // needs them reset does that itself.
        fs::remove_all(out_);
        fs::create_directory(out_);
        written_.clear();
        clock_->calls.clear();
    }

    // Writes the blocks and remembers them for the content check.
    void write_blocks(IqWriter& w, int count, std::size_t size) {
        for (int i = 0; i < count; ++i) {
            // The index continues from the blocks already remembered, so several calls in one test
            // give one unbroken series of patterns. A failed assertion leaves only this helper,
            // not the test that called it, and the failed block is not remembered.
            const auto b = block(static_cast<int>(written_.size()), size);
            ASSERT_TRUE(w.write(b));
            written_.push_back(b);
        }
    }

    // Writes the blocks in calls of `batch` blocks (0: all in one call), with
    // a checkpoint after each call when asked; remembers them as written.
    void write_batched(IqWriter& w, const std::vector<std::vector<std::uint8_t>>& blocks, std::size_t batch,
                       bool checkpoints) {
        // The spans only view the caller's blocks, which must stay alive and unmoved until the
        // calls are done.
        std::vector<IqWriter::Block> spans;
        for (const auto& b : blocks) spans.emplace_back(b);
        // With no blocks and batch 0 the step is 0 too, but the loop is then never entered.
        // Otherwise the last call takes what remains: 190 blocks in batches of 7 would make 27
        // full calls and one of a single block.
        const std::size_t step = batch == 0 ? spans.size() : batch;
        for (std::size_t i = 0; i < spans.size(); i += step) {
            const auto part = std::span(spans).subspan(i, std::min(step, spans.size() - i));
            ASSERT_TRUE(w.write_blocks(part));
            // Blocks are remembered only after their call succeeded, batch by batch, so the record
            // matches the files even when a later batch fails.
            written_.insert(written_.end(), blocks.begin() + i, blocks.begin() + i + part.size());
            if (checkpoints) w.checkpoint();
        }
    }

    // The sample bytes of the files, in order, equal all blocks written.
    void expect_samples(const std::vector<fs::path>& files, std::size_t header) {
        // Strips the header from each file and joins the rest, so the check finds lost, repeated
        // or reordered bytes wherever the splits fell. It says nothing about where they fell;
        // tests check file sizes for that. The files must be passed in the order written.
        std::vector<std::uint8_t> all, expected;
        for (const auto& f : files) {
            const auto bytes = iqtest::read_file(f.string());
            ASSERT_GE(bytes.size(), header) << f;
            all.insert(all.end(), bytes.begin() + header, bytes.end());
        }
        for (const auto& b : written_) expected.insert(expected.end(), b.begin(), b.end());
        // Compared as a plain bool so that a mismatch prints the two sizes and not thousands of
        // bytes.
        EXPECT_TRUE(all == expected) << "sample bytes differ: " << all.size() << " vs " << expected.size();
    }

    fs::path root_, out_;
    std::optional<std::string> saved_home_;
    std::shared_ptr<FakeClock> clock_;
    std::unique_ptr<IqWriter> writer_;
    // One entry for each message logged, as the level, a colon and the text, for example one
    // starting "warning: File".
    std::vector<std::string> logs_;
    // The blocks expected on disk, in order. Tests that write directly fill it themselves; a block
    // whose write is meant to fail is left out.
    std::vector<std::vector<std::uint8_t>> written_;
};

// --- Settings ---------------------------------------------------------------

TEST_F(IqWriterTest, SplitLimitFromSettings) {
    struct Case {
        const char *split, *size, *time, *source, *width;
        std::int64_t limit;
    };
    // A size is counted in units of 2^30 bytes: 0.5 GB gives 536870912, and a size too large for
    // the type is held at INT64_MAX. A time becomes rate times seconds times frame size: 1500000 *
    // 600 * 4 = 3600000000 for one channel of 16 bits. Two channels of 24 bits make 12 bytes a
    // frame and so three times that; VHF at 24 bits for an hour gives 1500000 * 3600 * 6 =
    // 32400000000. Zero means no splitting.
    for (const Case& c : {
             Case{"No split", "4.0 GB", "10 Minutes", "HF1", "16-bit", 0},
             Case{"Split by size (Gigabytes)", "0.5 GB", "10 Minutes", "HF1", "16-bit", 536870912},
             Case{"Split by size (Gigabytes)", "4.0 GB", "10 Minutes", "HF1", "16-bit", 4294967296},
             Case{"Split by size (Gigabytes)", "16.0 GB", "10 Minutes", "HF1", "16-bit", 17179869184},
             Case{"Split by size (Gigabytes)", "1e30 GB", "10 Minutes", "HF1", "16-bit", INT64_MAX},
             Case{"Split by time (Minutes)", "4.0 GB", "10 Minutes", "HF1", "16-bit", 3600000000},
             Case{"Split by time (Minutes)", "4.0 GB", "10 Minutes", "HF1+2", "24-bit", 3600000000LL * 3},
             Case{"Split by time (Minutes)", "4.0 GB", "60 Minutes", "VHF", "24-bit", 32400000000},
             Case{"split by size (gigabytes)", "4.0 GB", "10 Minutes", "HF1", "16-bit", 0},  // exact texts only
         }) {
        set("path", "file_split", c.split);
        set("path", "file_split_size", c.size);
        set("path", "file_split_time", c.time);
        set("input", "signal_source", c.source);
        set("adc", "data_width", c.width);
        EXPECT_EQ(make().file_split_bytes_size(), c.limit) << c.split << " " << c.size << " " << c.time;
    }
    set("path", "file_split", "Split by size (Gigabytes)");
    // With splitting by size chosen, a text that does not begin with a finite number makes the
    // constructor throw, before a file or folder is involved. "nan GB" is in the list because it
    // does parse as a floating-point number.
    for (const char* bad : {"GB", "", "nan GB", "four GB"}) {
        set("path", "file_split_size", bad);
        EXPECT_THROW(make(), std::invalid_argument) << bad;
    }
    set("path", "file_split", "Split by time (Minutes)");
    // Minutes must be a whole number, unlike gigabytes, so 10.5 is refused and not rounded.
    for (const char* bad : {"10.5 Minutes", "Minutes", ""}) {
        set("path", "file_split_time", bad);
        EXPECT_THROW(make(), std::invalid_argument) << bad;
    }
}

// --- Names and folders ------------------------------------------------------

TEST_F(IqWriterTest, NamesFileInOutputFolder) {
    struct Case {
        const char *format, *source;
        const char* name;
    };
    // The extension follows the format and the trailing d marks the two-channel source. The last
    // case shows that the format text is matched exactly: "winrad" in lower case gives a Linrad
    // file.
    for (const Case& c : {Case{"Linrad", "HF1", "tqv650_20240131_235959_c1122500_s1500000.raw"},
                          Case{"Winrad", "HF2", "tqv650_20240131_235959_c1122500_s1500000.wav"},
                          Case{"Linrad", "HF1+2", "tqv650_20240131_235959_c1122500_s1500000d.raw"},
                          Case{"Winrad", "HF1+2", "tqv650_20240131_235959_c1122500_s1500000d.wav"},
                          Case{"winrad", "VHF", "tqv650_20240131_235959_c1122500_s1500000.raw"}}) {
        // The folder must be emptied for each case. The clock stands still, and the first and last
        // cases expect the same name, so a file left from the first would make the last one step
        // its time stamp and log a warning.
        fs::remove_all(out_);
        fs::create_directory(out_);
        set("path", "file_format", c.format);
        set("input", "signal_source", c.source);
        IqWriter& w = make();
        EXPECT_EQ(w.get_destination_path(), out_.string());
        // The path for tasks stays empty until a start succeeds, while the destination folder is
        // known from the settings at once.
        EXPECT_EQ(w.get_file_path_for_tasks(), "");
        const std::string path = (out_ / c.name).string();
        EXPECT_EQ(w.start(), std::make_pair(true, "Writing to file " + path + "."));
        EXPECT_EQ(w.get_destination_path(), out_.string());
        EXPECT_EQ(w.get_file_path_for_tasks(), path);
        w.stop();
        EXPECT_EQ(files_in(out_), std::vector<std::string>{c.name});
    }
    EXPECT_TRUE(logs_.empty());
}

TEST_F(IqWriterTest, NewSubFolderNamedAfterStartTime) {
    set("path", "create_sub_folder", true);
    set("path", "file_split", "Split by size (Gigabytes)");
    IqWriter& w = make(2000000, 7100000);
    const fs::path folder = out_ / "20240131_235959";
    const std::string path = (folder / "tqv650_20240131_235959_c7100000_s2000000.raw").string();
    EXPECT_EQ(w.start(), std::make_pair(true, "Writing to file " + path + "."));
    EXPECT_EQ(w.get_destination_path(), folder.string());
    // With splitting on there will be several files, so tasks get the folder that holds them all
    // and not the first file's path.
    EXPECT_EQ(w.get_file_path_for_tasks(), folder.string());  // split: the folder
    w.stop();
    EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(IqWriterTest, SessionSubFolderReusedOrReplaced) {
    set("path", "create_sub_folder", true);
    const fs::path session = out_ / "session";
    fs::create_directory(session);
    IqWriter& w = make(1500000, 1122500, session.string());
    EXPECT_TRUE(w.start().first);
    EXPECT_EQ(w.get_destination_path(), session.string());
    w.stop();
    // The existing session folder is used as it is: no time-stamped folder appears beside it, and
    // the file lies directly inside.
    EXPECT_EQ(files_in(out_), std::vector<std::string>{"session"});
    EXPECT_EQ(files_in(session).size(), 1u);

    // A session folder that has gone: a new time-stamped folder instead.
    IqWriter& w2 = make(1500000, 1122500, (out_ / "gone").string());
    EXPECT_TRUE(w2.start().first);
    EXPECT_EQ(w2.get_destination_path(), (out_ / "20240131_235959").string());
    w2.stop();

    // Switch off: the session folder is ignored.
    set("path", "create_sub_folder", false);
    clock_->now += seconds(5);
    IqWriter& w3 = make(1500000, 1122500, session.string());
    EXPECT_TRUE(w3.start().first);
    EXPECT_EQ(w3.get_destination_path(), out_.string());
    w3.stop();
}

TEST_F(IqWriterTest, StartFailuresLeaveNothingBehind) {
    set("path", "create_sub_folder", true);
    set("path", "file_format", "Winrad");

    // The time-stamped folder exists already: nothing is created in it.
    const fs::path taken = out_ / "20240131_235959";
    // The clock stands at 23:59:59, so this is exactly the name the writer will want. Unlike a
    // taken file name, a taken folder name is not stepped on; the start fails.
    fs::create_directory(taken);
    IqWriter& w = make();
    EXPECT_EQ(w.start(), std::make_pair(false, "Sub-folder " + taken.string() + " already exists."));
    EXPECT_FALSE(w.is_open());
    EXPECT_TRUE(fs::is_empty(taken));
    EXPECT_EQ(w.get_file_path_for_tasks(), "");
    w.stop();  // harmless
    // The folder has to go again, since the later cases run at the same clock time and expect to
    // create it themselves.
    fs::remove(taken);

    // The output folder is missing: it is never created.
    set("path", "output_path", (root_ / "missing").string());
    IqWriter& w2 = make();
    EXPECT_EQ(w2.start(),
              std::make_pair(false, "Failed to create folder " + (root_ / "missing" / "20240131_235959").string() +
                                        ": No such file or directory."));
    EXPECT_FALSE(fs::exists(root_ / "missing"));
    set("path", "output_path", out_.string());

    // The file cannot be created (no descriptor left): the new folder goes.
    {
        // dup returns the lowest free descriptor, so all numbers below it are in use. Closing it
        // and using that number as the limit makes the next open fail with "Too many open files",
        // while descriptors already open keep working. If 0 to 5 are open, dup gives 6 and the
        // limit becomes 6.
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        LimitGuard no_files(RLIMIT_NOFILE, static_cast<rlim_t>(lowest_free));
        IqWriter& w3 = make();
        const auto [ok, message] = w3.start();
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, "Failed to create file " +
                               (out_ / "20240131_235959" / "tqv650_20240131_235959_c1122500_s1500000.wav").string() +
                               ": Too many open files.");
    }
    // Listing a folder needs a descriptor itself, so this check has to wait until the guard has
    // restored the limit.
    EXPECT_TRUE(fs::is_empty(out_));

    // Same in the output folder itself: the output folder stays.
    set("path", "create_sub_folder", false);
    {
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        LimitGuard no_files(RLIMIT_NOFILE, static_cast<rlim_t>(lowest_free));
        EXPECT_FALSE(make().start().first);
    }
    EXPECT_TRUE(fs::is_directory(out_));

    // The header cannot be written (file-size limit below 216 bytes): the
    // file and the new folder are removed, no file stays open.
    set("path", "create_sub_folder", true);
    {
        // The limit of 100 bytes lies inside the 216-byte header, so creating the file succeeds
        // and writing to it does not. That is a later point of failure than in the cases above,
        // with an open file and possibly part of a header to take back.
        LimitGuard small_files(RLIMIT_FSIZE, 100);
        IqWriter& w4 = make();
        const auto [ok, message] = w4.start();
        EXPECT_FALSE(ok);
        EXPECT_NE(message.find("Failed to write file "), std::string::npos) << message;
        EXPECT_NE(message.find("File too large"), std::string::npos) << message;
        EXPECT_FALSE(w4.is_open());
        EXPECT_EQ(w4.get_file_path_for_tasks(), "");
    }
    EXPECT_TRUE(fs::is_empty(out_));
}

// A folder or file that cannot be created: the message keeps its text and
// gives the system's reason after the path, as the write errors do. Every
// case fails for root too.
TEST_F(IqWriterTest, CreationFailuresGiveTheSystemsReason) {
    // The temporary stream is closed at the end of this statement, so a regular file stands where
    // the cases below need a folder. It lies beside the output folder, not in it, which keeps the
    // final emptiness check valid.
    std::ofstream(root_ / "plain") << "a regular file";
    const std::string too_long(256, 'n');  // one more than a name may have
    const std::string stamp = "20240131_235959";
    const std::string name = "tqv650_20240131_235959_c1122500_s1500000.raw";
    const struct {
        const char* what;
        fs::path output;
        bool sub_folder;
        std::string message;
    } cases[] = {
        {"folder under a file", root_ / "plain", true,
         "Failed to create folder " + (root_ / "plain" / stamp).string() + ": Not a directory."},
        {"file under a file", root_ / "plain", false,
         "Failed to create file " + (root_ / "plain" / name).string() + ": Not a directory."},
        {"folder name too long", out_ / too_long, true,
         "Failed to create folder " + (out_ / too_long / stamp).string() + ": File name too long."},
        {"file name too long", out_ / too_long, false,
         "Failed to create file " + (out_ / too_long / name).string() + ": File name too long."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set("path", "output_path", c.output.string());
        set("path", "create_sub_folder", c.sub_folder);
        IqWriter& w = make();
        EXPECT_EQ(w.start(), std::make_pair(false, c.message));
        EXPECT_FALSE(w.is_open());
    }
    EXPECT_TRUE(fs::is_empty(out_));
}

// --- Headers written by the writer ----------------------------------------

TEST_F(IqWriterTest, EmptyWinradFileIsFinalised) {
    set("path", "file_format", "Winrad");
    set("adc", "data_width", "24-bit");
    set("input", "signal_source", "HF1+2");
    IqWriter& w = make(1000000, 14200000);
    ASSERT_TRUE(w.start().first);
    w.stop();
    EXPECT_FALSE(w.is_open());
    const auto bytes = iqtest::read_file(w.file_path());
    ASSERT_EQ(bytes.size(), 216u);
    const auto h = iqtest::parse_winrad(bytes);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->tags_ok);
    // The RIFF size leaves out the first 8 bytes of the file: 216 - 8 = 208 when no samples
    // follow.
    EXPECT_EQ(h->riff_size, 208u);
    EXPECT_EQ(h->data_size, 0u);
    EXPECT_EQ(h->channels, 4);
    EXPECT_EQ(h->block_align, 12);
    EXPECT_EQ(h->bits, 24);
    EXPECT_EQ(h->byte_rate, 12000000u);
    EXPECT_EQ(h->centre_frequency, 14200000u);
    // The fields are year, month, weekday, day, hour, minute, second and millisecond. The weekday
    // counts from Sunday as 0, so Wednesday is 3, and 123456 microseconds are cut to 123 ms.
    EXPECT_EQ(h->start, (iqtest::TimeRecord{2024, 1, 3, 31, 23, 59, 59, 123}));
    EXPECT_EQ(h->stop, h->start);
    EXPECT_EQ(h->next_name, "");
    EXPECT_EQ(h->previous_name, "");
    iqtest::check_wav_with_readers(w.file_path(), 4, 1000000, 24, 0);
}

TEST_F(IqWriterTest, WinradStopTimeCrossesMidnight) {
    set("path", "file_format", "Winrad");
    IqWriter& w = make(1000, 1122500);
    ASSERT_TRUE(w.start().first);
    write_blocks(w, 3, 4000);  // 3000 frames at 1000 Hz: 3 s
    w.stop();
    const auto h = iqtest::parse_winrad(iqtest::read_file(w.file_path()));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->data_size, 12000u);
    EXPECT_EQ(h->riff_size, 12208u);
    // The stop time is the start plus the frames written, 12000 / 4 / 1000 = 3 s, and not a clock
    // reading: the clock stands still here and would still give 23:59:59. All parts of the date
    // have to carry over with it.
    EXPECT_EQ(h->stop, (iqtest::TimeRecord{2024, 2, 4, 1, 0, 0, 2, 123}));  // Thursday 1 February
    expect_samples({w.file_path()}, 216);
    iqtest::check_wav_with_readers(w.file_path(), 2, 1000, 16, 3000);
}

TEST_F(IqWriterTest, LinradHeaderWithTheStartTimeAndUntouchedAtStop) {
    set("input", "signal_source", "HF1+2");
    set("adc", "data_width", "24-bit");
    // Successive readings differ, so the header's time can be compared with the very first one.
    clock_->step = milliseconds(250);
    IqWriter& w = make(1500000, 145000000);
    ASSERT_TRUE(w.start().first);
    write_blocks(w, 2, 1200);
    w.stop();
    const auto bytes = iqtest::read_file(w.file_path());
    // The 41-byte header and two blocks of 1200 bytes, 100 frames each at 12 bytes. Nothing is
    // added when the file is closed.
    ASSERT_EQ(bytes.size(), 41u + 2400u);
    const auto h = iqtest::parse_linrad(bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->proprietary, 0xFFFFFFFFu);
    // The file's start time, as in a Winrad header.
    ASSERT_GE(clock_->calls.size(), 1u);
    EXPECT_EQ(h->time, iq_header::epoch_seconds(clock_->calls[0]));
    EXPECT_EQ(h->passband_center_mhz, 145.0);
    EXPECT_EQ(h->one, 1u);
    EXPECT_EQ(h->rx_input_mode, 47u);
    EXPECT_EQ(h->rx_rf_channels, 2u);
    EXPECT_EQ(h->rx_ad_channels, 4u);
    EXPECT_EQ(h->rx_ad_speed_hz, 1500000u);
    EXPECT_EQ(h->save_init_flag, 0);
    expect_samples({w.file_path()}, 41);
}

// --- Splitting --------------------------------------------------------------

TEST_F(IqWriterTest, SplitBySizeKeepsEachFileWithinLimit) {
    // 2^-14 GB = 65536 bytes = 216 + 5 blocks of 13064: the fifth block
    // reaches the limit exactly and stays, the sixth starts a new file.
    set("path", "file_format", "Winrad");
    set("path", "file_split", "Split by size (Gigabytes)");
    set("path", "file_split_size", "0.00006103515625 GB");
    set("path", "create_sub_folder", true);
    // The start reads 23:59:59, and the two splits read 00:00:06 and 00:00:13. Those times are
    // expected in the names further down, so the clock must be read once for each file and not for
    // each block.
    clock_->step = seconds(7);
    IqWriter& w = make(100000, 1122500);
    ASSERT_EQ(w.file_split_bytes_size(), 65536);
    ASSERT_TRUE(w.start().first);
    const fs::path folder = w.get_destination_path();
    EXPECT_EQ(w.get_file_path_for_tasks(), folder.string());
    std::vector<fs::path> files{w.file_path()};
    for (int i = 0; i < 12; ++i) {
        write_blocks(w, 1, 13064);
        // A split happens inside the write call, before the block is stored, so the path changes
        // with the first block that no longer fits. Comparing after each single block catches
        // every new file.
        if (files.back() != fs::path(w.file_path())) files.push_back(w.file_path());
    }
    w.stop();
    ASSERT_EQ(files.size(), 3u);  // 5 + 5 + 2 blocks
    EXPECT_EQ(files_in(folder).size(), 3u);
    EXPECT_EQ(w.get_file_path_for_tasks(), folder.string());
    // Data bytes without headers. The first two files hold 65320 bytes, which with 216 is 65536,
    // the limit itself; the last takes the two blocks left over. Divided by the 4-byte frame they
    // give the frame counts, 16330 for a full file.
    const std::uint32_t sizes[] = {5 * 13064, 5 * 13064, 2 * 13064};
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].string());
        EXPECT_LE(fs::file_size(files[i]), 65536u);
        const auto h = iqtest::parse_winrad(iqtest::read_file(files[i].string()));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->data_size, sizes[i]);
        EXPECT_EQ(h->riff_size, sizes[i] + 208);
        // Name chain: previous and next names of the neighbours, empty at the ends.
        EXPECT_EQ(h->previous_name, i == 0 ? "" : files[i - 1].filename().string());
        EXPECT_EQ(h->next_name, i + 1 == files.size() ? "" : files[i + 1].filename().string());
        iqtest::check_wav_with_readers(files[i].string(), 2, 100000, 16, sizes[i] / 4);
    }
    // Each new file starts at the clock time of its split.
    EXPECT_EQ(files[1].filename().string(), "tqv650_20240201_000006_c1122500_s100000.wav");
    EXPECT_EQ(files[2].filename().string(), "tqv650_20240201_000013_c1122500_s100000.wav");
    expect_samples(files, 216);
    EXPECT_TRUE(logs_.empty());
}

TEST_F(IqWriterTest, LimitBelowHeaderPlusBlockGivesFileEachBlock) {
    set("path", "file_format", "Winrad");
    set("path", "file_split", "Split by size (Gigabytes)");
    set("path", "file_split_size", "0.000001 GB");  // 1073 bytes
    clock_->step = seconds(1);
    // Header and block make 2216 bytes, over the limit of 1073 even in an empty file. The writer
    // then splits once and stores the block in the new file whatever its size; it does not go on
    // splitting. Three blocks thus give a first file with only a header and three of 2216 bytes.
    IqWriter& w = make(48000, 1000000);
    ASSERT_TRUE(w.start().first);
    std::vector<fs::path> files{w.file_path()};
    for (int i = 0; i < 3; ++i) {
        write_blocks(w, 1, 2000);
        // Added without comparing paths, since here each block starts a new file.
        files.push_back(w.file_path());
    }
    w.stop();
    ASSERT_EQ(files_in(out_).size(), 4u);
    const auto first = iqtest::parse_winrad(iqtest::read_file(files[0].string()));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data_size, 0u);  // header alone
    EXPECT_EQ(first->next_name, files[1].filename().string());
    iqtest::check_wav_with_readers(files[0].string(), 2, 48000, 16, 0);
    for (std::size_t i = 1; i < files.size(); ++i) {
        EXPECT_EQ(fs::file_size(files[i]), 2216u);
    }
    expect_samples(files, 216);
}

TEST_F(IqWriterTest, SplitByTimeCountsHeaderAndUsesSplitTime) {
    // 1 minute at 100 Hz, one channel of 16-bit samples: 24000 bytes.
    // Blocks of 4000 bytes (10 s): 216 + 5 blocks fit, the sixth splits.
    set("path", "file_split", "Split by time (Minutes)");
    set("path", "file_split_time", "1 Minutes");
    for (const char* format : {"Winrad", "Linrad"}) {
        SCOPED_TRACE(format);
        start_afresh();
        // The start reads 23:59:30 and the split, 61 s on, 00:00:31. The data of the first file
        // ends at 23:59:30 + 50 s = 00:00:20, so the split's clock time and the first file's stop
        // time cannot be mistaken for each other.
        clock_->now = at(2024, 1, 31, 23, 59, 30);
        clock_->step = seconds(61);
        set("path", "file_format", format);
        IqWriter& w = make(100, 1122500);
        ASSERT_EQ(w.file_split_bytes_size(), 24000);
        ASSERT_TRUE(w.start().first);
        std::vector<fs::path> files{w.file_path()};
        for (int i = 0; i < 7; ++i) {
            write_blocks(w, 1, 4000);
            if (files.back() != fs::path(w.file_path())) files.push_back(w.file_path());
        }
        w.stop();
        ASSERT_EQ(files.size(), 2u);
        const std::size_t header = std::string(format) == "Winrad" ? 216 : 41;
        // Six blocks are exactly 24000 bytes, so they would fit if only samples counted. The
        // header tips it, 24216 or 24041 bytes, and the sixth block goes to the next file along
        // with the seventh.
        EXPECT_EQ(fs::file_size(files[0]), header + 5 * 4000);
        EXPECT_EQ(fs::file_size(files[1]), header + 2 * 4000);
        expect_samples(files, header);
        if (header == 216) {
            const auto h0 = iqtest::parse_winrad(iqtest::read_file(files[0].string()));
            const auto h1 = iqtest::parse_winrad(iqtest::read_file(files[1].string()));
            ASSERT_TRUE(h0 && h1);
            EXPECT_EQ(h0->stop, (iqtest::TimeRecord{2024, 2, 4, 1, 0, 0, 20, 0}));  // 50 s of data
            // The second file starts at the split's clock time, not at the first's stop time.
            EXPECT_EQ(h1->start, (iqtest::TimeRecord{2024, 2, 4, 1, 0, 0, 31, 0}));
            EXPECT_EQ(h1->stop, (iqtest::TimeRecord{2024, 2, 4, 1, 0, 0, 51, 0}));
            iqtest::check_wav_with_readers(files[0].string(), 2, 100, 16, 5000);
        } else {
            // Linrad: the time field of the split file is the clock at the split.
            const auto h1 = iqtest::parse_linrad(iqtest::read_file(files[1].string()));
            ASSERT_TRUE(h1);
            EXPECT_EQ(h1->time, iq_header::epoch_seconds(at(2024, 2, 1, 0, 0, 31)));
        }
    }
}

// Told when each block was received (its last sample had arrived), the
// writer starts each file at the time of its first sample: the receive time
// of its first block less that block's duration. The clock is not asked.
TEST_F(IqWriterTest, FilesStartWhenTheirFirstSampleCame) {
    // 100 Hz, one channel of 16-bit samples: a block of 400 bytes lasts 1 s.
    // "0.000001 GB" is 1073 bytes: 216 + 2 blocks fit, the third splits.
    set("path", "file_split", "Split by size (Gigabytes)");
    set("path", "file_split_size", "0.000001 GB");
    // The half second keeps the start away from a whole second, so names, which drop the fraction,
    // and Winrad records, which keep milliseconds, are tested apart.
    const UtcTime t0 = at(2024, 1, 31, 23, 59, 58, 500000);
    // Block i is received at the end of its second, a few ms late.
    const int late_ms[] = {3, 11, 5, 0, 9, 2};
    std::vector<UtcTime> received;
    for (int i = 0; i < 6; ++i) received.push_back(t0 + seconds(i + 1) + milliseconds(late_ms[i]));
    // The files begin with blocks 0, 2 and 4. Block 2 is received at t0 + 3 s + 5 ms and lasts 1
    // s, so its file starts at t0 + 2 s + 5 ms. The delays of blocks 1, 3 and 5 must have no
    // effect.
    const std::vector<UtcTime> starts = {t0 + milliseconds(3), t0 + seconds(2) + milliseconds(5),
                                         t0 + seconds(4) + milliseconds(9)};
    const iqtest::TimeRecord start_records[] = {
        {2024, 1, 3, 31, 23, 59, 58, 503}, {2024, 2, 4, 1, 0, 0, 0, 505}, {2024, 2, 4, 1, 0, 0, 2, 509}};
    // Each stop is the file's own start plus 2 s of samples. It need not meet the next start: the
    // first file ends at .503 and the second begins at .505, because the two receive times were
    // late by different amounts.
    const iqtest::TimeRecord stop_records[] = {
        {2024, 2, 4, 1, 0, 0, 0, 503}, {2024, 2, 4, 1, 0, 0, 2, 505}, {2024, 2, 4, 1, 0, 0, 4, 509}};
    for (const char* format : {"Winrad", "Linrad"}) {
        SCOPED_TRACE(format);
        start_afresh();
        set("path", "file_format", format);
        IqWriter& w = make(100, 1122500);
        std::vector<std::vector<std::uint8_t>> blocks;
        std::vector<IqWriter::Block> spans;
        for (int i = 0; i < 6; ++i) blocks.push_back(block(i, 400));
        for (const auto& b : blocks) spans.emplace_back(b);
        EXPECT_EQ(w.first_sample_time(400, received[0]), starts[0]);
        // The start time is passed in here, computed from the first block's receive time. Without
        // it start would ask the clock, and the check for an unused clock at the end of the loop
        // would fail.
        ASSERT_TRUE(w.start(w.first_sample_time(400, received[0])).first);
        // In two calls, the second beginning with a block that splits.
        ASSERT_TRUE(w.write_blocks(std::span(spans).first(2), std::span(received).first(2)));
        ASSERT_TRUE(w.write_blocks(std::span(spans).subspan(2), std::span(received).subspan(2)));
        w.stop();
        // These blocks did not go through the fixture's helpers, so the content check has to be
        // told about them.
        written_ = blocks;
        const std::string ext = std::string(format) == "Winrad" ? ".wav" : ".raw";
        EXPECT_EQ(files_in(out_), (std::vector<std::string>{"tqv650_20240131_235958_c1122500_s100" + ext,
                                                            "tqv650_20240201_000000_c1122500_s100" + ext,
                                                            "tqv650_20240201_000002_c1122500_s100" + ext}));
        std::vector<fs::path> paths;
        for (const auto& name : files_in(out_)) paths.push_back(out_ / name);
        expect_samples(paths, ext == ".wav" ? 216 : 41);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i].string());
            const auto bytes = iqtest::read_file(paths[i].string());
            if (ext == ".wav") {
                const auto h = iqtest::parse_winrad(bytes);
                ASSERT_TRUE(h);
                EXPECT_EQ(h->start, start_records[i]);
                EXPECT_EQ(h->stop, stop_records[i]);
            } else {
                const auto h = iqtest::parse_linrad(bytes);
                ASSERT_TRUE(h);
                EXPECT_EQ(h->time, iq_header::epoch_seconds(starts[i]));
            }
        }
        EXPECT_TRUE(clock_->calls.empty());
    }
}

// --- Name collisions ----------------------------------------------------------

TEST_F(IqWriterTest, TakenNameStepsTimeStampAndKeepsExistingFile) {
    set("path", "file_format", "Winrad");
    // Exactly the name the clock gives, so the writer finds it taken. It moves the stamp in the
    // name on by one second, from 23:59:59 to 00:00:00 of the next day.
    const fs::path existing = out_ / "tqv650_20240131_235959_c1122500_s1500000.wav";
    std::ofstream(existing) << "an earlier recording";
    IqWriter& w = make();
    const fs::path stepped = out_ / "tqv650_20240201_000000_c1122500_s1500000.wav";
    EXPECT_EQ(w.start(), std::make_pair(true, "Writing to file " + stepped.string() + "."));
    w.stop();
    // The text written above has 20 characters; the earlier file was neither truncated nor
    // appended to.
    EXPECT_EQ(iqtest::read_file(existing.string()).size(), 20u);
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_EQ(logs_[0],
              "warning: File " + existing.string() + " already exists; writing to " + stepped.string() + " instead.");
    // The header keeps the real start time.
    const auto h = iqtest::parse_winrad(iqtest::read_file(stepped.string()));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->start, (iqtest::TimeRecord{2024, 1, 3, 31, 23, 59, 59, 123}));
}

TEST_F(IqWriterTest, SplitsWithinOneSecondGetDistinctNames) {
    set("path", "file_format", "Winrad");
    set("path", "file_split", "Split by size (Gigabytes)");
    set("path", "file_split_size", "0.000001 GB");  // 1073 bytes: one block a file
    IqWriter& w = make(1500000, 1122500);           // the clock stands still
    ASSERT_TRUE(w.start().first);
    std::vector<fs::path> files{w.file_path()};
    for (int i = 0; i < 3; ++i) {
        write_blocks(w, 1, 1000);
        if (files.back() != fs::path(w.file_path())) files.push_back(w.file_path());
    }
    w.stop();
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files_in(out_).size(), 4u);
    // All four files want the stamp 23:59:59. The first gets it and the others end up at 00:00:00,
    // 00:00:01 and 00:00:02.
    EXPECT_EQ(files[3].filename().string(), "tqv650_20240201_000002_c1122500_s1500000.wav");
    // One warning for each file that had to take another name, however far its stamp moved.
    EXPECT_EQ(logs_.size(), 3u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto h = iqtest::parse_winrad(iqtest::read_file(files[i].string()));
        ASSERT_TRUE(h);
        // The links must hold the names really used after stepping, so the header of a finished
        // file can be completed only once the next file's name is settled.
        EXPECT_EQ(h->next_name, i + 1 == files.size() ? "" : files[i + 1].filename().string());
        EXPECT_EQ(h->previous_name, i == 0 ? "" : files[i - 1].filename().string());
    }
    expect_samples(files, 216);
}

// --- Write failures -------------------------------------------------------------

TEST_F(IqWriterTest, WriteFailureKeepsEverythingBeforeIt) {
    set("path", "file_format", "Winrad");
    IqWriter& w = make(1000, 1122500);
    ASSERT_TRUE(w.start().first);
    {
        // Room for the header, three blocks and half of a fourth.
        LimitGuard small_files(RLIMIT_FSIZE, 216 + 3 * 4000 + 2000);
        write_blocks(w, 3, 4000);
        try {
            // Written directly, so that this block does not enter the record of expected samples.
            w.write(block(99, 4000));
            ADD_FAILURE() << "write past the file-size limit succeeded";
        } catch (const IqWriterError& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to write file " + w.file_path() + ": File too large.");
        }
        // A failed write closes the writer for good: later writes throw, and stop does nothing
        // harmful.
        EXPECT_FALSE(w.is_open());
        EXPECT_THROW(w.write(block(100, 4000)), IqWriterError);
    }
    EXPECT_NO_THROW(w.stop());
    const auto bytes = iqtest::read_file(w.file_path());
    // The torn part of the fourth block is cut off again, so the file ends on a whole block and
    // the header's 12000 data bytes agree with its length.
    EXPECT_EQ(bytes.size(), 216u + 3 * 4000);
    const auto h = iqtest::parse_winrad(bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->data_size, 12000u);
    EXPECT_EQ(h->stop, (iqtest::TimeRecord{2024, 2, 4, 1, 0, 0, 2, 123}));
    expect_samples({w.file_path()}, 216);
    iqtest::check_wav_with_readers(w.file_path(), 2, 1000, 16, 3000);
}

TEST_F(IqWriterTest, FailedSplitFinalisesCurrentFile) {
    set("path", "file_format", "Winrad");
    set("path", "file_split", "Split by size (Gigabytes)");
    set("path", "file_split_size", "0.00001 GB");  // 10737 bytes: two 4000-byte blocks a file
    clock_->step = seconds(1);
    IqWriter& w = make(1000, 1122500);
    ASSERT_TRUE(w.start().first);
    write_blocks(w, 2, 4000);
    const std::string first = w.file_path();
    std::exception_ptr error;  // released after the limit is restored
    {
        // The same way of using up the descriptors as in the start failures. The current file
        // keeps its descriptor, so it can still be finalised while a new one cannot be opened.
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        LimitGuard no_files(RLIMIT_NOFILE, static_cast<rlim_t>(lowest_free));
        try {
            w.write(block(7, 4000));
        } catch (...) {
            error = std::current_exception();
        }
    }
    ASSERT_TRUE(error);
    try {
        // An exception of another type is not caught here and so fails the test.
        std::rethrow_exception(error);
    } catch (const IqWriterError& e) {
        // Searching backwards from position 0 tests whether the message starts with this text. The
        // prefix ends after the date, as the split's time of day is of no interest here.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to create file " + (out_ / "tqv650_20240201_").string(), 0), 0u)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("Too many open files"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(w.is_open());
    EXPECT_EQ(files_in(out_).size(), 1u);
    const auto h = iqtest::parse_winrad(iqtest::read_file(first));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->data_size, 8000u);
    // The failed file's name must not stay behind in the finished header, or a reader would look
    // for a file that does not exist.
    EXPECT_EQ(h->next_name, "");  // no file follows
    expect_samples({first}, 216);
    iqtest::check_wav_with_readers(first, 2, 1000, 16, 2000);
}

TEST_F(IqWriterTest, FailedHeaderOfSplitFileKeepsPreviousFile) {
    // The new file's header cannot be written (its start time lies before
    // what the time record holds); the finished file stays whole and the new
    // one is removed.
    set("path", "file_format", "Winrad");
    set("path", "file_split", "Split by size (Gigabytes)");
    set("path", "file_split_size", "0.00001 GB");  // 10737 bytes: two 4000-byte blocks a file
    IqWriter& w = make(1000, 1122500);
    ASSERT_TRUE(w.start().first);
    write_blocks(w, 2, 4000);
    const std::string first = w.file_path();
    // Set after the first file is under way, so only the split sees it. The new file can be
    // created, but its start time has no valid form in the header, which makes this a failure
    // between opening and the first sample.
    clock_->now = at(-1, 1, 1, 0, 0, 0);
    EXPECT_THROW(w.write(block(7, 4000)), IqWriterError);
    EXPECT_FALSE(w.is_open());
    EXPECT_THROW(w.write(block(8, 4000)), IqWriterError);
    EXPECT_NO_THROW(w.stop());
    EXPECT_EQ(files_in(out_), std::vector<std::string>{fs::path(first).filename().string()});
    const auto h = iqtest::parse_winrad(iqtest::read_file(first));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->data_size, 8000u);
    expect_samples({first}, 216);
}

TEST_F(IqWriterTest, FullDiskAtASplitLeavesNoSplitFileWithoutSamples) {
    // A file size limit just past a header: the new file gets its header,
    // but its first block fails as on a full disk.
    for (const auto& [format, header] : {std::pair{"Winrad", 216}, std::pair{"Linrad", 41}}) {
        SCOPED_TRACE(format);
        fs::remove_all(out_);
        fs::create_directory(out_);
        written_.clear();
        set("path", "file_format", format);
        set("path", "file_split", "Split by size (Gigabytes)");
        set("path", "file_split_size", "0.00001 GB");  // 10737 bytes: two 4000-byte blocks a file
        clock_->step = seconds(1);
        IqWriter& w = make(1000, 1122500);
        ASSERT_TRUE(w.start().first);
        write_blocks(w, 2, 4000);
        const std::string first = w.file_path();
        {
            // The limit is checked where a write lands, not against the length a file already has.
            // The first file, over 8000 bytes long, can thus still have its header rewritten near
            // the start, while the new file has room for its header and 100 bytes of samples.
            LimitGuard small_files(RLIMIT_FSIZE, static_cast<rlim_t>(header + 100));
            EXPECT_THROW(w.write(block(7, 4000)), IqWriterError);
        }
        EXPECT_FALSE(w.is_open());
        // The new file and the 100 bytes it may have received are gone: a split file remains only
        // if it holds at least one whole block.
        EXPECT_EQ(files_in(out_), std::vector<std::string>{fs::path(first).filename().string()});
        expect_samples({first}, static_cast<std::size_t>(header));
        writer_.reset();
    }
}

TEST_F(IqWriterTest, FolderNameWithNulIsRefusedBeforeAnythingIsCreated) {
    using namespace std::string_literals;
    // The string literals below carry the s suffix to keep the bytes after the null. A system call
    // would stop at the null and use the shorter path, so the folder created would not be the one
    // the setting names.
    for (const bool sub_folder : {false, true}) {
        set("path", "create_sub_folder", sub_folder);
        set("path", "output_path", (out_ / "dir").string() + "\0/../evil"s);
        const auto [ok, message] = make().start();
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, "Invalid output folder: the folder name holds a null character.");
        EXPECT_FALSE(writer_->is_open());
        EXPECT_TRUE(files_in(out_).empty());
    }
    set("path", "output_path", out_.string());
    // The loop ended with sub-folders switched on, so the session folder is in use here and its
    // name has to pass the same test.
    const auto [ok, message] = make(1500000, 1122500, out_.string() + "\0x"s).start();
    EXPECT_FALSE(ok) << message;
    EXPECT_TRUE(files_in(out_).empty());
}

TEST_F(IqWriterTest, DroppedWriterFinalisesItsFile) {
    set("path", "file_format", "Winrad");
    std::string path;
    {
        IqWriter& w = make(1000, 1122500);
        ASSERT_TRUE(w.start().first);
        write_blocks(w, 2, 400);
        path = w.file_path();
        // No stop was called: the destructor alone has to write the final sizes. The reference
        // above is dead from here on, which the inner scope keeps from mattering.
        writer_.reset();
    }
    const auto h = iqtest::parse_winrad(iqtest::read_file(path));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->data_size, 800u);
    iqtest::check_wav_with_readers(path, 2, 1000, 16, 200);
}

// --- Batched writes ------------------------------------------------------------

// The files of a folder: names and bytes, sorted by name.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> contents(const fs::path& dir) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    for (const auto& name : files_in(dir)) files.emplace_back(name, iqtest::read_file((dir / name).string()));
    return files;
}

// Block i has the given size and the pattern of index i, so the same sizes always produce the same
// bytes and runs can be compared.
std::vector<std::vector<std::uint8_t>> blocks_of(const std::vector<std::size_t>& sizes) {
    std::vector<std::vector<std::uint8_t>> blocks;
    for (std::size_t i = 0; i < sizes.size(); ++i) blocks.push_back(block(static_cast<int>(i), sizes[i]));
    return blocks;
}

TEST_F(IqWriterTest, BatchesAndCheckpointsLeaveTheFilesOfSingleWrites) {
    // Sizes that vary, so that splits fall inside batches, then blocks of a
    // transfer's size, more than one kernel write takes: each split case
    // gives every one of those a file of its own.
    std::vector<std::size_t> sizes;
    // The sizes run from 400 to 2800 bytes and repeat every seven blocks. The pattern does not
    // line up with the 21474-byte limit or with a batch of five.
    for (int i = 0; i < 150; ++i) sizes.push_back(std::size_t{400} * (1 + i % 7));
    sizes.insert(sizes.end(), 40, 65280);
    const auto blocks = blocks_of(sizes);
    struct Variant {
        std::size_t batch;  // 0: all blocks in one call
        bool checkpoints;
    };
    // The first variant, one block a call and no checkpoints, is the reference for the others and
    // has to stay in front.
    const Variant variants[] = {{1, false}, {0, false}, {5, true}, {1, true}};
    for (const char* format : {"Winrad", "Linrad"}) {
        for (const char* split : {"No split", "Split by size (Gigabytes)"}) {
            SCOPED_TRACE(std::string(format) + ", " + split);
            set("path", "file_format", format);
            set("path", "file_split", split);
            set("path", "file_split_size", "0.00002 GB");  // 21474 bytes
            std::vector<std::pair<std::string, std::vector<std::uint8_t>>> reference;
            for (std::size_t v = 0; v < std::size(variants); ++v) {
                // The name joins format, first letter of the split setting and variant number,
                // such as WinradS2, so each run has an empty folder and no name is taken.
                const fs::path dir = out_ / (std::string(format) + split[0] + std::to_string(v));
                fs::create_directory(dir);
                set("path", "output_path", dir.string());
                // Each variant must see the same times, as names and headers are compared byte for
                // byte. In the split runs an extra clock reading, say in a checkpoint, would shift
                // the later stamps by a second and show up as a difference.
                clock_->now = at(2024, 1, 31, 23, 59, 59, 123456);
                clock_->step = seconds(1);
                written_.clear();
                IqWriter& w = make(100000, 1122500);
                ASSERT_TRUE(w.start().first);
                write_batched(w, blocks, variants[v].batch, variants[v].checkpoints);
                w.stop();
                const auto files = contents(dir);
                if (v == 0) {
                    reference = files;
                    if (std::string(split) == "No split") {
                        EXPECT_EQ(files.size(), 1u);
                    } else {
                        // The 150 small blocks hold 237600 bytes, which need at least 12 files of
                        // 21474, and the 40 large ones take a file each: at least 52.
                        EXPECT_GT(files.size(), 50u);  // a file for each large block, and some
                    }
                    // The reference itself is the recording.
                    std::vector<fs::path> paths;
                    for (const auto& f : files) paths.push_back(dir / f.first);
                    expect_samples(paths, std::string(format) == "Winrad" ? 216 : 41);
                } else {
                    EXPECT_TRUE(files == reference)
                        << "batch " << variants[v].batch << ", checkpoints " << variants[v].checkpoints;
                }
            }
        }
    }
}

TEST_F(IqWriterTest, BatchedWriteFailsAsSingleWritesDo) {
    // File-size limits stand in for a full disk. Limits count from the
    // header's end; blocks before `limit_after` are written before the limit.
    struct Case {
        const char* what;
        const char* split;
        std::vector<std::size_t> sizes;
        std::size_t limit_after;
        rlim_t limit;
    };
    // Case one tears the fourth block after 2000 bytes. In case two the third block ends on the
    // limit and the fourth gets no byte. In case three the first two blocks fill a file, the third
    // starts another, and the 4500-byte block, which the split limit would still allow, runs past
    // 8000 bytes of samples. In case four two blocks are written without a limit, then the third
    // splits into a file with room for 100 bytes of samples.
    const Case cases[] = {
        {"a block torn inside the batch", "No split", {4000, 4000, 4000, 4000, 4000, 4000}, 0, 3 * 4000 + 2000},
        {"the limit at a block boundary", "No split", {4000, 4000, 4000, 4000, 4000, 4000}, 0, 3 * 4000},
        {"a split inside the batch, then a torn block",
         "Split by size (Gigabytes)",
         {4000, 4000, 4000, 4500, 4000},
         0,
         2 * 4000},
        {"a split file that gets no sample", "Split by size (Gigabytes)", {4000, 4000, 4000, 4000}, 2, 100},
    };
    for (const Case& c : cases) {
        for (const auto& [format, header] : {std::pair{"Winrad", 216}, std::pair{"Linrad", 41}}) {
            SCOPED_TRACE(std::string(c.what) + ", " + format);
            set("path", "file_format", format);
            set("path", "file_split", c.split);
            set("path", "file_split_size", "0.00001 GB");  // 10737 bytes
            const auto blocks = blocks_of(c.sizes);
            std::vector<IqWriter::Block> spans(blocks.begin(), blocks.end());
            std::string messages[2];
            std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files[2];
            // Single writes come first, and the flag also serves as the array index: 0 for single,
            // 1 for batched.
            for (const bool batched : {false, true}) {
                // The folder depends on format and mode but not on the case, so files of earlier
                // cases stay in it and taken names step on. Both modes pass through the same cases
                // in the same order, so the two folders still have to match.
                const fs::path dir = out_ / (std::string(format) + (batched ? "batched" : "single"));
                fs::create_directory(dir);
                set("path", "output_path", dir.string());
                clock_->now = at(2024, 1, 31, 23, 59, 59, 123456);
                clock_->step = seconds(1);
                IqWriter& w = make(1000, 1122500);
                ASSERT_TRUE(w.start().first);
                // For the cases with no blocks before the limit this passes an empty span, which
                // has to succeed and write nothing.
                ASSERT_TRUE(w.write_blocks(std::span(spans).first(c.limit_after)));
                const auto rest = std::span(spans).subspan(c.limit_after);
                try {
                    // Being local to the try block, the guard has restored the limit before the
                    // handler runs.
                    LimitGuard small_files(RLIMIT_FSIZE, static_cast<rlim_t>(header) + c.limit);
                    if (batched) {
                        w.write_blocks(rest);
                    } else {
                        for (const auto& b : rest) w.write(b);
                    }
                    ADD_FAILURE() << "write past the file-size limit succeeded";
                } catch (const IqWriterError& e) {
                    messages[batched] = e.what();
                    // The two modes write to different folders, so the folder is cut out of the
                    // message; the rest, file name included, must be equal.
                    const auto at_dir = messages[batched].find(dir.string());
                    if (at_dir != std::string::npos) messages[batched].erase(at_dir, dir.string().size());
                }
                EXPECT_FALSE(w.is_open());
                EXPECT_THROW(w.write(spans[0]), IqWriterError);
                EXPECT_NO_THROW(w.stop());
                files[batched] = contents(dir);
            }
            EXPECT_NE(messages[0].find(": File too large."), std::string::npos) << messages[0];
            EXPECT_EQ(messages[1], messages[0]);
            EXPECT_TRUE(files[1] == files[0]);
            ASSERT_FALSE(files[0].empty());
            // Every file ends after its last whole block.
            for (const auto& [name, bytes] : files[0]) {
                // Holds for the 4500-byte block as well, since it is never stored whole and must
                // leave no part behind.
                EXPECT_EQ((bytes.size() - header) % 4000, 0u) << name << " " << bytes.size();
                if (header == 216) {
                    EXPECT_EQ(iqtest::parse_winrad(bytes)->data_size, bytes.size() - 216) << name;
                }
            }
        }
    }
}

// --- A file cut short, a file deleted ---------------------------------------------

// A recording killed after a status run: the header describes what was
// written up to it, the blocks after it lie behind the described data, and
// the file reads cleanly. A Linrad header is never touched.
TEST_F(IqWriterTest, KilledWriterLeavesAFileThatReadsCleanly) {
    for (const auto& [format, header] : {std::pair{"Winrad", 216}, std::pair{"Linrad", 41}}) {
        SCOPED_TRACE(format);
        set("path", "file_format", format);
        set("path", "output_path", (out_ / format).string());
        fs::create_directory(out_ / format);
        const auto blocks = blocks_of({4000, 4000, 4000, 4000, 4000});
        std::vector<IqWriter::Block> spans(blocks.begin(), blocks.end());
        // The child reports over this pipe that its writes are done. Killing it after a fixed
        // delay instead would leave the number of blocks on disk to chance.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The writer lives in the child alone. Three blocks with a status
            // run before and after the second and third, two more blocks;
            // then wait to be killed.
            ::close(ready[0]);
            try {
                // From here the child leaves only through _exit or a signal. A normal return would
                // run the rest of the test and TearDown in a second process and delete the folder
                // the parent is about to examine.
                IqWriter& w = make(1000, 1122500);
                if (!w.start().first) ::_exit(1);
                w.write(spans[0]);
                w.checkpoint();
                w.write_blocks(std::span(spans).subspan(1, 2));
                w.checkpoint();
                w.write_blocks(std::span(spans).subspan(3));
            } catch (...) {
                ::_exit(1);
            }
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
            // The writer must not be destroyed, as that would finalise the file; the child sleeps
            // with the file still open.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        // The parent has closed its own write end, so if the child dies early the read returns 0
        // and does not block for ever.
        char byte = 0;
        const bool child_ready = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Asserted only after the child has been killed and waited for, so a failure here leaves
        // no process behind.
        ASSERT_TRUE(child_ready) << "child status " << status;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        const auto names = files_in(out_ / format);
        ASSERT_EQ(names.size(), 1u);
        const std::string path = (out_ / format / names[0]).string();
        const auto bytes = iqtest::read_file(path);
        // All five blocks are in the file although nobody closed it, so each write call must have
        // passed its data to the system and not kept it in the process.
        ASSERT_EQ(bytes.size(), static_cast<std::size_t>(header) + 5 * 4000);
        written_.assign(blocks.begin(), blocks.end());
        expect_samples({path}, static_cast<std::size_t>(header));
        if (header == 41) {
            const auto h = iqtest::parse_linrad(bytes);
            ASSERT_TRUE(h);
            // The child advanced only its own copy of the clock, if at all. The parent's still
            // shows the time at which the child started the file.
            EXPECT_EQ(h->time, iq_header::epoch_seconds(clock_->now));
            EXPECT_EQ(h->rx_ad_speed_hz, 1000u);
            continue;
        }
        const auto h = iqtest::parse_winrad(bytes);
        ASSERT_TRUE(h);
        EXPECT_TRUE(h->tags_ok);
        // The second checkpoint came after three blocks, so the header describes 12000 bytes while
        // 20000 follow it. A reader that goes by the header sees 3 s of sound samples and ignores
        // the rest.
        EXPECT_EQ(h->data_size, 3u * 4000);
        EXPECT_EQ(h->riff_size, 3u * 4000 + 208);
        EXPECT_EQ(h->start, (iqtest::TimeRecord{2024, 1, 3, 31, 23, 59, 59, 123}));
        EXPECT_EQ(h->stop, (iqtest::TimeRecord{2024, 2, 4, 1, 0, 0, 2, 123}));  // 3000 frames at 1000 Hz
        EXPECT_EQ(h->next_name, "");
        iqtest::check_wav_with_readers(path, 2, 1000, 16, 3000);
    }
}

TEST_F(IqWriterTest, DeletedFileIsFoundAtTheNextCheckpoint) {
    set("path", "file_format", "Winrad");
    set("path", "create_sub_folder", true);
    const struct {
        const char* what;
        // Lambdas without captures convert to this plain function pointer. Each gets the file's
        // path and finds the time-stamped folder as its parent.
        void (*remove)(const fs::path& file);
    } cases[] = {
        {"file removed", [](const fs::path& file) { fs::remove(file); }},
        {"folder removed with everything in it", [](const fs::path& file) { fs::remove_all(file.parent_path()); }},
        {"file renamed", [](const fs::path& file) { fs::rename(file, file.parent_path() / "renamed.wav"); }},
        {"folder moved",
         [](const fs::path& file) { fs::rename(file.parent_path(), file.parent_path().parent_path() / "moved"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed between cases: the clock stands still, and a time-stamped folder left by the case
        // before would make the next start fail.
        fs::remove_all(out_);
        fs::create_directory(out_);
        IqWriter& w = make(1000, 1122500);
        ASSERT_TRUE(w.start().first);
        const std::string path = w.file_path();
        w.write(block(0, 4000));
        EXPECT_NO_THROW(w.checkpoint());
        c.remove(path);
        // This write still succeeds, since an open descriptor goes on working after its file is
        // unlinked or renamed. Only a checkpoint looks at the path, so a loss goes unnoticed until
        // the next one.
        w.write(block(1, 4000));
        try {
            w.checkpoint();
            ADD_FAILURE() << "no failure";
        } catch (const IqWriterError& e) {
            EXPECT_EQ(std::string(e.what()), "The file " + path + " was deleted or moved while recording.");
        }
        EXPECT_FALSE(w.is_open());
        EXPECT_THROW(w.write(block(2, 4000)), IqWriterError);
        EXPECT_NO_THROW(w.stop());
        // Neither the failed checkpoint nor stop may create the file anew at its old path.
        EXPECT_FALSE(fs::exists(path));
    }
    // The moved file was finalised with what it holds.
    const auto moved = files_in(out_ / "moved");
    ASSERT_EQ(moved.size(), 1u);
    const auto h = iqtest::parse_winrad(iqtest::read_file((out_ / "moved" / moved[0]).string()));
    ASSERT_TRUE(h);
    // Both blocks count, the one written after the move too. Finalising works through the open
    // file and does not need the old path.
    EXPECT_EQ(h->data_size, 8000u);
}

}  // namespace
