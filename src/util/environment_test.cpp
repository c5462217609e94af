#include "util/environment.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>
#include <unistd.h>

namespace tarmesh::environment {
namespace {

// Whether `entries` (ending in nullptr) holds `entry` exactly.
bool holds(char* const* entries, std::string_view entry) {
  for (; *entries != nullptr; ++entries) {
    if (entry == *entries) return true;
  }
  return false;
}

// Hides two names and checks both views of the environment; exits 0 when all
// holds, else 1 after saying what did not.
[[noreturn]] void hide_and_check() {
  const auto check = [](bool holds_true, const char* what) {
    if (!holds_true) {
      std::fprintf(stderr, "%s\n", what);
      std::_Exit(1);
    }
  };
  check(::setenv("TM_TEST_SECRET_FILE", "/tmp/secrets", 1) == 0, "setenv");
  check(::setenv("TM_TEST_KEPT", "kept=value", 1) == 0, "setenv");
  check(::setenv("TM_TEST_SECRET_FILE_LONGER", "other", 1) == 0, "setenv");
  check(ForChildren() == environ, "before any hiding, children get the live environment");

  constexpr std::array<std::string_view, 2> kNames = {"TM_TEST_SECRET_FILE", "TM_TEST_ABSENT"};
  HideFromThisProcess(kNames);

  check(std::getenv("TM_TEST_SECRET_FILE") == nullptr, "a hidden variable is gone from the process");
  const char* kept = std::getenv("TM_TEST_KEPT");
  check(kept != nullptr && std::strcmp(kept, "kept=value") == 0, "other variables stay as they were");
  check(std::getenv("TM_TEST_SECRET_FILE_LONGER") != nullptr, "only whole names are hidden");

  char* const* children = ForChildren();
  check(holds(children, "TM_TEST_SECRET_FILE=/tmp/secrets"), "children get the hidden variable");
  check(holds(children, "TM_TEST_KEPT=kept=value"), "children get the others");
  check(holds(children, "TM_TEST_SECRET_FILE_LONGER=other"), "children get the longer name");
  check(!holds(children, "TM_HIDDEN_VAR="), "children see no placeholder");
  std::_Exit(0);
}

// Names the environment does not hold: the process keeps its environment as it
// was, and children get the same entries.
[[noreturn]] void hide_absent_and_check() {
  constexpr std::array<std::string_view, 1> kNames = {"TM_TEST_ABSENT"};
  char** const before = environ;
  char* const first = before == nullptr ? nullptr : before[0];
  HideFromThisProcess(kNames);
  bool same = environ == before && (before == nullptr || before[0] == first);
  char* const* children = ForChildren();
  for (std::size_t i = 0; same && before != nullptr; ++i) {
    same = children[i] == before[i];
    if (before[i] == nullptr) break;
  }
  std::_Exit(same ? 0 : 1);
}

// Hiding lasts for the life of the process, so it happens in a child of the
// test, leaving the other tests' environment alone.
TEST(EnvironmentTest, HiddenFromThisProcessButNotFromChildren) {
  EXPECT_EXIT(hide_and_check(), ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(hide_absent_and_check(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace tarmesh::environment
