/*
 * Works out what a request says, apart from how it travels: caller headers are checked and
 * trimmed, one hop's header lines are composed, and a redirect's method, body and Referer are
 * chosen. ComposeHeaders joins most of the helpers, taking the redirect facts ready made through
 * HopHeaders. It copies names and values without checking them again, so CheckHeader has to come
 * first. Nothing here keeps state between calls, and header names are compared through NameIs, so
 * their letter case does not matter.
 */
#include "http/rules.h"

#include <algorithm>
#include <cstdint>

#include "util/ascii.h"
#include "util/quote.h"

namespace tarmesh::http::rules {
namespace {

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes form one 24-bit number, read as four 6-bit indexes into kBase64. One or two
// bytes left over are filled up with zero bits and the group with '=', so the length is a multiple
// of four.
std::string base64(std::string_view data) {
  std::string out;
  // Four characters for each group begun: 10 bytes give 12 / 3 * 4 = 16.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The step through unsigned char matters where char is signed: a byte such as 0xFF would
    // otherwise widen to a negative number and set bits above the 24, sending the index past the
    // table.
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                            static_cast<unsigned char>(data[i + 2]);
    // Needs no mask: n is below 2^24, so the shift leaves at most 63.
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // For a last single byte "c" (0x63), n is 0x630000: the indexes are 24 and 48, which give "Yw"
  // and then "==".
  std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
  if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
  out += kBase64[n >> 18];
  out += kBase64[(n >> 12) & 63];
  out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
  out += '=';
  return out;
}

// Headers the transport writes itself from the request; a caller's copy is ignored.
bool owned_by_transport(std::string_view name) {
  return NameIs(name, "Host") || NameIs(name, "Content-Length") || NameIs(name, "Transfer-Encoding") ||
         NameIs(name, "Trailer");
}

}  // namespace

bool IsTokenChar(unsigned char c) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  // Setting bit 0x20 folds A-Z onto a-z. No other byte lands among the letters by it: '@' becomes
  // '`' and '[' becomes '{'.
  const auto letter = static_cast<unsigned char>(c | 0x20);
  return (c >= '0' && c <= '9') || (letter >= 'a' && letter <= 'z') ||
         (c != '\0' && kMarks.find(static_cast<char>(c)) != std::string_view::npos);
}

bool IsFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Compared as unsigned, since bytes from 0x80 up could be negative as char and would then
    // count as controls.
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

bool NameIs(std::string_view name, std::string_view other) {
  // Equal lengths also keep other[i] in range below.
  if (name.size() != other.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii::ToLower(name[i]) != ascii::ToLower(other[i])) return false;
  }
  return true;
}

Status CheckHeader(const Header& header) {
  // all_of is true for an empty name, hence the separate test for it.
  const bool name_ok =
      !header.name.empty() && std::all_of(header.name.begin(), header.name.end(),
                                          [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
  if (!name_ok) return Error("invalid header field name " + quote::Quoted(header.name));
  if (!IsFieldValue(header.value))
    return Error("invalid header field value for " + quote::Quoted(header.name));
  return {};
}

// The result is a view into the caller's text and lives only as long as that does. A value of
// blanks alone ends up empty.
std::string_view TrimValue(std::string_view value) {
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  return value;
}

std::string MethodWord(std::string_view method) {
  std::string word;
  word.reserve(method.size());
  // The word is empty only at the first character, so M-SEARCH becomes M-search.
  for (const char c : method) word += word.empty() ? upper(c) : ascii::ToLower(c);
  return word;
}

Error SendError(std::string_view method, std::string_view url, std::string_view cause) {
  std::string text = MethodWord(method);
  text += ' ';
  text += quote::Quoted(url);
  text += ": ";
  text += cause;
  return Error(std::move(text));
}

std::optional<Redirect> RedirectFor(int status, std::string_view method) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      // Only GET and HEAD keep their method; everything else turns into a GET.
      return Redirect{.method = (method == "GET" || method == "HEAD") ? std::string(method) : "GET",
                      .keep_body = false};
    case 307:
    case 308:
      return Redirect{.method = std::string(method), .keep_body = true};
    default:
      return std::nullopt;
  }
}

