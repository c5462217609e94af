// URL parsing, the normalised text form and reference resolution.
#include "url/url.h"

#include <array>
#include <cstddef>

#include "util/ascii.h"
#include "util/quote.h"

namespace tarmesh::url {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The components of a URL differ in which bytes they may hold unescaped.
enum class Component { Host, Userinfo, Path, Fragment };

constexpr bool IsLetter(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z');
}

constexpr bool IsUnreserved(unsigned char c) {
  return IsLetter(c) || ascii::IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

constexpr bool Contains(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != npos;
}

// Besides the unreserved characters, the delimiters each component writes as they are.
constexpr std::string_view KeptDelimiters(Component component) {
  switch (component) {
    case Component::Host:
      return "!$&'()*+,;=:[]<>\"";
    case Component::Userinfo:
      return "$&+,;=";
    case Component::Path:
      return "$&+,/:;=@";
    case Component::Fragment:
      return "$&+,/:;=@?!()*";
  }
  return "";
}

using ByteSet = std::array<bool, 256>;

constexpr ByteSet KeptSet(Component component) {
  ByteSet set{};
  for (std::size_t c = 0; c < set.size(); ++c) {
    const auto byte = static_cast<unsigned char>(c);
    set[c] = IsUnreserved(byte) || Contains(KeptDelimiters(component), byte);
  }
  return set;
}

constexpr std::array<ByteSet, 4> kKept = {KeptSet(Component::Host), KeptSet(Component::Userinfo),
                                          KeptSet(Component::Path), KeptSet(Component::Fragment)};

bool Kept(Component component, unsigned char c) {
  return kKept[static_cast<std::size_t>(component)][c];
}

// Whether `text` may stand as the encoded form of a component: what the component keeps,
// escapes, and the delimiters that are harmless there although the default
// encoding would escape them.
bool IsValidEncoding(std::string_view text, Component component) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!Kept(component, c) && !Contains("!$&'()*+,;=:@[]%", c)) return false;
  }
  return true;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendEscaped(std::string& out, std::string_view text, Component component) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (Kept(component, c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
}

std::string Escaped(std::string_view text, Component component) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, component);
  return out;
}

Error BadEscape(std::string_view escape) {
  return Error("invalid URL escape " + quote::Quoted(escape));
}

// Decodes the %XX escapes of `text`. A "%" without two hex digits after it
// fails. A host must spell its ASCII characters out ("%25" aside, which IPv6
// zones need) and may hold only the characters a host name can have.
Result<std::string> Unescape(std::string_view text, Component component) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      const int high = i + 1 < text.size() ? ascii::HexValue(static_cast<unsigned char>(text[i + 1])) : -1;
      const int low = i + 2 < text.size() ? ascii::HexValue(static_cast<unsigned char>(text[i + 2])) : -1;
      const std::string_view escape = text.substr(i, 3);
      if (high < 0 || low < 0) return BadEscape(escape);
      if (component == Component::Host && high < 8 && escape != "%25") return BadEscape(escape);
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      if (component == Component::Host && c < 0x80 && !Kept(component, c)) {
        return Error("invalid character " + quote::Quoted(text.substr(i, 1)) + " in host name");
      }
      out.push_back(text[i]);
    }
  }
  return out;
}

// Whether `text` is empty or ":" followed by nothing but digits.
bool IsOptionalPort(std::string_view text) {
  if (text.empty()) return true;
  if (text[0] != ':') return false;
  for (const char c : text.substr(1)) {
    if (!ascii::IsDigit(c)) return false;
  }
  return true;
}

// Checks the port after the host (after the "]" of an IPv6 literal, else after
// the last ":") and decodes the host.
Result<std::string> ParseHost(std::string_view text) {
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.rfind(']');
    if (close == npos) return Error("missing ']' in host");
    port = text.substr(close + 1);
  } else if (const std::size_t colon = text.rfind(':'); colon != npos) {
    port = text.substr(colon);
  }
  if (!IsOptionalPort(port)) return Error("invalid port " + quote::Quoted(port) + " after host");
  return Unescape(text, Component::Host);
}

