// An HTTP/1.1 client: one send operation per call, with redirects, cookies, TLS and a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/source.h"

namespace tarmesh::http {

struct Header {
  std::string name;
  std::string value;
};

// The time limit of one send operation: connecting, every hop and the reply's body included.
inline constexpr std::chrono::seconds kSendTimeLimit{15};

struct Options {
  std::chrono::milliseconds timeout = kSendTimeLimit;  // one deadline per send operation, all hops included
  bool verify_tls = true;                              // false: encrypted, but neither chain nor host checked
  std::string user_agent;                              // the User-Agent of every request; empty sends none
};

// A request body made while it is sent, so a large one never exists whole in
// memory. Its exact length is known before the first byte goes out, and it can
// start over from its first byte (a 307 or 308 redirect sends the body again).
class BodyProducer {
 public:
  virtual ~BodyProducer() = default;
  // The exact number of bytes Produce hands out between two Rewinds.
  virtual std::uint64_t size() const = 0;
  // Starts again from the first byte.
  virtual void Rewind() = 0;
  // Writes the next bytes, at most `capacity` (> 0), into `buffer` and returns
  // how many: 0 only once all size() bytes are out. Cannot fail: whatever could
  // go wrong was settled before the producer was made.
  virtual std::size_t Produce(char* buffer, std::size_t capacity) = 0;
};

struct Request {
  std::string method;  // "POST"
  std::string url;     // an absolute URL in normalised form
  std::vector<Header> headers;
  std::string body;
  // When set, the body comes from here and `body` is ignored.
  std::shared_ptr<BodyProducer> producer;
  // false: the caller only wants the status and headers of the final reply. The
  // exchange then ends as soon as they are in: the body bytes that came with
  // them are dropped, and only a body complete by then leaves the connection
  // for the next request.
  bool read_body = true;
};

// The final reply of a send operation. Its body is read on demand under the
// operation's deadline, straight from the connection, and closed when the
// response is destroyed. A gzip body (when the request asked for none itself)
// comes out decompressed.
// A body read fails with the cause alone, without the method and URL.
class Response {
 public:
  virtual ~Response() = default;
  virtual int status() const = 0;
  // The reply's header lines in the order received, values trimmed. When the
  // body was decompressed, Content-Encoding and Content-Length are left out.
  virtual const std::vector<Header>& headers() const = 0;
  virtual io::Source& body() = 0;
};

// What the service client needs of an HTTP client; tests can stand in for it.
class Client {
 public:
  virtual ~Client() = default;
  // Sends `request`, following redirects, and returns once the final reply's
  // headers are in. Every failure reads `Post "<url>": <cause>`. The operation
  // keeps its own copy of the request (a producer is shared), so the caller's
  // may change or go away at once.
  virtual Result<std::unique_ptr<Response>> Send(const Request& request) = 0;
  // Starts loading what sending to `url` (the address the requests will go
  // to, as given) needs on another thread, so that the first Send finds it
  // ready or nearly so. Optional: Send loads whatever is not ready.
  virtual void Prepare(std::string_view /*url*/) {}
};

// The real client: HTTP/1.1 of our own, TLS on OpenSSL, names through c-ares.
// Creating it does no I/O and loads nothing; OpenSSL is loaded by Prepare or
// the first https Send, and zlib by the first gzip body. One client runs one
// exchange at a time: a Send abandons the body of the previous response. Its
// cookie store (RFC 6265, no public-suffix list) and trust store are its own;
// a connection whose reply was read to its end, and that holds nothing more,
// serves the next request to the same host and port.
std::unique_ptr<Client> NewClient(Options options);

// The value of the first header named `name` (letter case ignored), if any.
std::optional<std::string_view> FindHeader(const std::vector<Header>& headers, std::string_view name);

}  // namespace tarmesh::http
