#include "http/failure.h"

#include <optional>

#include "http/curl_api.h"

#include "util/sys.h"

namespace tarmesh::http::failure {
namespace {

constexpr std::string_view kHeadersTimeout =
    "deadline exceeded (client time limit exceeded while awaiting headers)";
constexpr std::string_view kBodyTimeout =
    "deadline exceeded (client time limit or cancellation while reading body)";

std::string address(const Facts& facts) {
  std::string text;
  const bool ipv6 = facts.host.find(':') != std::string_view::npos;
  if (ipv6) text += '[';
  text += facts.host;
  if (ipv6) text += ']';
  text += ':';
  text += facts.port;
  return text;
}

// A failed TLS read or write reads "OpenSSL SSL_read: <reason>, errno <n>":
// the system's error is given there, not as the transfer's system error (which
// may be left from another call). Returns the reason, or the system's wording
// of a non-zero errno; nothing for other texts.
std::optional<std::string> tls_io_reason(std::string_view detail) {
  std::size_t start = detail.find(" SSL_read: ");
  if (start == std::string_view::npos) start = detail.find(" SSL_write: ");
  if (start == std::string_view::npos) return std::nullopt;
  detail.remove_prefix(detail.find(": ", start) + 2);
  const std::size_t tail = detail.rfind(", errno ");
  if (tail == std::string_view::npos) return std::string(detail);
  int number = 0;
  for (const char c : detail.substr(tail + 8)) {
    if (c < '0' || c > '9' || number > 100000) return std::string(detail);
    number = number * 10 + (c - '0');
  }
  if (number != 0) return sys::ErrorText(number);
  return std::string(detail.substr(0, tail));
}

// libcurl words a failed socket read or write "Recv failure: <system's reason>"
// ("Send failure: ..."), a TLS one as above. The transfer's system error may
// have changed since (closing a TLS connection writes to it): the text is the
// reason.
std::optional<std::string> io_reason(std::string_view detail) {
  for (const std::string_view prefix : {"Recv failure: ", "Send failure: "}) {
    if (detail.starts_with(prefix)) return sys::LowerFirstLetter(std::string(detail.substr(prefix.size())));
  }
  return tls_io_reason(detail);
}

// The system's reason when libcurl recorded one, else libcurl's own words.
std::string reason(const Facts& facts, std::string_view fallback) {
  if (auto io = io_reason(facts.detail)) return *std::move(io);
  if (facts.os_errno != 0) return sys::ErrorText(facts.os_errno);
  if (!facts.detail.empty()) return std::string(facts.detail);
  return std::string(fallback);
}

std::string_view without_prefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// The TLS library's text without the library's name and version in front
// ("OpenSSL/3.0.19: error:...").
std::string_view tls_detail(std::string_view detail) {
  if (detail.starts_with("OpenSSL/")) {
    const std::size_t colon = detail.find(": ");
    if (colon != std::string_view::npos) detail.remove_prefix(colon + 2);
  }
  return detail;
}

std::string verification(std::string_view detail) {
  detail = without_prefix(detail, "SSL certificate problem: ");
  detail = without_prefix(detail, "SSL: ");
  return "TLS handshake: certificate verify failed: " + std::string(detail);
}

std::string with_detail(std::string text, std::string_view detail) {
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return text;
}

std::string generic(const Facts& facts) {
  // A failed transfer means libcurl is loaded already.
  auto curl = LoadCurl();
  // "Couldn't resolve" reads "couldn't resolve"; an abbreviation such as "URL" stays.
  std::string text = curl ? sys::LowerFirstLetter((*curl)->easy_strerror(facts.code))
                          : "transfer failed with libcurl code " + std::to_string(facts.code);
  return with_detail(std::move(text), facts.detail);
}

}  // namespace

std::string Describe(const Facts& facts) {
  const bool body = facts.phase == Phase::ReadingBody;
  switch (facts.code) {
    case CURLE_OPERATION_TIMEDOUT:
      return std::string(body ? kBodyTimeout : kHeadersTimeout);
    case CURLE_COULDNT_RESOLVE_HOST:
      return "lookup " + std::string(facts.host) + ": no such host";
    case CURLE_COULDNT_CONNECT:
      return "connect " + address(facts) + ": " + reason(facts, "connection failed");
    case CURLE_SEND_ERROR:
      return "write " + address(facts) + ": " + reason(facts, "send failed");
    case CURLE_RECV_ERROR:
      return "read " + address(facts) + ": " + reason(facts, "receive failed");
    case CURLE_GOT_NOTHING:
      return "server closed the connection without replying";
    case CURLE_PARTIAL_FILE:
      // The connection ended before the announced length or the last chunk.
      return "unexpected EOF";
    case CURLE_PEER_FAILED_VERIFICATION:
      return verification(facts.detail);
    case CURLE_SSL_CONNECT_ERROR:
      return with_detail("TLS handshake failed", tls_detail(facts.detail));
    case CURLE_SSL_CACERT_BADFILE:
      return with_detail("TLS trust store unusable", facts.detail);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme is checked before; here a reply without a status line
      return with_detail("malformed HTTP response", facts.detail);
    case CURLE_BAD_CONTENT_ENCODING:
      return with_detail("undecodable reply body", facts.detail);
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    default:
      return generic(facts);
  }
}

}  // namespace tarmesh::http::failure
