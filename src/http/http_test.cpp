// The transport in the process, against HTTP servers on threads of this test: requests, redirects,
// credentials, cookies, deadlines, connection reuse and no second send. End to end (the only place
// the standalone binary runs): tests/test_transport.py, tests/test_faults.py and tests/test_nginx.py.
#include "http/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace tarmesh::http {
namespace {

using std::chrono::milliseconds;

// A request as the test server received it. Header values keep trailing blanks,
// so the tests see exactly what the client wrote.
struct Received {
  std::string method;
  std::string target;
  std::string version;
  std::vector<Header> headers;
  std::string body;
  int connection = 0;  // the number of the connection that carried it, from 1

  std::optional<std::string> header(std::string_view name) const {
    const auto value = FindHeader(headers, name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const Header& h : headers) n += FindHeader({h}, name) ? 1 : 0;
    return n;
  }
};

// How the server answers one request.
struct Answer {
  std::string head;  // status line and header lines, blank line included
  std::string body;
  milliseconds delay{0};    // before anything is written
  milliseconds trickle{0};  // between two body bytes
  bool close = false;       // close the connection afterwards
  bool stall = false;       // after writing, keep the connection silent until the server stops
};

Answer reply(int status, std::vector<Header> headers = {}, std::string body = "") {
  Answer answer;
  answer.head = "HTTP/1.1 " + std::to_string(status) + " Reply\r\n";
  if (!FindHeader(headers, "Content-Length")) {
    headers.push_back({"Content-Length", std::to_string(body.size())});
  }
  for (const Header& h : headers) answer.head += h.name + ": " + h.value + "\r\n";
  answer.head += "\r\n";
  answer.body = std::move(body);
  return answer;
}

Answer raw(std::string bytes) {
  Answer answer;
  answer.head = std::move(bytes);
  answer.close = true;
  return answer;
}

// An HTTP/1.1 server on 127.0.0.1 in threads of its own: each connection is
// served request after request (keep-alive) with what `handler` returns. It
// stops, and wakes every waiting answer, when destroyed.
class TestServer {
 public:
  using Handler = std::function<Answer(const Received&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    wake_.notify_all();
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& worker : workers_) worker.join();
    close(listen_fd_);
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

  std::vector<Received> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void AcceptLoop() {
    while (true) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        close(fd);
        return;
      }
      open_.push_back(fd);
      const int id = ++connections_;
      workers_.emplace_back([this, fd, id] { Serve(fd, id); });
    }
  }

  void Serve(int fd, int id) {
    std::string buffer;
    while (auto request = ReadRequest(fd, buffer)) {
      request->connection = id;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      const Answer answer = handler_(*request);
      if (!Write(fd, answer) || answer.close) break;
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    close(fd);
  }

  static std::optional<Received> ReadRequest(int fd, std::string& buffer) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(fd, buffer)) return std::nullopt;
    }
    Received request;
    std::string_view head(buffer.data(), end);
    std::size_t line_end = head.find("\r\n");
    const std::string_view start = head.substr(0, line_end);
    const std::size_t first = start.find(' ');
    const std::size_t second = start.rfind(' ');
    request.method = start.substr(0, first);
    request.target = start.substr(first + 1, second - first - 1);
    request.version = start.substr(second + 1);
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      const std::string_view line = head.substr(0, line_end);
      const std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      request.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    buffer.erase(0, end + 4);
    const auto length = request.header("Content-Length");
    const std::size_t size = length ? std::stoul(*length) : 0;
    while (buffer.size() < size) {
      if (!Fill(fd, buffer)) return std::nullopt;
    }
    request.body = buffer.substr(0, size);
    buffer.erase(0, size);
    return request;
  }

  static bool Fill(int fd, std::string& buffer) {
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  static bool Send(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits `time` unless the server stops first; false when it stops.
  bool Wait(milliseconds time) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, time, [this] { return stopping_; });
  }

  bool Write(int fd, const Answer& answer) {
    if (answer.delay.count() > 0 && !Wait(answer.delay)) return false;
    if (!Send(fd, answer.head)) return false;
    if (answer.trickle.count() == 0) {
      if (!Send(fd, answer.body)) return false;
    } else {
      for (const char byte : answer.body) {
        if (!Send(fd, std::string_view(&byte, 1)) || !Wait(answer.trickle)) return false;
      }
    }
    if (answer.stall) Wait(std::chrono::hours(1));
    return true;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<int> open_;
  int connections_ = 0;
  std::vector<Received> requests_;
};

