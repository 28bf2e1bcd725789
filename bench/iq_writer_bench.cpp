// Sustained write rate of the I/Q file writer beside a plain sequential
// write of the same block size into the same temporary folder.
//
// Each iteration writes one file of kFileBytes in blocks of kBlockBytes and
// removes it again, so both cases pay the same file creation and the same
// page-cache behaviour.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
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

std::vector<std::uint8_t> make_block() {
    std::vector<std::uint8_t> b(kBlockBytes);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
}

void BM_PlainSequentialWrite(benchmark::State& state) {
    const fs::path path = folder().root / "out" / "plain.raw";
    const auto block = make_block();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            state.SkipWithError("open failed");
            return;
        }
        off_t offset = 0;
        for (std::size_t i = 0; i < kBlocksPerFile; ++i) {
            if (::pwrite(fd, block.data(), block.size(), offset) != static_cast<ssize_t>(block.size())) {
                state.SkipWithError("write failed");
                break;
            }
            offset += static_cast<off_t>(block.size());
        }
        ::close(fd);
        fs::remove(path);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlocksPerFile * kBlockBytes));
}

void BM_IqWriterWinrad(benchmark::State& state) {
    const fs::path out = folder().root / "out";
    preferences::set_pref("path", "file_split",
                          state.range(0) ? "Split by size (Gigabytes)" : "No split");
    preferences::set_pref("path", "file_split_size", "16.0 GB");  // set, never reached
    const auto block = make_block();
    std::int64_t second = 0;
    for (auto _ : state) {
        // A new second for every file, so no name is ever taken.
        const auto now = IqWriter::UtcTime{} + std::chrono::seconds(1700000000 + second++);
        IqWriter writer(1500000, 1122500, std::nullopt, {}, [now] { return now; });
        if (!writer.start().first) {
            state.SkipWithError("start failed");
            return;
        }
        for (std::size_t i = 0; i < kBlocksPerFile; ++i) writer.write(block);
        writer.stop();
        fs::remove(writer.file_path());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlocksPerFile * kBlockBytes));
}

}  // namespace

BENCHMARK(BM_PlainSequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IqWriterWinrad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
