// URL parsing, the normalised text form and reference resolution.
#include "url/url.h"

#include <array>
#include <cstddef>

#include "util/ascii.h"
#include "util/quote.h"

namespace tarmesh::url {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// The components of a URL differ in which bytes they may hold unescaped.
enum class Component { Host, Userinfo, Path, Fragment };

constexpr bool is_letter(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z');
}

constexpr bool is_unreserved(unsigned char c) {
  return is_letter(c) || ascii::IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

constexpr bool contains(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != kNpos;
}

// Besides the unreserved characters, the delimiters each component writes as they are.
constexpr std::string_view kept_delimiters(Component component) {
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

constexpr ByteSet kept_set(Component component) {
  ByteSet set{};
  for (std::size_t c = 0; c < set.size(); ++c) {
    const auto byte = static_cast<unsigned char>(c);
    set[c] = is_unreserved(byte) || contains(kept_delimiters(component), byte);
  }
  return set;
}

constexpr std::array<ByteSet, 4> kKept = {kept_set(Component::Host), kept_set(Component::Userinfo),
                                          kept_set(Component::Path), kept_set(Component::Fragment)};

bool kept(Component component, unsigned char c) {
  return kKept[static_cast<std::size_t>(component)][c];
}

// Whether `text` may stand as the encoded form of a component: what the component keeps,
// escapes, and the delimiters that are harmless there although the default
// encoding would escape them.
bool is_valid_encoding(std::string_view text, Component component) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!kept(component, c) && !contains("!$&'()*+,;=:@[]%", c)) return false;
  }
  return true;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

void append_escaped(std::string& out, std::string_view text, Component component) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept(component, c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
}

std::string escape_for(std::string_view text, Component component) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, component);
  return out;
}

Error bad_escape(std::string_view escape) {
  return Error("invalid URL escape " + quote::Quoted(escape));
}

// Decodes the %XX escapes of `text`. A "%" without two hex digits after it
// fails. A host must spell its ASCII characters out ("%25" aside, which IPv6
// zones need) and may hold only the characters a host name can have.
Result<std::string> unescape(std::string_view text, Component component) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      const int high = i + 1 < text.size() ? ascii::HexValue(static_cast<unsigned char>(text[i + 1])) : -1;
      const int low = i + 2 < text.size() ? ascii::HexValue(static_cast<unsigned char>(text[i + 2])) : -1;
      const std::string_view escape = text.substr(i, 3);
      if (high < 0 || low < 0) return bad_escape(escape);
      if (component == Component::Host && high < 8 && escape != "%25") return bad_escape(escape);
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      if (component == Component::Host && c < 0x80 && !kept(component, c)) {
        return Error("invalid character " + quote::Quoted(text.substr(i, 1)) + " in host name");
      }
      out.push_back(text[i]);
    }
  }
  return out;
}

// Whether `text` is empty or ":" followed by nothing but digits.
bool is_optional_port(std::string_view text) {
  if (text.empty()) return true;
  if (text[0] != ':') return false;
  for (const char c : text.substr(1)) {
    if (!ascii::IsDigit(c)) return false;
  }
  return true;
}

// Checks the port after the host (after the "]" of an IPv6 literal, else after
// the last ":") and decodes the host.
Result<std::string> parse_host(std::string_view text) {
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.rfind(']');
    if (close == kNpos) return Error("missing ']' in host");
    port = text.substr(close + 1);
  } else if (const std::size_t colon = text.rfind(':'); colon != kNpos) {
    port = text.substr(colon);
  }
  if (!is_optional_port(port)) return Error("invalid port " + quote::Quoted(port) + " after host");
  return unescape(text, Component::Host);
}

bool is_valid_userinfo(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_letter(c) && !ascii::IsDigit(c) && !contains("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

// Splits "name:password" at the first ":" (a password, even an empty one, only
// when there is a ":") and decodes both.
Result<Userinfo> parse_userinfo(std::string_view text) {
  if (!is_valid_userinfo(text)) return Error("invalid userinfo");
  Userinfo info;
  const std::size_t colon = text.find(':');
  Result<std::string> name = unescape(text.substr(0, colon), Component::Userinfo);
  if (!name) return std::move(name).error();
  info.username = std::move(*name);
  if (colon != kNpos) {
    Result<std::string> password = unescape(text.substr(colon + 1), Component::Userinfo);
    if (!password) return std::move(password).error();
    info.password = std::move(*password);
    info.has_password = true;
  }
  return info;
}

// The host comes after the last "@", so a user name may hold a bare "@".
Status parse_authority(std::string_view authority, URL& u) {
  const std::size_t at = authority.rfind('@');
  Result<std::string> host = parse_host(at == kNpos ? authority : authority.substr(at + 1));
  if (!host) return std::move(host).error();
  u.host = std::move(*host);
  if (at == kNpos) return {};
  Result<Userinfo> user = parse_userinfo(authority.substr(0, at));
  if (!user) return std::move(user).error();
  u.user = std::move(*user);
  return {};
}

// Stores the decoded path, and the written form only when the default encoding
// would not reproduce it.
Status set_path(URL& u, std::string_view escaped) {
  Result<std::string> path = unescape(escaped, Component::Path);
  if (!path) return std::move(path).error();
  u.path = std::move(*path);
  if (escape_for(u.path, Component::Path) == escaped) {
    u.raw_path.clear();
  } else {
    u.raw_path = escaped;
  }
  return {};
}

Status set_fragment(URL& u, std::string_view escaped) {
  Result<std::string> fragment = unescape(escaped, Component::Fragment);
  if (!fragment) return std::move(fragment).error();
  u.fragment = std::move(*fragment);
  if (escape_for(u.fragment, Component::Fragment) == escaped) {
    u.raw_fragment.clear();
  } else {
    u.raw_fragment = escaped;
  }
  return {};
}

// Takes a leading scheme off `rest`: a letter, then letters, digits, "+", "-"
// or ".", up to a ":". Any other character first means there is no scheme, and
// `rest` stays whole.
Status split_scheme(std::string_view& rest, std::string& scheme) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (is_letter(c)) continue;
    if (ascii::IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c != ':') return {};
    if (i == 0) return Error("missing protocol scheme");
    scheme = ascii::ToLower(std::string(rest.substr(0, i)));
    rest.remove_prefix(i + 1);
    return {};
  }
  return {};
}

