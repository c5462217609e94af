#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "test_support/json_writer.h"
#include "util/source.h"
#include "value/value.h"

namespace tarmesh {
namespace {

std::filesystem::path testdata_dir() {
  if (const char* root = std::getenv("TM_SOURCE_DIR"); root != nullptr && *root != '\0') {
    return std::filesystem::path(root) / "src" / "json" / "testdata";
  }
  return std::filesystem::path(__FILE__).parent_path() / "testdata";
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything `producer` makes, taken `capacity` bytes at a time.
std::string produce_all(json::DocumentProducer& producer, std::size_t capacity) {
  std::string document;
  std::vector<char> buffer(capacity);
  for (;;) {
    const std::size_t n = producer.Produce(buffer.data(), capacity);
    if (n == 0) break;
    EXPECT_LE(n, capacity);
    document.append(buffer.data(), n);
  }
  return document;
}

// The outcome of reading `input` one way: "error <text>" or "ok <document>"
// where the document is the writer's, made in one piece.
struct Outcome {
  std::string text;
  std::optional<std::uint64_t> size;  // the length the reader worked out
};

Outcome read_streamed(std::string_view input, std::size_t chunk, value::Record& record) {
  io::StringSource source(input, chunk);
  if (Status s = json::ReadRecord(source, record); !s.ok()) return {"error " + s.error().text(), {}};
  Result<std::string> document = test_support::EncodeJson(record.as_value());
  EXPECT_TRUE(document.ok());
  return {"ok " + *document, record.encoded_size()};
}

// Checks that `input` reads the same whole as in pieces, and that every
// accepted record's producer makes exactly the writer's document, whatever the
// buffer sizes, also after a rewind, and with the length counted afresh.
void check_document(const std::string& input, const std::string& label) {
  value::Record record;
  const Outcome whole = read_streamed(input, SIZE_MAX, record);
  value::Record chunked_record;
  const Outcome chunked = read_streamed(input, 7, chunked_record);
  ASSERT_EQ(chunked.text, whole.text) << label;
  if (!whole.text.starts_with("ok ")) return;
  const std::string expected = whole.text.substr(3);
  ASSERT_EQ(whole.size, expected.size()) << label;
  ASSERT_EQ(chunked.size, expected.size()) << label;

  for (const value::Record* from : {&record, &chunked_record}) {
    Result<std::unique_ptr<json::DocumentProducer>> producer = json::NewDocumentProducer(*from);
    ASSERT_TRUE(producer.ok()) << label;
    EXPECT_EQ((*producer)->size(), expected.size()) << label;
    for (std::size_t capacity : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{31},
                                 std::size_t{33}, std::size_t{4096}, std::size_t{1} << 20}) {
      (*producer)->Rewind();
      ASSERT_EQ(produce_all(**producer, capacity), expected) << label << " in pieces of " << capacity;
    }
  }
  // A record that was not read has its length counted by the producer.
  value::Record copy;
  if (record.is_null()) {
    copy.set_null();
  } else {
    copy.assign(record.members());
  }
  ASSERT_FALSE(copy.encoded_size().has_value());
  Result<std::unique_ptr<json::DocumentProducer>> counted = json::NewDocumentProducer(copy);
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ((*counted)->size(), expected.size()) << label;
  EXPECT_EQ(produce_all(**counted, 100), expected) << label;
}

TEST(DocumentProducerTest, CorpusMatchesTheWriterWholeAndInPieces) {
  const std::filesystem::path dir = testdata_dir();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    const std::string name = entry.path().filename().string();
    const std::string input = slurp(entry.path());
    check_document(input, name);
    if (name.starts_with("y_")) ++accepted;
    // Cut short anywhere, the input fails the same way whole as in pieces.
    for (std::size_t cut = 0; cut < std::min<std::size_t>(input.size(), 300); ++cut) {
      value::Record a;
      value::Record b;
      ASSERT_EQ(read_streamed(input.substr(0, cut), SIZE_MAX, a).text,
                read_streamed(input.substr(0, cut), 3, b).text)
          << name << " cut at " << cut;
    }
  }
  EXPECT_GE(accepted, 20);
}

// Writes random JSON text: every kind, nesting, duplicate names, escapes of
// every sort, raw non-ASCII and invalid bytes, floats of every magnitude.
class RandomDocument {
 public:
  explicit RandomDocument(std::uint64_t seed) : random_(seed) {}

