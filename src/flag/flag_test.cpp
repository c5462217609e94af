// The command-line flag set: boolean and integer spellings, the grammar of a command line, where
// each value came from and the usage listing. The program's own options are config_test.cpp's.
#include "flag/flag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "util/quote.h"

namespace tarmesh {
namespace {

using flag::IntError;
using flag::Outcome;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The magnitude of kMin is one more than kMax, so 9223372036854775808 is accepted with a minus
// sign and is out of range without one.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// `text` is a std::string so that a row can hold a zero byte. `value` is not compared in rows that
// expect an error; they carry 0 as a filler.
struct IntCase {
  std::string text;
  IntError error;
  std::int64_t value;  // when error is None
};

// One sign is removed first, then the base is chosen, then the digits are scanned; "+-1" fails
// because the second sign is no digit. "0x" is too short to be a prefix, so it is read as octal,
// where "x" is no digit.
TEST(ParseInt64Test, ConvertsOrRejects) {
  // Two different checks give Range. 18446744073709551615 still fits 64 unsigned bits and is
  // rejected only by the signed limit. For 18446744073709551616 the scan itself stops at the last
  // digit: 1844674407370955161 is above (2^64 - 1 - 6) / 10 = 1844674407370955160. Underscores are
  // skipped in the scan and judged afterwards, so "1__0" reads as 10 before it is rejected.
  const IntCase cases[] = {
      // Decimal and sign.
      {"0", IntError::None, 0},
      {"7", IntError::None, 7},
      {"+7", IntError::None, 7},
      {"-7", IntError::None, -7},
      {"-0", IntError::None, 0},
      {"123456789", IntError::None, 123456789},
      {"", IntError::Syntax, 0},
      {"+", IntError::Syntax, 0},
      {"-", IntError::Syntax, 0},
      {"+-1", IntError::Syntax, 0},
      {"--1", IntError::Syntax, 0},
      {" 1", IntError::Syntax, 0},
      {"1 ", IntError::Syntax, 0},
      {"1.0", IntError::Syntax, 0},
      {"1e3", IntError::Syntax, 0},
      {"a", IntError::Syntax, 0},
      {"\xef\xbc\x91", IntError::Syntax, 0},  // a full-width digit one
      {std::string("1\0", 2), IntError::Syntax, 0},
      // Leading-zero octal: the "0" is a digit, not a prefix.
      {"00", IntError::None, 0},
      {"010", IntError::None, 8},
      {"-010", IntError::None, -8},
      {"0777", IntError::None, 511},
      {"08", IntError::Syntax, 0},
      {"0x", IntError::Syntax, 0},
      {"0o", IntError::Syntax, 0},
      {"0b", IntError::Syntax, 0},
      {"00000000000000000000000000000001", IntError::None, 1},
      // Prefixes, either case, need at least one character after them.
      {"0x10", IntError::None, 16},
      {"0X1f", IntError::None, 31},
      {"0xAbC", IntError::None, 2748},
      {"-0x10", IntError::None, -16},
      {"+0x10", IntError::None, 16},
      {"0xg", IntError::Syntax, 0},
      {"0o17", IntError::None, 15},
      {"0O17", IntError::None, 15},
      {"0o8", IntError::Syntax, 0},
      {"0b101", IntError::None, 5},
      {"0B1", IntError::None, 1},
      {"0b2", IntError::Syntax, 0},
      {"0d10", IntError::Syntax, 0},
      // Underscores: one at a time, after a digit or a prefix, before a digit.
      {"1_000", IntError::None, 1000},
      {"1_0_0", IntError::None, 100},
      {"+1_0", IntError::None, 10},
      {"0x_1F", IntError::None, 31},
      {"0x1_F", IntError::None, 31},
      {"0b_1", IntError::None, 1},
      {"0_7", IntError::None, 7},
      {"_1", IntError::Syntax, 0},
      {"-_1", IntError::Syntax, 0},
      {"1_", IntError::Syntax, 0},
      {"1__0", IntError::Syntax, 0},
      {"0x__1", IntError::Syntax, 0},
      {"0x_", IntError::Syntax, 0},
      {"0_x1", IntError::Syntax, 0},
      {"_", IntError::Syntax, 0},
      // Limits of the signed 64-bit range.
      {"9223372036854775807", IntError::None, kMax},
      {"+9223372036854775807", IntError::None, kMax},
      {"9_223_372_036_854_775_807", IntError::None, kMax},
      {"0x7fffffffffffffff", IntError::None, kMax},
      {"-9223372036854775808", IntError::None, kMin},
      {"-0x8000000000000000", IntError::None, kMin},
      {"-01000000000000000000000", IntError::None, kMin},
      {"9223372036854775808", IntError::Range, 0},
      {"-9223372036854775809", IntError::Range, 0},
      {"0x8000000000000000", IntError::Range, 0},
      {"18446744073709551615", IntError::Range, 0},
      {"18446744073709551616", IntError::Range, 0},
      {"0b" + std::string(64, '1'), IntError::Range, 0},
      {"0b1" + std::string(64, '0'), IntError::Range, 0},
      {"0x1_0000_0000_0000_0000", IntError::Range, 0},
      // Growing beyond 64 bits ends the scan at once; a text that is malformed
      // later, or whose underscores are misplaced, still fails on its range.
      {"99999999999999999999z", IntError::Range, 0},
      {"99999999999999999999_", IntError::Range, 0},
      {"1z99999999999999999999", IntError::Syntax, 0},
      // Still within 64 unsigned bits when the bad character comes.
      {"9223372036854775808z", IntError::Syntax, 0},
      {"9223372036854775808_", IntError::Syntax, 0},
  };
  for (const IntCase& c : cases) {
    // No row expects 42, so it shows both a success that stored nothing and an error that touched
    // the output.
    std::int64_t value = 42;
    EXPECT_EQ(flag::ParseInt64(c.text, &value), c.error) << c.text;
    EXPECT_EQ(value, c.error == IntError::None ? c.value : 42) << c.text;
  }
}

// These texts end the messages that Parse returns for a bad integer, so changing one changes what
// the option tests here and in config_test.cpp expect.
TEST(ParseInt64Test, ErrorTexts) {
  EXPECT_EQ(flag::IntErrorText(IntError::Syntax), "parse error");
  EXPECT_EQ(flag::IntErrorText(IntError::Range), "value out of range");
  EXPECT_EQ(flag::IntErrorText(IntError::None), "");
}

TEST(ParseBoolTest, AcceptsTwelveSpellings) {
  const std::pair<std::string, bool> accepted[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, expected] : accepted) {
    // Starting from the opposite value proves that ParseBool stored a result and did not just
    // return true.
    bool value = !expected;
    EXPECT_TRUE(flag::ParseBool(text, &value)) << text;
    EXPECT_EQ(value, expected) << text;
  }
}

// The text must equal one of the listed spellings as a whole, so mixed case, surrounding blanks,
// extra letters and numbers such as "01" all fail.
TEST(ParseBoolTest, RejectsEverythingElse) {
  // The last entry gives its length, 2, because a plain literal would end at the zero byte and
  // become the accepted "t".
  const std::string rejected[] = {
      "",      "yes",   "no",    "y",  "on",      "off",  "tRUE",
      "tRue",  "fALSE", "2",     "-1", "00",      "01",   "+1",
      "true ", " true", "truee", "tr", "False\n", "\xff", std::string("t\0", 2),
  };
  for (const std::string& text : rejected) {
    // Starts as true so that a rejected text which stored false would be caught.
    bool value = true;
    EXPECT_FALSE(flag::ParseBool(text, &value)) << text;
    EXPECT_TRUE(value) << text;
  }
}

// The options of a small set, as parsing leaves them.
struct Values {
  // The initializers must equal the defaults registered in ParsesCommandLines below, since rows
  // that leave an option alone compare against them. The two booleans have opposite defaults, so
  // switching on and switching off can both be observed.
  std::string s = "initial";
  bool b = false;
  bool c = true;
  std::int64_t n = 5;
};

// `values` is the expected state of all four variables, also for Bad and Help, where options set
// before the stop keep their values.
struct GrammarCase {
  std::vector<std::string> args;
  Outcome outcome;
  std::string message;
  std::vector<std::string> remaining;
  Values values;
};

TEST(FlagSetTest, ParsesCommandLines) {
  const Values defaults;
  auto with = [&](auto change) {
    Values v = defaults;
    change(v);
    return v;
  };
  const GrammarCase cases[] = {
      {{}, Outcome::Parsed, "", {}, defaults},
      // Text options: attached or next argument, whatever it holds.
      {{"-s", "v"}, Outcome::Parsed, "", {}, with([](Values& v) { v.s = "v"; })},
      {{"--s=v", "rest"}, Outcome::Parsed, "", {"rest"}, with([](Values& v) { v.s = "v"; })},
      {{"-s="}, Outcome::Parsed, "", {}, with([](Values& v) { v.s = ""; })},
      {{"-s=a=b"}, Outcome::Parsed, "", {}, with([](Values& v) { v.s = "a=b"; })},
      {{"-s", "-b"}, Outcome::Parsed, "", {}, with([](Values& v) { v.s = "-b"; })},
      {{"-s", "--"}, Outcome::Parsed, "", {}, with([](Values& v) { v.s = "--"; })},
      {{"-s", ""}, Outcome::Parsed, "", {}, with([](Values& v) { v.s = ""; })},
      {{"-s", "a", "--s", "b"}, Outcome::Parsed, "", {}, with([](Values& v) { v.s = "b"; })},
      // Booleans never take the next argument.
      {{"-b"}, Outcome::Parsed, "", {}, with([](Values& v) { v.b = true; })},
      {{"-b", "false"}, Outcome::Parsed, "", {"false"}, with([](Values& v) { v.b = true; })},
      {{"-c=false"}, Outcome::Parsed, "", {}, with([](Values& v) { v.c = false; })},
      {{"--c=0", "-c"}, Outcome::Parsed, "", {}, defaults},
      {{"-b=T", "-c=F"}, Outcome::Parsed, "", {}, with([](Values& v) {
         v.b = true;
         v.c = false;
       })},
      // Integers.
      {{"-n", "0x10"}, Outcome::Parsed, "", {}, with([](Values& v) { v.n = 16; })},
      {{"-n", "-1"}, Outcome::Parsed, "", {}, with([](Values& v) { v.n = -1; })},
      {{"--n=1_000"}, Outcome::Parsed, "", {}, with([](Values& v) { v.n = 1000; })},
      // What ends the options.
      {{"a=1", "-b"}, Outcome::Parsed, "", {"a=1", "-b"}, defaults},
      {{"-b", "-", "-c=false"}, Outcome::Parsed, "", {"-", "-c=false"}, with([](Values& v) { v.b = true; })},
      {{"-b", "", "-c=false"}, Outcome::Parsed, "", {"", "-c=false"}, with([](Values& v) { v.b = true; })},
      {{"--", "-b"}, Outcome::Parsed, "", {"-b"}, defaults},
      {{"-b", "--", "--", "x"}, Outcome::Parsed, "", {"--", "x"}, with([](Values& v) { v.b = true; })},
      // Syntax.
      {{"---b"}, Outcome::Bad, "bad flag syntax: ---b", {}, defaults},
      {{"-=b"}, Outcome::Bad, "bad flag syntax: -=b", {}, defaults},
      {{"--=b"}, Outcome::Bad, "bad flag syntax: --=b", {}, defaults},
      {{"-="}, Outcome::Bad, "bad flag syntax: -=", {}, defaults},
      {{"---"}, Outcome::Bad, "bad flag syntax: ---", {}, defaults},
      // Unknown names: exact, case-sensitive; help under any dashes and value.
      {{"-x"}, Outcome::Bad, "flag provided but not defined: -x", {}, defaults},
      {{"--x=1"}, Outcome::Bad, "flag provided but not defined: -x", {}, defaults},
      {{"-B"}, Outcome::Bad, "flag provided but not defined: -B", {}, defaults},
      {{"-bb"}, Outcome::Bad, "flag provided but not defined: -bb", {}, defaults},
      {{"-\x01\xff=\x02"}, Outcome::Bad, "flag provided but not defined: -\x01\xff", {}, defaults},
      {{"-H"}, Outcome::Bad, "flag provided but not defined: -H", {}, defaults},
      {{"-h"}, Outcome::Help, "", {}, defaults},
      {{"--h"}, Outcome::Help, "", {}, defaults},
      {{"-help"}, Outcome::Help, "", {}, defaults},
      {{"--help=no"}, Outcome::Help, "", {}, defaults},
      {{"-h="}, Outcome::Help, "", {}, defaults},
      {{"-b", "-h", "-x"}, Outcome::Help, "", {}, with([](Values& v) { v.b = true; })},
      {{"-x", "-h"}, Outcome::Bad, "flag provided but not defined: -x", {}, defaults},
      // Values that fail.
      {{"-b=yes"}, Outcome::Bad, R"(invalid boolean value "yes" for -b: parse error)", {}, defaults},
      {{"--c="}, Outcome::Bad, R"(invalid boolean value "" for -c: parse error)", {}, defaults},
      {{"-b=a\"\\\t"}, Outcome::Bad, R"(invalid boolean value "a\"\\\t" for -b: parse error)", {}, defaults},
      {{"-n=08"}, Outcome::Bad, R"(invalid value "08" for flag -n: parse error)", {}, defaults},
      {{"-n="}, Outcome::Bad, R"(invalid value "" for flag -n: parse error)", {}, defaults},
      {{"-n", "9223372036854775808"},
       Outcome::Bad,
       R"(invalid value "9223372036854775808" for flag -n: value out of range)",
       {},
       defaults},
      {{"-s"}, Outcome::Bad, "flag needs an argument: -s", {}, defaults},
      {{"--n"}, Outcome::Bad, "flag needs an argument: -n", {}, defaults},
      // A bad value spelled like the secret -s with a value is a misplaced one:
      // its value is masked; any other bad value shows whole.
      {{"-n", "-s=pw"}, Outcome::Bad, R"(invalid value "-s=***" for flag -n: parse error)", {}, defaults},
      {{"-n=--s=a=b"}, Outcome::Bad, R"(invalid value "--s=***" for flag -n: parse error)", {}, defaults},
      {{"-b=-s="}, Outcome::Bad, R"(invalid boolean value "-s=***" for -b: parse error)", {}, defaults},
      {{"-n", "-s"}, Outcome::Bad, R"(invalid value "-s" for flag -n: parse error)", {}, defaults},
      {{"-n", "-b=pw"}, Outcome::Bad, R"(invalid value "-b=pw" for flag -n: parse error)", {}, defaults},
      {{"-n", "---s=pw"}, Outcome::Bad, R"(invalid value "---s=pw" for flag -n: parse error)", {}, defaults},
      // The first bad argument ends parsing; earlier options stay set.
      {{"-b", "-s"}, Outcome::Bad, "flag needs an argument: -s", {}, with([](Values& v) { v.b = true; })},
      {{"-s", "v", "-x", "-s", "w"},
       Outcome::Bad,
       "flag provided but not defined: -x",
       {},
       with([](Values& v) { v.s = "v"; })},
  };
  for (const GrammarCase& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += quote::Quoted(arg) + " ";
    SCOPED_TRACE(line);

    Values v;
    flag::FlagSet flags("prog");
    // A secret is parsed as any text option is.
    flags.String(&v.s, "s", "initial", "", flag::Secrecy::Secret);
    flags.Bool(&v.b, "b", false, "");
    flags.Bool(&v.c, "c", true, "");
    flags.Int64(&v.n, "n", 5, "");
    const flag::ParseResult result = flags.Parse(c.args);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.remaining, c.remaining);
    EXPECT_EQ(v.s, c.values.s);
    EXPECT_EQ(v.b, c.values.b);
    EXPECT_EQ(v.c, c.values.c);
    EXPECT_EQ(v.n, c.values.n);
  }
}

