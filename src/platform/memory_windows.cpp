#ifdef _WIN32
#include <new>

#include "platform/memory.h"

namespace qm::platform {

// Large pages need a privilege that a build machine's account seldom has:
// the ordinary heap serves.
void* allocate_large(std::size_t size) { return ::operator new(size); }
void free_large(void* p, std::size_t) noexcept { ::operator delete(p); }

}  // namespace qm::platform
#endif
