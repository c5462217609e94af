#include "util/large.h"

#include <new>

#include <sys/mman.h>

namespace tarmesh::large {

void* Allocate(std::size_t bytes) {
  const bool huge = bytes >= kHugePage / 2;
  const std::size_t size = block_size(bytes);
  void* block = huge ? std::aligned_alloc(kHugePage, size) : std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  // Only advice: where the kernel does not take it, the block just faults in
  // page by page. Reading a 45 MB document into the arena takes 0.92-0.94 of
  // the time without it (bench/RESULTS.md).
  if (huge) (void)::madvise(block, size, MADV_HUGEPAGE);
  return block;
}

}  // namespace tarmesh::large