bool IsValidUserinfo(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!IsLetter(c) && !ascii::IsDigit(c) && !Contains("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

// Splits "name:password" at the first ":" (a password, even an empty one, only
// when there is a ":") and decodes both.
Result<Userinfo> ParseUserinfo(std::string_view text) {
  if (!IsValidUserinfo(text)) return Error("invalid userinfo");
  Userinfo info;
  const std::size_t colon = text.find(':');
  Result<std::string> name = Unescape(text.substr(0, colon), Component::Userinfo);
  if (!name) return std::move(name).error();
  info.username = std::move(*name);
  if (colon != npos) {
    Result<std::string> password = Unescape(text.substr(colon + 1), Component::Userinfo);
    if (!password) return std::move(password).error();
    info.password = std::move(*password);
    info.has_password = true;
  }
  return info;
}

// The host comes after the last "@", so a user name may hold a bare "@".
Status ParseAuthority(std::string_view authority, URL& u) {
  const std::size_t at = authority.rfind('@');
  Result<std::string> host = ParseHost(at == npos ? authority : authority.substr(at + 1));
  if (!host) return std::move(host).error();
  u.host = std::move(*host);
  if (at == npos) return {};
  Result<Userinfo> user = ParseUserinfo(authority.substr(0, at));
  if (!user) return std::move(user).error();
  u.user = std::move(*user);
  return {};
}

// Stores the decoded path, and the written form only when the default encoding
// would not reproduce it.
Status SetPath(URL& u, std::string_view escaped) {
  Result<std::string> path = Unescape(escaped, Component::Path);
  if (!path) return std::move(path).error();
  u.path = std::move(*path);
  if (Escaped(u.path, Component::Path) == escaped) {
    u.raw_path.clear();
  } else {
    u.raw_path = escaped;
  }
  return {};
}

Status SetFragment(URL& u, std::string_view escaped) {
  Result<std::string> fragment = Unescape(escaped, Component::Fragment);
  if (!fragment) return std::move(fragment).error();
  u.fragment = std::move(*fragment);
  if (Escaped(u.fragment, Component::Fragment) == escaped) {
    u.raw_fragment.clear();
  } else {
    u.raw_fragment = escaped;
  }
  return {};
}

// Takes a leading scheme off `rest`: a letter, then letters, digits, "+", "-"
// or ".", up to a ":". Any other character first means there is no scheme, and
// `rest` stays whole.
Status SplitScheme(std::string_view& rest, std::string& scheme) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (IsLetter(c)) continue;
    if (ascii::IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c != ':') return {};
    if (i == 0) return Error("missing protocol scheme");
    scheme.reserve(i);
    for (const char s : rest.substr(0, i)) scheme.push_back(ascii::ToLower(s));
    rest.remove_prefix(i + 1);
    return {};
  }
  return {};
}

std::string_view FirstSegment(std::string_view path) {
  return path.substr(0, path.find('/'));
}

// Everything before the fragment: scheme, authority, path and query.
Status ParseWithoutFragment(std::string_view rest, URL& u) {
  if (Status status = SplitScheme(rest, u.scheme); !status) return status;

  const std::size_t question = rest.find('?');
  if (question != npos && question + 1 == rest.size()) {
    // A lone "?" at the end asks for an empty query that String() keeps.
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (question != npos) {
    u.raw_query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = rest;
      return {};
    }
    // "1http://x" or "a:b" would otherwise read as a relative path whose first
    // segment looks like a scheme.
    if (Contains(FirstSegment(rest), ':')) return Error("first path segment in URL cannot contain colon");
  }

  // Without a scheme, "///x" is a path, not an empty authority.
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    rest = slash == npos ? std::string_view() : authority.substr(slash);
    if (Status status = ParseAuthority(authority.substr(0, slash), u); !status) return status;
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  return SetPath(u, rest);
}

Status ParseInto(std::string_view text, URL& u) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Error("invalid control character in URL");
  }
  const std::size_t hash = text.find('#');
  if (Status status = ParseWithoutFragment(text.substr(0, hash), u); !status) return status;
  if (hash == npos) return {};
  return SetFragment(u, text.substr(hash + 1));
}

void AppendUserinfo(std::string& out, const Userinfo& user, bool redact_password) {
  AppendEscaped(out, user.username, Component::Userinfo);
  if (!user.has_password) return;
  out.push_back(':');
  if (redact_password) {
    out += "***";
  } else {
    AppendEscaped(out, user.password, Component::Userinfo);
  }
}

std::string Format(const URL& u, bool redact_password) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out.push_back(':');
  }
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    const bool has_authority = !u.scheme.empty() || !u.host.empty() || u.user.has_value();
    const bool host_omitted = u.omit_host && u.host.empty() && !u.user.has_value();
    bool wrote_authority = false;
    if (has_authority && !host_omitted) {
      wrote_authority = !u.host.empty() || !u.path.empty() || u.user.has_value();
      if (wrote_authority) out += "//";
      if (u.user) {
        AppendUserinfo(out, *u.user, redact_password);
        out.push_back('@');
      }
      AppendEscaped(out, u.host, Component::Host);
    }
    const std::string path = u.EscapedPath();
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out.push_back('/');
    // A relative path like "a:b" would read back as scheme "a": "./a:b" does not.
    if (out.empty() && Contains(FirstSegment(path), ':')) out += "./";
    // Without an authority, a path starting "//" would read back as one (a
    // reference without a scheme reads "///" as a path): "/.//" is the same
    // path and stays a path.
    const bool reads_as_path = u.scheme.empty() && path.starts_with("///");
    if (!wrote_authority && path.starts_with("//") && !reads_as_path) out += "/.";
    out += path;
  }
  if (u.force_query || !u.raw_query.empty()) {
    out.push_back('?');
    out += u.raw_query;
  }
  if (!u.fragment.empty()) {
    out.push_back('#');
    out += u.EscapedFragment();
  }
  return out;
}

