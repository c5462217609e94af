// The logger: entry bodies and their quoting, levels, one write per entry, local timestamps and
// the fatal line. The end-to-end tests read the same lines through tests/output.py.
#include "log/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <csignal>

#include "test_support/test_support.h"
#include "util/quote.h"

namespace tarmesh {
namespace {

using logging::Arg;
using logging::Level;
using value::Member;
using value::Value;

// ---- Helpers -----------------------------------------------------------------

// Builds values whose storage lives in one arena.
class Build {
 public:
  // Holds a reference, so the arena must outlive this object. make_record passes the arena of the
  // record it fills, which ties the values to that record.
  explicit Build(value::Arena& arena) : arena_(arena) {}
  // The bytes are copied into the arena before the value is made, so `s` may be a temporary.
  Value text(std::string_view s) { return Value::text(arena_.copy(s)); }
  Value list(std::initializer_list<Value> items) {
    // The array behind an initializer_list ends with the calling expression, so the items are
    // copied into the arena first. The nested lists of the tests rely on this.
    return Value::list(arena_.copy(std::span<const Value>(items.begin(), items.size())));
  }
  // `members` must be sorted by name.
  Value map(std::initializer_list<Member> members) {
    return Value::map(arena_.copy(std::span<const Member>(members.begin(), members.size())));
  }

