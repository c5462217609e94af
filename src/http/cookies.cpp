/*
 * Turns Set-Cookie headers into stored cookies and builds the Cookie header value for later
 * requests. Jar::Store has ParseSetCookie split the header, with ParseCookieDate reading its
 * Expires dates, then fills in defaults, checks the domain against the host and replaces an
 * earlier cookie of the same identity. Jar::HeaderFor filters the same list by expiry, domain,
 * path and security, and sorts what remains. Times are seconds since 1970-01-01, so the caller's
 * `now` must use that scale too. Hosts are compared byte for byte with a lowercased Domain, so
 * callers must pass them in lower case.
 */
#include "http/cookies.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "http/rules.h"
#include "util/ascii.h"

namespace tarmesh::http::cookies {
namespace {

// Max-Age is capped here, which leaves room both for the next digit's multiplication by ten and
// for adding `now` in Store without overflow.
constexpr std::int64_t kFarFuture = std::int64_t{1} << 50;  // seconds; beyond any real expiry

// The delimiters that split a cookie date into tokens (section 5.1.1).
bool is_date_delimiter(char c) {
  const auto u = static_cast<unsigned char>(c);
  // The colon (0x3A) falls between two of these ranges and so is no delimiter: "08:49:37" stays
  // one token for parse_time.
  return u == 0x09 || (u >= 0x20 && u <= 0x2F) || (u >= 0x3B && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
         (u >= 0x7B && u <= 0x7E);
}

// Reads 1 to `most` digits from the front of `token`: their value and how many.
std::size_t read_digits(std::string_view token, std::size_t most, int& value) {
  std::size_t n = 0;
  // Callers ask for at most four digits, so the value cannot overflow an int.
  value = 0;
  while (n < token.size() && n < most && ascii::IsDigit(token[n])) value = value * 10 + (token[n++] - '0');
  return n;
}

// `count` digits at the front, then the end or a non-digit.
bool digits_then_end(std::string_view token, std::size_t least, std::size_t most, int& value) {
  const std::size_t n = read_digits(token, most, value);
  // A longer run of digits is refused, not cut short: with at most 2, "1994" stops after "19",
  // sees another digit and fails, which leaves it to be read as a year.
  return n >= least && (n == token.size() || !ascii::IsDigit(token[n]));
}

// Takes three fields of one or two digits with colons between; ranges are left to ParseCookieDate.
// The outputs may be partly written on failure, so the caller passes temporaries.
bool parse_time(std::string_view token, int& hour, int& minute, int& second) {
  std::array<int*, 3> fields = {&hour, &minute, &second};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t n = read_digits(token, 2, *fields[i]);
    if (n == 0) return false;
    token.remove_prefix(n);
    if (i < 2) {
      if (token.empty() || token.front() != ':') return false;
      token.remove_prefix(1);
    }
  }
  return token.empty() || !ascii::IsDigit(token.front());
}

// 1 to 12 for a token that begins with a month's three-letter name, else 0.
int month_of(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (rules::NameIs(token.substr(0, 3), kMonths[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool is_leap(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // The month, now 0 for March to 11 for February, gives the days before it: April is (153 * 1 +
  // 2) / 5 = 31, May (153 * 2 + 2) / 5 = 61.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days. For 1970-01-01 the era is 4 and the day of the era
  // 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

// Section 5.1.3.
bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (host.size() <= domain.size() || !host.ends_with(domain)) return false;
  // The suffix must start at a label: "example.com" covers "a.example.com" but not
  // "badexample.com".
  if (host[host.size() - domain.size() - 1] != '.') return false;
  // An IP address matches only itself.
  const bool ipv4 =
      std::all_of(host.begin(), host.end(), [](char c) { return ascii::IsDigit(c) || c == '.'; });
  return !ipv4 && host.find(':') == std::string_view::npos;
}

bool is_ip_address(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  return !host.empty() &&
         std::all_of(host.begin(), host.end(), [](char c) { return ascii::IsDigit(c) || c == '.'; });
}

// Section 5.1.4: the directory of the request path.
std::string default_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  const std::size_t slash = path.rfind('/');
  if (slash == 0) return "/";
  // "/a/b/c" gives "/a/b", without the final slash; path_matches handles that form.
  return std::string(path.substr(0, slash));
}

bool path_matches(std::string_view request, std::string_view cookie) {
  if (request == cookie) return true;
  if (!request.starts_with(cookie)) return false;
  // "/docs" covers "/docs/a" but not "/docsets". The cookie path must not be empty for back();
  // Store only keeps paths that begin with a slash. The request is longer than the cookie path
  // here, so the index is in range.
  return cookie.back() == '/' || request[cookie.size()] == '/';
}

}  // namespace

// Each token fills the first field still open that it fits; others, such as a weekday or "GMT",
// are skipped. "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777.
std::optional<std::int64_t> ParseCookieDate(std::string_view text) {
  bool have_time = false;
  bool have_day = false;
  bool have_month = false;
  bool have_year = false;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int day = 0;
  int month = 0;
  int year = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_date_delimiter(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_date_delimiter(text[i])) ++i;
    const std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    int h = 0;
    int m = 0;
    int s = 0;
    int number = 0;
    // Time must be tried before day: digits_then_end would accept "08:49:37" as day 8, since a
    // colon ends the digits.
    if (!have_time && parse_time(token, h, m, s)) {
      have_time = true;
      hour = h;
      minute = m;
      second = s;
    } else if (!have_day && digits_then_end(token, 1, 2, number)) {
      have_day = true;
      day = number;
    } else if (!have_month && (number = month_of(token)) != 0) {
      have_month = true;
      month = number;
    } else if (!have_year && digits_then_end(token, 2, 4, number)) {
      have_year = true;
      year = number;
    }
  }
  // Two-digit years: 94 becomes 1994 and 30 becomes 2030.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  // This check must precede the table lookup below: only a month that was found makes `month - 1`
  // a valid index.
  if (!have_time || !have_day || !have_month || !have_year) return std::nullopt;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int last = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day > last) return std::nullopt;
  return days_from_civil(year, month, day) * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 +
         second;
}

std::optional<SetCookie> ParseSetCookie(std::string_view header) {
  const std::size_t semicolon = header.find(';');
  const std::string_view pair = header.substr(0, semicolon);
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  // A control character would go out again in a Cookie line, where a carriage
  // return could start a header of the server's choosing: such a pair is
  // ignored whole, as later revisions of the RFC say.
  if (std::any_of(pair.begin(), pair.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters without this cast.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
      })) {
    return std::nullopt;
  }
  SetCookie cookie;
  const std::string_view name = rules::TrimValue(pair.substr(0, equals));
  if (name.empty()) return std::nullopt;
  cookie.name = name;
  // Only the first "=" splits the pair, so "a=b=c" has the value "b=c".
  cookie.value = rules::TrimValue(pair.substr(equals + 1));

