// URLs: parsing into parts, the normalised text form, reference resolution and form encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace url {

struct Userinfo {
  std::string username;  // decoded
  std::string password;  // decoded
  bool has_password = false;
};

// A parsed URL: scheme://userinfo@host/path?query#fragment.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // for "scheme:opaque" forms without "//"
  std::optional<Userinfo> user;
  std::string host;      // host or host:port, as given ([...] for IPv6)
  std::string path;      // decoded
  std::string raw_path;  // the encoded path when it differs from the default encoding
  bool force_query = false;
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // The normalised text form.
  std::string String() const;
  // String() with the password, if any, replaced by "***".
  std::string Redacted() const;
  // The host without port or IPv6 brackets, and the port ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
  // The path as it appears in the text form (encoded).
  std::string EscapedPath() const;

  // Resolves `ref` against this URL (RFC 3986, section 5.2).
  URL ResolveReference(const URL& ref) const;
};

// Parses `text` as a URL (absolute or relative). Errors read
// `parse "<text>": <reason>`.
Result<URL> Parse(std::string_view text);

// Escapes for a form value: letters, digits and - . _ ~ stay, a blank becomes
// "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);

// "name=value&name=value" with the fields in ascending byte order of their names.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace url