std::string_view first_segment(std::string_view path) {
  return path.substr(0, path.find('/'));
}

// Everything before the fragment: scheme, authority, path and query.
Status parse_without_fragment(std::string_view rest, URL& u) {
  if (Status status = split_scheme(rest, u.scheme); !status) return status;

  const std::size_t question = rest.find('?');
  if (question != kNpos && question + 1 == rest.size()) {
    // A lone "?" at the end asks for an empty query that String() keeps.
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (question != kNpos) {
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
    if (contains(first_segment(rest), ':')) return Error("first path segment in URL cannot contain colon");
  }

  // Without a scheme, "///x" is a path, not an empty authority.
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    rest = slash == kNpos ? std::string_view() : authority.substr(slash);
    if (Status status = parse_authority(authority.substr(0, slash), u); !status) return status;
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  return set_path(u, rest);
}

Status parse_into(std::string_view text, URL& u) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Error("invalid control character in URL");
  }
  const std::size_t hash = text.find('#');
  if (Status status = parse_without_fragment(text.substr(0, hash), u); !status) return status;
  if (hash == kNpos) return {};
  return set_fragment(u, text.substr(hash + 1));
}

void append_userinfo(std::string& out, const Userinfo& user, bool redact_password) {
  append_escaped(out, user.username, Component::Userinfo);
  if (!user.has_password) return;
  out.push_back(':');
  if (redact_password) {
    out += "***";
  } else {
    append_escaped(out, user.password, Component::Userinfo);
  }
}

std::string format(const URL& u, bool redact_password) {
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
        append_userinfo(out, *u.user, redact_password);
        out.push_back('@');
      }
      append_escaped(out, u.host, Component::Host);
    }
    const std::string path = u.EscapedPath();
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out.push_back('/');
    // A relative path like "a:b" would read back as scheme "a": "./a:b" does not.
    if (out.empty() && contains(first_segment(path), ':')) out += "./";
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
std::string escaped_form(const std::string& raw, const std::string& decoded, Component component) {
  if (!raw.empty() && is_valid_encoding(raw, component)) {
    Result<std::string> raw_decoded = unescape(raw, component);
    if (raw_decoded && *raw_decoded == decoded) return raw;
  }
  return escape_for(decoded, component);
}

// Merges a reference path with the base path (everything up to the base's
// last "/") and removes the dot segments (RFC 3986, sections 5.2.3 and 5.2.4).
// Works on encoded paths, so an escaped "/" (%2F) stays inside its segment.
// A last segment of "." or ".." leaves a trailing "/"; a non-empty result
// always starts with "/".
std::string resolve_path(std::string_view base, std::string_view ref) {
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
    more = slash != kNpos;
    segment = rest.substr(0, slash);
    if (more) rest.remove_prefix(slash + 1);
    if (segment == ".") continue;
    if (segment == "..") {
      const std::size_t last = out.rfind('/');
      if (last != kNpos) out.resize(last);
      continue;
    }
    out.push_back('/');
    out += segment;
  }
  if (segment == "." || segment == "..") out.push_back('/');
  return out;
}

// Splits "host:port" (with or without IPv6 brackets) into the bare host and the port.
std::pair<std::string_view, std::string_view> split_host_port(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  const std::size_t colon = host.rfind(':');
  if (colon != kNpos && is_optional_port(host.substr(colon))) {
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
  if (Status status = parse_into(text, u); !status) {
    // The text failed to parse, but a password in it must still not be shown.
    return Error("parse " + quote::Quoted(RedactText(text)) + ": " + status.error().text());
  }
  return u;
}

std::string URL::String() const {
  return format(*this, false);
}

std::string URL::Redacted() const {
  return format(*this, true);
}

std::string URL::Hostname() const {
  return std::string(split_host_port(host).first);
}

std::string URL::Port() const {
  return std::string(split_host_port(host).second);
}

std::string URL::EscapedPath() const {
  return escaped_form(raw_path, path, Component::Path);
}

std::string URL::EscapedFragment() const {
  return escaped_form(raw_fragment, fragment, Component::Fragment);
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
    static_cast<void>(set_path(out, resolve_path(ref.EscapedPath(), "")));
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
  static_cast<void>(set_path(out, resolve_path(EscapedPath(), ref.EscapedPath())));
  return out;
}

}  // namespace tarmesh::url
