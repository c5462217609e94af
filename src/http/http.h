// An HTTP/1.1 client: one send operation per call, with redirects, cookies, TLS and a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/source.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
};

struct Options {
  std::chrono::milliseconds timeout{15000};  // one deadline per send operation, all hops included
  bool verify_tls = true;                    // false: encrypted, but neither chain nor host checked
  std::string user_agent;
};

struct Request {
  std::string method;  // "POST"
  std::string url;     // an absolute URL in normalised form
  std::vector<Header> headers;
  std::string body;
};

// The final reply of a send operation. Its body is read on demand under the
// operation's deadline and closed (the transfer abandoned) when the response is
// destroyed.
class Response {
 public:
  virtual ~Response() = default;
  virtual int status() const = 0;
  virtual const std::vector<Header>& headers() const = 0;
  virtual io::Source& body() = 0;
};

// What the service client needs of an HTTP client; tests can stand in for it.
class Client {
 public:
  virtual ~Client() = default;
  // Sends `request`, following redirects, and returns once the final reply's
  // headers are in. Every failure reads `Post "<url>": <cause>`.
  virtual Result<std::unique_ptr<Response>> Send(const Request& request) = 0;
};

// The real client (libcurl underneath). Creating it does no I/O.
std::unique_ptr<Client> NewClient(Options options);

}  // namespace http
