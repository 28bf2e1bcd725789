#include "block_pool.h"

#include <algorithm>

#include "osapi_memory.h"

std::shared_ptr<BlockPool> BlockPool::create(std::size_t block_bytes, std::uint64_t budget_bytes,
                                             std::size_t keep_free) {
    return std::shared_ptr<BlockPool>(new BlockPool(block_bytes, budget_bytes, keep_free));
}

BlockPool::BlockPool(std::size_t block_bytes, std::uint64_t budget_bytes, std::size_t keep_free)
    : block_bytes_(block_bytes), keep_free_(keep_free), budget_(budget_bytes) {
    // Reserved now, so that giving a buffer back never allocates.
    free_.reserve(keep_free_);
}

BlockPool::~BlockPool() {
    for (void* buffer : free_) osapi_memory::unmap_pages(buffer, block_bytes_);
}

std::uint64_t BlockPool::budget() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return budget_;
}

void BlockPool::set_budget(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    budget_ = bytes;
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

void* BlockPool::take() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++out_;
        peak_out_ = std::max(peak_out_, out_);
        if (!free_.empty()) {
            void* buffer = free_.back();
            free_.pop_back();
            return buffer;
        }
    }
    void* buffer = osapi_memory::map_pages(block_bytes_);
    if (!buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        --out_;
        throw std::bad_alloc();
    }
    return buffer;
}

void BlockPool::give(void* buffer) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --out_;
        if (free_.size() < keep_free_) {
            free_.push_back(buffer);
            return;
        }
    }
    osapi_memory::unmap_pages(buffer, block_bytes_);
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
