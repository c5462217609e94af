/*
 * Tests the value layer through its public interface: the order and replacement of a record's
 * members, floats that carry their digits, the dropping of repeated names, and storage copied into
 * an arena. Values and members only point at their texts, so what owns those bytes (a literal, a
 * vector of strings, an arena or the record itself) has to outlive every read of them. Each test
 * builds its own objects, so they can run in any order.
 */
#include "value/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarmesh {
namespace {

// Keeps the members' order, so one comparison checks the sorting as well as the names.
std::vector<std::string> names(std::span<const value::Member> members) {
  std::vector<std::string> out;
  for (const value::Member& m : members) out.emplace_back(m.name());
  return out;
}

// The bytes C3 A9 must come last: compared as signed chars they would be negative and sort before
// "B". The empty name is a prefix of every other and so comes first.
TEST(RecordTest, SetKeepsNamesSortedByUnsignedBytesAndReplaces) {
  value::Record record;
  for (std::string_view name : {"b", "\xc3\xa9", "B", "", "ab", "a"}) {
    record.set(name, value::Value::integer(1));
  }
  record.set("a", value::Value::text("x"));
  EXPECT_EQ(names(record.members()), (std::vector<std::string>{"", "B", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(record.members()[2].value.kind(), value::Kind::Text);
  EXPECT_EQ(record.members()[2].value.as_text(), "x");
}

TEST(ValueTest, FloatsCarryTheirShortestDigits) {
  struct Case {
    bool negative;
    std::uint64_t significand;
    int exponent;
    double x;
  };
  // The first digit stands at 10^exponent, so 15 with exponent 2 is 1.5 × 10^2 = 150. Exponents
  // -324 and 308 are the ends of the range, stored with the bias of 512 as 188 and 820, which fit
  // the ten-bit mask. In the last case integer division leaves 900719925474099, the significand
  // without its trailing zero.
  const Case kCases[] = {
      {false, 25, -1, 0.25},
      {true, 15, 2, -150},
      {false, 5, -324, 5e-324},
      {true, 17976931348623157, 308, -1.7976931348623157e308},
      {false, 12345678901234567, -7, 1.2345678901234567e-7},
      {false, 1, 22, 1e22},
      {false, 9007199254740993 / 10, 15, 9007199254740990.0},
  };
  for (const Case& c : kCases) {
    const value::Value v = value::Value::shortest(c.negative, c.significand, c.exponent);
    EXPECT_EQ(v.kind(), value::Kind::Float);
    ASSERT_TRUE(v.has_digits());
    EXPECT_EQ(v.digits().negative, c.negative);
    EXPECT_EQ(v.digits().significand, c.significand);
    EXPECT_EQ(v.digits().exponent, c.exponent);
    EXPECT_EQ(v.as_float(), c.x) << c.significand << "e" << c.exponent;
  }
  // Equal numbers may differ in whether they carry digits; only shortest() sets the tag.
  EXPECT_FALSE(value::Value::floating(0.25).has_digits());
  EXPECT_EQ(value::Value::floating(0.25).as_float(), 0.25);
  EXPECT_FALSE(value::Value::integer(25).has_digits());
  EXPECT_FALSE(value::Value::text("0.25").has_digits());
}

// A new record is an empty map, not null, and storing even a null value ends the null state.
TEST(RecordTest, NullRecordBecomesMapAgainWhenSet) {
  value::Record record;
  EXPECT_EQ(record.as_value().kind(), value::Kind::Map);
  record.set_null();
  EXPECT_TRUE(record.as_value().is_null());
  record.set("a", value::Value());
  EXPECT_EQ(record.as_value().kind(), value::Kind::Map);
}

// Five entries take the insertion sort, which yields a2 a4 b1 b3 c5; keeping the last of each run
// leaves a4 b3 c5.
TEST(SortUniqueTest, LastOccurrenceWins) {
  std::vector<value::Member> members = {{"b", value::Value::integer(1)},
                                        {"a", value::Value::integer(2)},
                                        {"b", value::Value::integer(3)},
                                        {"a", value::Value::integer(4)},
                                        {"c", value::Value::integer(5)}};
  // Entries past the returned length are leftovers, so the vector has to be cut to it.
  members.resize(value::sort_unique_last_wins(members));
  ASSERT_EQ(names(members), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(members[0].value.as_int(), 4);
  EXPECT_EQ(members[1].value.as_int(), 3);
}

TEST(SortUniqueTest, LargeSpansSortedOrNot) {
  // Above the small-object size: names 000..099, given in order, then backwards
  // with every tenth name repeated at the end.
  std::vector<std::string> names(100);
  // Dropping the leading 1 keeps the zeros (7 gives "1007", then "007"), so byte order equals
  // numeric order.
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::to_string(1000 + i).substr(1);
  std::vector<value::Member> in_order;
  in_order.reserve(names.size());
  for (const std::string& name : names) in_order.push_back({name, value::Value::integer(1)});
  // Strictly ascending names need no sort, and the full length comes back.
  EXPECT_EQ(value::sort_unique_last_wins(in_order), 100u);

  std::vector<value::Member> shuffled;
  shuffled.reserve(names.size() + names.size() / 10);
  for (auto it = names.rbegin(); it != names.rend(); ++it)
    shuffled.push_back({*it, value::Value::integer(1)});
  // The value 2 marks the later occurrences, which must displace the 1s: 110 entries shrink to
  // 100.
  for (std::size_t i = 0; i < names.size(); i += 10) shuffled.push_back({names[i], value::Value::integer(2)});
  shuffled.resize(value::sort_unique_last_wins(shuffled));
  ASSERT_EQ(shuffled.size(), 100u);
  for (std::size_t i = 0; i < shuffled.size(); ++i) {
    EXPECT_EQ(shuffled[i].name(), names[i]);
    EXPECT_EQ(shuffled[i].value.as_int(), i % 10 == 0 ? 2 : 1) << i;
  }
}

TEST(MemberTest, NamesOfEveryLengthComeBackWhole) {
  value::Arena arena;
  // Lengths on both sides of 65535 would expose a length cut to 16 bits.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{65534}, std::size_t{65535},
                             std::size_t{65536}, std::size_t{1} << 20}) {
    const std::string_view name = arena.copy(std::string(length, 'n'));
    const value::Member member = value::Member(name, value::Value::integer(7));
    // The same pointer shows that a member refers to the arena's bytes and makes no copy.
    EXPECT_EQ(member.name().data(), name.data()) << length;
    EXPECT_EQ(member.name().size(), length);
    EXPECT_EQ(member.value.as_int(), 7);
    EXPECT_EQ(value::Member(name, value::Value()).name(), name);
  }
  // Records take names of any length.
  value::Record record;
  record.set(std::string(70000, 'b'), value::Value::integer(1));
  record.set("a", value::Value::integer(2));
  // Each long name is a temporary, so this replacement works only because the record kept its own
  // copy of the first.
  record.set(std::string(70000, 'b'), value::Value::integer(3));
  ASSERT_EQ(record.members().size(), 2u);
  EXPECT_EQ(record.members()[1].name(), std::string(70000, 'b'));
  EXPECT_EQ(record.members()[1].value.as_int(), 3);
}

TEST(ArenaTest, CopiesOutliveTheirSourceAndLargeBlocksWork) {
  value::Arena arena;
  std::string_view small;
  std::string_view large;
  {
    std::string source = "hello";
    small = arena.copy(source);
    // 2 MiB is far beyond the arena's initial block size of 4096 bytes.
    std::string big(1 << 21, 'x');
    large = arena.copy(big);
  }
  EXPECT_EQ(small, "hello");
  EXPECT_EQ(large.size(), std::size_t{1} << 21);
  EXPECT_EQ(large.back(), 'x');
  const value::Value items[] = {value::Value::floating(0.5), value::Value::boolean(true)};
  std::span<const value::Value> copied = arena.copy(items);
  // Texts of odd length were copied before, so the arena must align the items itself.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copied.data()) % alignof(value::Value), 0u);
  EXPECT_EQ(copied[0].as_float(), 0.5);
  EXPECT_TRUE(copied[1].as_bool());
}

}  // namespace
}  // namespace tarmesh
