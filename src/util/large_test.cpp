#include "util/large.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tarmesh {
namespace {

TEST(GrowthTest, DoublesThenGoesStraightToAHugePage) {
  const std::pair<std::size_t, std::size_t> kSteps[] = {
      {4096, 8192},
      {128 << 10, 256 << 10},
      {256 << 10, large::kHugePage},
      {(1 << 20) - 1, large::kHugePage},
      {large::kHugePage, 2 * large::kHugePage},
      {3 * large::kHugePage, 6 * large::kHugePage},
  };
  for (const auto& [from, to] : kSteps) EXPECT_EQ(large::grown_size(from), to) << from;
  // A vector grown one element at a time keeps its elements and reaches a huge page.
  std::vector<std::uint64_t, large::Allocator<std::uint64_t>> v;
  // 300000 elements of 8 bytes are 2400000 bytes, more than the 2097152 of one huge page, so the
  // loop also crosses the step from one huge page to two.
  for (std::uint64_t i = 0; i < 300000; ++i) {
    large::reserve_one_more(v);
    const std::size_t capacity = v.capacity();
    v.push_back(i);
    // An unchanged capacity proves that push_back found room and never applied the vector's own
    // growth factor.
    EXPECT_EQ(v.capacity(), capacity);
  }
  for (std::uint64_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i);
  EXPECT_GE(v.capacity() * sizeof(std::uint64_t), large::kHugePage);
}

TEST(AllocateTest, RoundsLargeBlocksToWholeHugePagesAlignedToOne) {
#if defined(TM_DEVICE_OFF_5)
  GTEST_SKIP() << "built without huge pages (device 5)";
#endif
  const std::pair<std::size_t, std::size_t> kSizes[] = {
      {1, 1},
      {(1 << 20) - 1, (1 << 20) - 1},
      {1 << 20, large::kHugePage},
      {large::kHugePage + 1, 2 * large::kHugePage},
  };
  for (const auto& [bytes, size] : kSizes) {
    EXPECT_EQ(large::block_size(bytes), size) << bytes;
    void* block = large::Allocate(bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (size == bytes ? 16 : large::kHugePage), 0u) << bytes;
    // The whole rounded block is usable.
    std::memset(block, 'x', size);
    std::free(block);
  }
}

TEST(TextTest, TakesWhatWasAppendedAcrossGrowthsAndSlices) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Lengths about the 1 MiB slices Take copies by and the mapping's growths.
  const std::size_t kLengths[] = {0, 1, 4096, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB, 3 * kMiB - 5, 5 * kMiB + 7};
  for (const std::size_t length : kLengths) {
    std::string expected;
    large::Text text;
    // Pieces of uneven sizes, each with its own bytes, so a misplaced slice shows.
    for (std::size_t piece = 1; expected.size() < length; piece = piece * 3 + 1) {
      const std::string bytes(std::min(piece, length - expected.size()), static_cast<char>('a' + piece % 26));
      text.Append(bytes);
      expected += bytes;
      ASSERT_EQ(text.size(), expected.size()) << length;
    }
    const std::string taken = text.Take();
    EXPECT_TRUE(taken == expected) << length;
    EXPECT_EQ(text.size(), 0u) << length;
    // Emptied, it serves again.
    text.Append("again");
    EXPECT_EQ(text.Take(), "again") << length;
  }
}

}  // namespace
}  // namespace tarmesh
