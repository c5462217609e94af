#include "http/http.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

#include <curl/curl.h>

#include "http/cookies.h"
#include "http/curl_api.h"
#include "http/failure.h"
#include "http/gzip.h"
#include "http/quirks.h"
#include "http/rules.h"
#include "http/transfer.h"
#include "http/trust.h"
#include "url/url.h"
#include "util/quote.h"

namespace tarmesh::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultCertDir = "/etc/ssl/certs";
constexpr std::size_t kLargeBody = std::size_t{1} << 20;
constexpr long kLargeUploadBuffer = 2L << 20;  // libcurl's maximum
// A request body below this size goes out in the same write as the request
// head (libcurl appends a body it holds whole and smaller than 64 KiB).
constexpr std::uint64_t kInlineBody = std::uint64_t{64} << 10;
// libcurl builds the whole request head in a buffer of at most 1 MiB.
constexpr std::size_t kMaxRequestHead = std::size_t{1} << 20;
// Room for the lines libcurl adds itself (request line, Host, User-Agent,
// Content-Length) beyond the URL and the header lines handed to it.
constexpr std::size_t kHeadReserve = 512;
// A libcurl header list, freed with the object.
class HeaderList {
 public:
  explicit HeaderList(const CurlApi* curl = nullptr) : curl_(curl) {}
  ~HeaderList() {
    if (list_ != nullptr) curl_->slist_free_all(list_);
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  HeaderList(HeaderList&& other) noexcept : curl_(other.curl_), list_(std::exchange(other.list_, nullptr)) {}
  HeaderList& operator=(HeaderList&& other) noexcept {
    std::swap(curl_, other.curl_);
    std::swap(list_, other.list_);
    return *this;
  }

  // Appends one line; false when out of memory.
  bool Add(const std::string& line) {
    curl_slist* next = curl_->slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlApi* curl_;
  curl_slist* list_ = nullptr;
};

// One hop of a send operation.
struct Hop {
  url::URL url;
  std::string method;
  bool with_body = false;
  bool redirected = false;  // not the first hop
  std::string referer;      // empty on the first hop and from https to http
};

bool HasBody(const Request& request) {
  return !request.body.empty() || request.producer != nullptr || request.method == "POST" ||
         request.method == "PUT" || request.method == "PATCH";
}

std::string DefaultPort(const url::URL& target) {
  std::string port = target.Port();
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  return port;
}

class Engine;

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

// The libcurl handles of one client and the transfer running on them. The easy
// handle is kept for the whole client, so its connections serve every request;
// the cookie store and the trust store are the client's own.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(Options options) : options_(std::move(options)) {}
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result<std::unique_ptr<Response>> Send(const Request& request);
  Result<std::size_t> ReadBody(std::uint64_t generation, char* buffer, std::size_t capacity);
  void Close(std::uint64_t generation);

 private:
  Status Setup();
  void Teardown();
  Status LoadTrust();
  template <class T>
  CURLcode Set(CURLoption option, T value) {
    return curl_->easy_setopt(easy_, option, value);
  }

  void InlineSmallBody();
  Status CheckHop(const Hop& hop) const;
  Status CheckHeadSize(const Hop& hop) const;
  CURLcode Start(const Hop& hop, bool carry_sensitive);
  HeaderList BuildHeaders(const Hop& hop, bool carry_sensitive) const;
  void StoreCookies(const Hop& hop);
  template <class Enough>
  void Drive(Enough enough);
  void CollectResult();
  void Finish(CURLcode result);
  void EndTransfer();
  void Abandon();
  std::string Describe(failure::Phase phase) const;
  std::unique_ptr<Response> MakeResponse();

  Options options_;
  const CurlApi* curl_ = nullptr;  // loaded by the first Send
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  cookies::Jar jar_;
  std::unique_ptr<trust::Store> trust_;  // loaded by the first verified https hop

  // The operation running: its own copy of the request, so the caller's may go away.
  Request request_;
  Clock::time_point deadline_;
  Transfer transfer_;
  HeaderList header_list_;  // in use by the running transfer
  std::string host_;        // the running hop's host and port, for error texts
  std::string port_;
  Sockets sockets_;  // the open connections' sockets
  // Counts responses handed out; a response acts only while it is the current one.
  std::uint64_t generation_ = 0;
};

Engine::~Engine() {
  Teardown();
}

void Engine::Teardown() {
  if (transfer_.running) curl_->multi_remove_handle(multi_, easy_);
  transfer_.running = false;
  if (easy_ != nullptr) curl_->easy_cleanup(easy_);
  if (multi_ != nullptr) curl_->multi_cleanup(multi_);
  easy_ = nullptr;
  multi_ = nullptr;
}

// All or nothing: a failure leaves no handle behind, and the next Send starts
// the set-up again from the beginning.
Status Engine::Setup() {
  if (easy_ != nullptr) return {};
  auto loaded = LoadCurl();
  if (!loaded) return std::move(loaded).error();
  curl_ = *loaded;
  easy_ = curl_->easy_init();
  multi_ = curl_->multi_init();
  if (easy_ == nullptr || multi_ == nullptr) {
    Teardown();
    return Error("cannot set up libcurl: out of memory");
  }

  // At most one idle connection is kept: one that was passed over for holding
  // unread bytes is closed once the transfer that replaced it ends.
  if (curl_->multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK) {
    Teardown();
    return Error("cannot set up libcurl: out of memory");
  }
  CURLcode code = CURLE_OK;
  const auto set = [&code](CURLcode result) {
    if (code == CURLE_OK) code = result;
  };
  set(Set(CURLOPT_ERRORBUFFER, error_buffer_));
  set(Set(CURLOPT_NOSIGNAL, 1L));
  set(Set(CURLOPT_PROTOCOLS_STR, "http,https"));
  set(Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(Set(CURLOPT_FOLLOWLOCATION, 0L));                // redirects are followed by Send's own loop
  set(quirks::UnlessUnknown(Set(CURLOPT_PROXY, "")));  // an empty proxy also silences the proxy variables
  set(quirks::UnlessUnknown(Set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED))));
  set(Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(Set(CURLOPT_SSL_ENABLE_ALPN, 0L));  // offering no protocol keeps servers from choosing HTTP/2
  set(Set(CURLOPT_SSLVERSION,
          static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)));
  // The trust store is the client's own (see LoadTrust): libcurl loads none.
  set(Set(CURLOPT_CAINFO, static_cast<const char*>(nullptr)));
  set(Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
  set(Set(CURLOPT_SSL_VERIFYPEER, options_.verify_tls ? 1L : 0L));
  set(Set(CURLOPT_SSL_VERIFYHOST, options_.verify_tls ? 2L : 0L));
  // Replies are handed over as they come; gzip is decoded by CurlResponse, and
  // the chunk framing, which libcurl still checks, is taken off by OnBody.
  set(Set(CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(Set(CURLOPT_HTTP_TRANSFER_DECODING, 0L));
  if (!options_.user_agent.empty()) set(Set(CURLOPT_USERAGENT, options_.user_agent.c_str()));
  set(Set(CURLOPT_PATH_AS_IS, 1L));  // the path goes out as the URL has it
  set(Set(CURLOPT_SOCKOPTFUNCTION, OnSocketCreated));
  set(Set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&sockets_)));
  set(Set(CURLOPT_CLOSESOCKETFUNCTION, OnSocketClosed));
  set(Set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&sockets_)));
  set(Set(CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket));
  set(Set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&transfer_)));
  set(Set(CURLOPT_PREREQFUNCTION, OnRequestStart));
  set(Set(CURLOPT_PREREQDATA, static_cast<void*>(&transfer_)));
  set(Set(CURLOPT_HEADERFUNCTION, OnHeader));
  set(Set(CURLOPT_HEADERDATA, &transfer_));
  set(Set(CURLOPT_WRITEFUNCTION, OnBody));
  set(Set(CURLOPT_WRITEDATA, &transfer_));
  if (code != CURLE_OK) {
    const std::string reason = curl_->easy_strerror(code);
    Teardown();
    return Error("cannot set up libcurl: " + reason);
  }
  return {};
}