  std::string Object(int depth) {
    std::string out = "{";
    const int members = Pick(0, depth > 3 ? 2 : 6);
    for (int i = 0; i < members; ++i) {
      if (i > 0) out += Pick(0, 3) == 0 ? " , " : ",";
      out += Text(Pick(0, 4) == 0);  // short names repeat, so duplicates occur
      out += Pick(0, 3) == 0 ? " :\n" : ":";
      out += Value(depth + 1);
    }
    return out + "}";
  }

 private:
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string Value(int depth) {
    switch (Pick(0, depth > 5 ? 5 : 7)) {
      case 0:
        return "null";
      case 1:
        return Pick(0, 1) != 0 ? "true" : "false";
      case 2:
      case 3:
        return Number();
      case 4:
      case 5:
        return Text(false);
      case 6: {
        std::string out = "[";
        const int items = Pick(0, 5);
        for (int i = 0; i < items; ++i) out += (i > 0 ? "," : "") + Value(depth + 1);
        return out + "]";
      }
      default:
        return Object(depth);
    }
  }

  std::string Number() {
    char text[64];
    switch (Pick(0, 4)) {
      case 0: {  // any finite double, as 17 digits
        double d;
        do {
          d = std::bit_cast<double>(std::uniform_int_distribution<std::uint64_t>()(random_));
        } while (!std::isfinite(d));
        std::snprintf(text, sizeof text, "%.17g", d);
        return text;
      }
      case 1:
        std::snprintf(text, sizeof text, "%de%d", Pick(-99, 99), Pick(-330, 310));
        return text;
      case 2:
        std::snprintf(text, sizeof text, "%d.%06d", Pick(-1000000, 1000000), Pick(0, 999999));
        return text;
      case 3:
        return std::to_string(std::uniform_int_distribution<std::int64_t>()(random_));
      default:
        std::snprintf(text, sizeof text, "0.%0*d", Pick(1, 12), Pick(0, 999));
        return text;
    }
  }

  std::string Text(bool short_name) {
    static const char* const kPieces[] = {"a",
                                          "B",
                                          "plain text ",
                                          "<",
                                          ">",
                                          "&",
                                          "\\\"",
                                          "\\\\",
                                          "\\/",
                                          "\\n",
                                          "\\t",
                                          "\\b",
                                          "\\f",
                                          "\\r",
                                          "\\u0000",
                                          "\\u001f",
                                          "\\u00e9",
                                          "\\u2028",
                                          "\\ud83d\\ude00",
                                          "\\ud800",
                                          "\\udc00x",
                                          "\xc3\xa9",
                                          "\xe2\x80\xa9",
                                          "\xf0\x9f\x98\x80",
                                          "\xff",
                                          "\x80",
                                          "\xe2\x80",
                                          "\xed\xa0\x80",
                                          "\xc0\xaf",
                                          "\x7f",
                                          "\xef\xbf\xbd",
                                          "\\u003C",
                                          "~",
                                          "\xe6\x9d\xb1",
                                          "\xe0\xa0\x80",
                                          "\xe0\x80\x80",
                                          "\xed\x9f\xbf",
                                          "\xee\x80",
                                          "\xe2\x82\xac"};
    std::string out = "\"";
    const int pieces = short_name ? Pick(0, 1) : Pick(0, 12);
    for (int i = 0; i < pieces; ++i) out += kPieces[Pick(0, std::size(kPieces) - 1)];
    if (Pick(0, 20) == 0) out += std::string(Pick(1, 3000), 'x');  // long plain runs
    return out + "\"";
  }

  std::mt19937_64 random_;
};

TEST(DocumentProducerTest, GeneratedDocumentsMatchTheWriter) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    check_document(RandomDocument(seed).Object(0), "seed " + std::to_string(seed));
  }
}

