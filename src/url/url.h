// URLs: parsing into parts, the normalised text form, reference resolution and form encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tarmesh::url {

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
  std::string host;          // host or host:port, decoded ([...] for IPv6)
  std::string path;          // decoded
  std::string raw_path;      // the encoded path when it differs from the default encoding
  bool omit_host = false;    // "scheme:/path" was written without "//", so String() adds none
  bool force_query = false;  // a "?" with nothing after it is kept
  std::string raw_query;     // as written, without the "?"
  std::string fragment;      // decoded
  std::string raw_fragment;  // the encoded fragment when it differs from the default encoding

  // The normalised text form: the scheme in lower case, the path and fragment
  // in their written encoding when that is valid, otherwise escaped afresh.
  std::string String() const;
  // String() with the password, when there is one, written as "***".
  std::string Redacted() const;
  // The host without port or IPv6 brackets, and the port ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
  // The path as it appears in the text form (encoded).
  std::string EscapedPath() const;
  // The fragment as it appears in the text form (encoded, without the "#").
  std::string EscapedFragment() const;
  // The request target of an HTTP request line: the encoded path ("/" when
  // empty) or the opaque part, then "?" and the query when there is one.
  std::string RequestURI() const;

  // Resolves `ref` against this URL (RFC 3986, section 5.2): a `Location`
  // value against the URL that answered with it. Never fails.
  URL ResolveReference(const URL& ref) const;
};

// Parses `text` as a URL (absolute or relative). Errors read
// `parse "<text>": <reason>`.
Result<URL> Parse(std::string_view text);

// A URL text as written (parsed or not), with the password of its user
// information replaced by "***"; texts without a password come back unchanged.
std::string RedactText(std::string_view text);

// Escapes for a form value: letters, digits and - . _ ~ stay, a blank becomes
// "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);

// "name=value&name=value" with the fields in ascending byte order of their
// names (fields of the same name keep their order), names and values escaped
// by QueryEscape.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace tarmesh::url
