// Name lookup through the system's host table and DNS configuration, under the send's deadline.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http/deadline.h"
#include "util/error.h"

namespace tarmesh::http {

struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

class Resolver {
 public:
  Resolver();
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  Result<std::vector<Address>> Lookup(const std::string& host, std::uint16_t port, Clock::time_point deadline);
};

}  // namespace tarmesh::http