  std::string_view rest =
      semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
  // A later usable attribute overrides an earlier one, and an unusable Expires, Max-Age or empty
  // Domain leaves the earlier in force. Path differs: an unusable one clears what came before.
  while (!rest.empty()) {
    const std::size_t next = rest.find(';');
    const std::string_view attribute = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const std::size_t eq = attribute.find('=');
    const std::string_view key = rules::TrimValue(attribute.substr(0, eq));
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : rules::TrimValue(attribute.substr(eq + 1));
    if (rules::NameIs(key, "Expires")) {
      if (auto when = ParseCookieDate(value)) cookie.expires = *when;
    } else if (rules::NameIs(key, "Max-Age")) {
      if (value.empty() || !(ascii::IsDigit(value.front()) || value.front() == '-')) continue;
      const bool negative = value.front() == '-';
      const std::string_view digits = negative ? value.substr(1) : value;
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ascii::IsDigit)) continue;
      std::int64_t seconds = 0;
      for (const char c : digits) seconds = std::min(seconds * 10 + (c - '0'), kFarFuture);
      cookie.max_age = negative ? -seconds : seconds;
    } else if (rules::NameIs(key, "Domain")) {
      if (value.empty()) continue;
      // One leading dot is dropped. A lone "." leaves an empty domain, which Store treats as no
      // Domain at all.
      cookie.domain = ascii::ToLower(std::string(value.front() == '.' ? value.substr(1) : value));
    } else if (rules::NameIs(key, "Path")) {
      // A path that does not begin with "/" leaves the default path in force.
      cookie.path = value.starts_with('/') ? std::optional<std::string>(value) : std::nullopt;
    } else if (rules::NameIs(key, "Secure")) {
      cookie.secure = true;
    } else if (rules::NameIs(key, "HttpOnly")) {
      cookie.http_only = true;
    }
  }
  return cookie;
}