// The reader works out a number's length from its literal where it can: every
// form of literal must give the length of what is written.
TEST(DocumentProducerTest, NumberLengthsFromEveryFormOfLiteral) {
  const char* const kLiterals[] = {"0",
                                   "-0",
                                   "0.0",
                                   "1",
                                   "-5",
                                   "1.50",
                                   "100",
                                   "0.02",
                                   "1E2",
                                   "1e+2",
                                   "12e-1",
                                   "-0.0000001",
                                   "0.000001",
                                   "0.0000012",
                                   "1.5e-7",
                                   "1e21",
                                   "1e20",
                                   "999999999999999e6",
                                   "123456789012345",
                                   "1234567890123456",
                                   "12345678901234567",
                                   "9.99999999999999e22",
                                   "5e-324",
                                   "2.2250738585072014e-308",
                                   "1e-300",
                                   "1e300",
                                   "1e308",
                                   "0.1",
                                   "0.30000000000000004",
                                   "1e-400",
                                   "-1e-400",
                                   "4.9e-324",
                                   "7e-10",
                                   "1234.5e-3",
                                   "100.0010",
                                   "10.0",
                                   "0.10e1",
                                   "-1000.5000E-2",
                                   "0.000123400",
                                   "9999999999999999",
                                   "99999999999999.99",
                                   "0.00000000000000000000000001",
                                   "10000000000000000000000",
                                   "1e0000000000000001",
                                   "1e999999999999999",
                                   "15e2",
                                   "1500",
                                   "1500.0",
                                   "-2.5",
                                   "1e-7",
                                   "1e-07",
                                   "1e+21",
                                   "1.0e+21",
                                   "100000000000000000000",
                                   "0.12345678901234568",
                                   "0.12345678901234567",
                                   "-1.2345678901234567e+300",
                                   "1.2345678901234567e300",
                                   "123456789012345680000",
                                   "0.0000010000000000000002"};
  for (const char* literal : kLiterals) {
    check_document(std::string("{\"n\":") + literal + ",\"l\":[" + literal + "]}", literal);
  }
}

// Every float read keeps its shortest digits, for the document to lay out
// without working them out again: whatever the literal's layout or length,
// the digits are the double's own, and the double is the literal's.
TEST(DocumentProducerTest, FloatsReadKeepTheirShortestDigits) {
  std::vector<std::string> literals = {"1e+25",
                                       "1E+25",
                                       "1e25",
                                       "1e+025",
                                       "10e+24",
                                       "1.0e+25",
                                       "0.1e+26",
                                       "1.5e+300",
                                       "15e+299",
                                       "0.15e+301",
                                       "1.50e+300",
                                       "1.5e+0300",
                                       "-1.5e-300",
                                       "100",
                                       "1e2",
                                       "1.5e-7",
                                       "15e-8",
                                       "0.00000015",
                                       "0.000001",
                                       "1e-6",
                                       "1e-7",
                                       "5e-324",
                                       "4.9e-324",
                                       "2.4703282292062328e-324",
                                       "1.7976931348623157e+308",
                                       "123456789012345",
                                       "1234567890123456",
                                       "123456789012345678",
                                       "1234567890123456789",
                                       "12345678901234567890",
                                       "0.000000000000000000001234",
                                       "0.1000000000000000055511151231257827",
                                       "9007199254740993",
                                       "0.1",
                                       "0.30000000000000004",
                                       "0.3000000000000000444",
                                       "2.2250738585072014e-308",
                                       "2.2250738585072011e-308",
                                       "1e21",
                                       "100000000000000000000",
                                       "999999999999999900000",
                                       "-0.000001",
                                       "-1e-7",
                                       "1e-300",
                                       "1e300",
                                       "999999999999999e284",
                                       "0.00001e-295",
                                       "9.99999999999999e299",
                                       "1" + std::string(299, '0'),
                                       "0." + std::string(298, '0') + "1"};
  // Random doubles written with 15, 16 and 17 digits.
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    double d;
    do {
      d = std::bit_cast<double>(random());
    } while (!std::isfinite(d));
    if (i % 2 == 0) d = std::ldexp(d - std::trunc(d), static_cast<int>(random() % 140) - 70);
    char text[64];
    for (int digits : {15, 16, 17}) {
      std::snprintf(text, sizeof text, "%.*g", digits, d);
      literals.emplace_back(text);
    }
  }
  for (const std::string& literal : literals) {
    const std::string input = "{\"n\":" + literal + "}";
    value::Record record;
    io::StringSource source(input);
    ASSERT_TRUE(json::ReadRecord(source, record).ok()) << literal;
    const value::Value v = record.members()[0].value;
    double expected = 0;
    std::from_chars(literal.data(), literal.data() + literal.size(), expected);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v.as_float()), std::bit_cast<std::uint64_t>(expected)) << literal;
    if (expected != 0) {
      ASSERT_TRUE(v.has_digits()) << literal;
      // The shortest digits of the double, as a plain double writes them.
      value::Record plain;
      plain.set("n", value::Value::floating(expected));
      EXPECT_EQ(*test_support::EncodeJson(record.as_value()), *test_support::EncodeJson(plain.as_value()))
          << literal;
    }
    const std::string document = *test_support::EncodeJson(record.as_value());
    ASSERT_EQ(record.encoded_size(), document.size()) << literal;
    value::Record streamed;
    ASSERT_EQ(read_streamed(input, 3, streamed).text, "ok " + document) << literal;
  }
}

