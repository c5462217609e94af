// Dynamically typed values (JSON's data model plus 64-bit integers), stored compactly in an arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace value {

enum class Kind : std::uint8_t { Null, Bool, Int, Float, Text, List, Map };

struct Member;

// A value of one of the seven kinds. It is 16 bytes and trivially copyable:
// texts, list items and map members live elsewhere (usually in an Arena) and
// must outlive the value.
class Value {
 public:
  constexpr Value() = default;  // null

  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value floating(double d);
  static Value text(std::string_view s);
  static Value list(std::span<const Value> items);
  // `members` must be sorted by name (see name_less) with no name twice.
  static Value map(std::span<const Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool as_bool() const { return payload_.boolean; }
  std::int64_t as_int() const { return payload_.integer; }
  double as_float() const { return payload_.floating; }
  std::string_view as_text() const { return {payload_.chars, size_}; }
  std::span<const Value> as_list() const { return {payload_.items, size_}; }
  std::span<const Member> as_map() const;

 private:
  Kind kind_ = Kind::Null;
  std::size_t size_ : 56 = 0;
  union Payload {
    bool boolean;
    std::int64_t integer;
    double floating;
    const char* chars;
    const Value* items;
    const Member* members;
  } payload_{.integer = 0};
};

struct Member {
  std::string_view name;
  Value value;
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

// Sorts `members` by name and drops every member whose name occurs again later,
// so the last occurrence of a name wins. Returns the new length.
std::size_t sort_unique_last_wins(std::span<Member> members);

// A top-level mapping, or null, that owns the storage of everything it holds:
// the event record.
class Record {
 public:
  bool is_null() const { return null_; }
  void set_null() {
    null_ = true;
    members_.clear();
  }

  // Stores `value` under `name`, replacing any value the name had. The name is
  // copied; the value's storage must come from arena().
  void set(std::string_view name, Value value);

  // Replaces all members; they must be sorted and unique, their storage from arena().
  void assign(std::span<const Member> members);

  std::span<const Member> members() const { return members_; }
  // The record as a value: a map of its members, or null.
  Value as_value() const { return null_ ? Value() : Value::map(members_); }

  Arena& arena() { return arena_; }

 private:
  Arena arena_;
  std::vector<Member> members_;
  bool null_ = false;
};

}  // namespace value
