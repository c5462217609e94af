#include "util/large.h"

#include <new>

#include <sys/mman.h>

namespace tarmesh::large {

// Device 5 (bench/RESULTS.md): huge pages for large blocks;
// -DTM_DEVICES_OFF=5 takes every block from malloc and gives no advice.
#if defined(TM_DEVICE_OFF_5)
constexpr bool kHugeBlocks = false;
#else
constexpr bool kHugeBlocks = true;
#endif

void* Allocate(std::size_t bytes) {
  const bool huge = kHugeBlocks && bytes >= kHugePage / 2;
  const std::size_t size = huge ? block_size(bytes) : bytes;
  void* block = huge ? std::aligned_alloc(kHugePage, size) : std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  // Only advice: where the kernel does not take it, the block just faults in
  // page by page. Reading a 45 MB document into the arena takes 0.92-0.94 of
  // the time without it (bench/RESULTS.md).
  if (huge) (void)::madvise(block, size, MADV_HUGEPAGE);
  return block;
}

}  // namespace tarmesh::large
