#include "http/reply.h"

#include <algorithm>
#include <limits>

#include "http/rules.h"
#include "util/ascii.h"
#include "util/quote.h"

namespace tarmesh::http {
namespace {

constexpr std::string_view kMalformed = "malformed HTTP response: ";

std::string too_large() {
  return "reply header fields too large: more than " + std::to_string(kMaxReplyHead) + " bytes in all or " +
         std::to_string(kMaxReplyHeaderLine) + " bytes in one line";
}

// Calls `element(std::string_view)` with each non-empty element of a comma
// list, trimmed of OWS (RFC 9110 5.6.1).
template <class Element>
void for_each_element(std::string_view list, Element&& element) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = rules::TrimValue(list.substr(0, comma));
    if (!item.empty()) element(item);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
}

// `HTTP/` DIGIT `.` DIGIT SP 3DIGIT [ SP reason-phrase ] (RFC 9112 4); an
// empty string when it is one, else the cause.
std::string read_status_line(std::string_view line, ReplyHead& head) {
  const bool versioned = line.size() >= 8 && line.starts_with("HTTP/") && ascii::IsDigit(line[5]) &&
                         line[6] == '.' && ascii::IsDigit(line[7]);
  if (versioned && line[5] != '1') return "unsupported HTTP version " + QuotedCut(line.substr(0, 8));
  const bool coded = versioned && line.size() >= 12 && line[8] == ' ' && ascii::IsDigit(line[9]) &&
                     ascii::IsDigit(line[10]) && ascii::IsDigit(line[11]) &&
                     (line.size() == 12 || line[12] == ' ');
  const int status = coded ? (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0') : 0;
  // The reason phrase allows what a field value does.
  if (status < 100 || status > 599 || !rules::IsFieldValue(line.substr(12))) {
    return "bad status line " + QuotedCut(line);
  }
  head.status = status;
  head.minor = line[7] - '0';
  head.headers.clear();
  return {};
}

// The members of the Content-Length fields as one decimal length (RFC 9110
// 8.6, RFC 9112 6.3): false when one is no 1*DIGIT, they differ or it exceeds
// 2^63-1; `any` is false when the fields hold no member at all.
bool read_content_length(const std::vector<Header>& headers, std::uint64_t& length, bool& any) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  bool ok = true;
  for (const Header& header : headers) {
    if (!rules::NameIs(header.name, "Content-Length")) continue;
    for_each_element(header.value, [&](std::string_view member) {
      std::uint64_t value = 0;
      for (const char c : member) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        ok = ok && ascii::IsDigit(c) && value <= (kMax - digit) / 10;
        if (!ok) return;
        value = value * 10 + digit;
      }
      if (any && value != length) ok = false;
      length = value;
      any = true;
    });
  }
  return ok;
}

}  // namespace

LineReader::Got LineReader::Take(std::string_view& bytes, std::size_t max, std::size_t& used) {
  while (!bytes.empty()) {
    const char c = bytes.front();
    bytes.remove_prefix(1);
    ++used;
    if (cr_ && c != '\n') return Got::BareCr;
    if (++size_ > max) return Got::TooLong;
    if (c == '\n') return Got::Line;
    if (c == '\0') return Got::Nul;
    cr_ = c == '\r';
    if (!cr_) text_.push_back(c);
  }
  return Got::More;
}

void LineReader::Clear() {
  text_.clear();
  size_ = 0;
  cr_ = false;
}