 private:
  value::Arena& arena_;
};

// A record of the members that `fill` sets.
template <class Fill>
value::Record make_record(Fill fill) {
  // Must come before the Build, which borrows its arena.
  value::Record record;
  Build build(record.arena());
  fill(record, build);
  return record;
}

// Level, name and message are fixed, so the tables spell out just the part after "m:".
// FormatEntryBody makes the entry without a descriptor, so the text comes back whole, whatever its
// length.
std::string body(std::span<const Arg> items) {
  return logging::FormatEntryBody(Level::Debug, "n", "m", items);
}

// A row of the entry body tables: what it shows, the items logged and the pairs they give.
struct PairsCase {
  // Printed when the row fails.
  const char* what;
  // An Arg refers to its data without owning it, so what a row names must outlive the table:
  // string literals do, and the tests declare their strings, errors, records and lists before the
  // table.
  std::vector<Arg> items;
  std::string pairs;
};

void expect_pairs(std::span<const PairsCase> cases) {
  // The colon after "m" appears only when an entry has items, so a row needs at least one item.
  for (const PairsCase& c : cases) EXPECT_EQ(body(c.items), " [DEBUG] n: m:" + c.pairs + "\n") << c.what;
}

// Milliseconds since 1970 now.
std::int64_t now_millis() {
  using namespace std::chrono;
  // The same clock and the same cut to milliseconds as the logger uses, so readings taken around a
  // call enclose the logger's own.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Sets TZ for the life of the object and restores the former value after.
class ScopedTimeZone {
 public:
  // localtime_r need not look at TZ again by itself, so tzset has to follow the change for the new
  // zone to take effect.
  explicit ScopedTimeZone(const char* zone) : zone_(std::in_place, "TZ", zone) { ::tzset(); }
  ~ScopedTimeZone() {
    // The variable has to be restored before tzset reads it. Left to the member's own destruction,
    // that would happen after this body, and the C library would keep the test's zone.
    zone_.reset();
    ::tzset();
  }
  // A copy would restore the variable a second time, perhaps in the middle of another object's
  // life.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Optional so that the destructor can end it early, ahead of its tzset call.
  std::optional<test_support::ScopedEnv> zone_;
};

// A pair of connected packet sockets: every write(2) on `writer` arrives as one
// message on `reader`, so counting messages counts writes.
class PacketPair {
 public:
  PacketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) ADD_FAILURE() << "socketpair: " << errno;
    reader_ = fds[0];
    writer_ = fds[1];
    // Room for the big entries of the tests in one message.
    const int size = 1 << 20;
    ::setsockopt(writer_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~PacketPair() {
    ::close(reader_);
    ::close(writer_);
  }
  // The destructor closes both descriptors, so a copy would close them twice, possibly hitting a
  // number reused in between.
  PacketPair(const PacketPair&) = delete;
  PacketPair& operator=(const PacketPair&) = delete;

  // Lent to the logger under test; this object still closes it.
  int writer() const { return writer_; }

  // Every message written so far, without waiting for more.
  std::vector<std::string> messages() const {
    // Reading removes the messages, so a second call returns just what was written since the
    // first. The level tests count the entries of one call at a time this way.
    std::vector<std::string> out;
    for (;;) {
      // A peek with MSG_TRUNC tells the size of the next message.
      const ssize_t size = ::recv(reader_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      // With the writer still open, an empty queue shows up as an error from the non-blocking
      // peek, which ends the loop.
      if (size < 0) break;
      std::string message(static_cast<std::size_t>(size), '\0');
      // This read has no MSG_PEEK, so it takes the message off the queue. The buffer has exactly
      // the peeked size; a shorter one would lose the rest of the packet.
      if (::recv(reader_, message.data(), message.size(), MSG_DONTWAIT) != size) break;
      out.push_back(std::move(message));
    }
    return out;
  }

 private:
  int reader_ = -1;
  int writer_ = -1;
};

// The shape FormatTimestamp gives, with three digits of milliseconds and either "Z" or a sign and
// four digits.
const std::regex kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))");

// Splits a written line into its timestamp and the rest, checking the timestamp's
// shape and that it lies between `before` and `after`.
std::string body_of(const std::string& line, std::int64_t before, std::int64_t after) {
  // The timestamp contains no space and the entry body starts with one, so the first space is the
  // border. It stays with the rest, as in the result of FormatEntryBody.
  const std::size_t space = line.find(' ');
  const std::string stamp = line.substr(0, space);
  EXPECT_TRUE(std::regex_match(stamp, kTimestamp)) << stamp;
  // Comparing texts works as comparing times: the fields run from year to millisecond at fixed
  // widths, as in "22:13:20.123Z" < "22:13:20.999Z". This holds while the offset stays the same.
  EXPECT_GE(stamp, logging::FormatTimestamp(before));
  EXPECT_LE(stamp, logging::FormatTimestamp(after));
  return space == std::string::npos ? std::string() : line.substr(space);
}

// ---- Entry bodies ------------------------------------------------------------

TEST(EntryBodyTest, LabelsNameMessageAndNoColonWithoutItems) {
  // The labels for Info and Warn end in a space of their own, which lines them up with the
  // five-letter ones; hence two spaces before the name in those rows.
  const struct {
    Level level;
    const char* body;
  } cases[] = {
      {Level::Trace, " [TRACE] tarmesh-create-remote: logging in\n"},
      {Level::Debug, " [DEBUG] tarmesh-create-remote: logging in\n"},
      {Level::Info, " [INFO]  tarmesh-create-remote: logging in\n"},
      {Level::Warn, " [WARN]  tarmesh-create-remote: logging in\n"},
      {Level::Error, " [ERROR] tarmesh-create-remote: logging in\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::FormatEntryBody(c.level, "tarmesh-create-remote", "logging in", {}), c.body);
  }
  // The message and the name are written as they are, however odd.
  EXPECT_EQ(logging::FormatEntryBody(Level::Error, "a b", "x=\"y\"\n", {}), " [ERROR] a b: x=\"y\"\n\n");
}

// Covers each branch of append_pair. Integers and text lists are written as they are, while texts,
// errors and laid-out records go through the choice between bare, quoted and multi-line.
TEST(EntryBodyTest, EachKindOfValue) {
  const Error plain_error("boom");
  const Error spaced_error("Post \"http://127.0.0.1:1/tarMesh/login\": connection refused");
  // An empty error gives a bare "error=", while an empty text gives two quotes: append_pair has
  // its special case for Kind::Text alone.
  const Error empty_error("");
  const std::string owned = "owned text";
  // Inside a list each text is quoted and the backslash is escaped too, unlike in a plain text
  // value, where a backslash stays as it is.
  const std::vector<std::string> args = {"node=router1", "b c", "", "q\"\\", "x\ny", "\x01\x7f"};
  const std::vector<std::string> no_args;
  // A null record and an empty one both come out as "map[]".
  const value::Record null_record = make_record([](value::Record& r, Build&) { r.set_null(); });
  const value::Record empty_record;
  const value::Record one = make_record([](value::Record& r, Build&) { r.set("a", Value::integer(1)); });
  // Set out of name order on purpose of the expected text, which is sorted: the empty name comes
  // first and gives "map[: b:true". The spaces between members are what puts the whole value in
  // quotes.
  const value::Record scalars = make_record([](value::Record& r, Build& b) {
    r.set("t", b.text("hi"));
    r.set("n", Value());
    r.set("i", Value::integer(-7));
    r.set("f", Value::boolean(false));
    r.set("b", Value::boolean(true));
    r.set("", b.text(""));
  });
  // Texts inside a container get no quotes of their own, so the item "a b" reads like two items in
  // "[1 a b [] map[] 0.5]".
  const value::Record nested = make_record([](value::Record& r, Build& b) {
    r.set("l", b.list({Value::integer(1), b.text("a b"), b.list({}), b.map({}), Value::floating(0.5)}));
    r.set("m", b.map({{"x", b.map({{"y", b.list({Value()})}})}, {"z", Value::floating(1e6)}}));
  });
  // The record is laid out first and then escaped as one text. Its double quotes gain a backslash,
  // its own backslash does not, and the valid two-byte character passes through.
  const value::Record odd_texts =
      make_record([](value::Record& r, Build& b) { r.set("a b", b.text("\"q\" \\ \xc3\xa9 \x01")); });

  const PairsCase cases[] = {
      {"text", {"k", "v"}, " k=v"},
      {"owned text", {"k", owned}, " k=\"owned text\""},
      {"empty text", {"k", ""}, " k=\"\""},
      {"empty key", {"", "v"}, " =v"},
      {"zero", {"statusCode", 0}, " statusCode=0"},
      {"negative", {"k", -42}, " k=-42"},
      {"int64 range",
       {"lo", std::numeric_limits<std::int64_t>::min(), "hi", std::numeric_limits<std::int64_t>::max()},
       " lo=-9223372036854775808 hi=9223372036854775807"},
      {"uint64 max", {"k", std::numeric_limits<std::uint64_t>::max()}, " k=18446744073709551615"},
      {"error", {"error", plain_error}, " error=boom"},
      {"spaced error",
       {"error", spaced_error},
       R"( error="Post \"http://127.0.0.1:1/tarMesh/login\": connection refused")"},
      {"empty error", {"error", empty_error}, " error="},
      {"text list",
       {"args", std::span<const std::string>(args)},
       R"( args=["node=router1", "b c", "", "q\"\\", "x\ny", "\x01\u007f"])"},
      {"empty text list", {"args", std::span<const std::string>(no_args)}, " args=[]"},
      {"null record", {"event", null_record}, " event=map[]"},
      {"empty record", {"event", empty_record}, " event=map[]"},
      {"bare record", {"event", one}, " event=map[a:1]"},
      {"scalars in record", {"event", scalars}, R"( event="map[: b:true f:false i:-7 n:<nil> t:hi]")"},
      {"nested lists and maps",
       {"event", nested},
       R"( event="map[l:[1 a b [] map[] 0.5] m:map[x:map[y:[<nil>]] z:1e+06]]")"},
      {"record texts stand bare inside",
       {"event", odd_texts},
       " event=\"map[a b:\\\"q\\\" \\ \xc3\xa9 \\x01]\""},
      {"several pairs", {"statusCode", 400, "error", plain_error}, " statusCode=400 error=boom"},
      {"odd item count", {"a", 1, "lonely"}, " a=1 EXTRA_VALUE_AT_END=lonely"},
      {"one item", {"x y"}, " EXTRA_VALUE_AT_END=\"x y\""},
  };
  expect_pairs(cases);
}

// Bare bytes run from '-' (0x2D) to '~' (0x7E). The rows take both ends and their neighbours ','
// and 0x7F; the backslash (0x5C) lies inside the range, so alone it stays bare.
TEST(EntryBodyTest, QuotingBoundaries) {
  const struct {
    std::string text;
    std::string value;
  } cases[] = {
      {" ", R"(" ")"},
      {"!", R"("!")"},
      {",", R"(",")"},
      {"-", "-"},
      {"~", "~"},
      {"\x7f", R"("\u007f")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\"", R"("\"")"},
      {"\\", R"(\)"},
      {"a\\ b", R"("a\ b")"},
      {"\t", R"("\t")"},
      {"\r", R"("\r")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b", R"("\x1b")"},
      {"/usr/local/bin/issue_ticket.pl", "/usr/local/bin/issue_ticket.pl"},
      {"a=b:c[]{}|_.~", "a=b:c[]{}|_.~"},
  };
  for (const auto& c : cases) {
    // Named rather than passed as a temporary, because the Arg below keeps a view of its text.
    const Error error(c.text);
    const Arg text_items[] = {"k", c.text};
    const Arg error_items[] = {"k", error};
    EXPECT_EQ(body(text_items), " [DEBUG] n: m: k=" + c.value + "\n") << c.text;
    EXPECT_EQ(body(error_items), " [DEBUG] n: m: k=" + c.value + "\n") << c.text;
  }
}

// A line feed in a text, error or record switches the pair to the multi-line form. That form ends
// in two spaces, and the next pair adds its own, hence the three before "b=z".
TEST(EntryBodyTest, ValuesWithLineFeedsSpanLines) {
  const Error error("first\nsecond");
  // The line feed inside member "t" splits the finished map text, so the closing bracket lands on
  // the second line: "map[a:1 t:x", then "y]".
  const value::Record record = make_record([](value::Record& r, Build& b) {
    r.set("t", b.text("x\ny"));
    r.set("a", Value::integer(1));
  });
  // A text list escapes its line feeds, so it never takes the multi-line form.
  const std::vector<std::string> list = {"a\nb"};
  // A final line feed adds no line. "a\n\n" is cut to "a" and then to an empty line, after which
  // nothing is left, so it gives two lines and not three.
  const PairsCase cases[] = {
      {"two lines", {"k", "a\nb"}, "\n  k=\n  | a\n  | b\n  "},
      {"middle empty line", {"k", "a\n\nb"}, "\n  k=\n  | a\n  | \n  | b\n  "},
      {"trailing line feed", {"k", "a\nb\n"}, "\n  k=\n  | a\n  | b\n  "},
      {"two trailing line feeds", {"k", "a\n\n"}, "\n  k=\n  | a\n  | \n  "},
      {"only a line feed", {"k", "\n"}, "\n  k=\n  | \n  "},
      {"leading line feed", {"k", "\nz"}, "\n  k=\n  | \n  | z\n  "},
      {"escapes but quotes stay",
       {"k", "a\tb \"q\" \\ \xc3\xa9\n\x01\x7f\r"},
       "\n  k=\n  | a\\tb \"q\" \\ \xc3\xa9\n  | \\x01\\u007f\\r\n  "},
      {"error", {"error", error}, "\n  error=\n  | first\n  | second\n  "},
      {"record", {"event", record}, "\n  event=\n  | map[a:1 t:x\n  | y]\n  "},
      {"text list stays on one line", {"args", std::span<const std::string>(list)}, R"( args=["a\nb"])"},
      {"between single-line pairs", {"a", 1, "k", "x\ny", "b", "z"}, " a=1\n  k=\n  | x\n  | y\n   b=z"},
      {"several",
       {"a", "x\ny", "b", "c d", "c", "p\nq"},
       "\n  a=\n  | x\n  | y\n   b=\"c d\"\n  c=\n  | p\n  | q\n  "},
      {"odd last item", {"lone\nitem"}, "\n  EXTRA_VALUE_AT_END=\n  | lone\n  | item\n  "},
  };
  expect_pairs(cases);
}

// The form depends on the decimal exponent: 999999.9 has 5 and stays plain, 1e6 has 6 and becomes
// "1e+06"; 0.0001 has -4 and stays plain, 1e-5 becomes "1e-05". A '+' lies below '-' and so forces
// quotes, while a negative exponent stays bare.
TEST(EntryBodyTest, FloatsInRecordsTakeTheirShortestForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double number;
    const char* value;
  } cases[] = {
      {0.0, "map[f:0]"},
      {-0.0, "map[f:-0]"},
      {1.0, "map[f:1]"},
      {100.0, "map[f:100]"},
      {12.5, "map[f:12.5]"},
      {-0.5, "map[f:-0.5]"},
      {0.1, "map[f:0.1]"},
      {1e-5, "map[f:1e-05]"},
      {1.5e-5, "map[f:1.5e-05]"},
      {9.99e-5, "map[f:9.99e-05]"},
      {1e-4, "map[f:0.0001]"},
      {0.00012345, "map[f:0.00012345]"},
      {123456.0, "map[f:123456]"},
      {123456.5, "map[f:123456.5]"},
      {999999.9, "map[f:999999.9]"},
      {1e6, "\"map[f:1e+06]\""},
      {1234567.0, "\"map[f:1.234567e+06]\""},
      {-2.5e6, "\"map[f:-2.5e+06]\""},
      {1e21, "\"map[f:1e+21]\""},
      {1e100, "\"map[f:1e+100]\""},
      {5e-324, "map[f:5e-324]"},
      {std::numeric_limits<double>::max(), "\"map[f:1.7976931348623157e+308]\""},
      {std::nan(""), "map[f:NaN]"},
      {inf, "\"map[f:+Inf]\""},
      {-inf, "map[f:-Inf]"},
  };
  for (const auto& c : cases) {
    // The lambda may capture by reference, since make_record runs it before returning.
    const value::Record record =
        make_record([&](value::Record& r, Build&) { r.set("f", Value::floating(c.number)); });
    const Arg items[] = {"r", record};
    EXPECT_EQ(body(items), std::string(" [DEBUG] n: m: r=") + c.value + "\n") << c.number;
  }
}

TEST(EntryBodyTest, DeepNestingNeedsNoDeepStack) {
  // A writer that recursed would need one call frame per level; append_value keeps the levels in a
  // vector instead.
  constexpr int kDepth = 10000;
  std::string expected = "map[d:";
  const value::Record record = make_record([&](value::Record& r, Build& b) {
    Value v = Value::integer(7);
    // Each round wraps the value so far in one more container, a list for even `i` and a map for
    // odd.
    for (int i = 0; i < kDepth; ++i) v = i % 2 == 0 ? b.list({v}) : b.map({{"k", v}});
    r.set("d", v);
  });
  // Outermost first: the last container built is a map (kDepth is even).
  for (int i = kDepth - 1; i >= 0; --i) expected += i % 2 == 0 ? "[" : "map[k:";
  expected += "7";
  // Lists and maps close with the same bracket. The extra one closes the record itself, opened by
  // "map[d:".
  expected.append(kDepth + 1, ']');
  const Arg items[] = {"event", record};
  // Each container holds one item, so no space arises and the value stands bare despite its
  // length.
  EXPECT_EQ(body(items), " [DEBUG] n: m: event=" + expected + "\n");
}

// ---- Levels --------------------------------------------------------------------

TEST(LoggerTest, LevelThresholds) {
  // In the order of the letters in `written`: index 1 is Debug and index 4 is Error.
  constexpr Level kEntryLevels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};
  // Which of trace, debug, info, warn and error pass ('w') at each logger level.
  const struct {
    // A plain number rather than a Level, so that values outside the enum can be tried. Negative
    // ones let each entry level through, and 0 acts as 3 because the constructor replaces it with
    // Info.
    std::int32_t level;
    const char* written;
  } cases[] = {
      {std::numeric_limits<std::int32_t>::min(), "wwwww"},
      {-1, "wwwww"},
      {0, "--www"},
      {1, "wwwww"},
      {2, "-wwww"},
      {3, "--www"},
      {4, "---ww"},
      {5, "----w"},
      {6, "-----"},
      {7, "-----"},
      {std::numeric_limits<std::int32_t>::max(), "-----"},
  };
  for (const auto& c : cases) {
    // A new pair for each row, so that no entry of an earlier row is counted.
    PacketPair packets;
    logging::Logger logger("n", c.level, packets.writer());
    for (int i = 0; i < 5; ++i) {
      const bool expected = c.written[i] == 'w';
      EXPECT_EQ(logger.Enabled(kEntryLevels[i]), expected) << c.level << " " << i;
      logger.Log(kEntryLevels[i], "m", {});
      // messages() empties the queue, so the count covers just the Log call above.
      EXPECT_EQ(packets.messages().size(), expected ? 1U : 0U) << c.level << " " << i;
    }
    // The two levels the program uses, through their own calls.
    logger.Debug("d", "k", 1);
    EXPECT_EQ(packets.messages().size(), c.written[1] == 'w' ? 1U : 0U) << c.level;
    logger.Error("e", "k", 1);
    EXPECT_EQ(packets.messages().size(), c.written[4] == 'w' ? 1U : 0U) << c.level;
  }
}

