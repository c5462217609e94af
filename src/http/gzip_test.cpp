// The gzip decoder alone: members, broken streams, cut data and read errors. Compressed replies on
// the wire are http_test.cpp's, and end to end the gzip tables of tests/test_transport.py.
#include "http/gzip.h"

#include <string>

#include <gtest/gtest.h>

namespace tarmesh::http {
namespace {

// Members made with gzip -9 and no timestamp.
const std::string kFirst(
    "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\xAB\x56\xCA\x4C\x51\xB2\x52\x4A\x04\x00\x18\xE5\xB3\x31\x08\x00"
    "\x00\x00",
    28);  // {"id":"a
const std::string kSecond(
    "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\x4B\x52\xAA\x05\x00\xFD\x8D\x14\x3D\x03\x00\x00\x00",
    23);  // b"}
const std::string kEmpty("\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                         20);
const std::string kThousandX(
    "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\xAB\xA8\x18\x05\xA3\x60\x14\x0C\x77\x00\x00\xE6\xC9\x41\x3B\xE8"
    "\x03\x00"
    "\x00",
    29);

// Everything the source gives, or the text of its error after what came before.
std::string drain(io::Source& source, std::size_t capacity) {
  std::string out;
  std::string buffer(capacity, '\0');
  for (;;) {
    auto got = source.Read(buffer.data(), buffer.size());
    if (!got) return out + "[" + got.error().text() + "]";
    if (*got == 0) return out;
    out.append(buffer.data(), *got);
  }
}

std::string gunzip(const std::string& compressed, std::size_t chunk, std::size_t capacity) {
  io::StringSource raw(compressed, chunk);
  GunzipSource source(raw);
  return drain(source, capacity);
}

TEST(Gunzip, DecodesEveryMemberAndFailsOnBrokenStreams) {
  std::string corrupt_check = kFirst;
  corrupt_check[corrupt_check.size() - 5] ^= 1;  // the CRC no longer matches
  const struct {
    const char* name;
    std::string input;
    std::string output;
  } cases[] = {
      {"one member", kFirst, R"({"id":"a)"},
      {"two members", kFirst + kSecond, R"({"id":"ab"})"},
      {"empty members between", kEmpty + kFirst + kEmpty + kSecond + kEmpty, R"({"id":"ab"})"},
      {"empty stream", "", ""},
      {"an empty member", kEmpty, ""},
      {"high ratio", kThousandX, std::string(1000, 'x')},
      {"cut in the header", kFirst.substr(0, 5), "[truncated gzip body]"},
      {"cut in the trailer", kFirst.substr(0, kFirst.size() - 1), R"({"id":"a[truncated gzip body])"},
      {"second member cut", kFirst + kSecond.substr(0, 3), R"({"id":"a[truncated gzip body])"},
      {"not gzip", R"({"id":"a"})", "[corrupt gzip body: incorrect header check]"},
      {"garbage after a member", kFirst + "zz", R"({"id":"a[corrupt gzip body: incorrect header check])"},
      {"bad checksum", corrupt_check, R"({"id":"a[corrupt gzip body: incorrect data check])"},
      {"reserved block type", kEmpty.substr(0, 10) + "\x07", "[corrupt gzip body: invalid block type]"},
  };
  for (const auto& c : cases) {
    // Every cut of the input and the output buffer gives the same bytes.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
      for (const std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        EXPECT_EQ(gunzip(c.input, chunk, capacity), c.output)
            << c.name << " chunk " << chunk << " capacity " << capacity;
      }
    }
  }
}

// How much comes out before the error depends on where the input is cut.
TEST(Gunzip, ACutInTheDataFailsAfterWhatItHeld) {
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
    const std::string got = gunzip(kFirst.substr(0, 15), chunk, 7);
    const std::string_view error = "[truncated gzip body]";
    ASSERT_TRUE(got.ends_with(error)) << got;
    EXPECT_TRUE(std::string_view(R"({"id":"a)").starts_with(got.substr(0, got.size() - error.size()))) << got;
  }
}

// A failed read of the compressed bytes comes through unchanged, and stays.
TEST(Gunzip, PassesReadErrorsThrough) {
  class Failing final : public io::Source {
   public:
    Result<std::size_t> Read(char* buffer, std::size_t capacity) override {
      if (served_) return Error("deadline exceeded");
      served_ = true;
      const std::size_t n = std::min(capacity, std::size_t{12});
      kFirst.copy(buffer, n);
      return n;
    }

   private:
    bool served_ = false;
  };
  Failing raw;
  GunzipSource gunzip(raw);
  EXPECT_TRUE(drain(gunzip, 64).ends_with("[deadline exceeded]"));
  char byte = 0;
  auto again = gunzip.Read(&byte, 1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "deadline exceeded");
}

}  // namespace
}  // namespace tarmesh::http
