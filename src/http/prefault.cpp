#include "http/prefault.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tarmesh::http::prefault {
namespace {

// Both from Linux 5.14; older kernels refuse them, and the pages then fault
// in one at a time as before.
#ifndef MADV_POPULATE_READ
constexpr int MADV_POPULATE_READ = 22;
#endif
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

std::uintptr_t PageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uintptr_t>(size) : 4096;
}

// The blocks that Heap keeps, each holding the address of the one kept
// before it: kept, not lost.
void* g_kept = nullptr;

void* Address(std::uintptr_t value) {
  return reinterpret_cast<void*>(value);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

std::vector<Span> CodeSegments(const ElfW(Phdr) * headers, std::size_t count, std::uintptr_t bias,
                               std::uintptr_t page) {
  std::vector<Span> spans;
  for (std::size_t i = 0; i < count; ++i) {
    const ElfW(Phdr)& header = headers[i];
    if (header.p_type != PT_LOAD || (header.p_flags & (PF_X | PF_W)) != PF_X || header.p_memsz == 0) continue;
    const std::uintptr_t first = bias + header.p_vaddr;
    spans.push_back(
        Span{.start = first & ~(page - 1), .end = (first + header.p_memsz + page - 1) & ~(page - 1)});
  }
  return spans;
}

std::vector<Span> ProgramCodeSegments() {
  const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(  // NOLINT(performance-no-int-to-ptr)
      ::getauxval(AT_PHDR));
  const std::size_t count = ::getauxval(AT_PHNUM);
  if (headers == nullptr) return {};
  // The headers lie where their own entry says, plus the load bias.
  std::uintptr_t bias = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (headers[i].p_type == PT_PHDR) bias = reinterpret_cast<std::uintptr_t>(headers) - headers[i].p_vaddr;
  }
  return CodeSegments(headers, count, bias, PageSize());
}

bool ProgramText() {
  const std::vector<Span> spans = ProgramCodeSegments();
  bool done = !spans.empty();
  for (const Span& span : spans) {
    done = ::madvise(Address(span.start), span.end - span.start, MADV_POPULATE_READ) == 0 && done;
  }
  return done;
}

bool Heap(std::size_t bytes) {
  // Blocks small enough for malloc to carve from the heap rather than map on
  // their own. The last one stays allocated for good: it keeps the others,
  // freed together into one free block below it, from being merged into the
  // heap's top and given back to the kernel.
  constexpr std::size_t kBlock = std::size_t{96} << 10;
  constexpr std::size_t kMostBlocks = 64;
  std::array<void*, kMostBlocks> blocks{};
  std::size_t count = 0;
  for (std::size_t reserved = 0; reserved < bytes + kBlock && count < kMostBlocks; reserved += kBlock) {
    blocks[count] = std::malloc(kBlock);  // NOLINT(cppcoreguidelines-no-malloc)
    if (blocks[count] == nullptr) break;
    ++count;
  }
  if (count < 2) {
    for (std::size_t i = 0; i < count; ++i) std::free(blocks[i]);  // NOLINT(cppcoreguidelines-no-malloc)
    return false;
  }
  const std::uintptr_t page = PageSize();
  const auto first = reinterpret_cast<std::uintptr_t>(blocks[0]) & ~(page - 1);
  const auto last = reinterpret_cast<std::uintptr_t>(blocks[count - 1]) & ~(page - 1);
  // Only blocks laid out one after the other, as a fresh heap gives them.
  const bool done = last > first && last - first < (count + 1) * kBlock &&
                    ::madvise(Address(first), last - first, MADV_POPULATE_WRITE) == 0;
  for (std::size_t i = 0; i + 1 < count; ++i) std::free(blocks[i]);  // NOLINT(cppcoreguidelines-no-malloc)
  std::memcpy(blocks[count - 1], &g_kept, sizeof g_kept);
  g_kept = blocks[count - 1];
  return done;
}

}  // namespace tarmesh::http::prefault