TEST(LoggerTest, NoneAndOffAreNoEntryLevels) {
  PacketPair packets;
  // At level -1 Enabled is true even for None (0 >= -1) and Off (6 >= -1), so it is the range
  // check in Log that must hold them back.
  logging::Logger logger("n", -1, packets.writer());
  logger.Log(Level::None, "m", {});
  logger.Log(Level::Off, "m", {});
  EXPECT_TRUE(packets.messages().empty());
}

// ---- Writing -------------------------------------------------------------------

TEST(LoggerTest, WritesEachEntryWithOneWrite) {
  PacketPair packets;
  logging::Logger logger("tarmesh-create-remote", 2, packets.writer());
  const std::vector<std::string> args = {"node=router1", "severity=3"};
  const Error error("Post \"http://x/tarMesh/login\": EOF");
  // Longer than a 64 KiB slice but well short of a 1 MiB piece: it is appended as 65536 and then
  // 34464 bytes, yet still goes out in one write.
  const std::string big(100000, 'x');

  // Taken around the calls, so that body_of can check that each timestamp lies between the two
  // readings.
  const std::int64_t before = now_millis();
  logger.Debug("getting args", "args", args);
  logger.Error("failed to login", "error", error);
  logger.Debug("big", "a", "one\ntwo", "b", big);
  logger.Log(Level::Warn, "warned", {"statusCode", 400});
  const std::int64_t after = now_millis();

  const std::vector<std::string> lines = packets.messages();
  // Four messages for four calls show one write each. The lines are indexed below, so a wrong
  // count has to stop the test.
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(body_of(lines[0], before, after),
            R"( [DEBUG] tarmesh-create-remote: getting args: args=["node=router1", "severity=3"])"
            "\n");
  EXPECT_EQ(body_of(lines[1], before, after),
            R"( [ERROR] tarmesh-create-remote: failed to login: error="Post \"http://x/tarMesh/login\": EOF")"
            "\n");
  EXPECT_EQ(body_of(lines[2], before, after),
            " [DEBUG] tarmesh-create-remote: big:\n  a=\n  | one\n  | two\n   b=" + big + "\n");
  EXPECT_EQ(body_of(lines[3], before, after), " [WARN]  tarmesh-create-remote: warned: statusCode=400\n");
}

