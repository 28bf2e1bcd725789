// Sustained write rate of the I/Q file writer beside a plain sequential
// write of the same block size into the same temporary folder ($TMPDIR:
// run it once on a disk and once on tmpfs).
//
// Each iteration writes one file of about 64 MiB in blocks of one USB
// transfer and removes it again, so all cases pay the same file creation
// and the same page-cache behaviour. Besides the rate, each case reports
// the writing thread's CPU time per GB (1e9 bytes) written, system time
// included: CPU_s_per_GB.
#include <fcntl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "iq_writer.h"
#include "preferences.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlockBytes = 16 * 4080;  // one USB transfer of payload
constexpr std::size_t kBlocksPerFile = 1024;    // about 64 MiB a file

struct Folder {
    fs::path root;
    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "iq_writer_bench.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        fs::create_directory(root / "home");
        fs::create_directory(root / "out");
        ::setenv("HOME", (root / "home").c_str(), 1);
        preferences::reset_for_tests();
        preferences::set_pref("path", "output_path", (root / "out").string());
        preferences::set_pref("path", "create_sub_folder", false);
        preferences::set_pref("path", "file_format", "Winrad");
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Rate and CPU time per GB of what the loop wrote.
void report(benchmark::State& state, double cpu_seconds) {
    const double bytes = static_cast<double>(state.iterations() * kBlocksPerFile * kBlockBytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["CPU_s_per_GB"] = cpu_seconds / (bytes / 1e9);
}

// Hands the writer a file's blocks as the recording controller does: those
// of one data poll together, `batch` at a time. A writer that takes one block
// at a time gets them so, which lets this file build against an earlier
// version of the writer for a figure from before.
template <typename Writer>
void write_file(Writer& writer, const std::vector<std::uint8_t>& block, std::size_t batch) {
    using Block = std::span<const std::uint8_t>;
    if constexpr (requires(std::span<const Block> blocks) { writer.write_blocks(blocks); }) {
        if (batch > 1) {
            const std::vector<Block> spans(batch, Block(block));
            for (std::size_t i = 0; i < kBlocksPerFile; i += batch)
                writer.write_blocks(std::span<const Block>(spans).first(std::min(batch, kBlocksPerFile - i)));
            return;
        }
    }
    for (std::size_t i = 0; i < kBlocksPerFile; ++i) writer.write(block);
}

std::vector<std::uint8_t> make_block() {
    std::vector<std::uint8_t> b(kBlockBytes);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
}

// One write per block (argument 1) or one per `batch` blocks.
void BM_PlainSequentialWrite(benchmark::State& state) {
    const fs::path path = folder().root / "out" / "plain.raw";
    const auto block = make_block();
    const auto batch = static_cast<std::size_t>(state.range(0));
    const std::vector<iovec> iov(batch, iovec{const_cast<std::uint8_t*>(block.data()), block.size()});
    const double cpu_start = thread_cpu_seconds();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            state.SkipWithError("open failed");
            return;
        }
        off_t offset = 0;
        for (std::size_t i = 0; i < kBlocksPerFile; i += batch) {
            const auto count = static_cast<int>(std::min(batch, kBlocksPerFile - i));
            const auto bytes = static_cast<ssize_t>(count * block.size());
            if (::pwritev(fd, iov.data(), count, offset) != bytes) {
                state.SkipWithError("write failed");
                break;
            }
            offset += bytes;
        }
        ::close(fd);
        fs::remove(path);
    }
    report(state, thread_cpu_seconds() - cpu_start);
}

// Arguments: split set (never reached) or not; blocks handed over together.
void BM_IqWriterWinrad(benchmark::State& state) {
    const fs::path out = folder().root / "out";
    preferences::set_pref("path", "file_split", state.range(0) ? "Split by size (Gigabytes)" : "No split");
    preferences::set_pref("path", "file_split_size", "16.0 GB");  // set, never reached
    const auto block = make_block();
    const auto batch = static_cast<std::size_t>(state.range(1));
    std::int64_t second = 0;
    const double cpu_start = thread_cpu_seconds();
    for (auto _ : state) {
        // A new second for every file, so no name is ever taken.
        const auto now = IqWriter::UtcTime{} + std::chrono::seconds(1700000000 + second++);
        IqWriter writer(1500000, 1122500, std::nullopt, {}, [now] { return now; });
        if (!writer.start().first) {
            state.SkipWithError("start failed");
            return;
        }
        write_file(writer, block, batch);
        writer.stop();
        fs::remove(writer.file_path());
    }
    report(state, thread_cpu_seconds() - cpu_start);
}

}  // namespace

BENCHMARK(BM_PlainSequentialWrite)->ArgName("batch")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
// A data poll hands over about 100 blocks, which the controller passes on 16
// at a time (1 MiB).
BENCHMARK(BM_IqWriterWinrad)
    ->ArgNames({"split", "batch"})
    ->ArgsProduct({{0, 1}, {1, 16}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
