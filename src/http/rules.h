// Decisions of the send operation that need no network: header checks, redirect rules and error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "url/url.h"
#include "util/error.h"

namespace tarmesh::http::rules {

// The most requests one send operation makes: the first and nine redirected ones.
inline constexpr int kMaxRequests = 10;

// True when the two header names are equal, ASCII letter case ignored.
bool NameIs(std::string_view name, std::string_view other);

// True when `c` is a character of a token (RFC 9110 section 5.6.2), as header
// names and other protocol words are made of.
bool IsTokenChar(unsigned char c);

// True when `text` holds no control character other than HTAB (obs-text is
// kept): controls end or bend a header line where it is written or shown.
bool IsFieldValue(std::string_view text);

// Checks a header the caller set before anything is sent. Fails with
// `invalid header field name "<name>"` when the name is not an HTTP token, or
// `invalid header field value for "<name>"` when the value holds a control
// character other than a tab.
Status CheckHeader(const Header& header);

// The value as it goes on the wire: leading and trailing blanks and tabs removed.
std::string_view TrimValue(std::string_view value);

// The method as error texts show it: first letter in capitals, the rest lower case.
std::string MethodWord(std::string_view method);

// The error of a failed send: `<Method> "<url>": <cause>`, the URL in %q form.
Error SendError(std::string_view method, std::string_view url, std::string_view cause);

// How a reply with `status` to a `method` request is followed.
struct Redirect {
  std::string method;
  bool keep_body = false;  // false: no body and no Content-Length
};

// The next request after a reply with `status`, or nothing when that status is
// not followed (the reply is then the result).
std::optional<Redirect> RedirectFor(int status, std::string_view method);

// What one hop's request carries besides the caller's headers.
struct HopHeaders {
  bool redirected = false;              // not the first hop: the caller's Referer gives way to `referer`
  bool carry_sensitive = true;          // the caller's credentials and cookies still go (see IsSensitive)
  const url::Userinfo* user = nullptr;  // the URL's user information, if any
  std::string referer;                  // empty: none
  std::string stored_cookies;           // the cookie store's Cookie value for the hop, empty: none
};

// The header lines of one hop's request after those the transport writes
// itself (Host, User-Agent, Content-Length), in order: the caller's own
// (values trimmed; Host, Content-Length, Transfer-Encoding and Trailer left
// out), Basic credentials from the URL unless the caller set Authorization,
// the Referer, "Accept-Encoding: gzip" unless the caller set Accept-Encoding
// or Range, and one Cookie line (the store's cookies, then the caller's). A
// line reads "Name: value", or "Name:" for an empty value.
std::vector<std::string> ComposeHeaders(const std::vector<Header>& headers, const HopHeaders& hop);

// True unless the caller set Accept-Encoding or Range (wanting the body as it
// comes): the transport then asks for gzip and decompresses a gzip reply.
bool AsksForGzip(const std::vector<Header>& headers);

// True for the headers that go only to the first request's host and its
// subdomains: Authorization, Www-Authenticate, Cookie and Cookie2.
bool IsSensitive(std::string_view name);

// True when `host` is `initial` or one of its subdomains; letter case ignored,
// both given without port. IPv6 addresses only match themselves.
bool IsDomainOrSubdomain(std::string_view host, std::string_view initial);

// The Referer of a request to `next` redirected from `previous`: the previous
// URL without user information and fragment; empty from https to http.
std::string RefererFor(const url::URL& previous, const url::URL& next);

// An Authorization value with HTTP Basic credentials (RFC 7617).
std::string BasicAuthorization(const url::Userinfo& user);

}  // namespace tarmesh::http::rules