bool SplitFieldLine(std::string_view line, std::string_view& name, std::string_view& value) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  for (const char c : name) {
    if (!rules::IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  value = rules::TrimValue(line.substr(colon + 1));
  return rules::IsFieldValue(value);
}

std::string QuotedCut(std::string_view text) {
  constexpr std::size_t kShown = 64;
  if (text.size() <= kShown) return quote::Quoted(text);
  return quote::Quoted(text.substr(0, kShown)) + "...";
}

std::size_t HeadReader::Feed(std::string_view bytes) {
  std::size_t used = 0;
  if (!bytes.empty()) started_ = true;
  while (!bytes.empty() && !done() && !failed()) {
    // A line may not run past the head's limit in all either, so that both
    // limits stop the head at the same byte however it arrives.
    const std::size_t max = std::min(kMaxReplyHeaderLine, line_.size() + (kMaxReplyHead - total_));
    const std::size_t before = used;
    const LineReader::Got got = line_.Take(bytes, max, used);
    total_ += used - before;
    switch (got) {
      case LineReader::Got::More:
        break;
      case LineReader::Got::TooLong:
        Fail(too_large());
        break;
      case LineReader::Got::BareCr:
        Fail(std::string(kMalformed) + "bare CR in reply head");
        break;
      case LineReader::Got::Nul:
        Fail(std::string(kMalformed) + "NUL in reply head");
        break;
      case LineReader::Got::Line:
        TakeLine(line_.line());
        line_.Clear();
        break;
    }
  }
  return used;
}

void HeadReader::TakeLine(std::string_view line) {
  if (state_ == State::Status) {
    std::string cause = read_status_line(line, head_);
    if (!cause.empty()) return Fail(std::string(kMalformed) + cause);
    state_ = State::FirstField;
    return;
  }
  if (line.empty()) {
    // An interim reply is followed by another head; 101 ends the exchange.
    const bool interim = head_.status < 200 && head_.status != 101;
    state_ = interim ? State::Status : State::Done;
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Whitespace before the first field line: the line is consumed unread (RFC
    // 9112 2.2). After a field line: an obs-fold, one SP in the value (5.2).
    if (state_ == State::FirstField) return;
    const std::string_view more = rules::TrimValue(line);
    if (!rules::IsFieldValue(more))
      return Fail(std::string(kMalformed) + "bad header line " + QuotedCut(line));
    std::string& value = head_.headers.back().value;
    if (!value.empty() && !more.empty()) value.push_back(' ');
    value.append(more);
    return;
  }
  std::string_view name;
  std::string_view value;
  if (!SplitFieldLine(line, name, value)) {
    return Fail(std::string(kMalformed) + "bad header line " + QuotedCut(line));
  }
  head_.headers.push_back(Header{std::string(name), std::string(value)});
  state_ = State::Field;
}

void HeadReader::Fail(std::string cause) {
  state_ = State::Failed;
  error_ = std::move(cause);
}

Result<Framing> FramingOf(std::string_view method, const ReplyHead& head) {
  const int status = head.status;
  // A 101 hands the connection over to another protocol.
  if (method == "HEAD" || status < 200 || status == 204 || status == 304) {
    return Framing{.kind = Framing::Kind::None, .reusable = status != 101};
  }
  // A 2xx to CONNECT makes the connection a tunnel.
  if (method == "CONNECT" && status < 300) return Framing{.kind = Framing::Kind::None, .reusable = false};
  bool coded = false;
  bool sized = false;
  int chunked = 0;
  std::string_view last;
  for (const Header& header : head.headers) {
    sized = sized || rules::NameIs(header.name, "Content-Length");
    if (!rules::NameIs(header.name, "Transfer-Encoding")) continue;
    coded = true;
    for_each_element(header.value, [&](std::string_view coding) {
      last = coding;
      if (rules::NameIs(coding, "chunked")) ++chunked;
    });
  }
  if (coded) {
    // Only chunked as the final coding, applied once, ends the body by itself;
    // an HTTP/1.0 reply with codings has faulty framing, read until the close.
    const bool ends = chunked == 1 && rules::NameIs(last, "chunked") && head.minor >= 1;
    return Framing{.kind = ends ? Framing::Kind::Chunked : Framing::Kind::UntilClose,
                   .reusable = ends && !sized};
  }
  std::uint64_t length = 0;
  bool any = false;
  if (!read_content_length(head.headers, length, any)) {
    std::string values;
    bool first = true;
    for (const Header& header : head.headers) {
      if (!rules::NameIs(header.name, "Content-Length")) continue;
      values.append(first ? "" : ", ").append(header.value);
      first = false;
    }
    return Error(std::string(kMalformed) + "bad Content-Length " + QuotedCut(values));
  }
  // A reply without a length (or with only empty Content-Length fields) ends with its connection.
  if (!any) return Framing{.kind = Framing::Kind::UntilClose, .reusable = false};
  return Framing{.kind = Framing::Kind::Length, .length = length};
}

bool KeepsAlive(const ReplyHead& head) {
  if (head.minor < 1) return false;
  bool close = false;
  for (const Header& header : head.headers) {
    if (!rules::NameIs(header.name, "Connection")) continue;
    for_each_element(header.value,
                     [&close](std::string_view option) { close = close || rules::NameIs(option, "close"); });
  }
  return !close;
}

}  // namespace tarmesh::http
