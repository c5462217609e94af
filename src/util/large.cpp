#include "util/large.h"

#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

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

namespace {

// Take copies and unmaps this much at a time: a whole number of pages of any
// size the kernel uses (4 KiB to 64 KiB).
constexpr std::size_t kTakeSlice = std::size_t{1} << 20;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t whole_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

}  // namespace

Text::~Text() {
  if (data_ != nullptr) (void)::munmap(data_, capacity_);
}

void Text::Append(std::string_view piece) {
  if (piece.empty()) return;
  if (piece.size() > capacity_ - size_) {
    const std::size_t wanted =
        whole_pages(std::max(size_ + piece.size(), std::max(2 * capacity_, kTakeSlice)));
    void* grown = data_ == nullptr
                      ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
  }
  std::memcpy(data_ + size_, piece.data(), piece.size());
  size_ += piece.size();
}

std::string Text::Take() {
  std::string out;
  // Only reserved: the string's pages are touched as the slices come in.
  out.reserve(size_);
  for (std::size_t at = 0; at < size_; at += kTakeSlice) {
    const bool last = size_ - at <= kTakeSlice;
    out.append(data_ + at, last ? size_ - at : kTakeSlice);
    // The last slice goes with the room behind it: the rest of the mapping.
    (void)::munmap(data_ + at, last ? capacity_ - at : kTakeSlice);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  return out;
}

}  // namespace tarmesh::large
