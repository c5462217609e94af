// Fuzzes the Set-Cookie reader and the cookie store: a value either is ignored
// whole or gives a cookie with a non-empty name free of "=", ";" and outer
// blanks, and whatever the store keeps comes back as name=value pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/cookies.h"

namespace tarmesh {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)http::cookies::ParseCookieDate(input);
  const auto cookie = http::cookies::ParseSetCookie(input);
  if (cookie) {
    const std::string& name = cookie->name;
    if (name.empty() || name.find_first_of("=;") != std::string::npos) std::abort();
    if (name.front() == ' ' || name.front() == '\t' || name.back() == ' ' || name.back() == '\t')
      std::abort();
    if (cookie->value.find(';') != std::string::npos) std::abort();
    for (const char c : cookie->name + cookie->value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == '\x7F') std::abort();
    }
    if (cookie->path && !cookie->path->starts_with('/')) std::abort();
  }
  http::cookies::Jar jar;
  jar.Store(input, "svc.example.net", "/zel/tarMesh/login", 1000);
  const std::string header = jar.HeaderFor("svc.example.net", "/zel/tarMesh/events", true, 1000);
  if (!cookie && !header.empty()) std::abort();
  if (!header.empty() && header.find('=') == std::string::npos) std::abort();
  return 0;
}

}  // namespace tarmesh