TEST(LoggerTest, LongValuesComeOutAsTheyWouldWhole) {
  // Entries of several megabytes go out in pieces as they are made: the 2-,
  // 3- and 4-byte characters, invalid bytes and escapes of the values fall on
  // every place of a piece's or a slice's end, and come out as they would in
  // one piece.
  std::string mixed = "x";
  // The repeated text is 19 bytes long and 65536 leaves 5 over, so the cuts wander through it. The
  // run of 0xFF and four 0x80 reaches the limit of cut_between_characters: at the last 0x80 it
  // looks back over four continuation bytes and cuts right there.
  while (mixed.size() < (std::size_t{3} << 20))
    mixed += "ab \xc3\xa9\"\xe2\x82\xac\t\xf0\x9f\x98\x80\xff\x80\x80\x80\x80";
  // Needs no quotes, so it takes the bare path: 48 full slices and a last one of 5 bytes.
  const std::string bare((std::size_t{3} << 20) + 5, 'b');
  // A line of several slices, then one longer than a piece, then many tiny lines, whose output ("
  // | a\n", 6 bytes each) passes the piece size through their number alone.
  std::string lines = mixed.substr(0, 200001) + "\n" + mixed + "\n";
  for (int i = 0; i < 600000; ++i) lines += "a\n";
  auto escaped = [](std::string_view text, bool double_quote) {
    std::string out;
    // Escapes the text in a single call, so a character split between two slices by the logger
    // would show as a difference.
    quote::AppendEscaped(out, text, {.double_quote = double_quote, .backslash = false});
    return out;
  };
  std::string as_lines = "\n  k=\n";
  // `lines` ends in a line feed, so find succeeds each time. Without it, npos + 1 would wrap to 0
  // and the loop would not advance.
  for (std::string_view rest = lines; !rest.empty(); rest.remove_prefix(rest.find('\n') + 1)) {
    as_lines += "  | " + escaped(rest.substr(0, rest.find('\n')), false) + "\n";
  }
  const struct {
    std::string value;
    std::string pair;
  } cases[] = {
      {mixed, " k=\"" + escaped(mixed, true) + "\""},
      {bare, " k=" + bare},
      {lines, as_lines + "  "},
  };
  for (const auto& c : cases) {
    // These entries leave in several writes, so the test compares the joined output instead of
    // counting messages.
    test_support::LogCapture capture;
    logging::Logger logger("n", 1, capture.fd());
    const std::int64_t before = now_millis();
    // The second pair shows that the entry carries on correctly after its long value.
    logger.Error("m", "k", c.value, "after", 1);
    logger.Debug("next");
    const std::int64_t after = now_millis();
    const std::string raw = capture.Raw();
    // The first entry may hold many line feeds, so the search runs backwards. Starting at size - 2
    // skips the final line feed and finds the one that ends the first entry.
    const std::size_t second = raw.rfind('\n', raw.size() - 2) + 1;
    // Compared inside EXPECT_TRUE, so a failure prints the first 8 bytes of the value and not
    // megabytes of text.
    EXPECT_TRUE(body_of(raw.substr(0, second), before, after) == " [ERROR] n: m:" + c.pair + " after=1\n")
        << c.value.substr(0, 8);
    EXPECT_EQ(body_of(raw.substr(second), before, after), " [DEBUG] n: next\n");
  }
}

