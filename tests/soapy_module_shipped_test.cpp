// The shipped SoapySDR module on the real libusb: unloading it ends the
// threads libusb started for it, so that none runs on in code that is gone.
#include <SoapySDR/Modules.hpp>
#include <SoapySDR/Registry.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Polls until the process has `n` threads or the deadline passes.
bool threads_become(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (thread_count() != n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(SoapyModuleShipped, UnloadEndsTheThreadsOfItsUsbLibrary) {
    // Sanitizer runtimes start a helper thread with the first thread.
    std::thread([] {}).join();
    const size_t before = thread_count();
    // Loaded again afterwards, it starts from a fresh USB library context.
    for (int load = 1; load <= 2; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        ASSERT_EQ(SoapySDR::loadModule(TQV_SHIPPED_MODULE), "");
        const auto find = SoapySDR::Registry::listFindFunctions();
        ASSERT_EQ(find.count("tqv650"), 1u);
        find.at("tqv650")({});  // lists the USB bus: libusb starts its threads
        EXPECT_EQ(SoapySDR::unloadModule(TQV_SHIPPED_MODULE), "");
        EXPECT_TRUE(threads_become(before)) << thread_count() << " threads, " << before << " before";
    }
}

}  // namespace
