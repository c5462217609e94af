#include "json/json.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "test_support/test_support.h"
#include "util/fd.h"
#include "util/utf8.h"

namespace tarmesh {
namespace {

using namespace std::string_view_literals;

// The cut points every table case is read with: whole, and in pieces of 1, 2,
// 3 and 7 bytes, so every token is split at every possible place.
constexpr std::size_t kChunks[] = {SIZE_MAX, 1, 2, 3, 7};

// The pieces joined into one string, without a temporary string per piece.
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out += piece;
  return out;
}

// Writes text readably: printable ASCII as is (quote and backslash escaped),
// every other code point as \u{hex}, a byte that is not UTF-8 as !{hex}.
void append_readable(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&](char32_t v) {
    std::string digits;
    do {
      digits.insert(digits.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    return digits;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const utf8::Decoded d = utf8::Decode(text, i);
    if (!d.valid) {
      out += "!{" + hex(static_cast<unsigned char>(text[i])) + "}";
    } else if (d.rune >= 0x20 && d.rune < 0x7F) {
      if (d.rune == '"' || d.rune == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else {
      out += "\\u{" + hex(d.rune) + "}";
    }
    i += d.size;
  }
}

// Records the events as one line: { "key": "text" 1.5 true null [ ] }.
class PrintingHandler final : public json::Handler {
 public:
  void BeginObject() override { Add("{"); }
  void Key(std::string_view name) override { Add(Quoted(name) + ":"); }
  void EndObject() override { Add("}"); }
  void BeginArray() override { Add("["); }
  void EndArray() override { Add("]"); }
  void String(std::string_view text) override { Add(Quoted(text)); }
  void Number(std::string_view literal) override { Add(std::string(literal)); }
  void Bool(bool b) override { Add(b ? "true" : "false"); }
  void Null() override { Add("null"); }

  const std::string& events() const { return events_; }

 private:
  static std::string Quoted(std::string_view text) {
    std::string out = "\"";
    append_readable(out, text);
    out.push_back('"');
    return out;
  }
  void Add(const std::string& event) {
    if (!events_.empty()) events_.push_back(' ');
    events_ += event;
  }
  std::string events_;
};

// The outcome of ReadValue: the events, or "error: <text>" on failure.
std::string read_value(std::string_view input, std::size_t chunk) {
  io::StringSource source(input, chunk);
  PrintingHandler handler;
  const Status status = json::ReadValue(source, handler);
  if (!status.ok()) return "error: " + status.error().text();
  return handler.events();
}

struct Case {
  std::string_view input;
  std::string_view want;  // the events, or "error: " and the exact text
};

void expect_reads(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (std::size_t chunk : kChunks) {
      EXPECT_EQ(read_value(c.input, chunk), c.want) << "input: " << c.input << ", chunk " << chunk;
    }
  }
}

TEST(ReadValueTest, AcceptsValues) {
  expect_reads({
      {"{}", "{ }"},
      {"[]", "[ ]"},
      {" \t\r\n{ } ", "{ }"},
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
       R"({ "a": 1 "b": [ true false null ] "c": { "d": "e" } })"},
      {"[ 1 , 2 ]", "[ 1 2 ]"},
      {"{ \"k\" \n:\t\"v\" , \"\" : [ ] }", R"({ "k": "v" "": [ ] })"},
      {"[[[]],{}]", "[ [ [ ] ] { } ]"},
      {"\"top\"", R"("top")"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
  });
}

TEST(ReadValueTest, PassesNumbersAsWritten) {
  expect_reads({
      {"[0,-0,1.5,-1.50,1e3,1E+3,2e-3,0.0e0,-12.5E-07]", "[ 0 -0 1.5 -1.50 1e3 1E+3 2e-3 0.0e0 -12.5E-07 ]"},
      {"[12345678901234567890123,1e400]", "[ 12345678901234567890123 1e400 ]"},
      {"123", "123"},
      {"-0.5e10 ", "-0.5e10"},
      {"7\n", "7"},
  });
}

TEST(ReadValueTest, EndsAtTopLevelValue) {
  expect_reads({
      {"{}garbage", "{ }"},
      {"[1]]", "[ 1 ]"},
      {"01", "0"},
      {"-0x", "-0"},
      {"1.5.3", "1.5"},
      {"1e5e5", "1e5"},
      {"nullx", "null"},
      {"truefalse", "true"},
      {"\"a\"\"b\"", R"("a")"},
      {"{} {", "{ }"},
  });
}

TEST(ReadValueTest, DecodesStrings) {
  expect_reads({
      {R"(["\"\\\/\b\f\n\r\t"])", R"([ "\"\\/\u{8}\u{c}\u{a}\u{d}\u{9}" ])"},
      {R"(["\u0041\u00e9\u20AC"])", R"([ "A\u{e9}\u{20ac}" ])"},
      {R"(["\u0000"])", R"([ "\u{0}" ])"},
      {"[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]", R"([ "\u{e9}\u{20ac}\u{1f600}" ])"},
      {"[\"\xef\xbf\xbd\"]", R"([ "\u{fffd}" ])"},
      {"[\"\x7f\"]", R"([ "\u{7f}" ])"},
      {"[\"a'b\"]", R"([ "a'b" ])"},
  });
}

TEST(ReadValueTest, JoinsSurrogatePairsAndReplacesUnpairedHalves) {
  expect_reads({
      {R"(["\ud83d\ude00"])", R"([ "\u{1f600}" ])"},
      {R"(["\uD800\uDC00"])", R"([ "\u{10000}" ])"},
      {R"(["\udbff\udfff"])", R"([ "\u{10ffff}" ])"},
      {R"(["\ud83d"])", R"([ "\u{fffd}" ])"},
      {R"(["\ud83dx"])", R"([ "\u{fffd}x" ])"},
      {R"(["\ud83d\n"])", R"([ "\u{fffd}\u{a}" ])"},
      {R"(["\ud83d\u0041"])", R"([ "\u{fffd}A" ])"},
      {R"(["\ud83d\ud83d\ude00"])", R"([ "\u{fffd}\u{1f600}" ])"},
      {R"(["\ude00"])", R"([ "\u{fffd}" ])"},
      {R"(["\ude00\ud83d"])", R"([ "\u{fffd}\u{fffd}" ])"},
      {R"(["\ude00\ude00"])", R"([ "\u{fffd}\u{fffd}" ])"},
  });
}

TEST(ReadValueTest, ReplacesEachInvalidUtf8ByteInStringsAndKeys) {
  expect_reads({
      {"[\"a\xff"
       "b\"]",
       R"([ "a\u{fffd}b" ])"},
      {"[\"\x80\x80\"]", R"([ "\u{fffd}\u{fffd}" ])"},
      {"[\"\xc0\xaf\"]", R"([ "\u{fffd}\u{fffd}" ])"},                          // overlong
      {"[\"\xed\xa0\x80\"]", R"([ "\u{fffd}\u{fffd}\u{fffd}" ])"},              // encoded surrogate
      {"[\"\xf4\x90\x80\x80\"]", R"([ "\u{fffd}\u{fffd}\u{fffd}\u{fffd}" ])"},  // above U+10FFFF
      {"[\"\xe2\x82\"]", R"([ "\u{fffd}\u{fffd}" ])"},                          // cut short by the quote
      {"[\"\xe2\x82\\n\"]", R"([ "\u{fffd}\u{fffd}\u{a}" ])"},                  // cut short by an escape
      {"{\"k\xff\":1}", R"({ "k\u{fffd}": 1 })"},
      {"[\"\xc3\xa9\xff\\u00e9\"]", R"([ "\u{e9}\u{fffd}\u{e9}" ])"},
  });
}

TEST(ReadValueTest, ReportsEndOfInput) {
  expect_reads({
      {"", "error: EOF"},
      {" \t\r\n ", "error: EOF"},
      {"{", "error: unexpected EOF"},
      {"  [", "error: unexpected EOF"},
      {"[1", "error: unexpected EOF"},
      {"[1,", "error: unexpected EOF"},
      {"{\"a\"", "error: unexpected EOF"},
      {"{\"a\":", "error: unexpected EOF"},
      {"{\"a\":1", "error: unexpected EOF"},
      {"{\"a\":1 ", "error: unexpected EOF"},
      {"\"abc", "error: unexpected EOF"},
      {"\"ab\\", "error: unexpected EOF"},
      {"\"\\u12", "error: unexpected EOF"},
      {"-", "error: unexpected EOF"},
      {"1.", "error: unexpected EOF"},
      {"1e", "error: unexpected EOF"},
      {"1e-", "error: unexpected EOF"},
      {"[0", "error: unexpected EOF"},
      {"[-1.5e3", "error: unexpected EOF"},
      {"t", "error: unexpected EOF"},
      {"tru", "error: unexpected EOF"},
      {"fals", "error: unexpected EOF"},
      {"nul", "error: unexpected EOF"},
  });
}

TEST(ReadValueTest, ReportsSyntaxErrorsWithTheirContext) {
  expect_reads({
      {"}", "error: invalid character '}' looking for beginning of value"},
      {"+1", "error: invalid character '+' looking for beginning of value"},
      {".5", "error: invalid character '.' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "error: invalid character '\\xef' looking for beginning of value"},
      {"[1,]", "error: invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "error: invalid character '}' looking for beginning of value"},
      {"[,1]", "error: invalid character ',' looking for beginning of value"},
      {"{1:2}", "error: invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "error: invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "error: invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\" 1}", "error: invalid character '1' after object key"},
      {"{\"a\",1}", "error: invalid character ',' after object key"},
      {"{\"a\":1 \"b\":2}", "error: invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "error: invalid character ']' after object key:value pair"},
      {"{\"a\":01}", "error: invalid character '1' after object key:value pair"},
      {"[1 2]", "error: invalid character '2' after array element"},
      {"[1}", "error: invalid character '}' after array element"},
      {"[01]", "error: invalid character '1' after array element"},
      {"[-01]", "error: invalid character '1' after array element"},
      {"[\"a\tb\"]", "error: invalid character '\\t' in string literal"},
      {"[\"a\nb\"]", "error: invalid character '\\n' in string literal"},
      {"[\"\x01\"]", "error: invalid character '\\x01' in string literal"},
      {"[\"\x1f\"]", "error: invalid character '\\x1f' in string literal"},
      {"[\"\\a\"]", "error: invalid character 'a' in string escape code"},
      {"[\"\\x41\"]", "error: invalid character 'x' in string escape code"},
      {"[\"\\U0041\"]", "error: invalid character 'U' in string escape code"},
      {"[\"\\'\"]", "error: invalid character '\\'' in string escape code"},
      {"[\"\\u00g0\"]", "error: invalid character 'g' in \\u hexadecimal character escape"},
      {"[\"\\u\"]", "error: invalid character '\"' in \\u hexadecimal character escape"},
      {"[-]", "error: invalid character ']' in numeric literal"},
      {"[-a]", "error: invalid character 'a' in numeric literal"},
      {"-.5", "error: invalid character '.' in numeric literal"},
      {"[1.]", "error: invalid character ']' after decimal point in numeric literal"},
      {"1.e5", "error: invalid character 'e' after decimal point in numeric literal"},
      {"[1e]", "error: invalid character ']' in exponent of numeric literal"},
      {"[1E+]", "error: invalid character ']' in exponent of numeric literal"},
      {"1e-x", "error: invalid character 'x' in exponent of numeric literal"},
      {"[tru]", "error: invalid character ']' in literal true (expecting 'e')"},
      {"trUe", "error: invalid character 'U' in literal true (expecting 'u')"},
      {"tx", "error: invalid character 'x' in literal true (expecting 'r')"},
      {"fx", "error: invalid character 'x' in literal false (expecting 'a')"},
      {"fax", "error: invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "error: invalid character 'x' in literal false (expecting 's')"},
      {"falsx", "error: invalid character 'x' in literal false (expecting 'e')"},
      {"nx", "error: invalid character 'x' in literal null (expecting 'u')"},
      {"nux", "error: invalid character 'x' in literal null (expecting 'l')"},
      {"nulx", "error: invalid character 'x' in literal null (expecting 'l')"},
      {"NULL", "error: invalid character 'N' looking for beginning of value"},
  });
}

TEST(ReadValueTest, QuotesTheOffendingByte) {
  expect_reads({
      {"'", "error: invalid character '\\'' looking for beginning of value"},
      {"[1\"", "error: invalid character '\"' after array element"},
      {"a", "error: invalid character 'a' looking for beginning of value"},
      {"~", "error: invalid character '~' looking for beginning of value"},
      {"\\", "error: invalid character '\\' looking for beginning of value"},
      {"\a", "error: invalid character '\\a' looking for beginning of value"},
      {"\b", "error: invalid character '\\b' looking for beginning of value"},
      {"\v", "error: invalid character '\\v' looking for beginning of value"},
      {"\f", "error: invalid character '\\f' looking for beginning of value"},
      {"\x00"sv, "error: invalid character '\\x00' looking for beginning of value"},
      {"\x1b", "error: invalid character '\\x1b' looking for beginning of value"},
      {"\x7f", "error: invalid character '\\x7f' looking for beginning of value"},
      {"\x80", "error: invalid character '\\x80' looking for beginning of value"},
      {"\xff", "error: invalid character '\\xff' looking for beginning of value"},
      {"[\"\r\"]", "error: invalid character '\\r' in string literal"},
  });
}

TEST(ReadValueTest, SyntaxErrorBeforeEndOfInputWins) {
  // The scanner reports the first offending byte even when the input would also
  // have ended too early.
  expect_reads({
      {"[1,x", "error: invalid character 'x' looking for beginning of value"},
      {"{\"a\":tx", "error: invalid character 'x' in literal true (expecting 'r')"},
      {"\"\\u1x", "error: invalid character 'x' in \\u hexadecimal character escape"},
  });
}

TEST(ReadValueTest, FindsSpecialBytesAtEveryPlaceOfALongString) {
  // Plain runs are skipped several bytes at a time; each kind of byte that
  // needs attention must stop the run wherever it stands.
  struct Special {
    std::string_view bytes;
    std::string_view shown;  // in the events, or the error
  };
  const Special specials[] = {
      {"\\n", "\\u{a}"},       {"\\\"", "\\\""},
      {"\xc3\xa9", "\\u{e9}"}, {"\xff", "\\u{fffd}"},
      {"!#[]~", "!#[]~"},      {"\x1f", "error: invalid character '\\x1f' in string literal"},
  };
  for (const Special& special : specials) {
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a');
      const std::string after(20 - at, 'b');
      std::string want(special.shown);
      if (!want.starts_with("error: ")) want = concat({"[ \"", before, special.shown, after, "\" ]"});
      EXPECT_EQ(read_value(concat({"[\"", before, special.bytes, after, "\"]"}), SIZE_MAX), want)
          << special.bytes << " at " << at;
    }
  }
}

std::string nested(std::size_t depth, char open, char close, std::string_view inner) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) {
    out.push_back(open);
    if (open == '{') out += "\"k\":";
  }
  out += inner;
  out.append(depth, close);
  return out;
}

TEST(ReadValueTest, AllowsTenThousandLevels) {
  const std::string arrays = nested(10000, '[', ']', "");
  std::string events = read_value(arrays, SIZE_MAX);
  std::erase(events, ' ');
  EXPECT_TRUE(events == arrays) << events.substr(0, 100);
  const std::string objects = nested(9999, '{', '}', "{}");
  PrintingHandler handler;
  io::StringSource source(objects, 3);
  EXPECT_TRUE(json::ReadValue(source, handler).ok());
}

TEST(ReadValueTest, RejectsTheTenThousandAndFirstLevel) {
  EXPECT_EQ(read_value(nested(10000, '[', ']', "[]"), SIZE_MAX),
            "error: invalid character '[' exceeded max depth");
  EXPECT_EQ(read_value(nested(10000, '{', '}', "{}"), SIZE_MAX),
            "error: invalid character '{' exceeded max depth");
  EXPECT_EQ(read_value(nested(10000, '[', ']', "{}"), 7), "error: invalid character '{' exceeded max depth");
  // The depth error comes at the bracket, before the input is seen to end.
  EXPECT_EQ(read_value(std::string(10001, '['), SIZE_MAX), "error: invalid character '[' exceeded max depth");
}

TEST(ReadValueTest, TokensLongerThanTheBuffer) {
  const std::string long_text(300000, 'x');
  const std::string long_digits(200000, '7');
  for (std::size_t chunk : {SIZE_MAX, std::size_t{4096}, std::size_t{65536}}) {
    EXPECT_EQ(read_value("[\"" + long_text + "\\n\xff\"]", chunk),
              "[ \"" + long_text + "\\u{a}\\u{fffd}\" ]");
    EXPECT_EQ(read_value("[" + long_digits + ".5]", chunk), "[ " + long_digits + ".5 ]");
    EXPECT_EQ(read_value(long_digits, chunk), long_digits);
  }
}

// Serves its data in the given pieces, then fails the test if read again.
class StrictSource final : public io::Source {
 public:
  explicit StrictSource(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<std::size_t> Read(char* buffer, std::size_t capacity) override {
    if (next_ == pieces_.size()) {
      ADD_FAILURE() << "read after the value was complete";
      return Error("read after the end");
    }
    const std::string& piece = pieces_[next_++];
    EXPECT_LE(piece.size(), capacity);
    piece.copy(buffer, capacity);
    return piece.size();
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

TEST(ReadValueTest, ReadsNothingAfterTheClosingBracketStringOrLiteral) {
  const std::vector<std::vector<std::string>> inputs = {
      {"{\"a\":1}"}, {"{\"a\":", "[1,2]", "}"}, {" [", "]"}, {"{}  trailing"},
      {"\"text\""},  {"\"te", "xt\""},          {"null"},    {"tr", "ue"},
  };
  for (const std::vector<std::string>& pieces : inputs) {
    StrictSource source(pieces);
    PrintingHandler handler;
    EXPECT_TRUE(json::ReadValue(source, handler).ok()) << pieces[0];
  }
}

TEST(ReadValueTest, TopLevelNumberNeedsOneMoreByte) {
  StrictSource ended_by_space({"12", "3 "});
  PrintingHandler handler;
  EXPECT_TRUE(json::ReadValue(ended_by_space, handler).ok());
  EXPECT_EQ(handler.events(), "123");
}

TEST(ReadValueTest, PassesReadErrorsOnUnchanged) {
  for (std::string_view data : {"", "  ", "{\"a\":", "[\"abc", "12", "tru"}) {
    test_support::FailingSource source("read /dev/stdin: is a directory", std::string(data));
    PrintingHandler handler;
    const Status status = json::ReadValue(source, handler);
    ASSERT_FALSE(status.ok()) << data;
    EXPECT_EQ(status.error().text(), "read /dev/stdin: is a directory") << data;
  }
}

TEST(ReadValueTest, ReadsFromADescriptor) {
  const sys::Fd file = test_support::FileWith("  {\"from\": \"file\"}\n");
  io::FdSource source(file.get(), "/dev/stdin");
  PrintingHandler handler;
  EXPECT_TRUE(json::ReadValue(source, handler).ok());
  EXPECT_EQ(handler.events(), R"({ "from": "file" })");
}

TEST(ReadValueTest, ReportsADescriptorsReadError) {
  const test_support::TempDir dir;
  const sys::Fd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  io::FdSource source(directory.get(), "/dev/stdin");
  PrintingHandler handler;
  const Status status = json::ReadValue(source, handler);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "read /dev/stdin: is a directory");
}

// Skipping values

// Prints what it is given, as PrintingHandler does, and skips the values of
// members whose names begin with "skip" and every value of `unwanted` kind,
// printing "<skipped>" for each; a number too long to keep prints as
// "<long integer>" or "<long number>".
class SkippingHandler final : public json::SelectiveHandler {
 public:
  explicit SkippingHandler(std::vector<json::ValueKind> unwanted = {}) : unwanted_(std::move(unwanted)) {}
  bool Wants(json::ValueKind kind) override {
    const bool skip = std::exchange(skip_next_, false) ||
                      std::find(unwanted_.begin(), unwanted_.end(), kind) != unwanted_.end();
    if (skip) printer_.String("<skipped>");
    return !skip;
  }
  // Pieces are joined and printed whole; their count is kept.
  void Piece(std::string_view piece) override {
    pieces_.append(piece);
    ++piece_count_;
  }
  void BeginObject() override { printer_.BeginObject(); }
  void Key(std::string_view name) override {
    const std::string whole = std::exchange(pieces_, {}) + std::string(name);
    skip_next_ = whole.starts_with("skip");
    printer_.Key(whole);
  }
  void EndObject() override { printer_.EndObject(); }
  void BeginArray() override { printer_.BeginArray(); }
  void EndArray() override { printer_.EndArray(); }
  void String(std::string_view text) override {
    printer_.String(std::exchange(pieces_, {}) + std::string(text));
  }
  void Number(std::string_view literal) override { printer_.Number(literal); }
  void LongNumber(bool integer) override { printer_.String(integer ? "<long integer>" : "<long number>"); }
  void Bool(bool b) override { printer_.Bool(b); }
  void Null() override { printer_.Null(); }

  const std::string& events() const { return printer_.events(); }
  int piece_count() const { return piece_count_; }

 private:
  PrintingHandler printer_;
  std::string pieces_;
  int piece_count_ = 0;
  std::vector<json::ValueKind> unwanted_;
  bool skip_next_ = false;
};

std::string read_skipping(std::string_view input, std::size_t chunk,
                          std::vector<json::ValueKind> unwanted = {}) {
  io::StringSource source(input, chunk);
  SkippingHandler handler(std::move(unwanted));
  const Status status = json::ReadValue(source, handler);
  if (!status.ok()) return "error: " + status.error().text();
  return handler.events();
}

TEST(SkipValueTest, ReportsNothingOfASkippedValue) {
  const std::vector<Case> cases = {
      {R"({"a":1,"skip":"text","b":2})", R"({ "a": 1 "skip": "<skipped>" "b": 2 })"},
      {R"({"skip":-12.5e+3,"b":true})", R"({ "skip": "<skipped>" "b": true })"},
      {R"({"skip":[1,{"x":"y"},[[]]],"b":null})", R"({ "skip": "<skipped>" "b": null })"},
      {R"({"skip":{"a":{"b":[{}]}},"skip2":false,"c":"d"})",
       R"({ "skip": "<skipped>" "skip2": "<skipped>" "c": "d" })"},
      {R"({"skip":"esc\"aped\\\u00e9\ud83d\ude00 \u0000","b":"\u00e9"})",
       R"({ "skip": "<skipped>" "b": "\u{e9}" })"},
      {R"([{"skip":[]},{"k":{"skip":{}}}])",
       R"([ { "skip": "<skipped>" } { "k": { "skip": "<skipped>" } } ])"},
      // A skipped container ends at its own bracket, not at an inner one.
      {R"({"skip":[[1],[2]],"after":[3]})", R"({ "skip": "<skipped>" "after": [ 3 ] })"},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : kChunks) {
      EXPECT_EQ(read_skipping(c.input, chunk), c.want) << "input: " << c.input << ", chunk " << chunk;
    }
  }
}

TEST(SkipValueTest, AsksWithTheKindOfEachValue) {
  using json::ValueKind;
  const std::string input = R"({"o":{"k":1},"a":[2],"s":"t","n":3,"b":false,"z":null})";
  const std::vector<std::pair<ValueKind, std::string_view>> cases = {
      {ValueKind::Array, R"({ "o": { "k": 1 } "a": "<skipped>" "s": "t" "n": 3 "b": false "z": null })"},
      {ValueKind::String, R"({ "o": { "k": 1 } "a": [ 2 ] "s": "<skipped>" "n": 3 "b": false "z": null })"},
      {ValueKind::Number,
       R"({ "o": { "k": "<skipped>" } "a": [ "<skipped>" ] "s": "t" "n": "<skipped>" "b": false "z": null })"},
      {ValueKind::Bool, R"({ "o": { "k": 1 } "a": [ 2 ] "s": "t" "n": 3 "b": "<skipped>" "z": null })"},
      {ValueKind::Null, R"({ "o": { "k": 1 } "a": [ 2 ] "s": "t" "n": 3 "b": false "z": "<skipped>" })"},
      {ValueKind::Object, R"("<skipped>")"},
  };
  for (const auto& [kind, want] : cases) {
    for (std::size_t chunk : kChunks) {
      EXPECT_EQ(read_skipping(input, chunk, {kind}), want) << static_cast<int>(kind) << ", chunk " << chunk;
    }
  }
  EXPECT_EQ(read_skipping("12", SIZE_MAX, {ValueKind::Number}), R"("<skipped>")");
}

TEST(SkipValueTest, ChecksASkippedValueAsFully) {
  // The same errors at the same places as when the value is read.
  const std::vector<std::string> bodies = {
      "\"abc",   "\"a\\x\"",   "\"a\\u12g4\"", "\"a\x01\"", "-",
      "1.",      "1e+",        "01",           "[1,]",      "[1 2]",
      "{\"a\"}", "{\"a\":1,}", "{1:2}",        "tru",       "nul",
      "[",       "{\"k\":[}",  "[\"",          "[}",        std::string(10000, '['),
  };
  for (const std::string& body : bodies) {
    const std::string input = "{\"skip\":" + body;
    for (std::size_t chunk : kChunks) {
      const std::string read = read_value("{\"read\":" + body, chunk);
      ASSERT_TRUE(read.starts_with("error: ")) << body;
      EXPECT_EQ(read_skipping(input, chunk), read) << "body: " << body << ", chunk " << chunk;
    }
  }
}

TEST(SkipValueTest, WantedNumbersBeyondTheLongestAreNotKept) {
  const std::string ones(json::kLongestNumber, '1');
  const std::string zeros(json::kLongestNumber, '0');
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Up to the longest, a number comes whole.
      {"[" + ones + "]", "[ " + ones + " ]"},
      {"[-" + ones.substr(1) + "]", "[ -" + ones.substr(1) + " ]"},
      {"[" + ones + "1]", R"([ "<long integer>" ])"},
      {"[-" + ones + "]", R"([ "<long integer>" ])"},
      {ones + "1", R"("<long integer>")"},
      {"[" + ones + ".5]", R"([ "<long number>" ])"},
      {"[0." + zeros + "1]", R"([ "<long number>" ])"},
      {"[1e+" + zeros + "]", R"([ "<long number>" ])"},
      {"[" + ones + "E2,2]", R"([ "<long number>" 2 ])"},
      // Checked in full all the same.
      {"[" + ones + "1.]", "error: invalid character ']' after decimal point in numeric literal"},
      {"[" + ones + "1e]", "error: invalid character ']' in exponent of numeric literal"},
      {"[" + ones + "1", "error: unexpected EOF"},
      {"[" + ones + "1x]", "error: invalid character 'x' after array element"},
  };
  for (const auto& [input, want] : cases) {
    for (std::size_t chunk : {SIZE_MAX, std::size_t{7}, std::size_t{1000}}) {
      EXPECT_EQ(read_skipping(input, chunk), want)
          << input.substr(0, 8) << " of " << input.size() << ", chunk " << chunk;
    }
  }
}

// Keeps the text of the last string or name it was given, pieces joined, and
// counts the pieces; wants every value.
class JoiningHandler final : public json::SelectiveHandler {
 public:
  bool Wants(json::ValueKind /*kind*/) override { return true; }
  void Piece(std::string_view piece) override {
    if (!in_pieces_) text_.clear();
    in_pieces_ = true;
    text_.append(piece);
    ++pieces_;
  }
  void BeginObject() override {}
  void Key(std::string_view name) override { Last(name); }
  void EndObject() override {}
  void BeginArray() override {}
  void EndArray() override {}
  void String(std::string_view text) override { Last(text); }
  void Number(std::string_view /*literal*/) override {}
  void LongNumber(bool /*integer*/) override {}
  void Bool(bool /*b*/) override {}
  void Null() override {}

  const std::string& text() const { return text_; }
  int pieces() const { return pieces_; }

 private:
  void Last(std::string_view text) {
    if (!std::exchange(in_pieces_, false)) text_.clear();
    text_.append(text);
  }
  std::string text_;
  bool in_pieces_ = false;
  int pieces_ = 0;
};

// The text of the last string or name of `input` as a plain handler gets it.
std::string plain_text(const std::string& input) {
  class Catcher final : public json::Handler {
   public:
    void BeginObject() override {}
    void Key(std::string_view name) override { text.assign(name); }
    void EndObject() override {}
    void BeginArray() override {}
    void EndArray() override {}
    void String(std::string_view t) override { text.assign(t); }
    void Number(std::string_view /*literal*/) override {}
    void Bool(bool /*b*/) override {}
    void Null() override {}
    std::string text;
  } catcher;
  io::StringSource source(input);
  EXPECT_TRUE(json::ReadValue(source, catcher).ok());
  return catcher.text;
}

TEST(SkipValueTest, LongStringsComeInPiecesCutBetweenCharacters) {
  // Texts and names of about 40 KB whose characters straddle every place of
  // a piece's end: the pieces joined are the text as a plain read gives it.
  const std::vector<std::string> units = {
      "x",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\\ud83d\\ude00",
      "\\ud83d",
      "\\\\ud83d",
      "\\u00e9",
      "\xff",
      "\xe2\x82",
      "\\n",
      "\\\\",
  };
  for (const std::string& unit : units) {
    for (std::size_t shift : {0, 1, 2, 3, 5}) {
      std::string text(shift, 'a');
      while (text.size() < 40000) text += unit;
      for (const std::string& input : {"[\"" + text + "\"]", "{\"" + text + "\":1}"}) {
        const std::string want = plain_text(input);
        for (std::size_t chunk : {std::size_t{4096}, std::size_t{5000}}) {
          io::StringSource source(input, chunk);
          JoiningHandler handler;
          ASSERT_TRUE(json::ReadValue(source, handler).ok());
          ASSERT_TRUE(handler.text() == want) << unit << " shifted by " << shift << ", chunk " << chunk;
          EXPECT_GE(handler.pieces(), 2) << unit;
        }
      }
    }
  }
}

// Serves `head`, then `count` copies of `fill`, then `tail`, making them as they
// are read; remembers the largest room the reader offered.
class LongSource final : public io::Source {
 public:
  LongSource(std::string head, std::string fill, std::size_t count, std::string tail)
      : head_(std::move(head)), fill_(std::move(fill)), count_(count), tail_(std::move(tail)) {}
  Result<std::size_t> Read(char* buffer, std::size_t capacity) override {
    largest_room_ = std::max(largest_room_, capacity);
    std::size_t n = 0;
    auto put = [&](std::string_view from, std::size_t& at) {
      const std::size_t take = std::min(from.size() - at, capacity - n);
      std::memcpy(buffer + n, from.data() + at, take);
      n += take;
      at += take;
      return at == from.size();
    };
    if (!put(head_, head_at_)) return n;
    while (count_ > 0 && n < capacity) {
      if (put(fill_, fill_at_)) {
        fill_at_ = 0;
        --count_;
      }
    }
    if (count_ == 0) put(tail_, tail_at_);
    return n;
  }
  std::size_t largest_room() const { return largest_room_; }

 private:
  std::string head_, fill_;
  std::size_t count_;
  std::string tail_;
  std::size_t head_at_ = 0, fill_at_ = 0, tail_at_ = 0;
  std::size_t largest_room_ = 0;
};

TEST(SkipValueTest, KeepsNoPartOfALongSkippedValue) {
  struct LongCase {
    std::string head, fill, tail;
  };
  // 2 MiB each, in values of every kind: the reader's buffer never grows.
  const std::vector<LongCase> cases = {
      {"{\"skip\":\"", "x", "\",\"k\":1}"},
      {"{\"skip\":\"", "\\n\\u00e9\xc3\xa9", "\",\"k\":1}"},
      {"{\"skip\":-1", "7", ".5e+3,\"k\":1}"},
      {"{\"skip\":0.", "7", "e-3999,\"k\":1}"},
      {"{\"skip\":[", "123,", "4],\"k\":1}"},
      {"{\"skip\":{", "\"k\":[\"v\"],", "\"z\":{}},\"k\":1}"},
      {"{\"skip\":[{\"", "y", "\":1}],\"k\":1}"},
      {"{\"skip\":\"", "\\n", "\",\"k\":1}"},
      {"{\"skip\":\"", "\\ud83d\\ude00", "\",\"k\":1}"},
  };
  constexpr std::size_t kLong = std::size_t{2} << 20;
  for (const LongCase& c : cases) {
    LongSource source(c.head, c.fill, kLong / c.fill.size(), c.tail);
    SkippingHandler handler;
    ASSERT_TRUE(json::ReadValue(source, handler).ok()) << c.head;
    EXPECT_EQ(handler.events(), R"({ "skip": "<skipped>" "k": 1 })") << c.head;
    EXPECT_LE(source.largest_room(), std::size_t{64} << 10) << c.head;
  }
  // Wanted texts and names too: they come in pieces.
  const std::string z(kLong, 'z');
  for (const auto& [head, tail, want] :
       {std::tuple{"[\"", "\"]", "[ \"" + z + "\" ]"}, std::tuple{"{\"", "\":1}", "{ \"" + z + "\": 1 }"}}) {
    LongSource source(head, "z", kLong, tail);
    SkippingHandler handler;
    ASSERT_TRUE(json::ReadValue(source, handler).ok()) << head;
    EXPECT_TRUE(handler.events() == want) << head;
    EXPECT_LE(source.largest_room(), std::size_t{64} << 10) << head;
  }
  // And wanted numbers: they are not kept.
  for (const auto& [head, tail, want] : {std::tuple{"[1", "]", R"([ "<long integer>" ])"},
                                         std::tuple{"[-0.", "5e-3]", R"([ "<long number>" ])"}}) {
    LongSource source(head, "7", kLong, tail);
    SkippingHandler handler;
    ASSERT_TRUE(json::ReadValue(source, handler).ok()) << head;
    EXPECT_EQ(handler.events(), want) << head;
    EXPECT_LE(source.largest_room(), std::size_t{64} << 10) << head;
  }
}

// ReadRecord

struct RecordResult {
  Status status;
  value::Record record;
};

// Writes a value readably; numbers with 17 significant digits.
void append_value(std::string& out, value::Value v) {
  switch (v.kind()) {
    case value::Kind::Null:
      out += "null";
      return;
    case value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case value::Kind::Int:
      out += "int " + std::to_string(v.as_int());
      return;
    case value::Kind::Float: {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%.17g", v.as_float());
      out += buffer;
      return;
    }
    case value::Kind::Text:
      out.push_back('"');
      append_readable(out, v.as_text());
      out.push_back('"');
      return;
    case value::Kind::List: {
      out.push_back('[');
      for (std::size_t i = 0; i < v.as_list().size(); ++i) {
        if (i > 0) out.push_back(',');
        append_value(out, v.as_list()[i]);
      }
      out.push_back(']');
      return;
    }
    case value::Kind::Map: {
      out.push_back('{');
      for (std::size_t i = 0; i < v.as_map().size(); ++i) {
        if (i > 0) out.push_back(',');
        out.push_back('"');
        append_readable(out, v.as_map()[i].name());
        out += "\":";
        append_value(out, v.as_map()[i].value);
      }
      out.push_back('}');
      return;
    }
  }
}

// The record as text, or "error: <text>" on failure.
std::string read_as_record(std::string_view input, std::size_t chunk) {
  io::StringSource source(input, chunk);
  value::Record record;
  const Status status = json::ReadRecord(source, record);
  if (!status.ok()) {
    std::string out = "error: " + status.error().text();
    if (!record.members().empty() || record.is_null()) out += " (record not left empty)";
    return out;
  }
  std::string out;
  append_value(out, record.as_value());
  return out;
}

void expect_records(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (std::size_t chunk : kChunks) {
      EXPECT_EQ(read_as_record(c.input, chunk), c.want) << "input: " << c.input << ", chunk " << chunk;
    }
  }
}

TEST(ReadRecordTest, BuildsMembers) {
  expect_records({
      {"{}", "{}"},
      {"null", "null"},
      {" null ", "null"},
      {R"({"s":"t","n":1,"f":1.5,"b":true,"c":false,"z":null})",
       R"({"b":true,"c":false,"f":1.5,"n":1,"s":"t","z":null})"},
      {R"({"l":[1,"a",[],{"y":2,"x":[null]}]})", R"({"l":[1,"a",[],{"x":[null],"y":2}]})"},
      {R"({"":"","e":{}})", R"({"":"","e":{}})"},
      {"{\"\xc3\xa9\":1,\"B\":2,\"a\":3}", R"({"B":2,"a":3,"\u{e9}":1})"},
      {"{\"a\\u0000b\":\"\\u0000\"}", R"({"a\u{0}b":"\u{0}"})"},
  });
}

TEST(ReadRecordTest, LaterDuplicateWins) {
  expect_records({
      {R"({"a":1,"a":"x"})", R"({"a":"x"})"},
      {R"({"a":{"b":1,"b":2},"c":0,"a":{"b":3,"d":[1],"b":4}})", R"({"a":{"b":4,"d":[1]},"c":0})"},
      {R"({"b":1,"a":2,"b":3,"a":4,"b":5})", R"({"a":4,"b":5})"},
      {R"({"k":[{"x":1,"x":null}]})", R"({"k":[{"x":null}]})"},
  });
}

TEST(ReadRecordTest, LaterDuplicateWinsInLargeObjects) {
  // 60 names written in descending order, each twice: the second value wins.
  std::string input = "{";
  for (int round = 0; round < 2; ++round) {
    for (int i = 59; i >= 0; --i) {
      if (input.size() > 1) input += ",";
      input += "\"k" + std::to_string(10 + i) + "\":" + std::to_string(round * 100 + i);
    }
  }
  input += "}";
  std::string want = "{";
  for (int i = 0; i < 60; ++i) {
    if (i > 0) want += ",";
    want += "\"k" + std::to_string(10 + i) + "\":" + std::to_string(100 + i);
  }
  want += "}";
  EXPECT_EQ(read_as_record(input, SIZE_MAX), want);
}

TEST(ReadRecordTest, ManyObjectsSharingAndNotSharingNames) {
  // Names are copied once and shared while they repeat; distinct names that
  // displace each other must still all come out right.
  std::string input = "{";
  std::string want = "{";
  for (int i = 0; i < 3000; ++i) {
    const std::string index = std::to_string(10000 + i);
    if (i > 0) input += ",", want += ",";
    input += concat({"\"n", index, "\":{\"shared\":", index, ",\"k", index, "\":true,\"a\":[]}"});
    want += concat({"\"n", index, "\":{\"a\":[],\"k", index, "\":true,\"shared\":", index, "}"});
  }
  input += "}";
  want += "}";
  EXPECT_TRUE(read_as_record(input, SIZE_MAX) == want);
  EXPECT_TRUE(read_as_record(input, 7) == want);
}

TEST(ReadRecordTest, TenThousandLevels) {
  // 9999 objects around one array: the deepest record allowed.
  const std::string input = nested(9999, '{', '}', "[1]");
  io::StringSource source(input);
  value::Record record;
  ASSERT_TRUE(json::ReadRecord(source, record).ok());
  value::Value v = record.as_value();
  int depth = 1;
  while (v.kind() == value::Kind::Map) {
    ASSERT_EQ(v.as_map().size(), 1u);
    v = v.as_map()[0].value;
    ++depth;
  }
  EXPECT_EQ(depth, 10000);
  ASSERT_EQ(v.kind(), value::Kind::List);
  EXPECT_EQ(v.as_list()[0].as_float(), 1.0);
}

TEST(ReadRecordTest, NumbersBecomeFloats) {
  expect_records({
      {R"({"n":12345678901234567890})", R"({"n":1.2345678901234567e+19})"},
      {R"({"n":9007199254740993})", R"({"n":9007199254740992})"},
      {R"({"n":-0})", R"({"n":-0})"},
      {R"({"n":0.1})", R"({"n":0.10000000000000001})"},
      {R"({"n":1e-400,"m":-1e-400})", R"({"m":-0,"n":0})"},
      {R"({"n":2.4703282292062327e-324})", R"({"n":0})"},
      {R"({"n":2.4703282292062328e-324})", R"({"n":4.9406564584124654e-324})"},
      {R"({"n":1e-310})", R"({"n":9.9999999999999694e-311})"},
      {R"({"n":1.7976931348623157e308})", R"({"n":1.7976931348623157e+308})"},
      {R"({"n":0e99999999999999999999})", R"({"n":0})"},
      {R"({"n":0.00000e-99999999999999999999})", R"({"n":0})"},
      {R"({"n":0.0001e-99999999999999999999})", R"({"n":0})"},
  });
}

TEST(ReadRecordTest, ExactFloatValues) {
  io::StringSource source(R"({"big":12345678901234567890,"neg":-1e-400})");
  value::Record record;
  ASSERT_TRUE(json::ReadRecord(source, record).ok());
  ASSERT_EQ(record.members().size(), 2u);
  EXPECT_EQ(record.members()[0].value.as_float(), 12345678901234567168.0);
  EXPECT_EQ(record.members()[1].value.as_float(), 0.0);
  EXPECT_TRUE(std::signbit(record.members()[1].value.as_float()));
}

TEST(ReadRecordTest, ReportsTypeErrors) {
  expect_records({
      {"[1]", "error: json: cannot unmarshal array into value of type object"},
      {"[1e400]", "error: json: cannot unmarshal array into value of type object"},
      {"\"a\"", "error: json: cannot unmarshal string into value of type object"},
      {"1", "error: json: cannot unmarshal number into value of type object"},
      {"1e400", "error: json: cannot unmarshal number into value of type object"},
      {"true", "error: json: cannot unmarshal bool into value of type object"},
      {"false", "error: json: cannot unmarshal bool into value of type object"},
      {R"({"n":1e400})", "error: json: cannot unmarshal number 1e400 into value of type float64"},
      {R"({"n":-1.8e308})", "error: json: cannot unmarshal number -1.8e308 into value of type float64"},
      {R"({"n":1.7976931348623159e308})",
       "error: json: cannot unmarshal number 1.7976931348623159e308 into value of type float64"},
      {R"({"n":0.001e99999999999999999999})",
       "error: json: cannot unmarshal number 0.001e99999999999999999999 into value of type float64"},
      {R"({"a":[{"n":2E+400}],"b":1e999})",
       "error: json: cannot unmarshal number 2E+400 into value of type float64"},
  });
}

TEST(ReadRecordTest, SyntaxAndEndOfInputErrorsComeBeforeTypeErrors) {
  expect_records({
      {"[1,", "error: unexpected EOF"},
      {"[1 2]", "error: invalid character '2' after array element"},
      {R"({"n":1e400,"m":x})", "error: invalid character 'x' looking for beginning of value"},
      {R"({"n":1e400,)", "error: unexpected EOF"},
      {"", "error: EOF"},
  });
}

// Corpora: y_*.json must be read into a record, n_*.json must fail with the
// text of the n_*.err file beside it (without its final line feed).

std::filesystem::path testdata_dir() {
  if (const char* root = std::getenv("TM_SOURCE_DIR"); root != nullptr && *root != '\0') {
    return std::filesystem::path(root) / "src" / "json" / "testdata";
  }
  return std::filesystem::path(__FILE__).parent_path() / "testdata";
}

TEST(ReadRecordTest, Corpus) {
  const std::filesystem::path dir = testdata_dir();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int accepted = 0;
  int rejected = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    const std::string input = test_support::ReadFile(entry.path());
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{5}}) {
      const std::string got = read_as_record(input, chunk);
      if (name.starts_with("y_")) {
        EXPECT_FALSE(got.starts_with("error: ")) << name << ": " << got;
      } else if (name.starts_with("n_")) {
        std::filesystem::path sidecar = entry.path();
        sidecar.replace_extension(".err");
        std::string want = test_support::ReadFile(sidecar);
        if (want.ends_with('\n')) want.pop_back();
        ASSERT_FALSE(want.empty()) << "missing " << sidecar;
        EXPECT_EQ(got, "error: " + want) << name << ", chunk " << chunk;
      } else {
        ADD_FAILURE() << "corpus file named neither y_ nor n_: " << name;
      }
    }
    name.starts_with("y_") ? ++accepted : ++rejected;
  }
  EXPECT_GE(accepted, 10);
  EXPECT_GE(rejected, 10);
}

}  // namespace
}  // namespace tarmesh
