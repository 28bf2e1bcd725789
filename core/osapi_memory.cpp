/*
 * Wraps page mapping and the physical memory query, with a Windows and a POSIX body for each
 * function chosen at compile time.
 */
#include "osapi_memory.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace osapi_memory {

#if defined(_WIN32)

void* map_pages(std::size_t bytes) noexcept {
    return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void unmap_pages(void* pages, std::size_t) noexcept {
    // MEM_RELEASE requires a size of 0 and frees the whole reservation, so the byte count goes
    // unused here.
    if (pages) VirtualFree(pages, 0, MEM_RELEASE);
}

std::uint64_t physical_memory_bytes() noexcept {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

#else

void* map_pages(std::size_t bytes) noexcept {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap signals failure with MAP_FAILED, not null, so it is translated for callers that test
    // for null.
    return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void* pages, std::size_t bytes) noexcept {
    if (pages) ::munmap(pages, bytes);
}

std::uint64_t physical_memory_bytes() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // sysconf can return -1, which the casts below would turn into a huge unsigned number.
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

#endif

}  // namespace osapi_memory
