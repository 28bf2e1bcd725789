// Independent readers of the Winrad files for the tests: sndfile-info,
// soxi and Python's wave module, run as child processes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "number_text.h"

namespace iqtest {

inline bool program_available(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string dirs = path;
    std::size_t begin = 0;
    // For "/a:/b" the first pass takes "/a" and moves begin to 3; the second finds no further
    // colon, takes "/b" and leaves through the break. Empty entries are skipped.
    while (begin <= dirs.size()) {
        const std::size_t end = dirs.find(':', begin);
        const std::string dir = dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return false;
}

struct RunResult {
    int status = -1;     // exit code, -1 when it did not exit normally
    std::string output;  // standard output and standard error
};

// Runs argv without a shell and collects its output.
inline RunResult run_capture(const std::vector<std::string>& argv) {
    int fds[2];
    // Without a pipe the result is the default one: status -1 and no output.
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        // The child builds the null-terminated pointer array that execvp needs. execvp returns
        // only on failure; _exit then reports 127, as shells do for a command not found, without
        // running the exit handlers copied from the parent.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    RunResult r;
    char buf[4096];
    ssize_t n;
    // Reading ends when the last write end of the pipe is closed, so the parent has to close its
    // own copy first. The output is drained before waiting for the child, since a child blocked on
    // a full pipe would never exit. An interrupted read is repeated.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) r.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The value after "key :" on a line of sndfile-info's report.
inline std::optional<std::string> report_value(const std::string& report, const std::string& key) {
    std::size_t pos = 0;
    while ((pos = report.find(key, pos)) != std::string::npos) {
        // The key counts only at the start of the report, of a line or after a space, so a match
        // inside a longer word is passed over.
        if (pos == 0 || report[pos - 1] == '\n' || report[pos - 1] == ' ') {
            std::size_t colon = report.find(':', pos);
            std::size_t eol = report.find('\n', pos);
            // The colon must be on the same line as the key. On a last line without a newline eol
            // is npos, the largest value, so the comparison still holds.
            if (colon != std::string::npos && colon < eol) {
                std::string v = report.substr(colon + 1, eol - colon - 1);
                const auto b = v.find_first_not_of(' ');
                // A key with nothing but spaces after the colon gives an empty string;
                // std::nullopt is kept for a key that was not found.
                return b == std::string::npos ? std::string() : v.substr(b);
            }
        }
        pos += key.size();
    }
    return std::nullopt;
}

// Checks a finished Winrad file with every reader that is installed:
// channels (I and Q each count), rate, bits per value and frame count.
inline void check_wav_with_readers(const std::string& path, int channels, long rate, int bits, long frames) {
    SCOPED_TRACE(path);
    // Counts the readers that ran, so that a machine without one gives a skip instead of a silent
    // pass.
    int checked = 0;
    if (program_available("sndfile-info")) {
        ++checked;
        const RunResult r = run_capture({"sndfile-info", path});
        EXPECT_EQ(r.status, 0) << r.output;
        std::string report = r.output;
        if (frames == 0) {
            // sndfile-info's signal scan says this of every empty data chunk.
            const std::string empty_scan = "Error : psf_fread returned short count.";
            // Only the first occurrence is removed, so a second one would still fail the search
            // for "Error" below.
            if (auto p = report.find(empty_scan); p != std::string::npos) report.erase(p, empty_scan.size());
        }
        // The exit status alone is not relied on; the report is also searched for words of
        // complaint.
        EXPECT_EQ(report.find("should be"), std::string::npos) << r.output;
        EXPECT_EQ(report.find("Warning"), std::string::npos) << r.output;
        EXPECT_EQ(report.find("Error"), std::string::npos) << r.output;
        // A missing line gives std::nullopt, which is unequal to the expected text and so fails
        // the check as well.
        EXPECT_EQ(report_value(r.output, "Channels"), std::to_string(channels)) << r.output;
        EXPECT_EQ(report_value(r.output, "Sample Rate"), std::to_string(rate)) << r.output;
        EXPECT_EQ(report_value(r.output, "Bit Width"), std::to_string(bits)) << r.output;
        EXPECT_EQ(report_value(r.output, "Frames"), std::to_string(frames)) << r.output;
    }
    if (program_available("soxi")) {
        ++checked;
        // soxi prints one value per call, so it runs once for each flag. Comparing as double makes
        // "1e+06" equal to 1000000.
        const struct {
            const char* flag;
            double expected;
        } fields[] = {{"-c", double(channels)}, {"-r", double(rate)}, {"-b", double(bits)}, {"-s", double(frames)}};
        for (const auto& f : fields) {
            // soxi writes large rates in exponent form ("1e+06").
            const RunResult r = run_capture({"soxi", f.flag, path});
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(numtext::parse_double(numtext::trim(r.output)), f.expected)
                << "soxi " << f.flag << ": " << r.output;
        }
    }
    if (program_available("python3")) {
        ++checked;
        // The script prints the four values on one line, the sample width turned from bytes to
        // bits, such as "2 1500000 16 4". Reading the frames afterwards turns a Python exception
        // there into a non-zero status.
        const RunResult r =
            run_capture({"python3", "-c",
                         "import sys, wave\n"
                         "w = wave.open(sys.argv[1], 'rb')\n"
                         "print(w.getnchannels(), w.getframerate(), w.getsampwidth() * 8, w.getnframes())\n"
                         "w.readframes(w.getnframes())\n",
                         path});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, std::to_string(channels) + " " + std::to_string(rate) + " " + std::to_string(bits) + " " +
                                std::to_string(frames) + "\n");
    }
    // GTEST_SKIP returns from this helper only; the calling test runs on.
    if (checked == 0) GTEST_SKIP() << "no WAV reader installed";
}

}  // namespace iqtest