Options test_options(milliseconds timeout = kSendTimeLimit) {
  Options options;
  options.timeout = timeout;
  options.user_agent = "tarmesh-test/1";
  return options;
}

Request post(std::string url, std::vector<Header> headers = {}, std::string body = "",
             bool read_body = true) {
  return Request{.method = "POST",
                 .url = std::move(url),
                 .headers = std::move(headers),
                 .body = std::move(body),
                 .producer = {},
                 .read_body = read_body};
}

// The whole body, and the text of the read error that ended it, if any.
std::string read_all(Response& response) {
  std::string text;
  char buffer[7];  // small, so replies arrive in several reads
  while (true) {
    auto n = response.body().Read(buffer, sizeof buffer);
    if (!n) return text + "[read error: " + n.error().text() + "]";
    if (*n == 0) return text;
    text.append(buffer, *n);
  }
}

// What a failure once the request went out adds to its cause.
constexpr std::string_view kMaySent = "; the request was sent, so the service may have created the event";

// The error of a send to `url` that failed with `cause` once the request went out.
std::string sent_and_failed(const std::string& url, std::string_view cause) {
  std::string text = "Post \"" + url + "\": ";
  text += cause;
  text += kMaySent;
  return text;
}

std::string send_error(Client& client, const Request& request) {
  auto response = client.Send(request);
  return response ? "no error, status " + std::to_string((*response)->status()) : response.error().text();
}

TEST(HttpSend, WritesOneHttp11RequestWithTheTransportHeaders) {
  TestServer server([](const Received&) {
    return reply(201, {{"Content-Type", "application/json"}}, R"({"id":"e-1","success":1})");
  });
  auto client = NewClient(test_options());
  const Request request = post(server.url("/zel/tarMesh/events"),
                               {{"Content-Type", "application/json"},
                                {"Authorization", " \tToken abc \t"},
                                {"X-Empty", "  "},
                                {"Content-Length", "999"}},
                               R"({"a":1})");
  auto response = client->Send(request);
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ((*response)->status(), 201);
  EXPECT_EQ(FindHeader((*response)->headers(), "content-type"), "application/json");
  EXPECT_EQ(read_all(**response), R"({"id":"e-1","success":1})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Received& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/zel/tarMesh/events");
  EXPECT_EQ(got.version, "HTTP/1.1");
  EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(got.header("User-Agent"), "tarmesh-test/1");
  EXPECT_EQ(got.header("Content-Length"), "7");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Authorization"), "Token abc");
  EXPECT_EQ(got.header("X-Empty"), "");
  EXPECT_EQ(got.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(got.body, R"({"a":1})");
  for (const char* absent : {"Accept", "Expect", "Referer", "Cookie", "Transfer-Encoding"}) {
    EXPECT_EQ(got.count(absent), 0) << absent;
  }
  EXPECT_EQ(got.count("Content-Length"), 1);
}

TEST(HttpSend, PostsLargeBodiesWithoutWaitingForContinue) {
  TestServer server([](const Received&) { return reply(201, {}, "{}"); });
  auto client = NewClient(test_options());
  std::string body = "{\"pad\":\"" + std::string(3 << 20, 'x') + "\"}";
  auto response = client->Send(post(server.url("/events"), {}, body));
  ASSERT_TRUE(response.ok()) << response.error().text();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].count("Expect"), 0);
  EXPECT_EQ(requests[0].count("Content-Type"), 0);  // none set, and no form type added
  EXPECT_EQ(requests[0].body, body);
}

