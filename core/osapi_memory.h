// Memory straight from the operating system: whole pages that go back to
// the system the moment they are released (unlike the heap, which keeps
// what a backlog once needed), and the size of the machine's memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osapi_memory {

// `bytes` rounded up to whole pages, zero-filled on first touch; null when
// the system has none left.
void* map_pages(std::size_t bytes) noexcept;
// Gives back what map_pages returned for the same `bytes`.
void unmap_pages(void* pages, std::size_t bytes) noexcept;

// Physical memory of the machine in bytes; 0 when it can't be told.
std::uint64_t physical_memory_bytes() noexcept;

}  // namespace osapi_memory
