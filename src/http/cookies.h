// An in-memory cookie store after RFC 6265 (sections 5.1 to 5.4), without a public-suffix list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarmesh::http::cookies {

// One Set-Cookie value as section 5.2 reads it. Times are seconds since the epoch.
struct SetCookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;    // lower case, without a leading dot
  std::optional<std::string> path;      // only when it begins with "/"
  std::optional<std::int64_t> max_age;  // seconds; <= 0 expires the cookie at once
  std::optional<std::int64_t> expires;
  bool secure = false;
  bool http_only = false;
};

// The cookie of one Set-Cookie header value, or nothing when the value must be
// ignored whole: its first pair has no "=", an empty name, or a control
// character other than a tab. Unknown or malformed attributes are skipped; an
// attribute never becomes a cookie.
std::optional<SetCookie> ParseSetCookie(std::string_view header);

// A cookie date (section 5.1.1) as seconds since the epoch, or nothing.
std::optional<std::int64_t> ParseCookieDate(std::string_view text);

// The cookies of one client. `host` is the request's host name in lower case,
// without port or brackets; `path` its decoded path.
class Jar {
 public:
  // Stores the cookie of a Set-Cookie value received in reply to a request for
  // host and path, or drops it as section 5.3 says (a Domain the host does not
  // lie in, an expiry in the past, which also removes an earlier copy).
  void Store(std::string_view header, std::string_view host, std::string_view path, std::int64_t now);

  // The Cookie header value for a request ("a=1; b=2"), empty when no cookie matches.
  std::string HeaderFor(std::string_view host, std::string_view path, bool secure, std::int64_t now) const;

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    std::int64_t expiry = INT64_MAX;
    std::uint64_t created = 0;
    bool host_only = true;
    bool secure = false;
  };
  std::vector<Cookie> cookies_;
  std::uint64_t next_created_ = 0;
};

}  // namespace tarmesh::http::cookies
