// Recycled sample blocks: the budget, reuse without mapping in a steady
// recording, and memory going back to the system after a backlog.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "block_pool.h"

namespace {

constexpr std::size_t kBlock = 65280;

TEST(BlockPool, BudgetCountsBlocksOutUntilTheyAreDropped) {
    auto pool = BlockPool::create(kBlock, 3 * kBlock + kBlock / 2, /*keep_free=*/2);
    std::vector<ByteBlock> out;
    for (int i = 0; i < 3; ++i) {
        auto block = pool->acquire();
        ASSERT_TRUE(block);
        EXPECT_EQ(block->size(), kBlock);
        out.push_back(std::move(*block));
    }
    EXPECT_FALSE(pool->acquire());
    EXPECT_EQ(pool->bytes_out(), 3 * kBlock);

    // Moving a block keeps it out; a copy is plain heap memory.
    ByteBlock moved = std::move(out.back());
    out.pop_back();
    const ByteBlock copy = moved;
    EXPECT_EQ(pool->bytes_out(), 3 * kBlock);
    EXPECT_FALSE(pool->acquire());

    // Shrinking keeps the buffer; dropping gives it back.
    moved.resize(4);
    moved = ByteBlock();
    EXPECT_EQ(pool->bytes_out(), 2 * kBlock);
    EXPECT_TRUE(pool->acquire());  // and straight back again
    out.clear();
    EXPECT_EQ(pool->bytes_out(), 0u);
    EXPECT_EQ(pool->peak_bytes_out(), 3 * kBlock);

    // A budget below one block lets nothing through.
    pool->set_budget(kBlock - 1);
    EXPECT_FALSE(pool->acquire());
}

// A recording's blocks go out one per read and come back in the order they
// were queued. Once the pool has held as many as were out at once, the same
// buffers serve every later block: nothing more is mapped and nothing is
// given back to the system.
TEST(BlockPool, ASteadyRecordingMapsNothingAfterItsFirstBlocks) {
    constexpr std::size_t kInFlight = 30;
    auto pool = BlockPool::create(kBlock, 100 * kBlock, /*keep_free=*/4, std::chrono::hours(1));
    std::deque<ByteBlock> queue;
    for (int i = 0; i < 2000; ++i) {
        queue.push_back(std::move(pool->acquire().value()));
        // Now and then the writer falls behind, then catches up all at once.
        if (i % 100 == 99) queue.clear();
        while (queue.size() > kInFlight) queue.pop_front();
    }
    EXPECT_EQ(pool->buffers_mapped(), kInFlight + 1);
    EXPECT_EQ(pool->buffers_unmapped(), 0u);
    queue.clear();
    EXPECT_EQ(pool->buffers_kept(), kInFlight + 1);
}

// With nothing remembered beyond the present, a backlog goes back to the
// system as it drains, down to the few buffers always kept; those are
// handed out again before a new one is mapped.
TEST(BlockPool, GivesABacklogBackAsItDrains) {
    auto pool = BlockPool::create(kBlock, 100 * kBlock, /*keep_free=*/4, BlockPool::Clock::duration::zero());
    std::vector<ByteBlock> backlog;
    for (int i = 0; i < 50; ++i) backlog.push_back(std::move(*pool->acquire()));
    while (!backlog.empty()) {
        backlog.pop_back();
        // Never more than twice what is out, or the four.
        EXPECT_LE(pool->buffers_kept() + backlog.size(), std::max<std::size_t>(4, 2 * (backlog.size() + 1)));
    }
    EXPECT_EQ(pool->buffers_kept(), 4u);
    EXPECT_EQ(pool->buffers_unmapped(), 46u);
    EXPECT_EQ(pool->bytes_out(), 0u);
    auto again = pool->acquire();
    ASSERT_TRUE(again);
    EXPECT_EQ(pool->buffers_kept(), 3u);
    EXPECT_EQ(pool->buffers_mapped(), 50u);
}

// Once the peak of a backlog has dropped out of the window, the buffers
// left over go back to the system a few per block given back, not all at
// once on whichever block comes back first (the thread that writes the
// blocks gives them back: it must keep its pace).
TEST(BlockPool, GivesASurplusBackAFewBuffersPerBlock) {
    constexpr auto kWindow = std::chrono::milliseconds(1);
    auto pool = BlockPool::create(kBlock, 200 * kBlock, /*keep_free=*/4, kWindow);
    {
        std::vector<ByteBlock> backlog;
        for (int i = 0; i < 100; ++i) backlog.push_back(std::move(*pool->acquire()));
    }
    ASSERT_GT(pool->buffers_kept(), 50u);
    // Two windows and more with nothing out: the backlog is forgotten.
    for (const auto quiet = BlockPool::Clock::now() + 3 * kWindow; BlockPool::Clock::now() < quiet;) {
        std::this_thread::sleep_for(kWindow);
    }
    for (int blocks = 0; pool->buffers_kept() > 4; ++blocks) {
        ASSERT_LT(blocks, 100);
        const auto unmapped = pool->buffers_unmapped();
        ASSERT_TRUE(pool->acquire());  // and given back at once
        EXPECT_LE(pool->buffers_unmapped() - unmapped, 1 + BlockPool::SURPLUS_PER_GIVE);
    }
    EXPECT_EQ(pool->buffers_kept(), 4u);
    EXPECT_EQ(pool->buffers_unmapped(), 96u);
}

// The budget caps what the pool holds, out and free together, whatever it
// would keep otherwise; lowering it gives the surplus back at once.
TEST(BlockPool, HoldsNoMoreThanTheBudget) {
    auto pool = BlockPool::create(kBlock, 20 * kBlock, BlockPool::DEFAULT_KEEP_FREE, std::chrono::hours(1));
    std::vector<ByteBlock> out;
    while (auto block = pool->acquire()) out.push_back(std::move(*block));
    EXPECT_EQ(out.size(), 20u);
    out.resize(2);
    EXPECT_EQ(pool->buffers_kept(), 18u);
    pool->set_budget(5 * kBlock);
    EXPECT_EQ(pool->buffers_kept(), 3u);
    EXPECT_EQ(pool->buffers_unmapped(), 15u);
    out.clear();
    EXPECT_EQ(pool->buffers_kept(), 5u);
    EXPECT_EQ(pool->buffers_mapped(), 20u);
}

// A block may outlive whoever made the pool.
TEST(BlockPool, BlocksOutliveTheirOwner) {
    ByteBlock block;
    {
        auto pool = BlockPool::create(kBlock, kBlock);
        block = std::move(pool->acquire().value());
    }
    ASSERT_EQ(block.size(), kBlock);
    block[kBlock - 1] = 1;
    block = ByteBlock();
}

// A pool handed to a PoolRelease is gone, with the buffers it kept, once
// the release has been waited for or the PoolRelease has gone; a block still
// out keeps its pool, and stays usable, until the block goes.
TEST(BlockPool, ReleaseDropsPoolsOnAThreadOfItsOwn) {
    auto pool_after_backlog = [] {
        auto pool = BlockPool::create(kBlock, 50 * kBlock, /*keep_free=*/4, std::chrono::hours(1));
        std::vector<ByteBlock> backlog;
        for (int i = 0; i < 50; ++i) backlog.push_back(std::move(*pool->acquire()));
        return pool;
    };
    ByteBlock still_out;
    std::weak_ptr<BlockPool> waited_for, with_block_out, at_the_end;
    {
        PoolRelease release;
        auto pool = pool_after_backlog();
        EXPECT_EQ(pool->buffers_kept(), 50u);
        waited_for = pool;
        release.release(std::move(pool));
        release.wait();
        EXPECT_TRUE(waited_for.expired());

        pool = pool_after_backlog();
        with_block_out = pool;
        still_out = std::move(*pool->acquire());
        release.release(std::move(pool));
        release.wait();
        ASSERT_FALSE(with_block_out.expired());
        EXPECT_EQ(with_block_out.lock()->bytes_out(), kBlock);

        pool = pool_after_backlog();
        at_the_end = pool;
        release.release(std::move(pool));
    }
    EXPECT_TRUE(at_the_end.expired());
    ASSERT_EQ(still_out.size(), kBlock);
    std::fill(still_out.begin(), still_out.end(), std::uint8_t{1});
    still_out = ByteBlock();
    EXPECT_TRUE(with_block_out.expired());
}

}  // namespace
