#include "http/resolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

#include <ares.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "http/rules.h"

namespace tarmesh::http {
namespace {

// c-ares' process-wide set-up, done once; on Linux it allocates nothing and
// there is nothing to undo at exit.
bool library_ready() {
  static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ready;
}

// `address` (a sockaddr_in or sockaddr_in6 of `size` bytes) with `port`.
// Anything else, which c-ares never hands out for AF_UNSPEC, gives nothing.
std::optional<Address> with_port(const sockaddr* address, std::size_t size, std::uint16_t port) {
  const bool v4 = address->sa_family == AF_INET && size == sizeof(sockaddr_in);
  const bool v6 = address->sa_family == AF_INET6 && size == sizeof(sockaddr_in6);
  if (!v4 && !v6) return std::nullopt;
  Address result;
  std::memcpy(&result.storage, address, size);
  result.size = static_cast<socklen_t>(size);
  if (v4) {
    reinterpret_cast<sockaddr_in*>(&result.storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&result.storage)->sin6_port = htons(port);
  }
  return result;
}

// `host` as an address when it is an IPv4 literal (four decimal parts) or an
// IPv6 one, which are never looked up.
std::optional<Address> address_literal(const std::string& host, std::uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    return with_port(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, port);
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    return with_port(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, port);
  }
  return std::nullopt;
}

// Whether `host` is "localhost" or a name below it, which stand for this
// machine (RFC 6761 section 6.3) whatever the host table and DNS say.
bool is_loopback_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  if (host.size() < kLocalhost.size()) return false;
  const std::size_t tail = host.size() - kLocalhost.size();
  return rules::NameIs(host.substr(tail), kLocalhost) && (tail == 0 || host[tail - 1] == '.');
}

// What the query's callback leaves for Lookup. It lives on Lookup's stack:
// c-ares calls back exactly once, from within ares_getaddrinfo,
// ares_process_fd or ares_destroy, and Lookup returns only after one of them
// has done so.
struct Answer {
  std::uint16_t port = 0;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Address> addresses;
};

void collect(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto& answer = *static_cast<Answer*>(arg);
  answer.done = true;
  answer.status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    if (auto address = with_port(node->ai_addr, node->ai_addrlen, answer.port)) {
      answer.addresses.push_back(*address);
    }
  }
  ares_freeaddrinfo(result);
}

// Whole milliseconds in `time`, rounded up: poll() must not wake before a
// retry of c-ares' is due, or c-ares finds nothing to do and the loop polls
// again for the remaining fraction.
int milliseconds(const timeval& time) {
  return static_cast<int>(time.tv_sec * 1000 + (time.tv_usec + 999) / 1000);
}

// Waits up to `limit_ms` (c-ares' next retry may come sooner) for the
// channel's sockets and has c-ares handle what they and the clock bring. False
// when poll() fails for a reason other than a signal.
bool step(ares_channel channel, int limit_ms, const Answer& answer) {
  std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
  const int bits = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
  std::array<pollfd, ARES_GETSOCK_MAXNUM> polled{};
  nfds_t count = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i) != 0) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i) != 0) events |= POLLOUT;
    if (events != 0) polled[count++] = pollfd{sockets[i], events, 0};
  }
  timeval limit{limit_ms / 1000, static_cast<suseconds_t>(limit_ms % 1000) * 1000};
  timeval next{};
  const int wait = milliseconds(*ares_timeout(channel, &limit, &next));
  const int ready = ::poll(polled.data(), count, wait);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) {
    // Nothing arrived: c-ares retries or gives up on what has timed out.
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    return true;
  }
  // An error or hang-up is handed over as the event asked for, so that c-ares
  // meets it in its read or write and drops that server.
  constexpr short kTrouble = POLLERR | POLLHUP | POLLNVAL;
  for (nfds_t i = 0; i < count && !answer.done; ++i) {
    const pollfd& entry = polled[i];
    if (entry.revents == 0) continue;
    const bool readable = (entry.events & POLLIN) != 0 && (entry.revents & (POLLIN | kTrouble)) != 0;
    const bool writable = (entry.events & POLLOUT) != 0 && (entry.revents & (POLLOUT | kTrouble)) != 0;
    ares_process_fd(channel, readable ? entry.fd : ARES_SOCKET_BAD, writable ? entry.fd : ARES_SOCKET_BAD);
  }
  return true;
}

}  // namespace

bool IsAddressLiteral(const std::string& host) {
  return address_literal(host, 0).has_value();
}

Resolver::Resolver(std::string resolv_conf, std::string servers)
    : resolv_conf_(std::move(resolv_conf)), servers_(std::move(servers)) {}

Resolver::~Resolver() {
  Close();
}

bool Resolver::Open() {
  if (channel_ != nullptr) return true;
  if (!library_ready()) return false;
  ares_options options{};
  int mask = 0;
  if (!resolv_conf_.empty()) {
    options.resolvconf_path = resolv_conf_.data();
    mask |= ARES_OPT_RESOLVCONF;
  }
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) return false;
  if (!servers_.empty() && ares_set_servers_ports_csv(channel, servers_.c_str()) != ARES_SUCCESS) {
    ares_destroy(channel);
    return false;
  }
  // c-ares 1.18 marks the sockets it asks servers on close-on-exec itself
  // (socket(), then FD_CLOEXEC), so a child started later inherits none:
  // Resolver.SocketsCloseOnExec pins it. The ones its address sort opens to
  // find source addresses are not, but are closed again within the call.
  channel_ = channel;
  return true;
}

void Resolver::Close() {
  if (channel_ == nullptr) return;
  // Calls back whatever query is left, with ARES_EDESTRUCTION, before it returns.
  ares_destroy(std::exchange(channel_, nullptr));
}

Result<std::vector<Address>> Resolver::Lookup(const std::string& host, std::uint16_t port,
                                              Clock::time_point deadline) {
  if (auto literal = address_literal(host, port)) return std::vector<Address>{*literal};
  if (is_loopback_name(host))
    return std::vector<Address>{*address_literal("127.0.0.1", port), *address_literal("::1", port)};
  Error no_such_host("lookup " + host + ": no such host");
  // A NUL would end the name c-ares reads early: another name than asked.
  if (host.empty() || host.find('\0') != std::string::npos) return no_such_host;
  if (PollTimeout(deadline) == 0) return Error(std::string(kHeadersTimeout));
  if (!Open()) return no_such_host;

  Answer answer;
  answer.port = port;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No service: c-ares would look a named one up through the name service
  // switch, and the port is ours to set anyway. No ARES_AI_ENVHOSTS: the host
  // table is /etc/hosts, never $CARES_HOSTS. A name beyond ASCII is asked as
  // written.
  ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, collect, &answer);
  while (!answer.done) {
    const int left = PollTimeout(deadline);
    if (left == 0 || !step(channel_, left, answer)) {
      // The query ends here, with the channel and any server connection it
      // had open; the next lookup makes a new one.
      Close();
      if (left == 0) return Error(std::string(kHeadersTimeout));
      return no_such_host;
    }
  }
  if (answer.status != ARES_SUCCESS || answer.addresses.empty()) return no_such_host;
  return std::move(answer.addresses);
}

}  // namespace tarmesh::http
