// Recycled sample blocks: the budget, reuse, and memory going back to the
// system after a backlog.

#include <gtest/gtest.h>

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

// After a backlog only a few buffers stay for reuse; the rest go back to the
// system, and a buffer kept is handed out again before a new one is made.
TEST(BlockPool, KeepsOnlyAFewBuffersAfterABacklog) {
    auto pool = BlockPool::create(kBlock, 100 * kBlock, /*keep_free=*/4);
    std::vector<ByteBlock> backlog;
    for (int i = 0; i < 50; ++i) backlog.push_back(std::move(*pool->acquire()));
    backlog.clear();
    EXPECT_EQ(pool->buffers_kept(), 4u);
    EXPECT_EQ(pool->bytes_out(), 0u);
    auto again = pool->acquire();
    ASSERT_TRUE(again);
    EXPECT_EQ(pool->buffers_kept(), 3u);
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

}  // namespace