// Each variable starts with something other than its default, so the checks fail if registration
// does not write through the pointer. Parse is not involved.
TEST(FlagSetTest, RegistrationStoresDefaults) {
  std::string s = "old";
  bool b = true;
  std::int64_t n = 1;
  flag::FlagSet flags("prog");
  flags.String(&s, "s", "new", "");
  flags.Bool(&b, "b", false, "");
  flags.Int64(&n, "n", -3, "");
  EXPECT_EQ(s, "new");
  EXPECT_FALSE(b);
  EXPECT_EQ(n, -3);
}

// An origin as the tests compare it: name, argument, offset, secret.
using Origin = std::tuple<std::string, std::size_t, std::size_t, bool>;

std::vector<Origin> origins_of(const std::vector<flag::ValueOrigin>& values) {
  std::vector<Origin> out;
  out.reserve(values.size());
  for (const flag::ValueOrigin& origin : values)
    out.emplace_back(origin.name, origin.arg, origin.offset, origin.secret);
  return out;
}

TEST(FlagSetTest, ReportsWhereEachValueCameFrom) {
  std::string s;
  std::string k;
  bool b = false;
  std::int64_t n = 0;
  flag::FlagSet flags("prog");
  flags.String(&s, "s", "", "");
  flags.String(&k, "k", "", "", flag::Secrecy::Secret);
  flags.Bool(&b, "b", false, "");
  flags.Int64(&n, "n", 0, "");

  // The position of the text after "=" for attached values, or the whole next
  // argument; a switch without a value has none. Only the secret option's are secret.
  const flag::ParseResult parsed = flags.Parse(
      {"-s", "x", "--s=yz", "-b", "-b=true", "-n", "-3", "-s=", "-k", "-k=v", "--k=", "a=1", "-k=w"});
  ASSERT_EQ(parsed.outcome, Outcome::Parsed);
  EXPECT_EQ(origins_of(parsed.values), (std::vector<Origin>{{"s", 1, 0, false},
                                                            {"s", 2, 4, false},
                                                            {"b", 4, 3, false},
                                                            {"n", 6, 0, false},
                                                            {"s", 7, 3, false},
                                                            {"k", 9, 0, true},
                                                            {"k", 10, 4, true}}));
  EXPECT_EQ(parsed.remaining, (std::vector<std::string>{"a=1", "-k=w"}));
}

