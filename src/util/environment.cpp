#include "util/environment.h"

#include <algorithm>
#include <array>
#include <vector>

extern char**
    environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

namespace tarmesh::environment {
namespace {

// The entries the program got, in order, ending in nullptr; empty until
// HideFromThisProcess has run. The strings themselves stay where they were:
// hiding only changes which pointers the live environment holds.
std::vector<char*>& received() {
  static std::vector<char*> entries;
  return entries;
}

}  // namespace

void HideFromThisProcess(std::span<const std::string_view> names) {
  static std::array<char, 16> placeholder = {"TM_HIDDEN_VAR="};
  std::vector<char*>& saved = received();
  saved.clear();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    saved.push_back(*entry);
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(names.begin(), names.end(), name) != names.end()) *entry = placeholder.data();
  }
  saved.push_back(nullptr);
}

char* const* ForChildren() {
  const std::vector<char*>& saved = received();
  return saved.empty() ? environ : saved.data();
}

}  // namespace tarmesh::environment
