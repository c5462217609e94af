#include "http/failure.h"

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

// The system's reason when libcurl recorded one, else libcurl's own words.
std::string reason(const Facts& facts, std::string_view fallback) {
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