TEST(DocumentProducerTest, ArgumentRecordsAndDeepNesting) {
  value::Record record;
  record.set("b", value::Value::integer(std::numeric_limits<std::int64_t>::min()));
  record.set("a", value::Value::text(record.arena().copy("x<y\xff")));
  record.set("c", value::Value::floating(-0.0));
  auto producer = json::NewDocumentProducer(record);
  ASSERT_TRUE(producer.ok());
  const std::string expected = R"({"a":"x\u003cy\ufffd","b":-9223372036854775808,"c":-0})";
  EXPECT_EQ((*producer)->size(), expected.size());
  EXPECT_EQ(produce_all(**producer, 3), expected);

  const std::string deep = "{\"a\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  check_document(deep, "deep");
}

TEST(DocumentProducerTest, NotANumberFailsBeforeAnythingIsMade) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    value::Record record;
    record.set("x", value::Value::floating(bad));
    auto producer = json::NewDocumentProducer(record);
    ASSERT_FALSE(producer.ok());
    EXPECT_EQ(producer.error().text(),
              std::isnan(bad) ? "json: unsupported value: NaN" : "json: unsupported value: +Inf");
  }
}

// Long names, around the 64 KiB mark and beyond: each keeps every byte, in order, whether read whole or in
// pieces, and a later duplicate still wins.
TEST(DocumentProducerTest, LongNamesKeepTheirWholeLength) {
  const std::size_t kLengths[] = {65534, 65535, 65536, 100000};
  // Plain names of one letter each ('a', 'b', 'c', 'f' by their lengths), and
  // names that start with a '<', which is escaped when written and sorts first.
  auto plain = [](std::size_t length) { return std::string(length, static_cast<char>('a' + length % 7)); };
  std::string input = "{";
  for (std::size_t length : kLengths) {
    input += "\"" + plain(length) + "\":1,\"<" + std::string(length - 1, 'z') + "\":2,\"" + plain(length) +
             "\":3,";
  }
  input += "\"\\u003c" + std::string(70000, 'y') + "\":4}";
  std::string expected = "{\"\\u003c" + std::string(70000, 'y') + "\":4";
  for (std::size_t length : kLengths) expected += ",\"\\u003c" + std::string(length - 1, 'z') + "\":2";
  for (std::size_t length : kLengths) expected += ",\"" + plain(length) + "\":3";
  expected += "}";
  value::Record record;
  EXPECT_TRUE(read_streamed(input, SIZE_MAX, record).text == "ok " + expected);
  ASSERT_EQ(record.members().size(), 9u);
  for (const value::Member& member : record.members()) EXPECT_GE(member.name().size(), 65534u);
  check_document(input, "long names");
}

}  // namespace
}  // namespace tarmesh
