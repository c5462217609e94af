// Name lookup against a fake name server on 127.0.0.1 (UDP, and TCP for truncated answers): answers,
// missing names, a server that never answers, the deadline, the host table, close-on-exec sockets.
// End to end, under the system's own configuration, in tests/test_lookup.py.
#include "http/resolve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/test_support.h"
#include "util/fd.h"
#include "util/sys.h"

namespace tarmesh::http {
namespace {

using std::chrono::milliseconds;
using namespace std::string_literals;

// How the fake server answers a name it holds; a name it does not hold is answered NXDOMAIN.
enum class Way {
  Answer,    // with the name's addresses (none: the name exists, without an address of that type)
  Truncate,  // over UDP with TC set and nothing else; in full over TCP
  Fail,      // SERVFAIL
  Ignore,    // never
};

struct Name {
  Way way;
  std::vector<std::string> a;     // IPv4 addresses, in the order answered
  std::vector<std::string> aaaa;  // IPv6 addresses
};

// A name server on 127.0.0.1, UDP and TCP on one port, serving `names` from a
// thread until it is destroyed (or, left running, for at most 30 seconds).
// Each time a question comes it also notes whether the other sockets of this
// process, the resolver's, are close-on-exec.
class FakeNameServer {
 public:
  explicit FakeNameServer(std::map<std::string, Name> names) : names_(std::move(names)) {
    for (int attempt = 0; attempt < 20 && !udp_.valid(); ++attempt) Bind();
    if (!udp_.valid()) ADD_FAILURE() << "no port for UDP and TCP: " << std::strerror(errno);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeNameServer() {
    stop_ = true;
    thread_.join();
  }
  FakeNameServer(const FakeNameServer&) = delete;
  FakeNameServer& operator=(const FakeNameServer&) = delete;

  // The servers string for Resolver.
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }
  // "<type> <name> <udp|tcp>" for each question, in order.
  std::vector<std::string> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }
  // The resolver's sockets seen while questions came, and those among them a child would inherit.
  std::pair<int, int> resolver_sockets() const {
    std::lock_guard lock(mutex_);
    return {sockets_seen_, inheritable_};
  }

 private:
  void Bind() {
    sys::Fd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (::bind(tcp.get(), raw, size) != 0 || ::listen(tcp.get(), 8) != 0) return;
    if (::getsockname(tcp.get(), raw, &size) != 0) return;
    sys::Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(udp.get(), raw, size) != 0) return;  // that port is taken for UDP: try another
    port_ = ntohs(address.sin_port);
    tcp_ = std::move(tcp);
    udp_ = std::move(udp);
  }