TEST(HttpSend, FollowsEachRedirectStatus) {
  struct Case {
    int status;
    std::string method;
    bool body;
  };
  const Case cases[] = {{301, "GET", false},
                        {302, "GET", false},
                        {303, "GET", false},
                        {307, "POST", true},
                        {308, "POST", true}};
  for (const Case& c : cases) {
    TestServer server([&c](const Received& r) {
      if (r.target == "/a") return reply(c.status, {{"Location", "/b?x=1"}, {"Set-Cookie", "hop=1"}});
      return reply(200, {}, "final");
    });
    auto client = NewClient(test_options());
    const std::string first = server.url("/a");
    auto response = client->Send(
        post(first, {{"Content-Type", "application/json"}, {"Referer", "http://caller.example/"}},
             R"({"k":"v"})"));
    ASSERT_TRUE(response.ok()) << response.error().text();
    EXPECT_EQ((*response)->status(), 200);
    EXPECT_EQ(read_all(**response), "final");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << c.status;
    const Received& next = requests[1];
    EXPECT_EQ(next.target, "/b?x=1");
    EXPECT_EQ(next.method, c.method) << c.status;
    EXPECT_EQ(next.body, c.body ? R"({"k":"v"})" : "") << c.status;
    EXPECT_EQ(next.header("Content-Length"), c.body ? std::optional<std::string>("9") : std::nullopt)
        << c.status;
    EXPECT_EQ(next.header("Content-Type"), "application/json") << c.status;
    EXPECT_EQ(next.header("Cookie"), "hop=1") << c.status;
    EXPECT_EQ(requests[0].header("Referer"), "http://caller.example/");
    EXPECT_EQ(next.header("Referer"), first) << c.status;  // the redirect's own replaces the caller's
    EXPECT_EQ(next.count("Referer"), 1) << c.status;
  }
}

// Hands out a known text a few bytes at a time, counting its rewinds.
class PieceProducer final : public BodyProducer {
 public:
  explicit PieceProducer(std::string text) : text_(std::move(text)) {}
  std::uint64_t size() const override { return text_.size(); }
  void Rewind() override {
    next_ = 0;
    ++rewinds;
  }
  std::size_t Produce(char* buffer, std::size_t capacity) override {
    const std::size_t count = text_.copy(buffer, std::min<std::size_t>(capacity, 3), next_);
    next_ += count;
    return count;
  }
  int rewinds = 0;

 private:
  std::string text_;
  std::size_t next_ = 0;
};

TEST(HttpSend, ProducesTheBodyAgainForEachHopThatKeepsIt) {
  struct Case {
    std::size_t size;
    int min_rewinds;  // a body below 64 KiB is made once, whole, and sent with the head of every hop
  };
  for (const Case& c : {Case{5000, 1}, Case{70000, 3}}) {
    TestServer server([](const Received& r) {
      if (r.target == "/a") return reply(308, {{"Location", "/b"}});
      if (r.target == "/b") return reply(307, {{"Location", "/c"}});
      return reply(201, {}, "made");
    });
    auto client = NewClient(test_options());
    const std::string document = R"({"event":")" + std::string(c.size, 'x') + R"("})";
    auto producer = std::make_shared<PieceProducer>(document);
    Request request = post(server.url("/a"), {{"Content-Type", "application/json"}});
    request.producer = producer;
    auto response = client->Send(request);
    ASSERT_TRUE(response.ok()) << response.error().text();
    EXPECT_EQ(read_all(**response), "made");
    response->reset();
    // A plain body afterwards is not taken from the producer of the request before.
    auto plain = client->Send(post(server.url("/c"), {}, "{}"));
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    EXPECT_EQ(read_all(**plain), "made");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u) << c.size;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(requests[i].method, "POST") << c.size << " " << i;
      EXPECT_EQ(requests[i].body, document) << c.size << " " << i;
      EXPECT_EQ(requests[i].header("Content-Length"), std::to_string(document.size())) << c.size << " " << i;
    }
    EXPECT_EQ(requests[3].body, "{}");
    EXPECT_GE(producer->rewinds, c.min_rewinds) << c.size;
  }
}

