// The libcurl-build quirk that a unit can pin: the lookup of host names beyond ASCII under the
// send's deadline. quirks.h names the test that pins each quirk; the others are end to end, in tests/.
#include "http/quirks.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tarmesh::http::quirks {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(NonAsciiName, AsciiNamesAreLeftToLibcurl) {
  std::atomic<int> asked{0};
  const auto counting = [&asked](const std::string&) {
    ++asked;
    return false;
  };
  EXPECT_EQ(NonAsciiName("nosuch.invalid", Clock::now() + milliseconds(100), counting), Outcome::Known);
  EXPECT_EQ(asked, 0);
}

TEST(NonAsciiName, AsksTheResolverAsWritten) {
  std::string seen;
  const auto resolver = [&seen](const std::string& host) {
    seen = host;
    return host == "bücher.test";
  };
  EXPECT_EQ(NonAsciiName("bücher.test", Clock::now() + milliseconds(5000), resolver), Outcome::Known);
  EXPECT_EQ(seen, "bücher.test");
  EXPECT_EQ(NonAsciiName("exämple.invalid", Clock::now() + milliseconds(5000), resolver), Outcome::Unknown);
  // The system's resolver knows no such name.
  EXPECT_EQ(NonAsciiName("exämple.invalid", Clock::now() + milliseconds(5000)), Outcome::Unknown);
}

TEST(NonAsciiName, ASlowResolverHoldsTheSendNoLongerThanItsDeadline) {
  const auto slow = [](const std::string&) {
    std::this_thread::sleep_for(milliseconds(1500));
    return true;
  };
  const auto start = Clock::now();
  EXPECT_EQ(NonAsciiName("exämple.test", start + milliseconds(100), slow), Outcome::TimedOut);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_EQ(NonAsciiName("exämple.test", Clock::now() - milliseconds(1), slow), Outcome::TimedOut);
}

}  // namespace
}  // namespace tarmesh::http::quirks
