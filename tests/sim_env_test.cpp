// The simulated receivers described by TQV650_SIM (set by CTest for this test).
#include "tqv650_d3xx.h"
#include "tqv650_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

TEST(SimEnvironment, ReceiversFromTheVariable) {
    ASSERT_STREQ(
        std::getenv("TQV650_SIM"),
        "serial=777,firmware=1000,mode=free,temperature=60,unplug_after=0.2;serial=888,no_access=1,product=Other");
    const tqv650_d3xx_ops& ops = *tqv650_d3xx();
    uint32_t n = 0;
    ASSERT_EQ(ops.ft_create_device_info_list(&n), FT_OK);
    ASSERT_EQ(n, 2u);
    ft_device_info info[2];
    ASSERT_EQ(ops.ft_get_device_info_list(info, &n), FT_OK);
    EXPECT_STREQ(info[0].serial, "777");
    EXPECT_STREQ(info[0].description, "TQV650");
    EXPECT_EQ(info[0].flags, 0u);
    EXPECT_EQ(info[1].flags, FT_FLAGS_OPENED);

    ft_handle* h = nullptr;
    ASSERT_EQ(ops.ft_create(0, 0, &h), FT_OK);
    ft_overlapped in, out;
    ASSERT_EQ(ops.ft_initialize_overlapped(h, &in), FT_OK);
    ASSERT_EQ(ops.ft_initialize_overlapped(h, &out), FT_OK);
    uint8_t frame[8] = {1, 0, 0, 0, 0x12, 0, 0, 0};
    ASSERT_EQ(ops.ft_write_pipe(h, FT_PIPE_COMMAND_OUT, frame, 8, nullptr, &out), FT_IO_PENDING);
    uint32_t got = 0;
    ASSERT_EQ(ops.ft_get_overlapped_result(h, &out, &got, 1), FT_OK);
    // Free running: the read completes at once, the answer in its first packet.
    std::vector<uint8_t> buf(8192);
    ASSERT_EQ(ops.ft_read_pipe_ex(h, FT_PIPE_DATA_IN, buf.data(), 8192, nullptr, &in), FT_IO_PENDING);
    ASSERT_EQ(ops.ft_get_overlapped_result(h, &in, &got, 1), FT_OK);
    ASSERT_EQ(got, 8192u);
    EXPECT_EQ(buf[4084], 60);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 4088, buf.begin() + 4096), tqvsim::version_answer(777, 0x1000));
    // unplug_after: a while after its first data the receiver is gone, as if
    // its cable were pulled; reads fail from then on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ft_status status = FT_OK;
    while (status == FT_OK && std::chrono::steady_clock::now() < deadline) {
        status = ops.ft_read_pipe_ex(h, FT_PIPE_DATA_IN, buf.data(), 8192, nullptr, &in);
        if (status == FT_IO_PENDING) status = ops.ft_get_overlapped_result(h, &in, &got, 1);
    }
    EXPECT_NE(status, FT_OK);
    ops.ft_release_overlapped(h, &in);
    ops.ft_release_overlapped(h, &out);
    ops.ft_close(h);
    EXPECT_TRUE(tqvsim::violations().empty());
}

}  // namespace
