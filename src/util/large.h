// Storage that may grow large: huge-page blocks, their allocator, and how such storage grows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarmesh::large {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The next size of storage that grows from `bytes`: twice as much, except that
// from half a megabyte on it goes straight to a huge page. Small pages fault
// in one by one, each fault costing more than the page itself, so a store
// that has grown that far is better served by one huge page than by a few
// hundred small ones.
constexpr std::size_t grown_size(std::size_t bytes) {
  constexpr std::size_t kStraightToHuge = std::size_t{512} << 10;
  const std::size_t twice = bytes * 2;
  return twice >= kStraightToHuge && twice < kHugePage ? kHugePage : twice;
}

// Room for one more element at the end of `v`, grown by grown_size.
template <class Vector>
void reserve_one_more(Vector& v) {
  using T = typename Vector::value_type;
  if (v.size() < v.capacity()) return;
  v.reserve(std::max<std::size_t>(grown_size(v.capacity() * sizeof(T)) / sizeof(T), 16));
}

// The size Allocate gives a block of `bytes`: from half a huge page on,
// rounded up to whole huge pages.
constexpr std::size_t block_size(std::size_t bytes) {
  if (bytes < kHugePage / 2) return bytes;
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// At least `bytes` bytes of raw storage aligned to 16, to be freed with
// std::free. From half a huge page on the block is block_size(bytes) long,
// aligned to a huge page and advised as transparent huge pages, all of it: a
// big document then costs hundreds of page faults instead of tens of
// thousands. Throws std::bad_alloc.
void* Allocate(std::size_t bytes);

// An allocator for arrays that may grow large (a document's top-level members),
// with Allocate's huge pages.
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  explicit Allocator(const Allocator<U>& /*other*/) {}
  T* allocate(std::size_t n) { return static_cast<T*>(Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t /*n*/) { std::free(p); }
  friend bool operator==(const Allocator& /*a*/, const Allocator& /*b*/) { return true; }
};

// A text of any length built from pieces, that costs its own length and not
// twice it. A std::string grown piece by piece holds its old storage beside
// the copy at each growth, twice the text at the last one; this text's bytes
// live in one mapping that the kernel moves whole when it grows (mremap), so
// nothing is copied. Take hands it over as a std::string a slice at a time,
// unmapping each slice once copied. Throws std::bad_alloc when out of memory.
class Text {
 public:
  Text() = default;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text();

  std::size_t size() const { return size_; }
  void Append(std::string_view piece);
  // The text as one std::string, leaving this text empty; at no time are more
  // than a slice of its bytes held twice.
  std::string Take();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // the mapping's length, whole pages
};

}  // namespace tarmesh::large
