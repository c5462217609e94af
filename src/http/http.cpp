#include "http/http.h"

#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

#include "http/connection.h"
#include "http/cookies.h"
#include "http/exchange.h"
#include "http/gzip.h"
#include "http/libraries.h"
#include "http/resolve.h"
#include "http/rules.h"
#include "http/tls.h"
#include "url/url.h"
#include "util/ascii.h"
#include "util/quote.h"

namespace tarmesh::http {
namespace {

// The most a request head may hold; servers refuse larger ones anyway, and a
// request is refused before anything of it is sent.
constexpr std::size_t kMaxRequestHead = std::size_t{1} << 20;

bool has_body(const Request& request) {
  return !request.body.empty() || request.producer != nullptr || request.method == "POST" ||
         request.method == "PUT" || request.method == "PATCH";
}

std::int64_t now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// One hop of a send operation.
struct Hop {
  url::URL url;
  std::string method;
  bool with_body = false;
  bool redirected = false;  // not the first hop
  std::string referer;      // empty on the first hop and from https to http
};

Endpoint endpoint_of(const url::URL& target) {
  Endpoint endpoint{.tls = target.scheme == "https", .host = target.Hostname(), .port = target.Port()};
  if (endpoint.port.empty()) endpoint.port = endpoint.tls ? "443" : "80";
  return endpoint;
}

}  // namespace

// The client's state between requests (the cookie store, the trust store, the
// one kept connection) and the exchange running; shared with the response
// whose body it reads.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(Options options) : options_(std::move(options)) {}

  Result<std::unique_ptr<Response>> Send(const Request& request);
  Result<std::size_t> ReadBody(std::uint64_t generation, char* buffer, std::size_t capacity);
  void Close(std::uint64_t generation);

 private:
  Status CheckHop(const Hop& hop) const;
  Result<std::string> RequestHead(const Hop& hop, bool carry_sensitive) const;
  Status Exchange(const Hop& hop, const std::string& head);
  void StoreCookies(const Hop& hop);
  void Abandon();
  std::unique_ptr<Response> MakeResponse();

  Options options_;
  cookies::Jar jar_;
  Resolver resolver_;
  std::unique_ptr<TlsContext> tls_;           // made by the first https hop
  std::unique_ptr<Connection> idle_;          // the one connection kept for the next request
  std::unique_ptr<http::Exchange> exchange_;  // of the final reply being read

  // The operation running: its own copy of the request, so the caller's may go away.
  Request request_;
  Clock::time_point deadline_;
  bool discarded_ = false;  // the final reply's body is not read
  // Counts responses handed out; a response acts only while it is the current one.
  std::uint64_t generation_ = 0;
};

namespace {

// The raw bytes of the final reply's body, read on demand through the engine.
class RawBody final : public io::Source {
 public:
  RawBody(std::shared_ptr<Engine> engine, std::uint64_t generation)
      : engine_(std::move(engine)), generation_(generation) {}
  Result<std::size_t> Read(char* buffer, std::size_t capacity) override {
    return engine_->ReadBody(generation_, buffer, capacity);
  }
  Engine& engine() const { return *engine_; }
  std::uint64_t generation() const { return generation_; }

 private:
  std::shared_ptr<Engine> engine_;
  std::uint64_t generation_;
};

// The final reply; a gzip body is decompressed here, while it is read.
class OwnResponse final : public Response {
 public:
  OwnResponse(std::shared_ptr<Engine> engine, std::uint64_t generation, int status,
              std::vector<Header> headers, bool gzip)
      : raw_(std::move(engine), generation), status_(status), headers_(std::move(headers)) {
    if (gzip) gunzip_ = std::make_unique<GunzipSource>(raw_);
  }
  ~OwnResponse() override {
    gunzip_.reset();
    raw_.engine().Close(raw_.generation());
  }
  OwnResponse(const OwnResponse&) = delete;
  OwnResponse& operator=(const OwnResponse&) = delete;

  int status() const override { return status_; }
  const std::vector<Header>& headers() const override { return headers_; }
  io::Source& body() override {
    if (gunzip_ != nullptr) return *gunzip_;
    return raw_;
  }

 private:
  RawBody raw_;
  std::unique_ptr<GunzipSource> gunzip_;
  int status_;
  std::vector<Header> headers_;
};

}  // namespace

