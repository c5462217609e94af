// One connection to a server: TCP, with TLS over it for https; non-blocking, every wait cut to a deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/deadline.h"
#include "http/libraries.h"
#include "http/resolve.h"
#include "util/error.h"
#include "util/fd.h"

namespace tarmesh::http {

class TlsContext;

// Where a connection goes; a kept connection serves only requests to the same one.
struct Endpoint {
  bool tls = false;
  std::string host;  // a name or an IP address, without brackets
  std::string port;  // explicit, or the scheme's
  bool operator==(const Endpoint&) const = default;
};

// Why a read or a write failed: the deadline, or the cause in words.
struct IoFault {
  bool timed_out = false;
  std::string text;        // "read host:port: <reason>", "write host:port: <reason>"; empty when timed out
  bool handshake = false;  // the server refused the TLS handshake (it never took the request)
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Looks the host up, connects to its addresses in the resolver's order until
  // one accepts and, for TLS, completes the handshake, all before `deadline`.
  // Fails with the cause: "lookup <host>: no such host", "connect
  // <host>:<port>: <reason>", a TLS handshake's failure (TlsContext), or
  // kHeadersTimeout.
  static Result<std::unique_ptr<Connection>> Open(const Endpoint& endpoint, Resolver& resolver,
                                                  const TlsContext* tls, Clock::time_point deadline);

  // Hands all of `data` to the kernel (encrypted, over TLS). What was handed
  // over before a failure counts in bytes_sent().
  Result<void, IoFault> Write(std::string_view data, Clock::time_point deadline);

  // Reads what has arrived, waiting until some has (or the deadline passes);
  // 0 once the server has closed its side. A deadline already past reads only
  // what is there.
  Result<std::size_t, IoFault> Read(char* buffer, std::size_t capacity, Clock::time_point deadline);

  // The bytes handed to the kernel since the connection was opened (TLS
  // records of the application's data, the handshake not counted).
  std::uint64_t bytes_sent() const;

  // True when nothing waits to be read and the server has not closed: the
  // connection may carry another request. TLS messages that carry no data
  // (session tickets) are taken in passing.
  bool Idle();

  const Endpoint& endpoint() const { return endpoint_; }
  std::string address() const;  // "host:port" as error texts give it

 private:
  Connection(Endpoint endpoint, sys::Fd socket)
      : endpoint_(std::move(endpoint)), socket_(std::move(socket)) {}
  Status Handshake(const TlsContext& tls, Clock::time_point deadline);
  IoFault TlsFault(std::string_view step, int code, int errnum) const;
  // Waits for `events` on the socket; false when the deadline passed first.
  bool Wait(short events, Clock::time_point deadline) const;

  Endpoint endpoint_;
  sys::Fd socket_;
  const TlsContext* tls_ = nullptr;  // with TLS
  const OpensslApi* ssl_ = nullptr;
  SSL* session_ = nullptr;
  std::uint64_t handshake_bytes_ = 0;
  std::uint64_t plain_sent_ = 0;
};

}  // namespace tarmesh::http