// Verification trusts the certificates of SSL_CERT_FILE, when set, and the
// hashed directory SSL_CERT_DIR (by default the system's), as OpenSSL's own
// tools do. The file is parsed once per client, and the one store serves every
// connection; the directory is consulted only for the certificates a chain needs.
Status Engine::LoadTrust() {
  if (!options_.verify_tls || trust_ != nullptr) return {};
  auto ssl = LoadOpenssl();
  if (!ssl) return std::move(ssl).error();
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (dir == nullptr || *dir == '\0') {
    dir = nullptr;
    curl_->easy_getinfo(easy_, CURLINFO_CAPATH, &dir);
    if (dir == nullptr) dir = kDefaultCertDir;
  }
  auto store = trust::Load(**ssl, file != nullptr ? file : "", dir);
  if (!store) return std::move(store).error();
  CURLcode code = Set(CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  if (code == CURLE_OK) code = Set(CURLOPT_SSL_CTX_DATA, static_cast<void*>((*store)->get()));
  if (code != CURLE_OK) return Error(std::string("cannot set up libcurl: ") + curl_->easy_strerror(code));
  trust_ = std::move(*store);
  return {};
}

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

std::string LowerHost(std::string host) {
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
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

// libcurl writes the whole request head, and a body below 64 KiB with it, into
// one buffer of at most 1 MiB, and reports "out of memory" beyond it before
// sending anything. The size is checked first, so the error says what it is.
Status Engine::CheckHeadSize(const Hop& hop) const {
  std::size_t size = kHeadReserve + hop.method.size() + hop.url.String().size() + options_.user_agent.size();
  for (curl_slist* line = header_list_.get(); line != nullptr; line = line->next) {
    size += std::strlen(line->data) + 2;
  }
  if (hop.with_body && request_.producer == nullptr && request_.body.size() < kInlineBody) {
    size += request_.body.size();
  }
  if (size <= kMaxRequestHead) return {};
  return Error("request header fields too large: " + std::to_string(size) + " bytes, at most " +
               std::to_string(kMaxRequestHead) + " can be sent");
}

CURLcode Engine::Start(const Hop& hop, bool carry_sensitive) {
  transfer_ = Transfer{};
  transfer_.method = hop.method;
  transfer_.stop_at_headers = !request_.read_body;
  transfer_.curl = curl_;
  transfer_.easy = easy_;
  transfer_.error_buffer = error_buffer_;
  error_buffer_[0] = '\0';
  host_ = hop.url.Hostname();
  port_ = DefaultPort(hop.url);
  switch (quirks::NonAsciiName(host_, deadline_)) {
    case quirks::Outcome::Known:
      break;
    case quirks::Outcome::Unknown:
      return CURLE_COULDNT_RESOLVE_HOST;
    case quirks::Outcome::TimedOut:
      return CURLE_OPERATION_TIMEDOUT;
  }

  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  // libcurl reads a time limit of 0 as none at all.
  if (left <= 0) return CURLE_OPERATION_TIMEDOUT;

  header_list_ = BuildHeaders(hop, carry_sensitive);
  if (header_list_.get() == nullptr) return CURLE_OUT_OF_MEMORY;
  if (Status fits = CheckHeadSize(hop); !fits) {
    transfer_.refused = fits.error().text();
    return CURLE_SEND_ERROR;  // nothing was sent: Describe gives the refusal
  }
  transfer_.decoding = FindHeader(request_.headers, "Accept-Encoding") == std::nullopt &&
                       FindHeader(request_.headers, "Range") == std::nullopt;

  url::URL target = hop.url;
  target.user.reset();  // credentials go out only as the Authorization header built above
  const std::string target_text = target.String();

  CURLcode code = Set(CURLOPT_URL, target_text.c_str());
  const auto set = [&code](CURLcode result) {
    if (code == CURLE_OK) code = result;
  };
  set(Set(CURLOPT_HTTPHEADER, header_list_.get()));
  set(Set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(left, LONG_MAX))));
  set(Set(CURLOPT_NOBODY, 0L));
  set(Set(CURLOPT_FRESH_CONNECT, HoldsUnreadBytes(sockets_) ? 1L : 0L));
  if (hop.with_body && request_.producer != nullptr) {
    BodyProducer& producer = *request_.producer;
    producer.Rewind();
    set(Set(CURLOPT_POST, 1L));
    set(Set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr)));
    set(Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(producer.size())));
    set(Set(CURLOPT_READFUNCTION, OnUpload));
    set(Set(CURLOPT_READDATA, &producer));
    set(Set(CURLOPT_SEEKFUNCTION, OnUploadSeek));
    set(Set(CURLOPT_SEEKDATA, &producer));
    if (producer.size() > kLargeBody) set(Set(CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer));
  } else if (hop.with_body) {
    set(Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size())));
    set(Set(CURLOPT_POSTFIELDS, request_.body.data()));
    // Large bodies go out in large writes (libcurl's default is 64 KiB a
    // write); small ones keep the default buffer and its smaller allocation.
    if (request_.body.size() > kLargeBody) set(Set(CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer));
  } else {
    set(Set(CURLOPT_HTTPGET, 1L));
  }
  const bool plain = hop.with_body ? hop.method == "POST" : hop.method == "GET";
  if (hop.method == "HEAD") set(Set(CURLOPT_NOBODY, 1L));
  set(Set(CURLOPT_CUSTOMREQUEST, plain || hop.method == "HEAD" ? nullptr : hop.method.c_str()));
  if (code != CURLE_OK) return code;

  if (curl_->multi_add_handle(multi_, easy_) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  transfer_.running = true;
  return CURLE_OK;
}

