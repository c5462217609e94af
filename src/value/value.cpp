#include "value/value.h"

#include <algorithm>
#include <cstring>

namespace value {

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

void* Arena::allocate(std::size_t bytes, std::size_t align) {
  constexpr std::size_t kMaxBlock = std::size_t{1} << 20;
  auto padding = [&] { return (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align; };
  if (next_ == nullptr || padding() + bytes > left_) {
    // Large requests get a block of their own so that the current block keeps
    // serving small ones.
    if (bytes > block_size_ / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
      return blocks_.back().get();
    }
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block_size_));
    next_ = blocks_.back().get();
    left_ = block_size_;
    block_size_ = std::min(block_size_ * 2, kMaxBlock);
  }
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
  std::uninitialized_copy(items.begin(), items.end(), storage);
  return {storage, items.size()};
}

std::span<const Member> Arena::copy(std::span<const Member> members) {
  if (members.empty()) return {};
  auto* storage = static_cast<Member*>(allocate(members.size_bytes(), alignof(Member)));
  std::uninitialized_copy(members.begin(), members.end(), storage);
  return {storage, members.size()};
}

std::size_t sort_unique_last_wins(std::span<Member> members) {
  // A stable sort keeps equal names in document order, so the last of each run wins.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return name_less(a.name, b.name); });
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    members[out++] = members[i];
  }
  return out;
}

void Record::set(std::string_view name, Value value) {
  null_ = false;
  auto at = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const Member& m, std::string_view n) { return name_less(m.name, n); });
  if (at != members_.end() && at->name == name) {
    at->value = value;
    return;
  }
  members_.insert(at, Member{arena_.copy(name), value});
}

void Record::assign(std::span<const Member> members) {
  null_ = false;
  members_.assign(members.begin(), members.end());
}

}  // namespace value
