// I/Q file writer: turns the sample blocks of one recording into files.
//
// The writer reads its settings from the preferences store when it is
// constructed (format, channels, sample width, split) and the sub-folder
// switch when it starts. It chooses the folder (the output folder, a new
// sub-folder named after the start time, or the folder session's
// sub-folder), names the files, writes their headers, starts a new file
// whenever the next block would take the current one past the configured
// size or duration, and finalises every file (a Winrad header is rewritten
// with the final sizes and the stop time).
//
// A file's start time, in its name and its header, is the time at which its
// first sample came from the receiver, where the owner tells when each block
// was received (when the block's last sample had arrived): that time less
// the block's duration at the sample rate. Without it, the clock's time when
// the file is begun.
//
// Files are created exclusively: an existing file is never opened for
// writing. When a name is taken (two files within the same second) the
// time stamp in the name is stepped on by a second until it is free, and a
// warning is logged.
//
// Used from one thread (the GUI thread); blocks are written unchanged,
// straight from the caller's buffers, several of them in one call to the
// kernel where the caller hands them over together.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "iq_header.h"

// A failed write, split or finalisation; the text names the file and the
// reason and is meant for the status log.
class IqWriterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IqWriter {
public:
    using UtcTime = iq_header::UtcTime;
    // The current UTC time; injectable so that tests are exact.
    using Clock = std::function<UtcTime()>;
    // Reports to the owner: (message, level), level "info", "warning" or
    // "error".
    using LogFunc = std::function<void(const std::string& message, const std::string& level)>;
    using Block = std::span<const std::uint8_t>;

    // The most bytes, and the most blocks, that one write hands the kernel.
    static constexpr std::size_t WRITE_BATCH_BYTES = std::size_t{1} << 20;
    static constexpr std::size_t WRITE_BATCH_BLOCKS = 64;

    // Stores the arguments, reads the settings and computes the split
    // limit; opens nothing. Rate and frequency are whole Hz (callers
    // truncate). Throws std::invalid_argument when the split amount text is
    // not a number, and the preferences store's exceptions for a missing
    // key. Without a clock the system clock is used.
    IqWriter(std::int64_t sampling_rate_hz, std::int64_t lo_frequency_hz,
             std::optional<std::string> session_sub_folder = std::nullopt, LogFunc log = {}, Clock clock = {});
    // Finalises and closes a file that is still open (errors are dropped).
    ~IqWriter();

    IqWriter(const IqWriter&) = delete;
    IqWriter& operator=(const IqWriter&) = delete;

    // Decides the folder, creates the first file and writes its header.
    // The file's start time is start_time (first_sample_time() of the first
    // block), else the clock's time.
    // Returns (true, "Writing to file <path>.") or (false, message); the
    // message of a folder or file that cannot be created gives the system's
    // reason ("Failed to create folder <path>: <reason>."). A failure leaves
    // no open file and removes what this call created. A
    // folder name with a NUL byte is refused before anything is created.
    std::pair<bool, std::string> start(std::optional<UtcTime> start_time = std::nullopt);

    // Writes one block of sample bytes unchanged, starting a new file first
    // when the block would take the current one past the split limit.
    // Returns true; a failure throws IqWriterError after the file's header
    // has been finalised as far as possible, and every later write throws.
    // A split file whose header or first block could not be written is
    // removed.
    bool write(Block data);
    // Writes the blocks in order, exactly as write() would one by one (the
    // split is decided block by block, a block never crosses into another
    // file), handing the kernel up to WRITE_BATCH_BYTES or
    // WRITE_BATCH_BLOCKS of them in one write. A failure throws as write()
    // does, with every whole block before the failing one in the file.
    // With `received` (one time per block: when the block's last sample had
    // arrived), a file begun at a block starts at that block's
    // first_sample_time(); without, at the clock's time of the split.
    bool write_blocks(std::span<const Block> blocks, std::span<const UtcTime> received = {});

    // When the first sample of a block of block_bytes came, given the time
    // at which its last one had arrived: that time less the block's duration
    // at the sample rate.
    UtcTime first_sample_time(std::size_t block_bytes, UtcTime received) const;

