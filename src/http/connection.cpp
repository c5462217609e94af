#include "http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "http/failure.h"
#include "http/tls.h"

namespace tarmesh::http {
namespace {

// Each address but the last gets its share of the time left, and at least
// this much, so that one that never answers leaves time for the others.
constexpr auto kLeastAttempt = std::chrono::seconds(2);

// The port as a number; nothing when it is none.
std::optional<std::uint16_t> port_number(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

IoFault timed_out() {
  return IoFault{.timed_out = true, .text = {}, .handshake = false};
}

IoFault failed(std::string text, bool handshake = false) {
  return IoFault{.timed_out = false, .text = std::move(text), .handshake = handshake};
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, PollTimeout(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // the next call on the socket reports what is wrong
  }
}

// Connects `socket` to `address`; 0 or the system's error, ETIMEDOUT when `deadline` passed first.
int connect_by(int socket, const Address& address, Clock::time_point deadline) {
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address.storage), address.size) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (!wait_for(socket, POLLOUT, deadline)) return ETIMEDOUT;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const Endpoint& endpoint, Resolver& resolver,
                                                     const TlsContext* tls, Clock::time_point deadline) {
  const std::string address = failure::Address(endpoint.host, endpoint.port);
  const auto port = port_number(endpoint.port);
  if (!port) return Error("connect " + address + ": invalid port");
  auto addresses = resolver.Lookup(endpoint.host, *port, deadline);
  if (!addresses) return std::move(addresses).error();

  std::string last = "connect " + address + ": no address";
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Error(std::string(kHeadersTimeout));
    const std::size_t left = addresses->size() - i;
    const auto share = std::max<Clock::duration>((deadline - now) / static_cast<long>(left), kLeastAttempt);
    const Clock::time_point until = left > 1 ? std::min(deadline, now + share) : deadline;

    const Address& target = (*addresses)[i];
    sys::Fd socket(
        ::socket(target.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!socket.valid()) {
      last = failure::SystemCall("connect", address, errno);
      continue;
    }
    const int error = connect_by(socket.get(), target, until);
    if (error != 0) {
      if (error == ETIMEDOUT && until == deadline) return Error(std::string(kHeadersTimeout));
      last = failure::SystemCall("connect", address, error);
      continue;
    }
    // Requests go out whole in one write; nothing is gained by holding them back.
    const int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::unique_ptr<Connection> connection(new Connection(endpoint, std::move(socket)));
    if (endpoint.tls) {
      if (Status shaken = connection->Handshake(*tls, deadline); !shaken) return std::move(shaken).error();
    }
    return connection;
  }
  return Error(last);
}

Connection::~Connection() {
  // No close_notify: the connection ends with the process or with a reply
  // that does not allow another request, and the server reads the close.
  if (session_ != nullptr) ssl_->SSL_free(session_);
}

std::string Connection::address() const {
  return failure::Address(endpoint_.host, endpoint_.port);
}

bool Connection::Wait(short events, Clock::time_point deadline) const {
  return wait_for(socket_.get(), events, deadline);
}

Status Connection::Handshake(const TlsContext& tls, Clock::time_point deadline) {
  tls_ = &tls;
  ssl_ = &tls.api();
  session_ = tls.NewSession(socket_.get(), endpoint_.host);
  if (session_ == nullptr) return Error("cannot set up TLS: out of memory");
  for (;;) {
    errno = 0;
    const int result = ssl_->SSL_connect(session_);
    if (result == 1) break;
    const int code = ssl_->SSL_get_error(session_, result);
    const int errnum = errno;
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      if (!Wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return Error(std::string(kHeadersTimeout));
      }
      continue;
    }
    return Error(tls.HandshakeError(session_, code, errnum));
  }
  handshake_bytes_ = ssl_->BIO_number_written(ssl_->SSL_get_wbio(session_));
  return {};
}

std::uint64_t Connection::bytes_sent() const {
  if (session_ == nullptr) return plain_sent_;
  return ssl_->BIO_number_written(ssl_->SSL_get_wbio(session_)) - handshake_bytes_;
}

// A TLS call's failure (`code`, SSL_get_error's value; `errnum`, errno after
// it) in the words of `step`: the system's reason, the server's refusal of
// the handshake, or OpenSSL's text.
IoFault Connection::TlsFault(std::string_view step, int code, int errnum) const {
  if (code == SSL_ERROR_SYSCALL) {
    tls_->TakeErrorText();
    return failed(failure::SystemCall(step, address(), errnum != 0 ? errnum : EPIPE));
  }
  if (tls_->AskedForCertificate(session_)) return failed(tls_->HandshakeError(session_, code, errnum), true);
  return failed(std::string(step) + " " + address() + ": " + tls_->TakeErrorText());
}

Result<void, IoFault> Connection::Write(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const std::size_t piece = std::min<std::size_t>(data.size(), INT_MAX);
    if (session_ == nullptr) {
      const ssize_t sent = ::send(socket_.get(), data.data(), piece, MSG_NOSIGNAL);
      if (sent > 0) {
        plain_sent_ += static_cast<std::uint64_t>(sent);
        data.remove_prefix(static_cast<std::size_t>(sent));
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(POLLOUT, deadline)) return timed_out();
      } else if (sent == 0 || errno != EINTR) {
        return failed(failure::SystemCall("write", address(), errno));
      }
      continue;
    }
    errno = 0;
    const int sent = ssl_->SSL_write(session_, data.data(), static_cast<int>(piece));
    const int errnum = errno;
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    const int code = ssl_->SSL_get_error(session_, sent);
    if (code != SSL_ERROR_WANT_WRITE && code != SSL_ERROR_WANT_READ) return TlsFault("write", code, errnum);
    if (!Wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return timed_out();
  }
  return {};
}

Result<std::size_t, IoFault> Connection::Read(char* buffer, std::size_t capacity,
                                              Clock::time_point deadline) {
  const std::size_t piece = std::min<std::size_t>(capacity, INT_MAX);
  for (;;) {
    if (session_ == nullptr) {
      const ssize_t got = ::recv(socket_.get(), buffer, piece, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!Wait(POLLIN, deadline)) return timed_out();
      } else if (errno != EINTR) {
        return failed(failure::SystemCall("read", address(), errno));
      }
      continue;
    }
    errno = 0;
    const int got = ssl_->SSL_read(session_, buffer, static_cast<int>(piece));
    const int errnum = errno;
    if (got > 0) return static_cast<std::size_t>(got);
    const int code = ssl_->SSL_get_error(session_, got);
    // The close, with or without an alert: the framing tells whether the reply is whole.
    if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && errnum == 0)) {
      tls_->TakeErrorText();
      return std::size_t{0};
    }
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) return TlsFault("read", code, errnum);
    if (!Wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return timed_out();
  }
}

bool Connection::Idle() {
  // A few rounds at most: each TLS message taken in passing may be followed by another.
  for (int round = 0; round < 8; ++round) {
    pollfd entry{.fd = socket_.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return session_ == nullptr || ssl_->SSL_pending(session_) == 0;
    if (ready < 0 || session_ == nullptr || (entry.revents & (POLLERR | POLLHUP)) != 0) return false;
    char byte = 0;
    const int got = ssl_->SSL_read(session_, &byte, 1);
    // Data nobody asked for, a close or an error: the connection is not used again.
    if (got > 0 || ssl_->SSL_get_error(session_, got) != SSL_ERROR_WANT_READ) {
      ssl_->ERR_clear_error();
      return false;
    }
  }
  return false;
}

}  // namespace tarmesh::http