std::vector<std::string> ComposeHeaders(const std::vector<Header>& headers, const HopHeaders& hop) {
  std::vector<std::string> lines;
  bool has_authorization = false;
  std::string cookie;
  for (const Header& header : headers) {
    // Dropped here, a caller's Authorization never sets has_authorization, so credentials from the
    // hop's own URL can still be added below.
    if (!hop.carry_sensitive && IsSensitive(header.name)) continue;
    if (owned_by_transport(header.name)) continue;
    // A redirected request carries the Referer that the redirect calls for, or
    // none at all from https to http.
    if (hop.redirected && NameIs(header.name, "Referer")) continue;
    const std::string_view value = TrimValue(header.value);
    if (NameIs(header.name, "Cookie")) {
      // Joined with the cookie store's cookies in one Cookie line.
      if (!cookie.empty()) cookie += "; ";
      cookie += value;
      continue;
    }
    has_authorization = has_authorization || NameIs(header.name, "Authorization");
    std::string line = header.name;
    line += value.empty() ? ":" : ": ";
    line += value;
    lines.push_back(std::move(line));
  }
  if (!has_authorization && hop.user != nullptr)
    lines.push_back("Authorization: " + BasicAuthorization(*hop.user));
  if (!hop.referer.empty()) lines.push_back("Referer: " + hop.referer);
  if (AsksForGzip(headers)) lines.emplace_back("Accept-Encoding: gzip");
  // The store's cookies first, then the caller's own.
  std::string line = hop.stored_cookies;
  // The separator goes only between two non-empty parts, so one part alone gets no stray "; ".
  if (!line.empty() && !cookie.empty()) line += "; ";
  line += cookie;
  if (!line.empty()) lines.push_back("Cookie: " + line);
  return lines;
}

bool AsksForGzip(const std::vector<Header>& headers) {
  return std::none_of(headers.begin(), headers.end(), [](const Header& header) {
    return NameIs(header.name, "Accept-Encoding") || NameIs(header.name, "Range");
  });
}

bool IsSensitive(std::string_view name) {
  return NameIs(name, "Authorization") || NameIs(name, "Www-Authenticate") || NameIs(name, "Cookie") ||
         NameIs(name, "Cookie2");
}

bool IsDomainOrSubdomain(std::string_view host, std::string_view initial) {
  // Tested before the colon check so that an IPv6 address still matches itself.
  if (NameIs(host, initial)) return true;
  // A colon or a zone mark means an IPv6 address, which has no subdomains; a
  // suffix test on it could match the text of a zone.
  if (host.find_first_of(":%") != std::string_view::npos) return false;
  // Keeps the subtraction below from wrapping around, as the sizes are unsigned.
  if (host.size() <= initial.size() || initial.empty()) return false;
  // Index of the character just before the suffix. For api.example.com and example.com it is 15 -
  // 11 - 1 = 3, the dot; for badexample.com it is 2, a 'd', so the match fails.
  const std::size_t dot = host.size() - initial.size() - 1;
  return host[dot] == '.' && NameIs(host.substr(dot + 1), initial);
}

std::string RefererFor(const url::URL& previous, const url::URL& next) {
  // A page reached over https must not reveal its address to a plain http one.
  if (previous.scheme == "https" && next.scheme == "http") return {};
  url::URL referer = previous;
  referer.user.reset();
  referer.fragment.clear();
  referer.raw_fragment.clear();
  return referer.String();
}

// The colon is written even when the password is empty: user vosk alone encodes "vosk:".
std::string BasicAuthorization(const url::Userinfo& user) {
  std::string pair = user.username;
  pair += ':';
  pair += user.password;
  return "Basic " + base64(pair);
}

}  // namespace tarmesh::http::rules
