/*
 * Builds tagged values, supplies the memory behind them and maintains the top-level record. The
 * value factories store pointers to texts, items and members without copying them. Arena copies
 * are shallow too, so nested contents must reach lasting storage before the values that point at
 * them are built. The record keeps its members sorted by name, and each change made here ends its
 * null state and drops the remembered encoded size.
 */
#include "value/value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tarmesh::value {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.payload_.boolean = b;
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.payload_.integer = i;
  return v;
}

Value Value::floating(double d) {
  Value v;
  v.kind_ = Kind::Float;
  v.payload_.floating = d;
  return v;
}

// The bias keeps the stored exponent positive: -324 becomes 188 and 308 becomes 820, both within
// the ten bits of the mask. For 1.5 the significand is 15 and the exponent 0, stored as 512.
Value Value::shortest(bool negative, std::uint64_t significand, int exponent) {
  Value v;
  v.kind_ = Kind::Float;
  v.payload_.unsigned_integer = significand;
  v.size_ = kDigitsTag | (negative ? kNegativeTag : 0) | static_cast<std::size_t>(exponent + kExponentBias);
  return v;
}

double Value::DigitsValue() const {
  const Digits d = digits();
  // The digits written out as "<significand>e<power of the last digit>" and
  // read back: correctly rounded, so the very double they came from.
  std::array<char, 48> text;
  char* out = text.data();
  if (d.negative) *out++ = '-';
  char* const first = out;
  out = std::to_chars(out, text.data() + text.size(), d.significand).ptr;
  const auto count = static_cast<int>(out - first);
  *out++ = 'e';
  // The exponent belongs to the first digit, so it is moved to the last: significand 15 with
  // exponent 0 has two digits and is written as 15e-1.
  out = std::to_chars(out, text.data() + text.size(), d.exponent - count + 1).ptr;
  double x = 0;
  std::from_chars(text.data(), out, x);
  return x;
}

Value Value::text(std::string_view s) {
  Value v;
  v.kind_ = Kind::Text;
  v.size_ = s.size();
  v.payload_.chars = s.data();
  return v;
}

Value Value::list(std::span<const Value> items) {
  Value v;
  v.kind_ = Kind::List;
  v.size_ = items.size();
  v.payload_.items = items.data();
  return v;
}

Value Value::map(std::span<const Member> members) {
  Value v;
  v.kind_ = Kind::Map;
  v.size_ = members.size();
  v.payload_.members = members.data();
  return v;
}

namespace {

// Caps the growth of shared blocks; a single larger request still gets a block of its own size.
constexpr std::size_t kMaxBlock = std::size_t{8} << 20;

}  // namespace

void Arena::FreeBlock::operator()(std::byte* block) const {
  std::free(block);
}

Arena::Block Arena::new_block(std::size_t bytes) {
  return Block(static_cast<std::byte*>(large::Allocate(bytes)));
}

void* Arena::allocate(std::size_t bytes, std::size_t align) {
  // The distance to the next multiple of the alignment: an address ending in 5 needs 3 bytes for
  // alignment 8. The mask works only for powers of two.
  auto padding = [&] { return (0 - reinterpret_cast<std::uintptr_t>(next_)) & (align - 1); };
  if (next_ == nullptr || padding() + bytes > left_) {
    // Large requests get a block of their own so that the current block keeps
    // serving small ones.
    if (bytes > block_size_ / 4) {
      // The current position and remaining room stay untouched. No padding is needed, as the block
      // starts aligned to at least 16. With the initial block size this applies above 1024 bytes.
      blocks_.push_back(new_block(bytes));
      return blocks_.back().get();
    }
    // What remained of the previous block is given up, though the block itself stays owned until
    // the arena goes.
    blocks_.push_back(new_block(block_size_));
    next_ = blocks_.back().get();
    left_ = block_size_;
    // Sizes double from 4096 to 256 KiB, jump to 2 MiB, then pass 4 MiB and stay at 8 MiB.
    block_size_ = std::min(large::grown_size(block_size_), kMaxBlock);
  }
  // Computed again because a new block may have moved the position.
  const std::size_t pad = padding();
  std::byte* result = next_ + pad;
  next_ = result + bytes;
  left_ -= pad + bytes;
  return result;
}

std::string_view Arena::copy(std::string_view text) {
  if (text.empty()) return {};
  auto* storage = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(storage, text.data(), text.size());
  return {storage, text.size()};
}

std::span<const Value> Arena::copy(std::span<const Value> items) {
  if (items.empty()) return {};
  auto* storage = static_cast<Value*>(allocate(items.size_bytes(), alignof(Value)));
  // The storage is raw memory, so the elements are constructed in it and not assigned.
  std::uninitialized_copy(items.begin(), items.end(), storage);
  return {storage, items.size()};
}

std::span<const Member> Arena::copy(std::span<const Member> members) {
  if (members.empty()) return {};
  auto* storage = static_cast<Member*>(allocate(members.size_bytes(), alignof(Member)));
  std::uninitialized_copy(members.begin(), members.end(), storage);
  return {storage, members.size()};
}

void Record::set(std::string_view name, Value value) {
  null_ = false;
  encoded_size_.reset();
  // The first member not below the name is either the match or the place where insertion keeps the
  // order.
  auto at = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const Member& m, std::string_view n) { return name_less(m.name(), n); });
  if (at != members_.end() && at->name() == name) {
    at->value = value;
    return;
  }
  // The name is copied only for a new member; a replacement keeps the copy it already has.
  members_.insert(at, Member(arena_.copy(name), value));
}

// Takes over the caller's vector, whereas the span overload copies the members into the existing
// one.
void Record::assign(Members members) {
  null_ = false;
  encoded_size_.reset();
  members_ = std::move(members);
}

void Record::assign(std::span<const Member> members) {
  null_ = false;
  encoded_size_.reset();
  members_.assign(members.begin(), members.end());
}

}  // namespace tarmesh::value