Result<std::unique_ptr<Response>> Engine::Send(const Request& request) {
  deadline_ = Clock::now() + options_.timeout;
  Abandon();
  request_ = request;
  auto parsed = url::Parse(request_.url);
  if (!parsed) return rules::SendError(request_.method, request_.url, parsed.error().text());
  Hop hop{.url = std::move(*parsed),
          .method = request_.method,
          .with_body = has_body(request_),
          .redirected = false,
          .referer = {}};
  const std::string initial_host = hop.url.Hostname();
  bool carry_sensitive = true;  // once dropped on the way, never restored
  for (int requests = 1;; ++requests) {
    if (Status ready = CheckHop(hop); !ready) {
      return rules::SendError(request_.method, hop.url.Redacted(), ready.error().text());
    }
    auto head = RequestHead(hop, carry_sensitive);
    if (!head) return rules::SendError(request_.method, hop.url.Redacted(), head.error().text());
    if (Status exchanged = Exchange(hop, *head); !exchanged) {
      return rules::SendError(request_.method, hop.url.Redacted(), exchanged.error().text());
    }
    StoreCookies(hop);
    const ReplyHead& reply = exchange_->head();
    const auto location = FindHeader(reply.headers, "Location");
    const auto redirect = rules::RedirectFor(reply.status, hop.method);
    if (!redirect || !location || location->empty()) {
      discarded_ = !request_.read_body;
      // A body nobody reads ends here; its connection stays only when complete.
      if (discarded_ && exchange_->DiscardBody()) idle_ = exchange_->Release();
      return MakeResponse();
    }
    const std::string target(*location);
    // The redirect's body is never needed.
    if (exchange_->DiscardBody()) idle_ = exchange_->Release();
    exchange_.reset();

    auto reference = url::Parse(target);
    if (!reference) {
      return rules::SendError(request_.method, hop.url.Redacted(),
                              "failed to parse Location header " + quote::Quoted(url::RedactText(target)) +
                                  ": " + reference.error().text());
    }
    if (requests >= rules::kMaxRequests) {
      return rules::SendError(request_.method, url::RedactText(target), "stopped after 10 redirects");
    }
    url::URL next = hop.url.ResolveReference(*reference);
    if (carry_sensitive && !rules::IsDomainOrSubdomain(next.Hostname(), initial_host))
      carry_sensitive = false;
    hop.redirected = true;
    hop.referer = rules::RefererFor(hop.url, next);
    hop.url = std::move(next);
    hop.method = redirect->method;
    hop.with_body = hop.with_body && redirect->keep_body;
  }
}

Status Engine::CheckHop(const Hop& hop) const {
  if (hop.url.scheme != "http" && hop.url.scheme != "https") {
    return Error("unsupported protocol scheme " + quote::Quoted(hop.url.scheme));
  }
  for (const Header& header : request_.headers) {
    if (Status valid = rules::CheckHeader(header); !valid) return valid;
  }
  if (hop.url.host.empty()) return Error("no Host in request URL");
  return rules::CheckHeader(Header{.name = "Host", .value = hop.url.host});
}

// The request line and the header lines, up to the empty line after them.
Result<std::string> Engine::RequestHead(const Hop& hop, bool carry_sensitive) const {
  const rules::HopHeaders facts{
      .redirected = hop.redirected,
      .carry_sensitive = carry_sensitive,
      .user = hop.url.user ? &*hop.url.user : nullptr,
      .referer = hop.referer,
      .stored_cookies =
          jar_.HeaderFor(ascii::ToLower(hop.url.Hostname()), hop.url.path, hop.url.scheme == "https", now()),
  };
  std::string head = hop.method;
  head += ' ';
  head += hop.url.RequestURI();
  head += " HTTP/1.1\r\nHost: ";
  head += hop.url.host;
  head += "\r\n";
  if (!options_.user_agent.empty()) head += "User-Agent: " + options_.user_agent + "\r\n";
  if (hop.with_body) {
    const std::uint64_t size =
        request_.producer != nullptr ? request_.producer->size() : request_.body.size();
    head += "Content-Length: " + std::to_string(size) + "\r\n";
  }
  for (const std::string& line : rules::ComposeHeaders(request_.headers, facts)) {
    head += line;
    head += "\r\n";
  }
  head += "\r\n";
  if (head.size() > kMaxRequestHead) {
    return Error("request header fields too large: " + std::to_string(head.size()) + " bytes, at most " +
                 std::to_string(kMaxRequestHead) + " can be sent");
  }
  return head;
}

