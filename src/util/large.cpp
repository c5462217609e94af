#include "util/large.h"

#include <cstdint>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace tarmesh::large {

void* Allocate(std::size_t bytes) {
  const bool huge = bytes >= kHugePage / 2;
  const std::size_t size = block_size(bytes);
  void* block = huge ? std::aligned_alloc(kHugePage, size) : std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  if (huge) AdviseHugePages(block, size);
  return block;
}

void AdviseHugePages(void* start, std::size_t bytes) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t first = (at + page - 1) & ~(page - 1);
  const std::uintptr_t last = (at + bytes) & ~(page - 1);
  // The aligned address is reached from the block's own pointer, not made from
  // the integer, so the compiler still knows which object it points into.
  if (last > first) (void)::madvise(static_cast<char*>(start) + (first - at), last - first, MADV_HUGEPAGE);
}

}  // namespace tarmesh::large