    // Called about once a second while recording. Throws IqWriterError ("The
    // file <path> was deleted or moved while recording.") when the open file
    // no longer has its name (removed or renamed, or its folder gone or
    // moved), and when a header cannot be brought up to date; the writer is
    // then closed as after a failed write. A Winrad header is rewritten with
    // the sizes and stop time of what has been written so far, so that a file
    // cut short by a crash describes all but its last moments; the final
    // header at the end is the same as without these updates. Does nothing
    // when no file is open.
    void checkpoint();

    // Finalises and closes the current file. Does nothing when no file is
    // open (never started, or closed after a reported failure). Throws
    // IqWriterError when the finalisation or the close fails.
    void stop();

    // The folder in which the files are created (the output folder before
    // start).
    std::string get_destination_path() const { return destination_path_effective_; }
    // Empty before a successful start; then the file's path when files are
    // not split, else the destination folder.
    std::string get_file_path_for_tasks() const { return file_path_for_tasks_; }

    // Read-only views for the owner's messages and for tests.
    std::int64_t file_split_bytes_size() const { return file_split_bytes_size_; }
    const std::string& file_name() const { return file_name_; }
    const std::string& file_path() const { return file_path_; }
    bool is_open() const { return fd_ >= 0; }

    static UtcTime system_utc_now();

private:
    void set_file_name(const std::string& time_stamp);
    // Creates the file for a start time exclusively, stepping the name's
    // time stamp on while the name is taken; sets file_name_/file_path_.
    // Returns the descriptor, or -1 with errno set.
    int create_file(UtcTime start_time);
    // Begins a new file when a block of data_length bytes would take the
    // current one past the limit. The new file starts with the block's first
    // sample (first_sample_time() of the block received at `received`), or
    // at the clock's time.
    void file_split_handling(std::size_t data_length, std::optional<UtcTime> received);
    // Writes the header of a new file at offset 0 of fd_.
    void write_header(UtcTime date);
    void write_header_func_winrad(UtcTime date, std::optional<UtcTime> date_end = std::nullopt,
                                  std::uint64_t data_size_bytes = iq_header::WINRAD_UNKNOWN_SIZE);
    void write_header_func_linrad(UtcTime date);
    // Rewrites a Winrad header with the final sizes and stop time, then
    // closes the file. Throws IqWriterError (the file is closed even then).
    void finalize_file();
    // Closes and deletes the current file (a split file without samples).
    void remove_current_file();
    // After a failure: finalise as far as possible, close, remember the
    // message and throw it.
    [[noreturn]] void fail(const std::string& message);
    // Writes the buffers at offset, continuing after short writes; done
    // gets the bytes written, also when it throws std::system_error.
    void write_all_at(iovec* iov, int count, std::int64_t offset, std::size_t* done);
    void write_all_at(const std::uint8_t* data, std::size_t size, std::int64_t offset);
    // One write of consecutive blocks into the current file.
    void write_run(std::span<const Block> run, std::size_t bytes);
    // Rewrites a Winrad header with the sizes and stop time of the data
    // written so far.
    void write_winrad_header_for_data();
    // Whether the open file can still be reached by its path.
    bool file_has_name() const;
    iq_header::IqFormat format() const;
    void log(const std::string& message, const std::string& level) const;

    std::optional<std::string> session_sub_folder_;
    std::int64_t sampling_rate_hz_;
    std::int64_t lo_frequency_hz_;
    LogFunc log_;
    Clock clock_;

    int fd_ = -1;
    std::int64_t position_ = 0;          // size of the current file
    std::int64_t header_position_ = -1;  // file size the header last described
    std::int64_t file_split_bytes_size_ = 0;
    std::int64_t file_split_bytes_written_ = 0;
    std::string file_name_;
    std::string file_path_;
    std::string file_name_next_;
    std::string file_name_previous_;
    std::int64_t file_data_start_ = 0;
    std::string file_path_for_tasks_;
    UtcTime date_{};
    std::string destination_path_base_;
    std::string destination_path_effective_;
    std::string file_format_;
    bool winrad_ = false;
    int num_channels_ = 1;
    int iq_data_bytesize_ = 2;

    bool started_ = false;
    std::optional<std::string> failure_;  // set once a failure was reported
};