TEST(LoggerTest, FailedWritesAreIgnored) {
  struct sigaction ignore = {};
  // By default SIGPIPE ends the process. Ignored, it lets a write to a pipe without a reader fail
  // with EPIPE instead.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old = {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  logging::Logger broken("n", 1, fds[1]);
  broken.Error("failed to login", "error", "gone");
  broken.Debug("again");
  // The logger met the failure that a later writer meets too, and went on.
  errno = 0;
  // Confirms that the descriptor really was broken; otherwise the calls above would prove nothing.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);

  // The number no longer names an open descriptor, so this write fails in another way, with EBADF.
  logging::Logger closed("n", 1, fds[1]);
  closed.Error("on a closed descriptor");
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EBADF);

  // Signal handling belongs to the whole process, so later tests need the former action back.
  ASSERT_EQ(::sigaction(SIGPIPE, &old, nullptr), 0);
}

// ---- Time ----------------------------------------------------------------------

TEST(TimestampTest, LocalTimeWithOffsetAndCutMilliseconds) {
  const struct {
    const char* zone;
    // For -1 the division gives 0 seconds and -1 ms, which local_time turns into second -1 and 999
    // ms: 23:59:59.999 on the last day of 1969.
    std::int64_t millis;
    // "Z" stands for a zero offset, not for a zone: London has it in November and "+0100" in July.
    // St. John's is 12600 seconds behind, or 210 minutes, hence "-0330".
    const char* timestamp;
    // The fatal line carries neither milliseconds nor an offset; the space before the text is part
    // of the prefix.
    const char* fatal_prefix;
  } cases[] = {
      {"UTC", 1700000000123, "2023-11-14T22:13:20.123Z", "2023/11/14 22:13:20 "},
      {"UTC", 1700000000999, "2023-11-14T22:13:20.999Z", "2023/11/14 22:13:20 "},
      {"UTC", 1700000001000, "2023-11-14T22:13:21.000Z", "2023/11/14 22:13:21 "},
      {"UTC", 0, "1970-01-01T00:00:00.000Z", "1970/01/01 00:00:00 "},
      {"UTC", -1, "1969-12-31T23:59:59.999Z", "1969/12/31 23:59:59 "},
      {"Asia/Kolkata", 1700000000123, "2023-11-15T03:43:20.123+0530", "2023/11/15 03:43:20 "},
      {"Asia/Kolkata", 1690000000999, "2023-07-22T09:56:40.999+0530", "2023/07/22 09:56:40 "},
      {"America/New_York", 1700000000123, "2023-11-14T17:13:20.123-0500", "2023/11/14 17:13:20 "},
      {"America/New_York", 1690000000999, "2023-07-22T00:26:40.999-0400", "2023/07/22 00:26:40 "},
      {"America/St_Johns", 1700000000123, "2023-11-14T18:43:20.123-0330", "2023/11/14 18:43:20 "},
      {"Europe/London", 1700000000123, "2023-11-14T22:13:20.123Z", "2023/11/14 22:13:20 "},
      {"Europe/London", 1690000000999, "2023-07-22T05:26:40.999+0100", "2023/07/22 05:26:40 "},
  };
  for (const auto& c : cases) {
    // Lives for one row, so the former zone is back before the next row sets its own.
    const ScopedTimeZone zone(c.zone);
    EXPECT_EQ(logging::FormatTimestamp(c.millis), c.timestamp) << c.zone << " " << c.millis;
    EXPECT_EQ(logging::FormatFatalLine("boom", c.millis), std::string(c.fatal_prefix) + "boom\n") << c.zone;
  }
}

