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
  const auto hidden = [names](const char* entry) {
    const std::string_view text(entry);
    return std::find(names.begin(), names.end(), text.substr(0, text.find('='))) != names.end();
  };
  char** const first = environ;
  char** end = first;
  while (end != nullptr && *end != nullptr) ++end;

  static std::array<char, 16> placeholder = {"TM_HIDDEN_VAR="};
  std::vector<char*>& saved = received();
  saved.assign(first, end);
  saved.push_back(nullptr);
  for (char** entry = first; entry != end; ++entry) {
    if (hidden(*entry)) *entry = placeholder.data();
  }
}

char* const* ForChildren() {
  const std::vector<char*>& saved = received();
  return saved.empty() ? environ : saved.data();
}

}  // namespace tarmesh::environment
