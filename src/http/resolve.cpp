// Placeholder until the c-ares resolver lands: literals and getaddrinfo.
#include "http/resolve.h"

#include <netdb.h>

#include <cstring>

namespace tarmesh::http {

Resolver::Resolver() = default;
Resolver::~Resolver() = default;

Result<std::vector<Address>> Resolver::Lookup(const std::string& host, std::uint16_t port, Clock::time_point) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    return Error("lookup " + host + ": no such host");
  }
  std::vector<Address> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Address address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.size = a->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace tarmesh::http