TEST(FlagSetTest, FindsSecretValuesInArgumentsItDidNotParse) {
  std::string s;
  std::string k;
  std::string t;
  bool b = false;
  flag::FlagSet flags("prog");
  flags.String(&s, "s", "", "");
  flags.String(&k, "k", "", "", flag::Secrecy::Secret);
  flags.String(&t, "t", "", "", flag::Secrecy::Secret);
  flags.Bool(&b, "b", false, "");

  struct Case {
    std::vector<std::string> args;
    std::vector<Origin> secrets;
  };
  const Case cases[] = {
      {{}, {}},
      {{"false", "a=1", "-s=x", "-s", "y", "-b", "z"}, {}},
      // Every spelling Parse reads: one or two dashes, attached or the next argument.
      {{"-k=v"}, {{"k", 0, 3, true}}},
      {{"x", "--k=v", "-t=", "--t=a=b"}, {{"k", 1, 4, true}, {"t", 2, 3, true}, {"t", 3, 4, true}}},
      {{"-k", "v", "--t", "a=b"}, {{"k", 1, 0, true}, {"t", 3, 0, true}}},
      // The next argument is the value whatever it holds, and is not read as an option.
      {{"-k", "-t", "v"}, {{"k", 1, 0, true}}},
      {{"-k", "-k", "-k", "v"}, {{"k", 1, 0, true}, {"k", 3, 0, true}}},
      {{"-k", "--", "-t=x"}, {{"k", 1, 0, true}, {"t", 2, 3, true}}},
      // "--" and bad spellings end nothing here; an option without its value has none.
      {{"--", "-k=v"}, {{"k", 1, 3, true}}},
      {{"a", "-k"}, {}},
      // Not spellings of the secret options.
      {{"---k=v", "-=k", "k=v", "-K=v", "-kk=v", "-k x"}, {}},
      // Only the secret options are read: a plain one does not take the next argument.
      {{"-s", "-k=v"}, {{"k", 1, 3, true}}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += quote::Quoted(arg) + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(origins_of(flags.SecretValues(c.args)), c.secrets);
  }
  EXPECT_EQ(s, "");
  EXPECT_EQ(k, "");
}

TEST(FlagSetTest, CarriesValuesOfAnyLengthAndContent) {
  // 131072 bytes, a multiple of 256, so the loop below puts every byte value into the text equally
  // often, including zero, "=", "-" and line feeds.
  constexpr std::size_t kHuge = std::size_t{128} * 1024;
  std::string huge;
  huge.reserve(kHuge);
  while (huge.size() < kHuge) huge += static_cast<char>(huge.size() % 256);

  std::string s;
  bool b = false;
  flag::FlagSet flags("prog");
  flags.String(&s, "s", "", "");
  flags.Bool(&b, "b", false, "");

  // The first copy is consumed whole as the value of -s. The second begins with a zero byte
  // instead of a dash, so it ends the options and is returned unchanged.
  const flag::ParseResult taken = flags.Parse({"-s", huge, huge});
  EXPECT_EQ(taken.outcome, Outcome::Parsed);
  EXPECT_EQ(s, huge);
  EXPECT_EQ(taken.remaining, std::vector<std::string>{huge});

  // The same set can parse again, as each call builds a new result. The name ends at the first
  // "=", so those inside the long text remain part of the value.
  const flag::ParseResult rejected = flags.Parse({"-b=" + huge});
  EXPECT_EQ(rejected.outcome, Outcome::Bad);
  // The message quotes the whole value; it is not shortened, whatever its length.
  EXPECT_EQ(rejected.message, "invalid boolean value " + quote::Quoted(huge) + " for -b: parse error");
}

// The options are registered out of order to show the sorting, and between them they cover each
// kind of option with a zero and a nonzero default.
TEST(FlagSetTest, UsageListsOptionsSortedWithDefaults) {
  std::string a;
  std::string s;
  bool ab = false;
  bool b = false;
  bool c = false;
  std::int64_t m = 0;
  std::int64_t n = 0;
  flag::FlagSet flags("./some prog");
  // The line feed in the usage text must come out followed by the same indentation as the first
  // line. A text default is shown quoted, with the quote and the tab escaped.
  flags.String(&s, "s", "a\"b\t", "First line\nsecond line");
  // A default of 0 counts as the zero value and is not shown, unlike the -3 of "m", which is
  // printed without quotes.
  flags.Int64(&n, "n", 0, "Zero");
  flags.Bool(&c, "c", true, "On by default");
  flags.Bool(&b, "b", false, "A switch");
  flags.Int64(&m, "m", -3, "Minus");
  // "  -ab" is 5 bytes, one over the limit for staying on the same line, so the usage text of this
  // boolean moves to the next line, unlike that of "b" and "c".
  flags.Bool(&ab, "ab", false, "Two letters");
  flags.String(&a, "a", "", "A text");
  EXPECT_EQ(flags.Usage(),
            "Usage of ./some prog:\n"
            "  -a string\n"
            "    \tA text\n"
            "  -ab\n"
            "    \tTwo letters\n"
            "  -b\tA switch\n"
            "  -c\tOn by default (default true)\n"
            "  -m int\n"
            "    \tMinus (default -3)\n"
            "  -n int\n"
            "    \tZero\n"
            "  -s string\n"
            "    \tFirst line\n"
            "    \tsecond line (default \"a\\\"b\\t\")\n");
}

// With no options only the heading is left, and an empty program name is accepted and simply adds
// nothing between "of " and the colon.
TEST(FlagSetTest, UsageOfAnEmptySet) {
  EXPECT_EQ(flag::FlagSet("").Usage(), "Usage of :\n");
}

}  // namespace
}  // namespace tarmesh
