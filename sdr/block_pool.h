// Recycled sample blocks with a byte budget.
//
// The reader thread takes one block per read from a BlockPool and the
// owner's thread gives it back simply by dropping it: a ByteBlock is a byte
// vector whose allocator belongs to the pool. The pool holds fixed-size
// buffers of whole pages, mapped from the system when no free one is left.
// A buffer given back is kept for a later block as long as the pool holds
// no more than twice the most blocks that were out at once lately (the last
// one to two windows of time) or a small fixed number, whichever is more,
// and never more than the budget: a steady recording then maps and unmaps
// nothing and touches no new page, and after a backlog the memory goes back
// to the system as the blocks come back, a few buffers per block. The
// budget caps the bytes of the blocks out of the pool at any time (queued or
// being written): acquire() refuses a block that would exceed it.
//
// A pool keeps its free buffers until it goes: after a backlog they can
// come to a gigabyte, which takes a few hundred milliseconds to give back to
// the system. A PoolRelease drops such a pool on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

class BlockPool;

// Allocator of ByteBlock: buffers of the pool's block size come from the
// pool, anything else (and everything without a pool) from the heap. Its
// value-less construct() leaves elements uninitialised, so that resize() of
// a buffer about to be overwritten does not clear it first.
template <typename T>
class BlockAllocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    BlockAllocator() noexcept = default;
    explicit BlockAllocator(std::shared_ptr<BlockPool> pool) noexcept : pool_(std::move(pool)) {}
    template <typename U>
    BlockAllocator(const BlockAllocator<U>& other) noexcept : pool_(other.pool_) {}

    // A copy of a block is plain heap memory and does not count against the
    // budget.
    BlockAllocator select_on_container_copy_construction() const noexcept { return BlockAllocator(); }

    T* allocate(std::size_t n);
    void deallocate(T* p, std::size_t n) noexcept;

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const BlockAllocator<U>& other) const noexcept {
        return pool_ == other.pool_;
    }

private:
    template <typename U>
    friend class BlockAllocator;
    bool pooled(std::size_t n) const noexcept;

    std::shared_ptr<BlockPool> pool_;
};

// A block of sample bytes in file layout. resize() does not zero it.
using ByteBlock = std::vector<std::uint8_t, BlockAllocator<std::uint8_t>>;

class BlockPool : public std::enable_shared_from_this<BlockPool> {
public:
    using Clock = std::chrono::steady_clock;

    // Buffers the pool may hold (out and free) however few were out lately.
    static constexpr std::size_t DEFAULT_KEEP_FREE = 256;
    // How long the most blocks out at once is remembered: at least one
    // window, at most two.
    static constexpr Clock::duration DEFAULT_WINDOW = std::chrono::milliseconds(250);
    // Surplus buffers a block given back unmaps besides its own (a lower
    // budget gives its whole surplus back at once).
    static constexpr std::size_t SURPLUS_PER_GIVE = 2;

    static std::shared_ptr<BlockPool> create(std::size_t block_bytes, std::uint64_t budget_bytes,
                                             std::size_t keep_free = DEFAULT_KEEP_FREE,
                                             Clock::duration window = DEFAULT_WINDOW);
    ~BlockPool();

    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    std::size_t block_bytes() const noexcept { return block_bytes_; }
    std::uint64_t budget() const;
    void set_budget(std::uint64_t bytes);

    // A block of block_bytes() bytes (contents undefined), or nothing when
    // one more block out would exceed the budget. Throws std::bad_alloc when
    // the system has no memory left. Called from one thread at a time.
    std::optional<ByteBlock> acquire();

    // Bytes of the blocks out now, and the most there were since reset_peak().
    std::uint64_t bytes_out() const;
    std::uint64_t peak_bytes_out() const;
    void reset_peak();
    // Buffers held for reuse.
    std::size_t buffers_kept() const;
    // Buffers mapped from and given back to the system since the pool was made.
    std::uint64_t buffers_mapped() const;
    std::uint64_t buffers_unmapped() const;

    // The allocator's side.
    void* take();
    void give(void* buffer) noexcept;

private:
    BlockPool(std::size_t block_bytes, std::uint64_t budget_bytes, std::size_t keep_free, Clock::duration window);

    // With the lock held, after out_ changed: the most out at once lately.
    void note_use(Clock::time_point now);
    // With the lock held: buffers to hold at most, out and free together.
    std::size_t holding_limit() const;
    // Gives free buffers beyond the holding limit back to the system, at
    // most `most` of them.
    void release_surplus(std::size_t most) noexcept;

    const std::size_t block_bytes_;
    const std::size_t keep_free_;
    const Clock::duration window_;
    mutable std::mutex mutex_;
    std::vector<void*> free_;
    std::uint64_t budget_;
    std::size_t out_ = 0;
    std::size_t peak_out_ = 0;
    // Most blocks out at once in the current window and in the one before.
    Clock::time_point window_start_;
    std::size_t window_peak_ = 0;
    std::size_t previous_window_peak_ = 0;
    std::uint64_t mapped_ = 0;
    std::uint64_t unmapped_ = 0;
};

template <typename T>
bool BlockAllocator<T>::pooled(std::size_t n) const noexcept {
    return pool_ && n * sizeof(T) == pool_->block_bytes();
}

template <typename T>
T* BlockAllocator<T>::allocate(std::size_t n) {
    if (pooled(n)) return static_cast<T*>(pool_->take());
    return static_cast<T*>(::operator new(n * sizeof(T)));
}

template <typename T>
void BlockAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
    if (pooled(n))
        pool_->give(p);
    else
        ::operator delete(p);
}

// Drops pools on a thread of its own, so that the thread that is done with
// a pool (the GUI thread at the end of a recording) does not wait while its
// buffers go back to the system. A pool with blocks still out lives on in
// them and goes with the last one, wherever that is dropped. Each release
// first waits for the one before it, and the destructor for the last one.
// Used from one thread.
class PoolRelease {
public:
    PoolRelease() = default;
    ~PoolRelease();

    PoolRelease(const PoolRelease&) = delete;
    PoolRelease& operator=(const PoolRelease&) = delete;

    // Drops this reference to the pool on the release thread (on the
    // calling thread when no thread can be started).
    void release(std::shared_ptr<BlockPool> pool) noexcept;
    // Waits until the references released so far are dropped.
    void wait() noexcept;

private:
    std::thread thread_;
};
