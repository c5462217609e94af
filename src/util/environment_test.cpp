#include "util/environment.h"

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tarmesh::environment {
namespace {

// Whether `entries` (ending in nullptr) holds `entry` exactly.
bool holds(char* const* entries, std::string_view entry) {
  for (; *entries != nullptr; ++entries) {
    if (entry == *entries) return true;
  }
  return false;
}

// Hiding changes the process's environment for good, so one test covers it all.
TEST(EnvironmentTest, HiddenFromThisProcessButNotFromChildren) {
  ASSERT_EQ(::setenv("TM_TEST_SECRET_FILE", "/tmp/secrets", 1), 0);
  ASSERT_EQ(::setenv("TM_TEST_KEPT", "kept=value", 1), 0);
  ASSERT_EQ(::setenv("TM_TEST_SECRET_FILE_LONGER", "other", 1), 0);
  EXPECT_EQ(ForChildren(), environ) << "before any hiding, children get the live environment";

  constexpr std::array<std::string_view, 2> kNames = {"TM_TEST_SECRET_FILE", "TM_TEST_ABSENT"};
  HideFromThisProcess(kNames);

  EXPECT_EQ(std::getenv("TM_TEST_SECRET_FILE"), nullptr);
  ASSERT_NE(std::getenv("TM_TEST_KEPT"), nullptr);
  EXPECT_STREQ(std::getenv("TM_TEST_KEPT"), "kept=value");
  ASSERT_NE(std::getenv("TM_TEST_SECRET_FILE_LONGER"), nullptr) << "only whole names are hidden";

  char* const* children = ForChildren();
  EXPECT_TRUE(holds(children, "TM_TEST_SECRET_FILE=/tmp/secrets"));
  EXPECT_TRUE(holds(children, "TM_TEST_KEPT=kept=value"));
  EXPECT_TRUE(holds(children, "TM_TEST_SECRET_FILE_LONGER=other"));
  EXPECT_FALSE(holds(children, "TM_HIDDEN_VAR="));
}

}  // namespace
}  // namespace tarmesh::environment
