/*
 * Checks which address ranges count as program code and whether prefaulting really puts pages in
 * memory. The range arithmetic is tested on a made-up ELF program header table, so its results are
 * exact. The code and heap tests instead act on the running process: they prefault first, then
 * count present pages through the kernel's page map. Both skip when prefaulting reports failure,
 * while the last test ignores that result and only asks that malloc still works.
 */
#include "http/startup.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarmesh::http::startup {
namespace {

// File and memory sizes are set equal, so there is no zero-filled tail; the fields not set here,
// such as offset and alignment, stay zero.
ElfW(Phdr) Segment(ElfW(Word) type, ElfW(Word) flags, ElfW(Addr) address, ElfW(Xword) size) {
  ElfW(Phdr) header{};
  header.p_type = type;
  header.p_flags = flags;
  header.p_vaddr = address;
  header.p_memsz = size;
  header.p_filesz = size;
  return header;
}

TEST(StartupTest, CodeSegmentsAreTheWholePagesOfLoadableExecutableSegments) {
  const std::vector<ElfW(Phdr)> headers = {
      Segment(PT_PHDR, PF_R, 0x400040, 0x310),
      Segment(PT_LOAD, PF_R, 0x400000, 0x3100),                // headers and symbols: left alone
      Segment(PT_LOAD, PF_R | PF_X, 0x404000, 0x346939),       // code
      Segment(PT_LOAD, PF_R, 0x74b000, 0x109b57),              // constants: left alone
      Segment(PT_LOAD, PF_R | PF_W, 0x8556f8, 0x66678),        // data: left alone
      Segment(PT_LOAD, PF_R | PF_W | PF_X, 0x8c0000, 0x1000),  // writable code: left alone
      Segment(PT_LOAD, PF_R | PF_X, 0x900000, 0),              // nothing in memory
      Segment(PT_GNU_STACK, PF_R | PF_W, 0, 0),
      Segment(PT_LOAD, PF_X, 0x9000ff, 0x1000),      // unaligned: both ends widen
      Segment(PT_LOAD, PF_R | PF_X, 0xa00000, 0x1),  // one byte: one page
  };
  struct Case {
    std::uintptr_t bias;
    std::uintptr_t page;
    std::vector<Span> want;
  };
  // The bias is added to the segment's addresses, then the start rounds down and the end rounds up
  // to a page. With 0x1000 pages the code ends at 0x404000 + 0x346939 = 0x74a939, hence 0x74b000;
  // with 0x10000 pages the same segment becomes 0x400000 to 0x750000.
  const Case cases[] = {
      {0, 0x1000, {{0x404000, 0x74b000}, {0x900000, 0x902000}, {0xa00000, 0xa01000}}},
      {0x10000, 0x1000, {{0x414000, 0x75b000}, {0x910000, 0x912000}, {0xa10000, 0xa11000}}},
      {0, 0x10000, {{0x400000, 0x750000}, {0x900000, 0x910000}, {0xa00000, 0xa10000}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeSegments(headers.data(), headers.size(), c.bias, c.page), c.want)
        << "bias " << c.bias << ", page " << c.page;
  }
  EXPECT_TRUE(CodeSegments(headers.data(), 0, 0, 0x1000).empty());
}

// How many pages of [start, end) are mapped in this process (present in its
// page table, as /proc/self/pagemap shows them).
std::size_t PresentPages(std::uintptr_t start, std::uintptr_t end) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  // Zero makes the callers' comparisons fail for a non-empty range, rather than pass unmeasured.
  if (fd < 0) return 0;
  std::size_t present = 0;
  for (std::uintptr_t at = start & ~(page - 1); at < end; at += page) {
    std::uint64_t entry = 0;
    // The page map holds one 64-bit entry per virtual page, so with 4 KiB pages address 0x404000
    // has its entry at 0x404 * 8 = 0x2020. Bit 63 of the entry says the page is present.
    const auto offset = static_cast<off_t>(at / page * sizeof entry);
    if (::pread(fd, &entry, sizeof entry, offset) == sizeof entry && (entry >> 63) != 0) ++present;
  }
  ::close(fd);
  return present;
}

TEST(StartupTest, ProgramTextMapsEveryPageOfTheCode) {
  if (!PrefaultProgramText()) GTEST_SKIP() << "the kernel cannot populate mappings";
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto spans = ProgramCodeSegments();
  ASSERT_FALSE(spans.empty());
  for (const Span& span : spans) {
    EXPECT_EQ(PresentPages(span.start, span.end), (span.end - span.start) / page);
  }
  EXPECT_TRUE(PrefaultProgramText());  // again: nothing left to do
}

// AddressSanitizer's malloc keeps a heap of its own.
#if defined(__SANITIZE_ADDRESS__)
#define TM_OWN_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TM_OWN_MALLOC 1
#endif
#endif
#if !defined(TM_OWN_MALLOC)
TEST(StartupTest, HeapMakesTheNextBlocksPresent) {
  if (!PrefaultHeap(std::size_t{640} << 10)) GTEST_SKIP() << "the kernel cannot populate mappings";
  constexpr std::size_t kSize = std::size_t{64} << 10;
  // The block must stay unwritten until the pages are counted: touching it would map them and hide
  // a prefault that did nothing.
  void* block = std::malloc(kSize);  // NOLINT(cppcoreguidelines-no-malloc)
  ASSERT_NE(block, nullptr);
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Every page the block covers, but for the partial ones at its ends.
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  // With 4 KiB pages, a block at 0x5010 ends at 0x15010, so 0x6000 to 0x15000 is counted: 15
  // pages.
  const std::uintptr_t end = (start + kSize) & ~(page - 1);
  EXPECT_EQ(PresentPages(first, end), (end - first) / page);
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
}
#endif

TEST(StartupTest, HeapLeavesMallocWorking) {
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{640} << 10}) {
    PrefaultHeap(bytes);
    std::vector<void*> blocks;
    // Blocks of 1 byte to 256 KiB are held together, so none can reuse another's memory, and each
    // is written in full to prove it usable.
    for (std::size_t size = 1; size <= std::size_t{256} << 10; size *= 2) {
      void* block = std::malloc(size);  // NOLINT(cppcoreguidelines-no-malloc)
      ASSERT_NE(block, nullptr);
      std::memset(block, 0xA5, size);
      blocks.push_back(block);
    }
    for (void* block : blocks) std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
  }
}

}  // namespace
}  // namespace tarmesh::http::startup
