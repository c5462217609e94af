// Dynamically typed values (JSON's data model plus 64-bit integers), stored compactly in an arena.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/large.h"

namespace tarmesh::value {

enum class Kind : std::uint8_t { Null, Bool, Int, Float, Text, List, Map };

class Member;

// A value of one of the seven kinds. It is 16 bytes and trivially copyable:
// texts, list items and map members live elsewhere (usually in an Arena) and
// must outlive the value.
class Value {
 public:
  constexpr Value() = default;  // null

  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value floating(double d);
  // A finite float other than zero given by its shortest digits, as one
  // number without trailing zeros (below 10^17), the first digit standing at
  // 10^`exponent` (-324 to 308): x = ±d.ddd × 10^exponent. Its writers lay
  // the digits out without working them out again from the double.
  static Value shortest(bool negative, std::uint64_t significand, int exponent);
  static Value text(std::string_view s);
  static Value list(std::span<const Value> items);
  // `members` must be sorted by name (see name_less) with no name twice.
  static Value map(std::span<const Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool as_bool() const { return payload_.boolean; }
  std::int64_t as_int() const { return payload_.integer; }
  double as_float() const { return has_digits() ? DigitsValue() : payload_.floating; }
  // A float made by shortest(): its digits travel with it.
  bool has_digits() const { return kind_ == Kind::Float && (size_ & kDigitsTag) != 0; }
  struct Digits {
    bool negative;
    std::uint64_t significand;
    int exponent;
  };
  // The digits shortest() was given (only when has_digits()).
  Digits digits() const {
    return {(size_ & kNegativeTag) != 0, payload_.unsigned_integer,
            static_cast<int>(size_ & kExponentMask) - kExponentBias};
  }
  std::string_view as_text() const { return {payload_.chars, size_}; }
  std::span<const Value> as_list() const { return {payload_.items, size_}; }
  std::span<const Member> as_map() const;

 private:
  // A float with digits: the significand is the payload, the size holds a tag,
  // the sign and the exponent plus a bias.
  static constexpr std::size_t kDigitsTag = std::size_t{1} << 55;
  static constexpr std::size_t kNegativeTag = std::size_t{1} << 54;
  static constexpr std::size_t kExponentMask = 0x3FF;
  static constexpr int kExponentBias = 512;
  double DigitsValue() const;

  Kind kind_ = Kind::Null;
  // The length of a text, list or map; for a float with digits, see above.
  std::size_t size_ : 56 = 0;
  union Payload {
    bool boolean;
    std::int64_t integer;
    std::uint64_t unsigned_integer;
    double floating;
    const char* chars;
    const Value* items;
    const Member* members;
  } payload_{.integer = 0};
};

// A map's member: its name (which lives elsewhere and must outlive it) and its
// value.
class Member {
 public:
  Member() = default;
  Member(std::string_view name, Value v) : value(v), name_(name) {}

  std::string_view name() const { return name_; }

  Value value;

 private:
  std::string_view name_;
};

static_assert(sizeof(Value) == 16);
static_assert(sizeof(Member) == 32);

// Orders names by their bytes taken as unsigned numbers; a prefix comes first.
inline bool name_less(std::string_view a, std::string_view b) {
  return a < b;
}

inline std::span<const Member> Value::as_map() const {
  return {payload_.members, size_};
}

// A bump allocator for the storage behind values. Everything it hands out lives
// until the arena is destroyed; nothing is freed one by one.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&&) = default;
  Arena& operator=(Arena&&) = default;

  std::string_view copy(std::string_view text);
  std::span<const Value> copy(std::span<const Value> items);
  std::span<const Member> copy(std::span<const Member> members);
  // Raw storage of `bytes` bytes aligned to `align` (a power of two up to 16).
  void* allocate(std::size_t bytes, std::size_t align);

 private:
  struct FreeBlock {
    void operator()(std::byte* block) const;
  };
  using Block = std::unique_ptr<std::byte[], FreeBlock>;
  static Block new_block(std::size_t bytes);

  std::vector<Block> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_size_ = 4096;
};

// Sorts `entries` by name and drops every entry whose name occurs again later,
// so the last occurrence of a name wins. Returns the new length. `before(a, b)`
// orders two entries as name_less orders their names, `same(a, b)` tells
// whether their names are equal. Entries may carry more than a member (a reader
// keeps sizes beside).
template <class Entry, class Before, class Same>
std::size_t sort_unique_last_wins(std::span<Entry> entries, Before before, Same same) {
  // Most objects are small: for them a stable insertion sort is cheaper than a
  // general sort with its buffer. Larger ones that arrive in name order, as
  // documents this program writes do, cost one comparison per member.
  constexpr std::size_t kSmall = 32;
  bool duplicates = false;
  if (entries.size() <= kSmall) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      const Entry entry = entries[i];
      std::size_t j = i;
      for (; j > 0 && before(entry, entries[j - 1]); --j) entries[j] = entries[j - 1];
      entries[j] = entry;
      // An equal name stays just before this one, since the sort is stable.
      duplicates = duplicates || (j > 0 && same(entries[j - 1], entry));
    }
  } else if (std::adjacent_find(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
               return !before(a, b);
             }) != entries.end()) {
    // A stable sort keeps equal names in document order, so the last of each run wins.
    std::stable_sort(entries.begin(), entries.end(), before);
    duplicates = true;
  }
  if (!duplicates) return entries.size();
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && same(entries[i + 1], entries[i])) continue;
    entries[out++] = entries[i];
  }
  return out;
}

// The same with entries ordered by their names, `name_of(entry)`.
template <class Entry, class NameOf>
std::size_t sort_unique_last_wins(std::span<Entry> entries, NameOf name_of) {
  return sort_unique_last_wins(
      entries, [&](const Entry& a, const Entry& b) { return name_less(name_of(a), name_of(b)); },
      [&](const Entry& a, const Entry& b) { return name_of(a) == name_of(b); });
}

inline std::size_t sort_unique_last_wins(std::span<Member> members) {
  return sort_unique_last_wins(members, [](const Member& m) { return m.name(); });
}

// A top-level mapping, or null, that owns the storage of everything it holds:
// the event record.
class Record {
 public:
  bool is_null() const { return null_; }
  void set_null() {
    null_ = true;
    members_.clear();
    encoded_size_.reset();
  }

  // Stores `value` under `name`, replacing any value the name had. The name is
  // copied; the value's storage must come from arena().
  void set(std::string_view name, Value value);

  // Replaces all members; they must be sorted and unique, their storage from arena().
  void assign(std::span<const Member> members);
  using Members = std::vector<Member, large::Allocator<Member>>;
  void assign(Members members);

  std::span<const Member> members() const { return members_; }
  // The record as a value: a map of its members, or null.
  Value as_value() const { return null_ ? Value() : Value::map(members_); }

  Arena& arena() { return arena_; }

  // The length of the record's canonical encoding, when whoever built it worked
  // that out on the way (a reader does); every change above forgets it.
  std::optional<std::uint64_t> encoded_size() const { return encoded_size_; }
  void set_encoded_size(std::uint64_t size) { encoded_size_ = size; }

 private:
  Arena arena_;
  Members members_;
  std::optional<std::uint64_t> encoded_size_;
  bool null_ = false;
};

}  // namespace tarmesh::value
