#include "http/http.h"

#include <cstdint>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

#include <curl/curl.h>

#include "http/curl_api.h"
#include "http/engine.h"
#include "http/failure.h"
#include "http/gzip.h"
#include "http/quirks.h"
#include "http/rules.h"
#include "http/transfer.h"
#include "url/url.h"
#include "util/quote.h"

namespace tarmesh::http {
namespace {

bool HasBody(const Request& request) {
  return !request.body.empty() || request.producer != nullptr || request.method == "POST" ||
         request.method == "PUT" || request.method == "PATCH";
}

// The raw bytes of the final reply's body, read on demand through the engine.
class RawBody final : public io::Source {
 public:
  RawBody(std::shared_ptr<Engine> engine, std::uint64_t generation)
      : engine_(std::move(engine)), generation_(generation) {}
  Result<std::size_t> Read(char* buffer, std::size_t capacity) override;

  Engine& engine() const { return *engine_; }
  std::uint64_t generation() const { return generation_; }

 private:
  std::shared_ptr<Engine> engine_;
  std::uint64_t generation_;
};

// The final reply; its body reads drive the engine's transfer further. A gzip
// body is decompressed here, while it is read.
class CurlResponse final : public Response {
 public:
  CurlResponse(std::shared_ptr<Engine> engine, std::uint64_t generation, int status,
               std::vector<Header> headers, bool gzip)
      : raw_(std::move(engine), generation), status_(status), headers_(std::move(headers)) {
    if (gzip) gunzip_ = std::make_unique<GunzipSource>(raw_);
  }
  ~CurlResponse() override;
  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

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

std::string LowerHost(std::string host) {
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

Result<std::unique_ptr<Response>> Engine::Send(const Request& request) {
  deadline_ = Clock::now() + options_.timeout;
  Abandon();
  request_ = request;
  auto parsed = url::Parse(request_.url);
  if (!parsed) return rules::SendError(request_.method, request_.url, parsed.error().text());
  Hop hop{.url = std::move(*parsed),
          .method = request_.method,
          .with_body = HasBody(request_),
          .redirected = false,
          .referer = {}};
  InlineSmallBody();
  if (Status ready = Setup(); !ready) {
    return rules::SendError(request_.method, hop.url.Redacted(), ready.error().text());
  }

  const std::string initial_host = hop.url.Hostname();
  bool carry_sensitive = true;  // once dropped on the way, never restored
  for (int requests = 1;; ++requests) {
    if (Status ready = CheckHop(hop); !ready) {
      return rules::SendError(request_.method, hop.url.Redacted(), ready.error().text());
    }
    if (hop.url.scheme == "https") {
      // OpenSSL is set up by the first https request, not by libcurl's set-up.
      if (auto ssl = LoadOpenssl(); !ssl) {
        return rules::SendError(request_.method, hop.url.Redacted(), ssl.error().text());
      }
      if (Status trusted = LoadTrust(); !trusted) {
        return rules::SendError(request_.method, hop.url.Redacted(),
                                failure::Describe(failure::Facts{.code = CURLE_SSL_CACERT_BADFILE,
                                                                 .phase = failure::Phase::AwaitingHeaders,
                                                                 .os_errno = 0,
                                                                 .detail = trusted.error().text(),
                                                                 .host = {},
                                                                 .port = {}}));
      }
    }
    if (const CURLcode started = Start(hop, carry_sensitive); started != CURLE_OK) {
      Finish(started);
    } else {
      Drive([this] { return transfer_.headers_complete; });
    }
    if (!transfer_.headers_complete && !quirks::ToleratesContentLength(transfer_, error_buffer_)) {
      return rules::SendError(request_.method, hop.url.Redacted(), Describe(failure::Phase::AwaitingHeaders));
    }
    StoreCookies(hop);
    // A body nobody reads ends here; its connection stays only when complete.
    if (transfer_.discard_body) EndTransfer();
    if (!FollowsRedirect(transfer_)) return MakeResponse();

    const std::string location(*FindHeader(transfer_.headers, "Location"));
    auto reference = url::Parse(location);
    if (!reference) {
      return rules::SendError(request_.method, hop.url.Redacted(),
                              "failed to parse Location header " + quote::Quoted(url::RedactText(location)) +
                                  ": " + reference.error().text());
    }
    if (requests >= rules::kMaxRequests) {
      return rules::SendError(request_.method, url::RedactText(location), "stopped after 10 redirects");
    }
    const auto redirect = rules::RedirectFor(transfer_.status, hop.method);
    url::URL next = hop.url.ResolveReference(*reference);
    if (carry_sensitive && !rules::IsDomainOrSubdomain(next.Hostname(), initial_host)) {
      carry_sensitive = false;
    }
    hop.redirected = true;
    hop.referer = rules::RefererFor(hop.url, next);
    hop.url = std::move(next);
    hop.method = redirect->method;
    hop.with_body = hop.with_body && redirect->keep_body;
  }
}

// A produced body small enough to go out with the request head is made here,
// whole: libcurl then sends head and body in one write (one TLS record, one
// segment) instead of the head first and the body from the producer after it.
// A producer that ends early stays one: the request then never completes,
// instead of going out with a shorter body as if it were whole.
void Engine::InlineSmallBody() {
  if (request_.producer == nullptr || request_.producer->size() >= kInlineBody) return;
  std::string body = ProduceAll(*request_.producer);
  if (body.size() != request_.producer->size()) return;
  request_.body = std::move(body);
  request_.producer.reset();
}

Status Engine::CheckHop(const Hop& hop) const {
  if (hop.url.scheme != "http" && hop.url.scheme != "https") {
    return Error("unsupported protocol scheme " + quote::Quoted(hop.url.scheme));
  }
  for (const Header& header : request_.headers) {
    if (Status valid = rules::CheckHeader(header); !valid) return valid;
  }
  if (hop.url.host.empty()) return Error("no Host in request URL");
  return {};
}

void Engine::StoreCookies(const Hop& hop) {
  const std::string host = LowerHost(hop.url.Hostname());
  for (const Header& header : transfer_.headers) {
    if (rules::NameIs(header.name, "Set-Cookie")) jar_.Store(header.value, host, hop.url.path, Now());
  }
}

HeaderList Engine::BuildHeaders(const Hop& hop, bool carry_sensitive) const {
  const rules::HopHeaders facts{
      .redirected = hop.redirected,
      .carry_sensitive = carry_sensitive,
      .user = hop.url.user ? &*hop.url.user : nullptr,
      .referer = hop.referer,
      .stored_cookies =
          jar_.HeaderFor(LowerHost(hop.url.Hostname()), hop.url.path, hop.url.scheme == "https", Now()),
  };
  HeaderList list(curl_);
  for (const std::string& line : rules::ComposeHeaders(request_.headers, facts)) {
    if (!list.Add(line)) return HeaderList(curl_);
  }
  return list;
}

std::unique_ptr<Response> Engine::MakeResponse() {
  std::vector<Header> headers = std::move(transfer_.headers);
  const auto encoding = FindHeader(headers, "Content-Encoding");
  const bool gzip = transfer_.decoding && encoding && rules::NameIs(*encoding, "gzip");
  if (gzip) {
    // The body is handed out decompressed: these two describe other bytes.
    std::erase_if(headers, [](const Header& header) {
      return rules::NameIs(header.name, "Content-Encoding") || rules::NameIs(header.name, "Content-Length");
    });
  }
  return std::make_unique<CurlResponse>(shared_from_this(), generation_, transfer_.status, std::move(headers),
                                        gzip);
}

Result<std::size_t> Engine::ReadBody(std::uint64_t generation, char* buffer, std::size_t capacity) {
  if (generation != generation_) return Error("read on a closed response body");
  Transfer& transfer = transfer_;
  if (transfer.discard_body) return Error("reply body not read: the request asked for the headers only");
  if (transfer.pending_read < transfer.pending.size()) {
    // Up to `capacity` bytes from `pending_read` on; no terminator is added.
    const std::size_t count = transfer.pending.copy(buffer, capacity, transfer.pending_read);
    transfer.pending_read += count;
    if (transfer.pending_read == transfer.pending.size()) {
      transfer.pending.clear();
      transfer.pending_read = 0;
    }
    return count;
  }
  if (!transfer.done) {
    transfer.sink = buffer;
    transfer.sink_capacity = capacity;
    transfer.sink_filled = 0;
    if (transfer.paused) {
      // libcurl hands over the bytes it held at once, then reads on.
      transfer.paused = false;
      if (const CURLcode resumed = curl_->easy_pause(easy_, CURLPAUSE_CONT); resumed != CURLE_OK) {
        Finish(resumed);
      }
    }
    Drive([&transfer] { return transfer.sink_filled > 0; });
    const std::size_t count = transfer.sink_filled;
    transfer.sink = nullptr;
    transfer.sink_capacity = 0;
    transfer.sink_filled = 0;
    if (count > 0) return count;
  }
  if (transfer.result == CURLE_OK) return std::size_t{0};
  return Error(Describe(failure::Phase::ReadingBody));
}

void Engine::Close(std::uint64_t generation) {
  // Abandoning a transfer in the middle of its body closes its connection.
  if (generation == generation_) Abandon();
}

Result<std::size_t> RawBody::Read(char* buffer, std::size_t capacity) {
  return engine_->ReadBody(generation_, buffer, capacity);
}

CurlResponse::~CurlResponse() {
  gunzip_.reset();
  raw_.engine().Close(raw_.generation());
}

namespace {

class CurlClient final : public Client {
 public:
  explicit CurlClient(Options options) : engine_(std::make_shared<Engine>(std::move(options))) {}
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;
  ~CurlClient() override {
    if (loading_.joinable()) loading_.join();
  }

  Result<std::unique_ptr<Response>> Send(const Request& request) override { return engine_->Send(request); }

  // Start-up device 7 (bench/RESULTS.md: 0.71 of the time of a token-mode run
  // without it). Loading the shared libraries takes longer than anything else
  // a small run does before its first request; on another thread it overlaps
  // with reading the input and running a token generator. A failure is
  // reported by the first Send, which waits for the loading to finish.
  void Prepare() override {
    if (!kLoadCurlTakesLong || loading_.joinable()) return;
    try {
      loading_ = std::thread([] { (void)LoadCurl(); });
    } catch (const std::system_error&) {
      // No thread to spare: the first Send loads the library itself.
    }
  }

 private:
  std::shared_ptr<Engine> engine_;
  std::thread loading_;
};

}  // namespace

std::string ProduceAll(BodyProducer& producer) {
  producer.Rewind();
  std::string body(static_cast<std::size_t>(producer.size()), '\0');
  std::size_t filled = 0;
  while (filled < body.size()) {
    const std::size_t count = producer.Produce(body.data() + filled, body.size() - filled);
    if (count == 0) break;
    filled += count;
  }
  body.resize(filled);
  return body;
}

std::unique_ptr<Client> NewClient(Options options) {
  return std::make_unique<CurlClient>(std::move(options));
}

std::optional<std::string_view> FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (rules::NameIs(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

}  // namespace tarmesh::http
