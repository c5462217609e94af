// Name lookup on the caller's thread, under the send's deadline: c-ares, waited for with poll().
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http/deadline.h"
#include "util/error.h"

struct ares_channeldata;  // c-ares' channel (ares.h stays out of this header)

namespace tarmesh::http {

// One address to connect to, port included.
struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// True when `host` is an IPv4 literal (four decimal parts) or an IPv6 one,
// without brackets: an address, never looked up.
bool IsAddressLiteral(const std::string& host);

// Resolves host names through the system's host table and DNS configuration
// (/etc/hosts, /etc/resolv.conf) with c-ares, on the caller's thread: no
// thread of its own and no name service modules, so it works the same in a
// static executable.
class Resolver {
 public:
  // No I/O here: the first Lookup of a name reads the configuration and makes
  // the channel, which later lookups reuse. Tests may name a resolv.conf to
  // read instead of the system's and `servers` ("127.0.0.1:5353,...") to ask
  // instead of its name servers.
  explicit Resolver(std::string resolv_conf = {}, std::string servers = {});
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of `host` (a name, or an IPv4/IPv6 literal without brackets,
  // which is returned without any lookup), each with `port`, in the order to
  // try them. Fails with "lookup <host>: no such host" when the name has no
  // address (or the resolver gives up), or with kHeadersTimeout when `deadline`
  // passes first; never waits past the deadline.
  Result<std::vector<Address>> Lookup(const std::string& host, std::uint16_t port,
                                      Clock::time_point deadline);

 private:
  // Makes the channel unless there is one; false when c-ares cannot.
  bool Open();
  // Destroys the channel, with whatever it still had under way.
  void Close();

  std::string resolv_conf_;
  std::string servers_;
  ares_channeldata* channel_ = nullptr;
};

}  // namespace tarmesh::http
