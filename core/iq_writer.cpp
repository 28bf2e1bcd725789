#include "iq_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "number_text.h"
#include "preferences.h"

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit");

namespace {

namespace fs = std::filesystem;
using iq_header::UtcTime;

constexpr int kMaxNameSteps = 3600;  // an hour of taken names is plenty
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

std::string reason(int err) { return std::generic_category().message(err); }

std::string join(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

// A JSON value taken as a truth value: false, 0, "", null, empty list or
// object are false.
bool truth_value(const preferences::Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_null()) return false;
    return !v.empty();
}

// The amount text up to its first blank ("4.0 GB" -> "4.0").
std::string_view amount_part(const std::string& text) {
    const auto blank = text.find(' ');
    return std::string_view(text).substr(0, blank);
}

std::int64_t split_size_bytes(const std::string& amount) {
    const auto gb = numtext::parse_double(amount_part(amount));
    if (!gb || !std::isfinite(*gb)) throw std::invalid_argument("Invalid file split size \"" + amount + "\".");
    const double bytes = std::trunc(*gb * 1024.0 * 1024.0 * 1024.0);
    // A hand-edited amount past any file size simply never splits.
    if (bytes >= 9223372036854775808.0) return kInt64Max;
    return static_cast<std::int64_t>(bytes);
}

std::int64_t split_time_bytes(const std::string& amount, int num_channels, int iq_data_bytesize,
                              std::int64_t sampling_rate_hz) {
    const auto minutes = numtext::parse_int(amount_part(amount));
    if (!minutes) throw std::invalid_argument("Invalid file split time \"" + amount + "\".");
    const __int128 bytes = static_cast<__int128>(*minutes) * 60 * num_channels * 2 * iq_data_bytesize *
                           static_cast<__int128>(sampling_rate_hz);
    if (bytes > kInt64Max) return kInt64Max;
    if (bytes < -kInt64Max) return -kInt64Max;
    return static_cast<std::int64_t>(bytes);
}

}  // namespace

IqWriter::UtcTime IqWriter::system_utc_now() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

IqWriter::IqWriter(std::int64_t sampling_rate_hz, std::int64_t lo_frequency_hz,
                   std::optional<std::string> session_sub_folder, LogFunc log, Clock clock)
    : session_sub_folder_(std::move(session_sub_folder)),
      sampling_rate_hz_(sampling_rate_hz),
      lo_frequency_hz_(lo_frequency_hz),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : Clock(&IqWriter::system_utc_now)) {
    destination_path_base_ = preferences::get_pref_string("path", "output_path");
    destination_path_effective_ = destination_path_base_;
    file_format_ = preferences::get_pref_string("path", "file_format");
    winrad_ = file_format_ == "Winrad";
    num_channels_ = preferences::get_pref_string("input", "signal_source") == "HF1+2" ? 2 : 1;
    iq_data_bytesize_ = preferences::get_pref_string("adc", "data_width") == "16-bit" ? 2 : 3;

    const std::string split = preferences::get_pref_string("path", "file_split");
    if (split == "Split by size (Gigabytes)") {
        file_split_bytes_size_ = split_size_bytes(preferences::get_pref_string("path", "file_split_size"));
    } else if (split == "Split by time (Minutes)") {
        file_split_bytes_size_ = split_time_bytes(preferences::get_pref_string("path", "file_split_time"),
                                                  num_channels_, iq_data_bytesize_, sampling_rate_hz_);
    }
}

IqWriter::~IqWriter() {
    if (fd_ < 0) return;
    try {
        finalize_file();
    } catch (...) {
        // Nothing to report to at this point; the descriptor is closed.
    }
}

iq_header::IqFormat IqWriter::format() const {
    return iq_header::IqFormat{num_channels_, iq_data_bytesize_, sampling_rate_hz_, lo_frequency_hz_};
}

void IqWriter::log(const std::string& message, const std::string& level) const {
    if (log_) log_(message, level);
}