template <class Enough>
void Engine::Drive(Enough enough) {
  while (!transfer_.done && !enough()) {
    int running = 0;
    const CURLMcode performed = curl_->multi_perform(multi_, &running);
    if (performed != CURLM_OK) {
      std::snprintf(error_buffer_, sizeof error_buffer_, "%s", curl_->multi_strerror(performed));
      Finish(CURLE_FAILED_INIT);
      return;
    }
    CollectResult();
    if (transfer_.done || enough()) return;
    // libcurl has its own limit for the transfer; this one also covers the
    // moments between its checks.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) {
      Finish(CURLE_OPERATION_TIMEDOUT);
      return;
    }
    curl_->multi_poll(multi_, nullptr, 0, static_cast<int>(std::min<long long>(left, INT_MAX)), nullptr);
  }
}

void Engine::CollectResult() {
  int queued = 0;
  while (CURLMsg* message = curl_->multi_info_read(multi_, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) Finish(message->data.result);
  }
}

void Engine::Finish(CURLcode result) {
  if (transfer_.running) curl_->multi_remove_handle(multi_, easy_);
  transfer_.running = false;
  transfer_.done = true;
  transfer_.result = transfer_.stopped_at_headers && result == CURLE_WRITE_ERROR ? CURLE_OK : result;
}

