#pragma once
// Memory for image-sized buffers. Every new page of memory costs a page fault
// when it is first touched, and on a virtual machine a fault can cost ten
// microseconds: a 16 MiB image in 4 KiB pages is 4096 of them, about as long
// as all the hashing and encryption of the image. Large buffers are therefore
// mapped on their own, aligned to 2 MiB and offered to the kernel for 2 MiB
// pages (a handful of faults), and given back to the system when freed.
#include <cstddef>

namespace qm::platform {

// Buffers at least this large take the path below.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{1} << 20;

// Throws std::bad_alloc when the system has no memory to give.
void* allocate_large(std::size_t size);
// `size` is the one given to allocate_large().
void free_large(void* p, std::size_t size) noexcept;

}  // namespace qm::platform
