#include "block_pool.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "osapi_memory.h"

namespace {

// Room reserved in the free list, so that giving a buffer back never
// allocates: every block the budget allows, within reason (a buffer that
// finds the list full goes back to the system).
std::size_t free_list_room(std::size_t block_bytes, std::uint64_t budget_bytes, std::size_t keep_free) {
    constexpr std::uint64_t most = std::uint64_t{1} << 16;
    return std::max<std::size_t>(keep_free, static_cast<std::size_t>(std::min(budget_bytes / block_bytes, most)));
}

}  // namespace

std::shared_ptr<BlockPool> BlockPool::create(std::size_t block_bytes, std::uint64_t budget_bytes, std::size_t keep_free,
                                             Clock::duration window) {
    return std::shared_ptr<BlockPool>(new BlockPool(block_bytes, budget_bytes, keep_free, window));
}

BlockPool::BlockPool(std::size_t block_bytes, std::uint64_t budget_bytes, std::size_t keep_free, Clock::duration window)
    : block_bytes_(block_bytes),
      keep_free_(keep_free),
      window_(window),
      budget_(budget_bytes),
      window_start_(Clock::now()) {
    free_.reserve(free_list_room(block_bytes_, budget_, keep_free_));
}

BlockPool::~BlockPool() {
    for (void* buffer : free_) osapi_memory::unmap_pages(buffer, block_bytes_);
}

std::uint64_t BlockPool::budget() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return budget_;
}

void BlockPool::set_budget(std::uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        budget_ = bytes;
        const std::size_t room = free_list_room(block_bytes_, budget_, keep_free_);
        if (room > free_.capacity()) free_.reserve(room);
    }
    release_surplus(SIZE_MAX);
}

std::optional<ByteBlock> BlockPool::acquire() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if ((out_ + 1) * static_cast<std::uint64_t>(block_bytes_) > budget_) return std::nullopt;
    }
    // Only this thread takes blocks: the count can only have gone down since.
    ByteBlock block{BlockAllocator<std::uint8_t>(shared_from_this())};
    block.resize(block_bytes_);
    return block;
}

void BlockPool::note_use(Clock::time_point now) {
    const Clock::duration since = now - window_start_;
    if (since >= window_) {
        // A window with no use at all in between had out_ blocks out throughout.
        previous_window_peak_ = since - window_ >= window_ ? out_ : window_peak_;
        window_peak_ = out_;
        window_start_ = now;
    }
    window_peak_ = std::max(window_peak_, out_);
}

std::size_t BlockPool::holding_limit() const {
    const std::size_t recent = std::max(window_peak_, previous_window_peak_);
    const std::uint64_t wanted = std::max<std::uint64_t>(keep_free_, 2 * static_cast<std::uint64_t>(recent));
    return static_cast<std::size_t>(std::min(wanted, budget_ / block_bytes_));
}

void* BlockPool::take() {
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++out_;
        peak_out_ = std::max(peak_out_, out_);
        note_use(now);
        if (!free_.empty()) {
            void* buffer = free_.back();
            free_.pop_back();
            return buffer;
        }
        ++mapped_;
    }
    void* buffer = osapi_memory::map_pages(block_bytes_);
    if (!buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        --out_;
        --mapped_;
        throw std::bad_alloc();
    }
    return buffer;
}

void BlockPool::give(void* buffer) noexcept {
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --out_;
        note_use(now);
        if (out_ + free_.size() < holding_limit() && free_.size() < free_.capacity()) {
            free_.push_back(buffer);
            return;
        }
        ++unmapped_;
    }
    osapi_memory::unmap_pages(buffer, block_bytes_);
    // The holding limit falls in one step when the peak of a backlog drops
    // out of the window: the surplus can then be thousands of buffers. The
    // thread giving blocks back (the one writing them) unmaps only a few
    // more per block, so that the surplus drains over the blocks that follow
    // rather than all within one.
    release_surplus(SURPLUS_PER_GIVE);
}

void BlockPool::release_surplus(std::size_t most) noexcept {
    // A batch at a time, given back outside the lock.
    std::array<void*, 64> batch;
    while (most > 0) {
        std::size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::size_t limit = holding_limit();
            while (n < std::min(batch.size(), most) && !free_.empty() && out_ + free_.size() > limit) {
                batch[n++] = free_.back();
                free_.pop_back();
            }
            unmapped_ += n;
        }
        if (n == 0) return;
        most -= n;
        for (std::size_t i = 0; i < n; ++i) osapi_memory::unmap_pages(batch[i], block_bytes_);
    }
}

std::uint64_t BlockPool::bytes_out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::uint64_t>(out_) * block_bytes_;
}

std::uint64_t BlockPool::peak_bytes_out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::uint64_t>(peak_out_) * block_bytes_;
}

void BlockPool::reset_peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    peak_out_ = out_;
}

std::size_t BlockPool::buffers_kept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
}

std::uint64_t BlockPool::buffers_mapped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mapped_;
}

std::uint64_t BlockPool::buffers_unmapped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unmapped_;
}

PoolRelease::~PoolRelease() { wait(); }

void PoolRelease::release(std::shared_ptr<BlockPool> pool) noexcept {
    wait();
    if (!pool) return;
    try {
        thread_ = std::thread([pool = std::move(pool)]() mutable noexcept { pool.reset(); });
    } catch (...) {
        // No thread: the pool has gone here, with the function that would
        // have dropped it.
    }
}

void PoolRelease::wait() noexcept {
    if (thread_.joinable()) thread_.join();
}
