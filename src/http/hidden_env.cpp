#include "http/hidden_env.h"

extern char**
    environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

namespace http {

HiddenEnvironment::HiddenEnvironment() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    for (const std::string_view hidden : kHiddenVariables) {
      if (name == hidden) {
        saved_.emplace_back(entry, *entry);
        *entry = placeholder_.data();
        break;
      }
    }
  }
}

HiddenEnvironment::~HiddenEnvironment() {
  for (const auto& [entry, text] : saved_) *entry = text;
}

}  // namespace http