// Claims more bytes than it hands out, as a faulty producer would.
class ShortProducer final : public BodyProducer {
 public:
  std::uint64_t size() const override { return 100; }
  void Rewind() override { given_ = false; }
  std::size_t Produce(char* buffer, std::size_t capacity) override {
    if (given_) return 0;
    given_ = true;
    return std::string(50, 's').copy(buffer, capacity);
  }

 private:
  bool given_ = false;
};

TEST(HttpSend, ABodyThatEndsEarlyIsNeverSentAsWhole) {
  TestServer server([](const Received&) { return reply(201, {}, "made"); });
  // The server waits for the bytes that never come: the send ends at its limit.
  auto client = NewClient(test_options(milliseconds(300)));
  Request request = post(server.url("/a"), {{"Content-Type", "application/json"}});
  request.producer = std::make_shared<ShortProducer>();
  auto response = client->Send(request);
  EXPECT_FALSE(response.ok());
  for (const Received& received : server.requests()) {
    EXPECT_NE(received.header("Content-Length"), "50");
  }
}

TEST(HttpSend, MakesAtMostTenRequests) {
  struct Case {
    int final_hop;  // the hop that answers 200; past the limit: none does
    std::string error;
  };
  const Case cases[] = {{9, ""}, {10, "Post \"/r10\": stopped after 10 redirects"}};
  for (const Case& c : cases) {
    TestServer server([&c](const Received& r) {
      const int hop = r.target == "/start" ? 0 : std::stoi(r.target.substr(2));
      if (hop == c.final_hop) return reply(200, {}, "done");
      return reply(302, {{"Location", "/r" + std::to_string(hop + 1)}});
    });
    auto client = NewClient(test_options());
    auto response = client->Send(post(server.url("/start"), {}, "x"));
    EXPECT_EQ(response.ok() ? "" : response.error().text(), c.error);
    EXPECT_EQ(server.requests().size(), 10u);
  }
}