void Jar::Store(std::string_view header, std::string_view host, std::string_view path, std::int64_t now) {
  auto parsed = ParseSetCookie(header);
  if (!parsed) return;
  Cookie cookie{.name = std::move(parsed->name),
                .value = std::move(parsed->value),
                .domain = std::string(host),
                .path = parsed->path ? std::move(*parsed->path) : default_path(path),
                .expiry = INT64_MAX,
                .created = 0,
                .host_only = true,
                .secure = parsed->secure};
  if (parsed->max_age) {
    // Max-Age wins over Expires. Zero or less becomes the smallest expiry, so the cookie counts as
    // expired; with neither attribute it keeps INT64_MAX.
    cookie.expiry = *parsed->max_age <= 0 ? INT64_MIN : now + *parsed->max_age;
  } else if (parsed->expires) {
    cookie.expiry = *parsed->expires;
  }
  if (parsed->domain && !parsed->domain->empty()) {
    // A foreign domain is refused before the list is touched, so such a header can neither replace
    // nor remove a cookie.
    if (is_ip_address(host) ? *parsed->domain != host : !domain_matches(host, *parsed->domain)) return;
    cookie.domain = std::move(*parsed->domain);
    cookie.host_only = false;
  }
  const auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& old) {
    return old.name == cookie.name && old.domain == cookie.domain && old.path == cookie.path;
  });
  if (same != cookies_.end()) {
    // A replacement keeps its place in the creation order although it moves to the end of the
    // list; HeaderFor therefore sorts by `created`, not by position.
    cookie.created = same->created;
    cookies_.erase(same);
  } else {
    cookie.created = next_created_++;
  }
  // This must come after the erase above, which is how a server deletes a cookie.
  if (cookie.expiry <= now) return;  // an expiry in the past only removes
  cookies_.push_back(std::move(cookie));
}

std::string Jar::HeaderFor(std::string_view host, std::string_view path, bool secure,
                           std::int64_t now) const {
  const std::string_view request_path = path.empty() ? std::string_view("/") : path;
  std::vector<const Cookie*> chosen;
  for (const Cookie& cookie : cookies_) {
    // Expired cookies are passed over but stay in the list, as this method is const.
    if (cookie.expiry <= now) continue;
    // Without a Domain attribute a cookie goes back only to the exact host that set it; with one,
    // to subdomains too.
    if (cookie.host_only ? cookie.domain != host : !domain_matches(host, cookie.domain)) continue;
    if (!path_matches(request_path, cookie.path)) continue;
    if (cookie.secure && !secure) continue;
    chosen.push_back(&cookie);
  }
  // Longer paths first, then the earlier created.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::string header;
  for (const Cookie* cookie : chosen) {
    if (!header.empty()) header += "; ";
    header += cookie->name;
    header += '=';
    header += cookie->value;
  }
  // Empty when no cookie applies.
  return header;
}

}  // namespace tarmesh::http::cookies