// A line feed is added only when the text does not end with one. An empty text therefore gets one,
// and "a\n\n" keeps its two unchanged.
TEST(FatalLineTest, EndsWithExactlyOneLineFeedOfItsOwn) {
  const ScopedTimeZone zone("UTC");
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"EOF", "2023/11/14 22:13:20 EOF\n"},
      {"EOF\n", "2023/11/14 22:13:20 EOF\n"},
      {"", "2023/11/14 22:13:20 \n"},
      {"a\n\n", "2023/11/14 22:13:20 a\n\n"},
      {"stat /dev/stdin: bad file descriptor", "2023/11/14 22:13:20 stat /dev/stdin: bad file descriptor\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::FormatFatalLine(c.text, 1700000000123), c.line) << c.text;
}

TEST(FatalTest, WritesTheLineWithTheTimeOfTheCallInOneWrite) {
  const char* const texts[] = {"unexpected EOF", "already ends\n"};
  for (const char* text : texts) {
    PacketPair packets;
    const std::int64_t before = now_millis();
    logging::WriteFatalLine(packets.writer(), text);
    const std::int64_t after = now_millis();

    const std::vector<std::string> written = packets.messages();
    // Stops here on a wrong count, since written[0] is read below.
    ASSERT_EQ(written.size(), 1u) << text;
    // The line carries the time of the call, to the second.
    bool matched = false;
    // The call may fall in a later second than `before`, so each second in the range is tried:
    // readings of 5999 and 6001 ms would allow the lines of seconds 5 and 6.
    for (std::int64_t second = before / 1000; second <= after / 1000; ++second) {
      matched = matched || written[0] == logging::FormatFatalLine(text, second * 1000);
    }
    EXPECT_TRUE(matched) << written[0];
  }
}

}  // namespace
}  // namespace tarmesh