TEST(HttpSend, ReturnsARedirectWithoutLocation) {
  const std::vector<Header> cases[] = {{}, {{"Location", ""}}};
  for (const auto& headers : cases) {
    TestServer server([&headers](const Received&) { return reply(302, headers, "stay"); });
    auto client = NewClient(test_options());
    auto response = client->Send(post(server.url("/a"), {}, "x"));
    ASSERT_TRUE(response.ok()) << response.error().text();
    EXPECT_EQ((*response)->status(), 302);
    EXPECT_EQ(read_all(**response), "stay");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(HttpSend, FailsOnBadRedirectTargets) {
  TestServer server([](const Received& r) {
    if (r.target == "/unparsable") return reply(302, {{"Location", "http://[::1"}});
    return reply(307, {{"Location", "ftp://127.0.0.1/file"}});
  });
  auto client = NewClient(test_options());
  const std::pair<std::string, std::string> cases[] = {
      {"/unparsable",
       "Post \"" + server.url("/unparsable") +
           "\": failed to parse Location header \"http://[::1\": parse \"http://[::1\": missing ']' "
           "in host"},
      {"/ftp", "Post \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& [path, error] : cases) EXPECT_EQ(send_error(*client, post(server.url(path))), error);
}

TEST(HttpSend, CarriesCredentialsOnlyWithinTheFirstHost) {
  struct Stop {
    std::string host;
    int server;  // 0 or 1: two servers, so that the port changes
  };
  struct Case {
    std::vector<Stop> hops;
    std::vector<bool> carried;  // per hop
  };
  const Case cases[] = {
      {{{"127.0.0.1", 0}, {"127.0.0.1", 1}}, {true, true}},  // the port does not matter
      {{{"localhost", 0}, {"api.localhost", 0}, {"LOCALHOST", 1}}, {true, true, true}},
      {{{"127.0.0.1", 0}, {"localhost", 0}, {"127.0.0.1", 0}}, {true, false, false}},
      {{{"api.localhost", 0}, {"localhost", 0}}, {true, false}},
  };
  for (const Case& c : cases) {
    // Every hop redirects to the next stop; the last one answers 200.
    std::vector<std::string> bases;
    const auto handler = [&bases](const Received& r) {
      const std::size_t hop = std::stoul(r.target.substr(5));
      if (hop + 1 == bases.size()) return reply(200);
      return reply(307, {{"Location", bases[hop + 1] + "/hop/" + std::to_string(hop + 1)}});
    };
    TestServer servers[] = {TestServer(handler), TestServer(handler)};
    for (const Stop& stop : c.hops) bases.push_back(servers[stop.server].url("", stop.host));
    auto client = NewClient(test_options());
    const Request request = post(bases[0] + "/hop/0",
                                 {{"Authorization", "Token secret"},
                                  {"Cookie", "caller=1"},
                                  {"Cookie2", "$Version=1"},
                                  {"WWW-Authenticate", "Basic"},
                                  {"X-Other", "kept"}},
                                 "body");
    auto response = client->Send(request);
    ASSERT_TRUE(response.ok()) << response.error().text();
    std::vector<Received> all = servers[0].requests();
    const auto more = servers[1].requests();
    all.insert(all.end(), more.begin(), more.end());
    ASSERT_EQ(all.size(), c.hops.size());
    for (std::size_t hop = 0; hop < c.hops.size(); ++hop) {
      const std::string target = "/hop/" + std::to_string(hop);
      const auto got =
          std::find_if(all.begin(), all.end(), [&](const Received& r) { return r.target == target; });
      ASSERT_NE(got, all.end()) << target;
      const bool carried = c.carried[hop];
      EXPECT_EQ(got->header("Authorization").has_value(), carried) << bases[hop];
      EXPECT_EQ(got->header("Cookie").has_value(), carried) << bases[hop];
      EXPECT_EQ(got->header("Cookie2").has_value(), carried) << bases[hop];
      EXPECT_EQ(got->header("WWW-Authenticate").has_value(), carried) << bases[hop];
      EXPECT_EQ(got->header("X-Other"), "kept") << bases[hop];
      EXPECT_EQ(got->body, "body") << bases[hop];
    }
  }
}

TEST(HttpSend, SendsBasicCredentialsFromTheUrl) {
  TestServer server([](const Received& r) {
    if (r.target == "/a") return reply(308, {{"Location", "/b"}});
    return reply(200);
  });
  const std::string base = "http://vosk:pa%20ss@127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::vector<Header> headers;
    std::string authorization;
  };
  const Case cases[] = {
      {{}, "Basic dm9zazpwYSBzcw=="},
      {{{"Authorization", "Token own"}}, "Token own"},
  };
  for (const Case& c : cases) {
    auto client = NewClient(test_options());
    auto response = client->Send(post(base + "/a", c.headers, "x"));
    ASSERT_TRUE(response.ok()) << response.error().text();
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    const Received& first = requests[requests.size() - 2];
    const Received& second = requests.back();
    EXPECT_EQ(first.header("Authorization"), c.authorization);
    EXPECT_EQ(second.header("Authorization"), c.authorization);  // the relative Location keeps the user
    EXPECT_EQ(second.header("Referer"), server.url("/a"));       // without the user information
  }
}

TEST(HttpSend, KeepsCookiesForLaterRequests) {
  TestServer server([](const Received& r) {
    if (r.target == "/zel/tarMesh/login")
      return reply(200, {{"Set-Cookie", "session=s1; HttpOnly"}}, "<html>");
    return reply(201, {}, "{}");
  });
  auto client = NewClient(test_options());
  auto login = client->Send(post(server.url("/zel/tarMesh/login"), {}, "password=p&username=u", false));
  ASSERT_TRUE(login.ok()) << login.error().text();
  login->reset();
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/zel/tarMesh/events", "session=s1; caller=1"},
      {"/zel/other", "caller=1"},  // outside the cookie's default path /zel/tarMesh
  };
  for (const auto& [path, cookie] : cases) {
    auto response = client->Send(post(server.url(path), {{"Cookie", "caller=1"}}, "{}"));
    ASSERT_TRUE(response.ok()) << response.error().text();
    const Received got = server.requests().back();
    EXPECT_EQ(got.header("Cookie"), cookie) << path;
    EXPECT_EQ(got.count("Cookie"), 1) << path;
  }
}

TEST(HttpSend, DecompressesGzipBodies) {
  const std::string compressed(
      "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\xAB\x56\xCA\x4C\x51\xB2\x52\x4A\xAF\xD2\x35\x54\xD2\x51\x2A"
      "\x2E"
      "\x4D\x4E\x4E\x2D\x2E\x56\xB2\x32\xAC\x05\x00\xA1\x0A\x88\x2D\x19\x00\x00\x00",
      45);
  TestServer server([&compressed](const Received&) {
    return reply(201, {{"Content-Encoding", "GZIP"}, {"Content-Type", "application/json"}}, compressed);
  });
  struct Case {
    std::vector<Header> headers;
    std::string body;
    bool encoding_headers;
  };
  const Case cases[] = {
      {{}, R"({"id":"gz-1","success":1})", false},
      {{{"Accept-Encoding", "gzip"}}, compressed, true},  // the caller asked: it decodes
  };
  for (const Case& c : cases) {
    auto client = NewClient(test_options());
    auto response = client->Send(post(server.url("/e"), c.headers, "{}"));
    ASSERT_TRUE(response.ok()) << response.error().text();
    EXPECT_EQ(read_all(**response), c.body);
    const auto& headers = (*response)->headers();
    EXPECT_EQ(FindHeader(headers, "Content-Encoding").has_value(), c.encoding_headers);
    EXPECT_EQ(FindHeader(headers, "Content-Length").has_value(), c.encoding_headers);
    EXPECT_EQ(FindHeader(headers, "Content-Type"), "application/json");
    EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "gzip");
  }
}

// An empty Content-Length tells no length: the body runs to the close, for a
// reply nobody reads (whose connection then cannot serve the next request)
// and for one that is read alike.
TEST(HttpSend, AnEmptyContentLengthIsABodyOfUnknownLength) {
  TestServer server([](const Received& r) {
    Answer answer = reply(r.target == "/zel/tarMesh/login" ? 200 : 201,
                          {{"Set-Cookie", "session=s2"}, {"Content-Length", ""}}, "{\"id\":\"e-1\"}");
    answer.close = r.target != "/zel/tarMesh/login";
    answer.stall = !answer.close;  // the login's body never ends; nobody waits for it
    return answer;
  });
  auto client = NewClient(test_options());
  auto login = client->Send(post(server.url("/zel/tarMesh/login"), {}, "x", false));
  ASSERT_TRUE(login.ok()) << login.error().text();
  EXPECT_EQ((*login)->status(), 200);
  EXPECT_EQ(read_all(**login), "[read error: reply body not read: the request asked for the headers only]");
  login->reset();

  auto event = client->Send(post(server.url("/zel/tarMesh/events"), {}, "{}"));
  ASSERT_TRUE(event.ok()) << event.error().text();
  EXPECT_EQ(read_all(**event), "{\"id\":\"e-1\"}");
  EXPECT_EQ(server.requests().back().header("Cookie"), "session=s2");
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpSend, SkipsInterimReplies) {
  TestServer server([](const Received&) {
    return raw(
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-Interim: 1\r\n\r\n"
        "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Folded: a\r\n  b\r\n\r\nok");
  });
  auto client = NewClient(test_options());
  auto response = client->Send(post(server.url("/e"), {}, "{}"));
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ((*response)->status(), 201);
  EXPECT_FALSE(FindHeader((*response)->headers(), "X-Interim"));
  EXPECT_EQ(FindHeader((*response)->headers(), "X-Folded"), "a b");
  EXPECT_EQ(read_all(**response), "ok");
}

TEST(HttpSend, OneDeadlineCoversHeadersAndBody) {
  TestServer server([](const Received& r) {
    Answer answer = reply(201, {}, "{\"id\":\"slow\"}");
    if (r.target == "/late") answer.delay = std::chrono::seconds(30);
    if (r.target == "/trickle") answer.trickle = std::chrono::seconds(30);
    return answer;
  });
  auto client = NewClient(test_options(milliseconds(1000)));
  EXPECT_EQ(send_error(*client, post(server.url("/late"), {}, "{}")),
            sent_and_failed(server.url("/late"),
                            "deadline exceeded (client time limit exceeded while awaiting headers)"));

  auto response = client->Send(post(server.url("/trickle"), {}, "{}"));
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(read_all(**response),
            "{[read error: deadline exceeded (client time limit or cancellation while reading body)]");
}

TEST(HttpSend, ReportsNetworkFailures) {
  int closed_port = 0;
  {
    TestServer gone([](const Received&) { return reply(200); });
    closed_port = gone.port();
  }
  TestServer server([](const Received& r) {
    if (r.target == "/nothing") return raw("");
    return raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  });
  auto client = NewClient(test_options());
  const std::string refused = "127.0.0.1:" + std::to_string(closed_port);
  const std::pair<std::string, std::string> cases[] = {
      {"http://" + refused + "/x",
       "Post \"http://" + refused + "/x\": connect " + refused + ": connection refused"},
      {"http://vosk:secret@" + refused + "/x",
       "Post \"http://vosk:***@" + refused + "/x\": connect " + refused + ": connection refused"},
      {server.url("/nothing"),
       sent_and_failed(server.url("/nothing"), "server closed the connection without replying")},
  };
  for (const auto& [url, error] : cases) EXPECT_EQ(send_error(*client, post(url, {}, "{}")), error);

  auto truncated = client->Send(post(server.url("/short"), {}, "{}"));
  ASSERT_TRUE(truncated.ok()) << truncated.error().text();
  EXPECT_EQ(read_all(**truncated), "abc[read error: unexpected EOF]");
}

TEST(HttpSend, RefusesBadRequestsBeforeConnecting) {
  TestServer server([](const Received&) { return reply(201); });
  auto client = NewClient(test_options());
  const std::string events = server.url("/zel/tarMesh/events");
  struct Case {
    Request request;
    std::string error;
  };
  const Case cases[] = {
      {post(events, {{"Authorization", "Token abc\r"}}, "{}"),
       "Post \"" + events + "\": invalid header field value for \"Authorization\""},
      {post(events, {{"X-Bad", "a\nInjected: 1"}}, "{}"),
       "Post \"" + events + "\": invalid header field value for \"X-Bad\""},
      {post(events, {{"Bad Name", "v"}}, "{}"),
       "Post \"" + events + "\": invalid header field name \"Bad Name\""},
      {post("ftp://127.0.0.1/x"), "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {post("localhost:8042/zel/tarMesh/login"),
       "Post \"localhost:8042/zel/tarMesh/login\": unsupported protocol scheme \"localhost\""},
      {post("zel/tarMesh/login"), "Post \"zel/tarMesh/login\": unsupported protocol scheme \"\""},
      {post("http:///zel/tarMesh/login"), "Post \"http:///zel/tarMesh/login\": no Host in request URL"},
  };
  for (const Case& c : cases) EXPECT_EQ(send_error(*client, c.request), c.error);
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpSend, ClosesAbandonedBodies) {
  TestServer server([](const Received& r) {
    if (r.target == "/big") return reply(200, {}, std::string(1 << 20, 'b'));
    return reply(201, {}, "small");
  });
  auto client = NewClient(test_options());
  auto big = client->Send(post(server.url("/big"), {}, "{}"));
  ASSERT_TRUE(big.ok()) << big.error().text();
  char buffer[10];
  ASSERT_TRUE((*big)->body().Read(buffer, sizeof buffer).ok());

  // A new request ends the old transfer; the old body can no longer be read.
  auto small = client->Send(post(server.url("/small"), {}, "{}"));
  ASSERT_TRUE(small.ok()) << small.error().text();
  auto stale = (*big)->body().Read(buffer, sizeof buffer);
  EXPECT_EQ(stale.ok() ? "read" : stale.error().text(), "read on a closed response body");
  big->reset();
  EXPECT_EQ(read_all(**small), "small");
}

TEST(HttpSend, ReusesTheConnectionOfAFinishedReply) {
  TestServer server([](const Received&) { return reply(201, {}, "{}"); });
  auto client = NewClient(test_options());
  for (int i = 0; i < 2; ++i) {
    auto response = client->Send(post(server.url("/e"), {}, "{}"));
    ASSERT_TRUE(response.ok()) << response.error().text();
    EXPECT_EQ(read_all(**response), "{}");
  }
  EXPECT_EQ(server.connections(), 1);
}

// The kept connection ends after the service read the whole second request:
// its bytes were handed over, so it is never sent once more on a new connection.
TEST(HttpSend, NeverSendsARequestTwiceAfterItsBytesWereWritten) {
  TestServer server([](const Received& r) {
    if (r.target == "/login") return reply(200);
    return raw(r.target == "/partial" ? "HTTP/1.1 201 Cre" : "");
  });
  auto client = NewClient(test_options());
  for (const std::string_view target : {"/event", "/partial"}) {
    auto login = client->Send(post(server.url("/login"), {}, "u=1", false));
    ASSERT_TRUE(login.ok()) << login.error().text();
    const std::string url = server.url(target);
    EXPECT_EQ(send_error(*client, post(url, {}, "{\"n\":1}")),
              sent_and_failed(url, "server closed the connection without replying"));
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[1].target, "/event");
  EXPECT_EQ(requests[1].connection, requests[0].connection);  // it went out on the kept connection
  EXPECT_EQ(requests[3].target, "/partial");
  EXPECT_EQ(server.connections(), 2);  // and no connection was opened to send it again
}

// Bytes behind a complete reply, beyond what one read takes with it (16 KiB),
// stay in the socket: the connection is not used for the next request.
TEST(HttpSend, PassesOverAConnectionHoldingUnreadBytes) {
  TestServer server([](const Received& r) {
    if (r.target != "/login") return reply(201, {}, "{}");
    Answer answer =
        reply(200, {}, std::string(16384 - reply(200, {}, std::string(16000, 'x')).head.size(), 'x'));
    answer.head +=
        answer.body + "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    answer.body.clear();
    return answer;
  });
  auto client = NewClient(test_options());
  auto login = client->Send(post(server.url("/login"), {}, "u=1", false));
  ASSERT_TRUE(login.ok()) << login.error().text();
  auto event = client->Send(post(server.url("/event"), {}, "{}"));
  ASSERT_TRUE(event.ok()) << event.error().text();
  EXPECT_EQ((*event)->status(), 201);
  EXPECT_EQ(read_all(**event), "{}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_NE(requests[1].connection, requests[0].connection);
}

}  // namespace
}  // namespace tarmesh::http