  void Serve() {
    struct Connection {
      sys::Fd fd;
      std::string pending;
    };
    std::vector<Connection> connections;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!stop_ && Clock::now() < until) {
      std::vector<pollfd> polled = {{udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
      for (const Connection& c : connections) polled.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      if ((polled[0].revents & POLLIN) != 0) {
        char query[512];
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        auto* raw = reinterpret_cast<sockaddr*>(&peer);
        const ssize_t got = ::recvfrom(udp_.get(), query, sizeof query, 0, raw, &size);
        const std::string reply = got > 0 ? Answer(std::string(query, got), false) : "";
        if (!reply.empty()) ::sendto(udp_.get(), reply.data(), reply.size(), 0, raw, size);
      }
      if ((polled[1].revents & POLLIN) != 0) {
        sys::Fd accepted(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (accepted.valid()) {
          own_.insert(accepted.get());
          connections.push_back({std::move(accepted), ""});
        }
      }
      for (std::size_t i = 2; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        Connection& c = connections[i - 2];
        char buffer[512];
        const ssize_t got = ::read(c.fd.get(), buffer, sizeof buffer);
        if (got <= 0) {
          own_.erase(c.fd.get());
          c.fd.reset();
          continue;
        }
        c.pending.append(buffer, got);
        // Each message over TCP comes after its length in two bytes.
        while (c.pending.size() >= 2) {
          const std::size_t length =
              (static_cast<unsigned char>(c.pending[0]) << 8) | static_cast<unsigned char>(c.pending[1]);
          if (c.pending.size() < 2 + length) break;
          const std::string reply = Answer(c.pending.substr(2, length), true);
          c.pending.erase(0, 2 + length);
          const std::string framed = {static_cast<char>(reply.size() >> 8), static_cast<char>(reply.size())};
          if (!reply.empty()) {
            EXPECT_TRUE(sys::WriteAll(c.fd.get(), framed + reply));
          }
        }
      }
      std::erase_if(connections, [](const Connection& c) { return !c.fd.valid(); });
    }
  }

  // The reply to `query`, empty for none.
  std::string Answer(const std::string& query, bool tcp) {
    // The header's twelve bytes, then the question: its labels, its type and its class.
    std::size_t at = 12;
    std::string name;
    while (at < query.size() && query[at] != 0) {
      const std::size_t length = static_cast<unsigned char>(query[at]);
      if (!name.empty()) name += '.';
      name += query.substr(at + 1, length);
      at += 1 + length;
    }
    if (at + 5 > query.size()) return "";
    const int type =
        (static_cast<unsigned char>(query[at + 1]) << 8) | static_cast<unsigned char>(query[at + 2]);
    const std::string question = query.substr(12, at + 5 - 12);
    NoteQuestion(std::string(type == 28 ? "AAAA " : "A ") + name + (tcp ? " tcp" : " udp"));

    const auto found = names_.find(name);
    const Way way = found == names_.end() ? Way::Answer : found->second.way;
    if (way == Way::Ignore) return "";
    const bool truncate = way == Way::Truncate && !tcp;
    std::vector<std::string> records;
    if (found != names_.end() && !truncate) {
      const int family = type == 28 ? AF_INET6 : AF_INET;
      for (const std::string& text : type == 28 ? found->second.aaaa : found->second.a) {
        char bytes[16];
        EXPECT_EQ(::inet_pton(family, text.c_str(), bytes), 1) << text;
        const std::size_t size = family == AF_INET6 ? 16 : 4;
        // The name as a pointer to the question's, type, class IN, a minute to live, the address.
        records.push_back(std::string("\xC0\x0C\x00", 3) + static_cast<char>(type) +
                          std::string("\x00\x01", 2) + std::string("\x00\x00\x00\x3C\x00", 5) +
                          static_cast<char>(size) + std::string(bytes, size));
      }
    }
    const char rcode = found == names_.end() ? 3 : 0;                                        // NXDOMAIN
    const char flags = static_cast<char>(0x80 | (truncate ? 0x02 : 0) | (query[2] & 0x01));  // QR, TC, RD
    std::string reply = query.substr(0, 2) + flags + static_cast<char>(0x80 | rcode) +
                        std::string("\x00\x01\x00", 3) + static_cast<char>(records.size()) +
                        std::string(4, '\0') + question;
    for (const std::string& record : records) reply += record;
    return reply;
  }

  void NoteQuestion(std::string question) {
    int seen = 0;
    int inheritable = 0;
    for (const int fd : test_support::OpenDescriptors()) {
      if (fd == udp_.get() || fd == tcp_.get() || own_.count(fd) != 0) continue;
      char target[64] = {};
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
      if (std::string_view(target).substr(0, 7) != "socket:") continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0) continue;  // closed meanwhile
      ++seen;
      if ((flags & FD_CLOEXEC) == 0) ++inheritable;
    }
    std::lock_guard lock(mutex_);
    questions_.push_back(std::move(question));
    sockets_seen_ += seen;
    inheritable_ += inheritable;
  }

  const std::map<std::string, Name> names_;
  sys::Fd udp_;
  sys::Fd tcp_;
  std::uint16_t port_ = 0;
  std::set<int> own_;  // the connections accepted, known to the server's thread alone
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> questions_;
  int sockets_seen_ = 0;
  int inheritable_ = 0;
  std::thread thread_;
};

// "127.0.0.1:80" or "[::1]:80"; "?" for anything not of its family's size.
std::string text(const Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.storage.ss_family == AF_INET && address.size == sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address.storage.ss_family == AF_INET6 && address.size == sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "?";
}

// The addresses as text, or the error's text.
std::vector<std::string> texts(const Result<std::vector<Address>>& found) {
  if (!found) return {"error: " + found.error().text()};
  std::vector<std::string> texts;
  for (const Address& address : *found) texts.push_back(text(address));
  return texts;
}

std::string timeout_text() {
  return "error: " + std::string(kHeadersTimeout);
}

// The names every test's server holds.
std::map<std::string, Name> names() {
  const std::vector<std::string> none;
  return {
      {"v4.test", {Way::Answer, {"127.0.0.3", "127.0.0.2"}, none}},
      {"v6.test", {Way::Answer, none, {"2001:db8::2", "2001:db8::1"}}},
      {"both.test", {Way::Answer, {"127.0.0.2"}, {"2001:db8::1"}}},
      {"big.test", {Way::Truncate, {"127.0.0.9", "127.0.0.8", "127.0.0.7"}, none}},
      {"ex\xC3\xA4mple.test", {Way::Answer, {"127.0.0.4"}, none}},
      {"nodata.test", {Way::Answer, none, none}},
      {"failing.test", {Way::Fail, none, none}},
      {"silent.test", {Way::Ignore, none, none}},
  };
}

// Long waits between tries, in both dialects: c-ares 1.18 reads the first pair (milliseconds and
// tries), later releases and the C library the second (seconds and attempts).
constexpr std::string_view kPatient = "options retrans:30000 retry:2 timeout:30 attempts:2\n";

// A resolv.conf of `content` and a resolver that reads it and asks `server`.
struct Configured {
  explicit Configured(const FakeNameServer& server, std::string_view content = kPatient)
      : resolver(dir.Write("resolv.conf", content), server.servers()) {}
  test_support::TempDir dir;
  Resolver resolver;
};

Clock::time_point in(milliseconds time) {
  return Clock::now() + time;
}

TEST(ResolverPollTimeout, RoundsUpAndEndsAtZero) {
  const auto now = Clock::now();
  EXPECT_EQ(PollTimeout(now - milliseconds(1)), 0);
  EXPECT_EQ(PollTimeout(now), 0);
  EXPECT_EQ(PollTimeout(Clock::now() + std::chrono::seconds(10)), 10000);
  EXPECT_EQ(PollTimeout(Clock::time_point::max()), INT_MAX);
}

TEST(Resolver, LiteralsAreReturnedWithoutALookup) {
  FakeNameServer server(names());
  Configured configured(server);
  const struct {
    std::string host;
    std::vector<std::string> want;
  } cases[] = {
      {"127.0.0.1", {"127.0.0.1:8042"}},
      {"192.0.2.200", {"192.0.2.200:8042"}},
      {"::1", {"[::1]:8042"}},
      {"2001:DB8::A", {"[2001:db8::a]:8042"}},
      {"::ffff:192.0.2.1", {"[::ffff:192.0.2.1]:8042"}},
  };
  for (const auto& c : cases) {
    // A deadline already past: a literal needs no time at all.
    EXPECT_EQ(texts(configured.resolver.Lookup(c.host, 8042, Clock::now() - milliseconds(1))), c.want)
        << c.host;
  }
  EXPECT_EQ(server.questions(), std::vector<std::string>{});
}

// What TLS sends no server name for and checks as an address, not a name.
TEST(Resolver, AddressLiteralsAreTheAddressFormsOnly) {
  for (const char* literal : {"127.0.0.1", "::1", "2001:db8::8a2e:370:7334", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(IsAddressLiteral(literal)) << literal;
  }
  for (const char* name : {"localhost", "1.2.3", "127.0.0.1.", "[::1]", "01.2.3.4", ""}) {
    EXPECT_FALSE(IsAddressLiteral(name)) << name;
  }
}

TEST(Resolver, NamesGetTheirAddressesInTheOrderAnswered) {
  FakeNameServer server(names());
  Configured configured(server);
  const struct {
    std::string host;
    std::uint16_t port;
    std::vector<std::string> want;
  } cases[] = {
      {"v4.test", 80, {"127.0.0.3:80", "127.0.0.2:80"}},
      {"v6.test", 443, {"[2001:db8::2]:443", "[2001:db8::1]:443"}},
      {"big.test", 8042, {"127.0.0.9:8042", "127.0.0.8:8042", "127.0.0.7:8042"}},  // over TCP
      {"ex\xC3\xA4mple.test", 1, {"127.0.0.4:1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(configured.resolver.Lookup(c.host, c.port, in(milliseconds(5000)))), c.want) << c.host;
  }
  const auto questions = server.questions();
  for (const char* asked : {"A big.test udp", "A big.test tcp", "A ex\xC3\xA4mple.test udp"}) {
    EXPECT_NE(std::find(questions.begin(), questions.end(), asked), questions.end()) << asked;
  }
}

TEST(Resolver, BothFamiliesComeBack) {
  FakeNameServer server(names());
  Configured configured(server);
  const auto found = texts(configured.resolver.Lookup("both.test", 80, in(milliseconds(5000))));
  // Which family goes first is c-ares' choice (by the routes it finds); both are there.
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
            (std::set<std::string>{"127.0.0.2:80", "[2001:db8::1]:80"}));
  EXPECT_EQ(found.size(), 2U);
}

TEST(Resolver, NamesWithoutAddressesAreNoSuchHost) {
  FakeNameServer server(names());
  Configured configured(server);
  const struct {
    std::string host;
    std::string want;
  } cases[] = {
      {"missing.test", "error: lookup missing.test: no such host"},  // NXDOMAIN
      {"nodata.test", "error: lookup nodata.test: no such host"},    // the name, without an address
      {"failing.test", "error: lookup failing.test: no such host"},  // SERVFAIL
      {"", "error: lookup : no such host"},
      {"v4.test\0.evil"s, "error: lookup v4.test\0.evil: no such host"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(configured.resolver.Lookup(c.host, 80, in(milliseconds(5000)))), std::vector{c.want})
        << c.host;
  }
}

TEST(Resolver, AServerThatNeverAnswersEndsAtTheDeadline) {
  FakeNameServer server(names());
  Configured configured(server);
  const auto before = test_support::OpenDescriptors();
  const auto start = Clock::now();
  const auto found = configured.resolver.Lookup("silent.test", 80, start + milliseconds(300));
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(texts(found), std::vector{timeout_text()});
  EXPECT_EQ(test_support::OpenDescriptors(), before);  // the channel went with the query
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(400));
  EXPECT_NE(server.questions(), std::vector<std::string>{});
  // The same resolver looks up again, on a new channel.
  EXPECT_EQ(texts(configured.resolver.Lookup("v4.test", 80, in(milliseconds(5000)))),
            (std::vector<std::string>{"127.0.0.3:80", "127.0.0.2:80"}));
}

TEST(Resolver, AResolverThatGivesUpIsNoSuchHost) {
  FakeNameServer server(names());
  // One try of 200 ms, read from the configuration: c-ares' own limit, well before the deadline.
  Configured configured(server, "options retrans:200 retry:1\n");
  const auto start = Clock::now();
  EXPECT_EQ(texts(configured.resolver.Lookup("silent.test", 80, start + milliseconds(5000))),
            std::vector<std::string>{"error: lookup silent.test: no such host"});
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(200));
  EXPECT_LT(elapsed, milliseconds(1000));
}

TEST(Resolver, ADeadlineAlreadyPastAsksNothing) {
  FakeNameServer server(names());
  Configured configured(server);
  EXPECT_EQ(texts(configured.resolver.Lookup("v4.test", 80, Clock::now())), std::vector{timeout_text()});
  EXPECT_EQ(server.questions(), std::vector<std::string>{});
}

// "localhost" and the names below it are this machine, without a question
// (RFC 6761 section 6.3); a name that only looks like one is asked.
TEST(Resolver, LocalhostNamesAreTheLoopbackAddresses) {
  FakeNameServer server(names());
  Configured configured(server);
  for (const char* name : {"localhost", "api.localhost", "LOCALHOST.", "a.b.LocalHost"}) {
    EXPECT_EQ(texts(configured.resolver.Lookup(name, 8042, in(milliseconds(5000)))),
              (std::vector<std::string>{"127.0.0.1:8042", "[::1]:8042"}))
        << name;
  }
  EXPECT_EQ(server.questions(), std::vector<std::string>{});
  for (const char* name : {"notlocalhost", "localhost.test"}) {
    EXPECT_EQ(texts(configured.resolver.Lookup(name, 80, in(milliseconds(5000)))),
              std::vector<std::string>{std::string("error: lookup ") + name + ": no such host"})
        << name;
  }
  EXPECT_NE(server.questions(), std::vector<std::string>{});
}

TEST(Resolver, ReadsNoHostTableButTheSystems) {
  FakeNameServer server(names());
  Configured configured(server);
  // c-ares reads this file in place of /etc/hosts for a lookup that asks it to.
  const test_support::ScopedEnv hosts("CARES_HOSTS",
                                      configured.dir.Write("hosts", "127.0.0.1 tm-hosts.test\n").c_str());
  EXPECT_EQ(texts(configured.resolver.Lookup("tm-hosts.test", 80, in(milliseconds(5000)))),
            std::vector<std::string>{"error: lookup tm-hosts.test: no such host"});
}

TEST(Resolver, SocketsCloseOnExec) {
  // Over UDP, and over TCP after a truncated answer.
  for (const std::string host : {"v4.test", "big.test"}) {
    FakeNameServer server(names());
    Configured configured(server);
    EXPECT_TRUE(configured.resolver.Lookup(host, 80, in(milliseconds(5000)))) << host;
    const auto [seen, inheritable] = server.resolver_sockets();
    EXPECT_GT(seen, 0) << host;
    EXPECT_EQ(inheritable, 0) << host;
  }
}

}  // namespace
}  // namespace tarmesh::http