// Sends the hop's request on the kept connection when it may serve it, else
// on a new one, and reads the reply's head. The request goes out once more,
// on a new connection, only when the kept one failed before a single byte of
// it was handed to the kernel: then the service cannot have seen it.
Status Engine::Exchange(const Hop& hop, const std::string& head) {
  const Endpoint endpoint = endpoint_of(hop.url);
  if (endpoint.tls && tls_ == nullptr) {
    auto made = TlsContext::New(options_.verify_tls);
    if (!made) return std::move(made).error();
    tls_ = std::move(*made);
  }
  const std::string_view body = hop.with_body ? std::string_view(request_.body) : std::string_view();
  BodyProducer* producer = hop.with_body ? request_.producer.get() : nullptr;
  for (bool again = true;; again = false) {
    std::unique_ptr<Connection> connection = std::move(idle_);
    const bool reused = connection != nullptr && connection->endpoint() == endpoint && connection->Idle();
    if (!reused) {
      connection.reset();
      auto opened = Connection::Open(endpoint, resolver_, tls_.get(), deadline_);
      if (!opened) return std::move(opened).error();
      connection = std::move(*opened);
    }
    exchange_ = std::make_unique<http::Exchange>(std::move(connection), reused);
    auto sent = exchange_->SendRequest(head, body, producer, deadline_);
    if (!sent) {
      exchange_.reset();
      if (sent.error().may_resend && again) continue;
      return Error(std::move(sent).error().cause);
    }
    Status read = exchange_->ReadHead(hop.method, deadline_);
    if (!read) exchange_.reset();
    return read;
  }
}

void Engine::StoreCookies(const Hop& hop) {
  const std::string host = ascii::ToLower(hop.url.Hostname());
  for (const Header& header : exchange_->head().headers) {
    if (rules::NameIs(header.name, "Set-Cookie")) jar_.Store(header.value, host, hop.url.path, now());
  }
}

std::unique_ptr<Response> Engine::MakeResponse() {
  ReplyHead& reply = exchange_->head();
  std::vector<Header> headers = std::move(reply.headers);
  const auto encoding = FindHeader(headers, "Content-Encoding");
  const bool gzip = rules::AsksForGzip(request_.headers) && encoding && rules::NameIs(*encoding, "gzip");
  if (gzip) {
    // The body is handed out decompressed: these two describe other bytes.
    std::erase_if(headers, [](const Header& header) {
      return rules::NameIs(header.name, "Content-Encoding") || rules::NameIs(header.name, "Content-Length");
    });
  }
  return std::make_unique<OwnResponse>(shared_from_this(), generation_, reply.status, std::move(headers),
                                       gzip);
}

Result<std::size_t> Engine::ReadBody(std::uint64_t generation, char* buffer, std::size_t capacity) {
  if (generation != generation_ || exchange_ == nullptr) return Error("read on a closed response body");
  if (discarded_) return Error("reply body not read: the request asked for the headers only");
  return exchange_->ReadBody(buffer, capacity, deadline_);
}

void Engine::Close(std::uint64_t generation) {
  if (generation == generation_) Abandon();
}

// Ends the current response: its connection is kept only when its body was read to the end.
void Engine::Abandon() {
  if (exchange_ != nullptr && !discarded_) {
    if (auto kept = exchange_->Release()) idle_ = std::move(kept);
  }
  exchange_.reset();
  discarded_ = false;
  ++generation_;
}

namespace {

class OwnClient final : public Client {
 public:
  explicit OwnClient(Options options) : engine_(std::make_shared<Engine>(std::move(options))) {}
  OwnClient(const OwnClient&) = delete;
  OwnClient& operator=(const OwnClient&) = delete;
  ~OwnClient() override {
    if (loading_.joinable()) loading_.join();
  }

  Result<std::unique_ptr<Response>> Send(const Request& request) override {
    if (loading_.joinable()) loading_.join();
    return engine_->Send(request);
  }

  // Start-up device 7 (bench/RESULTS.md). Loading libssl and libcrypto takes
  // longer than anything else a small https run does before its first
  // request; on another thread it overlaps with reading the input and running
  // a token generator. A failure is reported by the first https Send.
  void Prepare(std::string_view url) override {
    if (!kLoadingTakesLong || loading_.joinable() || !url.starts_with("https:")) return;
    try {
      loading_ = std::thread([] { (void)LoadOpenssl(); });
    } catch (const std::system_error&) {
      // No thread to spare: the first https Send loads the libraries itself.
    }
  }

 private:
  std::shared_ptr<Engine> engine_;
  std::thread loading_;
};

}  // namespace

std::unique_ptr<Client> NewClient(Options options) {
  return std::make_unique<OwnClient>(std::move(options));
}

std::optional<std::string_view> FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (rules::NameIs(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

}  // namespace tarmesh::http
