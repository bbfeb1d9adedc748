#ifndef _WIN32
#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "platform/memory.h"

namespace qm::platform {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mapped_length(std::size_t size) { return (size + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* allocate_large(std::size_t size) {
    const std::size_t len = mapped_length(size);
    // Mapped one huge page longer, then cut to a 2 MiB boundary at both ends.
    void* raw = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(raw, aligned - start);
    if (const std::size_t tail = start + len + kHugePage - (aligned + len)) munmap(reinterpret_cast<void*>(aligned + len), tail);
    void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    // Advice only: without transparent huge pages the buffer still works.
    madvise(p, len, MADV_HUGEPAGE);
#endif
    return p;
}

void free_large(void* p, std::size_t size) noexcept { munmap(p, mapped_length(size)); }

}  // namespace qm::platform
#endif