std::pair<bool, std::string> IqWriter::start(std::optional<UtcTime> start_time) {
    if (started_) throw std::logic_error("IqWriter::start called twice");
    started_ = true;

    // Paths reach the system as C strings: a NUL byte would cut one short
    // and put the file somewhere else.
    if (destination_path_base_.find('\0') != std::string::npos ||
        (session_sub_folder_ && session_sub_folder_->find('\0') != std::string::npos)) {
        return {false, "Invalid output folder: the folder name holds a null character."};
    }

    date_ = start_time ? *start_time : clock_();
    const std::string time_stamp = iq_header::time_stamp(date_);
    bool create_sub_folder = truth_value(preferences::get_pref("path", "create_sub_folder"));

    std::error_code ec;
    if (create_sub_folder && session_sub_folder_ && fs::is_directory(*session_sub_folder_, ec)) {
        destination_path_effective_ = *session_sub_folder_;
        create_sub_folder = false;  // nothing created here, nothing to remove
    } else if (create_sub_folder) {
        destination_path_effective_ = join(destination_path_base_, time_stamp);
        // One level only: the output folder itself is never created. The
        // exclusive mkdir also tells an existing folder apart.
        if (::mkdir(destination_path_effective_.c_str(), 0777) != 0) {
            if (errno == EEXIST) return {false, "Sub-folder " + destination_path_effective_ + " already exists."};
            return {false, "Failed to create folder " + destination_path_effective_ + ": " + reason(errno) + "."};
        }
    }

    auto undo_folder = [&] {
        if (create_sub_folder) ::rmdir(destination_path_effective_.c_str());  // failure ignored
    };

    const int fd = create_file(date_);
    if (fd < 0) {
        const int err = errno;
        undo_folder();
        return {false, "Failed to create file " + file_path_ + ": " + reason(err) + "."};
    }
    fd_ = fd;
    position_ = 0;
    header_position_ = -1;
    try {
        write_header(date_);
    } catch (const std::exception& e) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(file_path_.c_str());  // created by this call, holds no samples
        undo_folder();
        return {false, e.what()};
    }
    file_data_start_ = position_;
    file_split_bytes_written_ = file_data_start_;
    file_path_for_tasks_ = file_split_bytes_size_ == 0 ? file_path_ : destination_path_effective_;
    return {true, "Writing to file " + file_path_ + "."};
}

void IqWriter::set_file_name(const std::string& time_stamp) {
    std::string name =
        "tqv650_" + time_stamp + "_c" + std::to_string(lo_frequency_hz_) + "_s" + std::to_string(sampling_rate_hz_);
    if (num_channels_ == 2) name += "d";
    name += winrad_ ? ".wav" : ".raw";
    file_name_ = std::move(name);
    file_path_ = join(destination_path_effective_, file_name_);
}

int IqWriter::create_file(UtcTime start_time) {
    std::string first_path;
    for (int step = 0;; ++step) {
        set_file_name(iq_header::time_stamp(start_time + std::chrono::seconds(step)));
        if (step == 0) first_path = file_path_;
        const int fd = ::open(file_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (step > 0) {
                log("File " + first_path + " already exists; writing to " + file_path_ + " instead.", "warning");
            }
            return fd;
        }
        if (errno != EEXIST || step >= kMaxNameSteps) {
            const int err = errno;
            file_path_ = first_path;
            file_name_ = fs::path(first_path).filename().string();
            errno = err;
            return -1;
        }
    }
}