// The written form when it is a valid encoding of `decoded`, else the default encoding.
std::string EscapedForm(const std::string& raw, const std::string& decoded, Component component) {
  if (!raw.empty() && IsValidEncoding(raw, component)) {
    Result<std::string> raw_decoded = Unescape(raw, component);
    if (raw_decoded && *raw_decoded == decoded) return raw;
  }
  return Escaped(decoded, component);
}

// Merges a reference path with the base path (everything up to the base's
// last "/") and removes the dot segments (RFC 3986, sections 5.2.3 and 5.2.4).
// Works on encoded paths, so an escaped "/" (%2F) stays inside its segment.
// A last segment of "." or ".." leaves a trailing "/"; a non-empty result
// always starts with "/".
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    full = base.substr(0, base.rfind('/') + 1);  // npos + 1 == 0: no directory
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return full;

  std::string_view rest = full;
  if (rest[0] == '/') rest.remove_prefix(1);
  std::string out;
  out.reserve(full.size() + 1);
  std::string_view segment;
  for (bool more = true; more;) {
    const std::size_t slash = rest.find('/');
    more = slash != npos;
    segment = rest.substr(0, slash);
    if (more) rest.remove_prefix(slash + 1);
    if (segment == ".") continue;
    if (segment == "..") {
      const std::size_t last = out.rfind('/');
      if (last != npos) out.resize(last);
      continue;
    }
    out.push_back('/');
    out += segment;
  }
  if (segment == "." || segment == "..") out.push_back('/');
  return out;
}

// Splits "host:port" (with or without IPv6 brackets) into the bare host and the port.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  const std::size_t colon = host.rfind(':');
  if (colon != npos && IsOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.starts_with('[') && host.ends_with(']'))
    host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

namespace {

bool is_scheme_char_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Where the authority of a URL text begins (after "scheme://" or a leading
// "//"), or npos when the text has none.
std::size_t authority_start(std::string_view text) {
  if (text.starts_with("//")) return 2;
  std::size_t i = 0;
  while (i < text.size() && is_scheme_char_or_digit(text[i])) ++i;
  if (i == 0 || i >= text.size() || text[i] != ':') return std::string_view::npos;
  if (text.substr(i + 1).starts_with("//")) return i + 3;
  return std::string_view::npos;
}

}  // namespace

std::string RedactText(std::string_view text) {
  const std::size_t start = authority_start(text);
  if (start == std::string_view::npos) return std::string(text);
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const std::size_t colon = text.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(text);
  std::string redacted(text.substr(0, colon + 1));
  redacted += "***";
  redacted += text.substr(at);
  return redacted;
}

Result<URL> Parse(std::string_view text) {
  URL u;
  if (Status status = ParseInto(text, u); !status) {
    // The text failed to parse, but a password in it must still not be shown.
    return Error("parse " + quote::Quoted(RedactText(text)) + ": " + status.error().text());
  }
  return u;
}

std::string URL::String() const {
  return Format(*this, false);
}

std::string URL::Redacted() const {
  return Format(*this, true);
}

std::string URL::Hostname() const {
  return std::string(SplitHostPort(host).first);
}

std::string URL::Port() const {
  return std::string(SplitHostPort(host).second);
}

std::string URL::EscapedPath() const {
  return EscapedForm(raw_path, path, Component::Path);
}

std::string URL::EscapedFragment() const {
  return EscapedForm(raw_fragment, fragment, Component::Fragment);
}

std::string URL::RequestURI() const {
  std::string target = opaque.empty() ? EscapedPath() : opaque;
  if (target.empty()) target = "/";
  if (force_query || !raw_query.empty()) {
    target.push_back('?');
    target += raw_query;
  }
  return target;
}

URL URL::ResolveReference(const URL& ref) const {
  // Both paths merged below come from EscapedPath(), which yields only valid
  // encodings, so decoding the result cannot fail.
  URL out = ref;
  if (ref.scheme.empty()) out.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user.has_value()) {
    static_cast<void>(SetPath(out, ResolvePath(ref.EscapedPath(), "")));
    return out;
  }
  if (!ref.opaque.empty()) {
    out.user.reset();
    out.host.clear();
    out.path.clear();
    out.raw_path.clear();
    return out;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    out.force_query = force_query;
    out.raw_query = raw_query;
    if (ref.fragment.empty()) {
      out.fragment = fragment;
      out.raw_fragment = raw_fragment;
    }
  }
  if (ref.path.empty() && !opaque.empty()) {
    out.opaque = opaque;
    return out;
  }
  out.user = user;
  out.host = host;
  out.omit_host = omit_host;
  static_cast<void>(SetPath(out, ResolvePath(EscapedPath(), ref.EscapedPath())));
  return out;
}

}  // namespace tarmesh::url