// Ends a transfer whose body is not wanted. Removing a transfer that has not
// finished closes its connection; a finished one has left it for reuse.
void Engine::EndTransfer() {
  if (transfer_.running) {
    curl_->multi_remove_handle(multi_, easy_);
    transfer_.running = false;
  }
  transfer_.done = true;
}

void Engine::Abandon() {
  if (transfer_.running) curl_->multi_remove_handle(multi_, easy_);
  transfer_ = Transfer{};
  header_list_ = HeaderList();
  ++generation_;
}

std::string Engine::Describe(failure::Phase phase) const {
  if (!transfer_.refused.empty()) return transfer_.refused;
  if (transfer_.chunk_line_too_large) {
    if (transfer_.dechunker.in_trailer()) {
      return "reply trailer fields too large: more than " + std::to_string(kMaxTrailerLine) +
             " bytes in one line";
    }
    return "reply chunk line too large: more than " + std::to_string(kMaxReplyHeaderLine) +
           " bytes in one line";
  }
  if (transfer_.head_too_large) {
    return "reply header fields too large: more than " + std::to_string(kMaxReplyHead) + " bytes in all or " +
           std::to_string(kMaxReplyHeaderLine) + " bytes in one line";
  }
  long os_errno = 0;
  if (easy_ != nullptr) curl_->easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  // A transfer that ended without headers and without an error was no HTTP reply.
  CURLcode code = transfer_.result == CURLE_OK ? CURLE_WEIRD_SERVER_REPLY : transfer_.result;
  std::string_view detail = error_buffer_;
  if (transfer_.resend_refused) {
    // The kept connection ended after the request went out: what ended it is the cause.
    code = transfer_.lost_detail.empty() ? CURLE_GOT_NOTHING : CURLE_RECV_ERROR;
    os_errno = transfer_.lost_errno;
    detail = transfer_.lost_detail;
  }
  if (code == CURLE_OUT_OF_MEMORY && phase == failure::Phase::AwaitingHeaders) {
    // Our own limits on the request head lie below libcurl's, so what overflowed
    // its buffers is the reply's head (a line beyond libcurl's 100 KiB).
    return "reply header fields too large: more than " + std::to_string(kMaxReplyHeaderLine) +
           " bytes in one line";
  }
  return failure::Describe(failure::Facts{.code = code,
                                          .phase = phase,
                                          .os_errno = static_cast<int>(os_errno),
                                          .detail = detail,
                                          .host = host_,
                                          .port = port_});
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

class CurlClient final : public Client {
 public:
  explicit CurlClient(Options options) : engine_(std::make_shared<Engine>(std::move(options))) {}
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;
  ~CurlClient() override {
    if (loading_.joinable()) loading_.join();
  }

  Result<std::unique_ptr<Response>> Send(const Request& request) override { return engine_->Send(request); }

  // Loading the shared libraries takes longer than anything else a small run
  // does before its first request; on another thread it overlaps with reading
  // the input and running a token generator. A failure is reported by the
  // first Send, which waits for the loading to finish.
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