void IqWriter::write_all_at(iovec* iov, int count, std::int64_t offset, std::size_t* done) {
    std::size_t written = 0;
    // Nothing to write must not reach the kernel: its 0 would read as a
    // full device below.
    while (count > 0 && iov->iov_len == 0) {
        ++iov;
        --count;
    }
    while (count > 0) {
        const ssize_t n = ::pwritev(fd_, iov, count, static_cast<off_t>(offset + written));
        if (n < 0) {
            if (errno == EINTR) continue;
            *done = written;
            throw std::system_error(errno, std::generic_category());
        }
        if (n == 0) {  // no progress and no error: treat as a full device
            *done = written;
            throw std::system_error(ENOSPC, std::generic_category());
        }
        written += static_cast<std::size_t>(n);
        // Step past what went out: whole buffers, then into the next one.
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    *done = written;
}

void IqWriter::write_all_at(const std::uint8_t* data, std::size_t size, std::int64_t offset) {
    iovec iov{const_cast<std::uint8_t*>(data), size};
    std::size_t done = 0;
    write_all_at(&iov, 1, offset, &done);
}

void IqWriter::write_header(UtcTime date) {
    try {
        if (winrad_) {
            write_header_func_winrad(date);
        } else {
            write_header_func_linrad(date);
        }
    } catch (const std::system_error& e) {
        throw IqWriterError("Failed to write file " + file_path_ + ": " + reason(e.code().value()) + ".");
    } catch (const std::out_of_range& e) {
        throw IqWriterError("Failed to write file " + file_path_ + ": " + e.what() + ".");
    }
}

void IqWriter::write_header_func_winrad(UtcTime date, std::optional<UtcTime> date_end, std::uint64_t data_size_bytes) {
    const auto header =
        iq_header::winrad_header(format(), date, date_end, data_size_bytes, file_name_next_, file_name_previous_);
    write_all_at(header.data(), header.size(), 0);
    if (position_ < static_cast<std::int64_t>(header.size())) position_ = header.size();
}

void IqWriter::write_header_func_linrad(UtcTime date) {
    // The time field is the file's start time, as a Winrad header's.
    const auto header = iq_header::linrad_header(format(), iq_header::epoch_seconds(date));
    write_all_at(header.data(), header.size(), 0);
    if (position_ < static_cast<std::int64_t>(header.size())) position_ = header.size();
}

void IqWriter::write_winrad_header_for_data() {
    // A file whose header never got written completely holds no data: its
    // header gets a data size of 0.
    const std::uint64_t data_size =
        position_ > file_data_start_ ? static_cast<std::uint64_t>(position_ - file_data_start_) : 0;
    const UtcTime end_time = iq_header::winrad_end_time(format(), date_, data_size);
    const std::uint64_t field = data_size > iq_header::WINRAD_UNKNOWN_SIZE ? iq_header::WINRAD_UNKNOWN_SIZE : data_size;
    write_header_func_winrad(date_, end_time, field);
    header_position_ = position_;
}

void IqWriter::finalize_file() {
    std::string error;
    if (winrad_) {
        try {
            write_winrad_header_for_data();
        } catch (const std::system_error& e) {
            error = reason(e.code().value());
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (::close(fd_) != 0 && error.empty() && errno != EINTR) error = reason(errno);
    fd_ = -1;
    if (!error.empty()) throw IqWriterError("Failed to finalize file " + file_path_ + ": " + error + ".");
}

void IqWriter::remove_current_file() {
    ::close(fd_);
    fd_ = -1;
    ::unlink(file_path_.c_str());
}

void IqWriter::fail(const std::string& message) {
    if (fd_ >= 0) {
        try {
            finalize_file();
        } catch (...) {
            // The first failure is the one to report.
        }
    }
    failure_ = message;
    throw IqWriterError(message);
}

bool IqWriter::write(Block data) { return write_blocks(std::span<const Block>(&data, 1)); }

IqWriter::UtcTime IqWriter::first_sample_time(std::size_t block_bytes, UtcTime received) const {
    return received - iq_header::data_duration(format(), block_bytes);
}

bool IqWriter::write_blocks(std::span<const Block> blocks, std::span<const UtcTime> received) {
    if (!received.empty() && received.size() != blocks.size())
        throw std::invalid_argument("IqWriter::write_blocks: one receive time per block");
    std::size_t next = 0;
    while (next < blocks.size()) {
        if (fd_ < 0) {
            throw IqWriterError(failure_ ? "No file open after an earlier failure: " + *failure_
                                         : "No file open for writing.");
        }
        // The first block of a run may start a new file; the run then takes
        // the blocks that follow as long as none of them would.
        // A block never crosses into another file: a new file begins with
        // the block's first sample.
        if (file_split_bytes_size_ > 0)
            file_split_handling(blocks[next].size(),
                                received.empty() ? std::nullopt : std::optional<UtcTime>(received[next]));
        std::size_t count = 1;
        std::size_t bytes = blocks[next].size();
        while (next + count < blocks.size() && count < WRITE_BATCH_BLOCKS) {
            const std::size_t size = blocks[next + count].size();
            if (bytes + size > WRITE_BATCH_BYTES) break;
            if (file_split_bytes_size_ > 0) {
                if (file_split_bytes_written_ + static_cast<std::int64_t>(size) > file_split_bytes_size_) break;
                file_split_bytes_written_ += static_cast<std::int64_t>(size);
            }
            bytes += size;
            ++count;
        }
        write_run(blocks.subspan(next, count), bytes);
        next += count;
    }
    return true;
}

void IqWriter::write_run(std::span<const Block> run, std::size_t bytes) {
    std::array<iovec, WRITE_BATCH_BLOCKS> iov;
    for (std::size_t i = 0; i < run.size(); ++i)
        iov[i] = iovec{const_cast<std::uint8_t*>(run[i].data()), run[i].size()};
    std::size_t done = 0;
    try {
        write_all_at(iov.data(), static_cast<int>(run.size()), position_, &done);
    } catch (const std::system_error& e) {
        // Keep the whole blocks that went out and drop the torn tail of the
        // next, so that the file ends after the last whole block, which the
        // header then describes.
        std::size_t whole = 0;
        for (const Block& b : run) {
            if (whole + b.size() > done) break;
            whole += b.size();
        }
        position_ += static_cast<std::int64_t>(whole);
        if (done > whole && ::ftruncate(fd_, static_cast<off_t>(position_)) != 0)
            position_ += static_cast<std::int64_t>(done - whole);
        const std::string message = "Failed to write file " + file_path_ + ": " + reason(e.code().value()) + ".";
        // A split file that got no sample is of no use: it goes, as a
        // file does whose header could not be written.
        if (!file_name_previous_.empty() && position_ == file_data_start_) remove_current_file();
        fail(message);
    }
    position_ += static_cast<std::int64_t>(bytes);
}

bool IqWriter::file_has_name() const {
    struct stat open_file {};
    if (::fstat(fd_, &open_file) != 0) return true;  // nothing known: no alarm
    if (open_file.st_nlink == 0) return false;
    // Still linked somewhere, but perhaps not where it was created: its
    // folder removed on a file system that keeps open files linked, or moved.
    struct stat named {};
    if (::stat(file_path_.c_str(), &named) != 0) return errno != ENOENT && errno != ENOTDIR;
    return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

void IqWriter::checkpoint() {
    if (fd_ < 0) return;
    if (!file_has_name()) fail("The file " + file_path_ + " was deleted or moved while recording.");
    if (!winrad_ || position_ == header_position_) return;
    try {
        write_winrad_header_for_data();
    } catch (const std::system_error& e) {
        fail("Failed to write file " + file_path_ + ": " + reason(e.code().value()) + ".");
    } catch (const std::out_of_range& e) {
        fail("Failed to write file " + file_path_ + ": " + e.what() + ".");
    }
}

void IqWriter::file_split_handling(std::size_t data_length, std::optional<UtcTime> received) {
    file_split_bytes_written_ += static_cast<std::int64_t>(data_length);
    if (file_split_bytes_written_ <= file_split_bytes_size_) return;

    const std::string current_file_name = file_name_;
    const std::string current_file_path = file_path_;
    const UtcTime new_date = received ? first_sample_time(data_length, *received) : clock_();

    // The new file is created before the old one is finalised, so that the
    // old header names the file that really follows it.
    const int new_fd = create_file(new_date);
    if (new_fd < 0) {
        const int err = errno;
        const std::string message = "Failed to create file " + file_path_ + ": " + reason(err) + ".";
        file_name_ = current_file_name;
        file_path_ = current_file_path;
        file_name_next_.clear();
        fail(message);
    }
    const std::string new_file_name = file_name_;
    const std::string new_file_path = file_path_;
    file_name_next_ = new_file_name;
    file_name_ = current_file_name;
    file_path_ = current_file_path;
    try {
        finalize_file();
    } catch (const IqWriterError& e) {
        ::close(new_fd);
        ::unlink(new_file_path.c_str());  // created above, still empty
        failure_ = e.what();
        throw;
    }

    fd_ = new_fd;
    position_ = 0;
    header_position_ = -1;
    file_name_ = new_file_name;
    file_path_ = new_file_path;
    date_ = new_date;
    file_name_previous_ = current_file_name;
    file_name_next_.clear();
    try {
        write_header(new_date);
    } catch (const IqWriterError& e) {
        remove_current_file();
        fail(e.what());
    }
    file_split_bytes_written_ = static_cast<std::int64_t>(data_length) + file_data_start_;
}

void IqWriter::stop() {
    if (fd_ < 0) return;
    try {
        finalize_file();
    } catch (const IqWriterError& e) {
        failure_ = e.what();
        throw;
    }
}
