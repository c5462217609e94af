#include "http/http.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <curl/curl.h>

#include "http/curl_api.h"
#include "http/failure.h"
#include "http/rules.h"
#include "url/url.h"
#include "util/quote.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultCertDir = "/etc/ssl/certs";
constexpr std::size_t kLargeBody = std::size_t{1} << 20;
constexpr long kLargeUploadBuffer = 2L << 20;  // libcurl's maximum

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

// What the callbacks learn about the transfer running on the easy handle.
struct Transfer {
  // Set before the transfer starts.
  std::string method;            // of this hop: decides whether a reply is followed
  bool stop_at_headers = false;  // end the transfer once the final headers are in
  bool decoding = false;         // libcurl decompresses the body

  // The reply. Interim (1xx) header blocks are dropped.
  int status = 0;
  std::vector<Header> headers;
  bool headers_complete = false;
  bool stopped_at_headers = false;  // ended on purpose: its write error is no failure

  // Body bytes go straight into the buffer of a waiting read; what does not fit
  // waits in `pending`.
  char* sink = nullptr;
  std::size_t sink_capacity = 0;
  std::size_t sink_filled = 0;
  std::string pending;
  std::size_t pending_read = 0;

  // The end of the transfer.
  bool running = false;  // attached to the multi handle
  bool done = false;
  CURLcode result = CURLE_OK;
};

// One hop of a send operation.
struct Hop {
  url::URL url;
  std::string method;
  bool with_body = false;
  bool redirected = false;  // not the first hop
  std::string referer;      // empty on the first hop and from https to http
};

// True when the finished header block is a redirect that will be followed (or
// that fails the operation): its body is never needed.
bool FollowsRedirect(const Transfer& transfer) {
  if (!rules::RedirectFor(transfer.status, transfer.method)) return false;
  const auto location = FindHeader(transfer.headers, "Location");
  return location && !location->empty();
}

// "HTTP/1.1 200 OK" -> 200; 0 when the line is no status line.
int ParseStatus(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

void AddHeaderLine(Transfer& transfer, std::string_view line) {
  if ((line.front() == ' ' || line.front() == '\t') && !transfer.headers.empty()) {
    // An obsolete folded continuation line belongs to the previous value.
    std::string& value = transfer.headers.back().value;
    value += ' ';
    value += rules::TrimValue(line);
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  transfer.headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(rules::TrimValue(line.substr(colon + 1)))});
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  // Trailers of a chunked body come after the final block; they are not kept.
  if (transfer.headers_complete) return length;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    transfer.status = ParseStatus(line);
    transfer.headers.clear();
    return length;
  }
  if (!line.empty()) {
    AddHeaderLine(transfer, line);
    return length;
  }
  // A blank line ends a header block; an interim reply is followed by another.
  if (transfer.status >= 100 && transfer.status < 200) return length;
  transfer.headers_complete = true;
  if (transfer.stop_at_headers || FollowsRedirect(transfer)) {
    // Returning less than given ends the transfer at once, without its body.
    transfer.stopped_at_headers = true;
    return 0;
  }
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  size_t direct = 0;
  if (transfer.sink != nullptr) {
    direct = std::min(length, transfer.sink_capacity - transfer.sink_filled);
    std::memcpy(transfer.sink + transfer.sink_filled, data, direct);
    transfer.sink_filled += direct;
  }
  transfer.pending.append(data + direct, length - direct);
  return length;
}

// Feeds libcurl the produced body of the running request.
size_t OnUpload(char* buffer, size_t size, size_t count, void* user) {
  return static_cast<BodyProducer*>(user)->Produce(buffer, size * count);
}

// libcurl asks to go back when it sends the body again on a fresh connection.
int OnUploadSeek(void* user, curl_off_t offset, int origin) {
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<BodyProducer*>(user)->Rewind();
  return CURL_SEEKFUNC_OK;
}

bool HasBody(const Request& request) {
  return !request.body.empty() || request.producer != nullptr || request.method == "POST" ||
         request.method == "PUT" || request.method == "PATCH";
}

// Headers the transport writes itself from the request; a caller's copy is ignored.
bool OwnedByTransport(std::string_view name) {
  return rules::NameIs(name, "Host") || rules::NameIs(name, "Content-Length") ||
         rules::NameIs(name, "Transfer-Encoding") || rules::NameIs(name, "Trailer");
}

std::string DefaultPort(const url::URL& target) {
  std::string port = target.Port();
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  return port;
}

class Engine;

// The final reply; its body reads drive the engine's transfer further.
class CurlResponse final : public Response, private io::Source {
 public:
  CurlResponse(std::shared_ptr<Engine> engine, std::uint64_t generation, int status,
               std::vector<Header> headers)
      : engine_(std::move(engine)), generation_(generation), status_(status), headers_(std::move(headers)) {}
  ~CurlResponse() override;
  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  int status() const override { return status_; }
  const std::vector<Header>& headers() const override { return headers_; }
  io::Source& body() override { return *this; }

 private:
  Result<std::size_t> Read(char* buffer, std::size_t capacity) override;

  std::shared_ptr<Engine> engine_;
  std::uint64_t generation_;
  int status_;
  std::vector<Header> headers_;
};

// The libcurl handles of one client and the transfer running on them. The easy
// handle is kept for the whole client, so its cookie engine and its connections
// serve every request.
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
  CURLcode SetTrustStore();
  template <class T>
  CURLcode Set(CURLoption option, T value) {
    return curl_->easy_setopt(easy_, option, value);
  }

  Status CheckHop(const Hop& hop, const Request& request) const;
  CURLcode Start(const Hop& hop, const Request& request, bool carry_sensitive);
  HeaderList BuildHeaders(const Hop& hop, const Request& request, bool carry_sensitive,
                          std::string& cookie) const;
  template <class Enough>
  void Drive(Enough enough);
  void CollectResult();
  void Finish(CURLcode result);
  void Abandon();
  std::string Describe(failure::Phase phase) const;
  std::unique_ptr<Response> MakeResponse();

  Options options_;
  const CurlApi* curl_ = nullptr;  // loaded by the first Send
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  Clock::time_point deadline_;
  Transfer transfer_;
  HeaderList header_list_;  // in use by the running transfer
  std::string cookie_;      // the caller's Cookie value, in use by the running transfer
  std::string host_;        // the running hop's host and port, for error texts
  std::string port_;
  // Counts responses handed out; a response acts only while it is the current one.
  std::uint64_t generation_ = 0;
};

Engine::~Engine() {
  if (transfer_.running) curl_->multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_->easy_cleanup(easy_);
  if (multi_ != nullptr) curl_->multi_cleanup(multi_);
}

Status Engine::Setup() {
  if (easy_ != nullptr) return {};
  // Done once per process, and only by a client that sends something, so a run
  // that never talks to the network pays nothing for the library.
  auto loaded = LoadCurl();
  if (!loaded) return std::move(loaded).error();
  curl_ = *loaded;
  static const CURLcode global = curl_->global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return Error(std::string("cannot set up libcurl: ") + curl_->easy_strerror(global));
  easy_ = curl_->easy_init();
  multi_ = curl_->multi_init();
  if (easy_ == nullptr || multi_ == nullptr) return Error("cannot set up libcurl: out of memory");

  CURLcode code = CURLE_OK;
  const auto set = [&code](CURLcode result) {
    if (code == CURLE_OK) code = result;
  };
  set(Set(CURLOPT_ERRORBUFFER, error_buffer_));
  set(Set(CURLOPT_NOSIGNAL, 1L));
  set(Set(CURLOPT_PROTOCOLS_STR, "http,https"));
  set(Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(Set(CURLOPT_FOLLOWLOCATION, 0L));  // redirects are followed by Send's own loop
  // An empty proxy also silences the proxy variables; a libcurl built without
  // proxy support (the standalone build's) reads none and knows no such option.
  if (const CURLcode proxy = Set(CURLOPT_PROXY, ""); proxy != CURLE_UNKNOWN_OPTION) set(proxy);
  set(Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(Set(CURLOPT_SSL_ENABLE_ALPN, 0L));  // offering no protocol keeps servers from choosing HTTP/2
  set(Set(CURLOPT_SSLVERSION,
          static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)));
  set(SetTrustStore());
  set(Set(CURLOPT_COOKIEFILE, ""));  // the in-memory cookie engine; no jar, so nothing is written
  if (!options_.user_agent.empty()) set(Set(CURLOPT_USERAGENT, options_.user_agent.c_str()));
  set(Set(CURLOPT_PATH_AS_IS, 1L));  // the path goes out as the URL has it
  set(Set(CURLOPT_HEADERFUNCTION, OnHeader));
  set(Set(CURLOPT_HEADERDATA, &transfer_));
  set(Set(CURLOPT_WRITEFUNCTION, OnBody));
  set(Set(CURLOPT_WRITEDATA, &transfer_));
  if (code != CURLE_OK) return Error(std::string("cannot set up libcurl: ") + curl_->easy_strerror(code));
  return {};
}

// Verification trusts the system's roots through the hashed certificate
// directory, where OpenSSL opens only the certificates a chain needs, instead
// of parsing the whole bundle on every connection. SSL_CERT_DIR and
// SSL_CERT_FILE point elsewhere, as they do for OpenSSL's own tools.
CURLcode Engine::SetTrustStore() {
  if (!options_.verify_tls) {
    if (CURLcode code = Set(CURLOPT_SSL_VERIFYPEER, 0L); code != CURLE_OK) return code;
    if (CURLcode code = Set(CURLOPT_SSL_VERIFYHOST, 0L); code != CURLE_OK) return code;
    // Nothing is verified, so no trust store is loaded.
    if (CURLcode code = Set(CURLOPT_CAINFO, static_cast<const char*>(nullptr)); code != CURLE_OK) return code;
    return Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (dir == nullptr || *dir == '\0') {
    dir = nullptr;
    curl_->easy_getinfo(easy_, CURLINFO_CAPATH, &dir);
    if (dir == nullptr) dir = kDefaultCertDir;
  }
  if (file != nullptr && *file == '\0') file = nullptr;
  if (CURLcode code = Set(CURLOPT_CAINFO, file); code != CURLE_OK) return code;
  return Set(CURLOPT_CAPATH, dir);
}

Result<std::unique_ptr<Response>> Engine::Send(const Request& request) {
  deadline_ = Clock::now() + options_.timeout;
  Abandon();
  auto parsed = url::Parse(request.url);
  if (!parsed) return rules::SendError(request.method, request.url, parsed.error().text());
  Hop hop{.url = std::move(*parsed),
          .method = request.method,
          .with_body = HasBody(request),
          .redirected = false,
          .referer = {}};
  if (Status ready = Setup(); !ready) {
    return rules::SendError(request.method, hop.url.Redacted(), ready.error().text());
  }

  const std::string initial_host = hop.url.Hostname();
  bool carry_sensitive = true;  // once dropped on the way, never restored
  for (int requests = 1;; ++requests) {
    if (Status ready = CheckHop(hop, request); !ready) {
      return rules::SendError(request.method, hop.url.Redacted(), ready.error().text());
    }
    if (const CURLcode started = Start(hop, request, carry_sensitive); started != CURLE_OK) {
      Finish(started);
    } else {
      Drive([this] { return transfer_.headers_complete; });
    }
    if (!transfer_.headers_complete) {
      return rules::SendError(request.method, hop.url.Redacted(), Describe(failure::Phase::kAwaitingHeaders));
    }
    if (!FollowsRedirect(transfer_)) return MakeResponse();

    // The redirect's transfer has ended at its headers: its body is never read.
    const std::string location(*FindHeader(transfer_.headers, "Location"));
    auto reference = url::Parse(location);
    if (!reference) {
      return rules::SendError(request.method, hop.url.Redacted(),
                              "failed to parse Location header " + quote::quoted(url::RedactText(location)) +
                                  ": " + reference.error().text());
    }
    if (requests >= rules::kMaxRequests) {
      return rules::SendError(request.method, url::RedactText(location), "stopped after 10 redirects");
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

Status Engine::CheckHop(const Hop& hop, const Request& request) const {
  if (hop.url.scheme != "http" && hop.url.scheme != "https") {
    return Error("unsupported protocol scheme " + quote::quoted(hop.url.scheme));
  }
  for (const Header& header : request.headers) {
    if (Status valid = rules::CheckHeader(header); !valid) return valid;
  }
  if (hop.url.host.empty()) return Error("no Host in request URL");
  return {};
}

HeaderList Engine::BuildHeaders(const Hop& hop, const Request& request, bool carry_sensitive,
                                std::string& cookie) const {
  HeaderList list(curl_);
  bool ok = true;
  bool has_authorization = false;
  bool has_content_type = false;
  for (const Header& header : request.headers) {
    if (!carry_sensitive && rules::IsSensitive(header.name)) continue;
    if (OwnedByTransport(header.name)) continue;
    // A redirected request carries the Referer that the redirect calls for, or
    // none at all from https to http.
    if (hop.redirected && rules::NameIs(header.name, "Referer")) continue;
    const std::string_view value = rules::TrimValue(header.value);
    if (rules::NameIs(header.name, "Cookie")) {
      // Handed to libcurl separately, which joins it with the cookie engine's
      // cookies in one Cookie line.
      if (!cookie.empty()) cookie += "; ";
      cookie += value;
      continue;
    }
    has_authorization = has_authorization || rules::NameIs(header.name, "Authorization");
    has_content_type = has_content_type || rules::NameIs(header.name, "Content-Type");
    std::string line = header.name;
    // "Name;" is libcurl's way to send a header with an empty value.
    line += value.empty() ? ";" : ": ";
    line += value;
    ok = ok && list.Add(line);
  }
  if (!has_authorization && hop.url.user) {
    ok = ok && list.Add("Authorization: " + rules::BasicAuthorization(*hop.url.user));
  }
  if (!hop.referer.empty()) ok = ok && list.Add("Referer: " + hop.referer);
  // Remove what libcurl would add on its own: a form Content-Type on POST, an
  // "Accept: */*", and "Expect: 100-continue" on large bodies (which stalls the
  // request until the server answers or a second passes).
  if (!has_content_type) ok = ok && list.Add("Content-Type:");
  ok = ok && list.Add("Accept:") && list.Add("Expect:");
  if (!ok) return HeaderList(curl_);
  return list;
}

CURLcode Engine::Start(const Hop& hop, const Request& request, bool carry_sensitive) {
  transfer_ = Transfer{};
  transfer_.method = hop.method;
  transfer_.stop_at_headers = !request.read_body;
  error_buffer_[0] = '\0';
  host_ = hop.url.Hostname();
  port_ = DefaultPort(hop.url);

  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  // libcurl reads a time limit of 0 as none at all.
  if (left <= 0) return CURLE_OPERATION_TIMEDOUT;

  cookie_.clear();
  header_list_ = BuildHeaders(hop, request, carry_sensitive, cookie_);
  if (header_list_.get() == nullptr) return CURLE_OUT_OF_MEMORY;
  // A caller who sets Accept-Encoding or Range wants the body as it comes.
  const bool custom_encoding =
      FindHeader(request.headers, "Accept-Encoding") || FindHeader(request.headers, "Range");
  transfer_.decoding = !custom_encoding;

  url::URL target = hop.url;
  target.user.reset();  // credentials go out only as the Authorization header built above
  const std::string target_text = target.String();

  CURLcode code = Set(CURLOPT_URL, target_text.c_str());
  const auto set = [&code](CURLcode result) {
    if (code == CURLE_OK) code = result;
  };
  set(Set(CURLOPT_HTTPHEADER, header_list_.get()));
  set(Set(CURLOPT_COOKIE, cookie_.empty() ? nullptr : cookie_.c_str()));
  set(Set(CURLOPT_ACCEPT_ENCODING, custom_encoding ? nullptr : "gzip"));
  // The headers-only caller must not fail on an empty Content-Length it never needs.
  set(Set(CURLOPT_IGNORE_CONTENT_LENGTH, request.read_body ? 0L : 1L));
  set(Set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(left, LONG_MAX))));
  set(Set(CURLOPT_NOBODY, 0L));
  if (hop.with_body && request.producer != nullptr) {
    BodyProducer& producer = *request.producer;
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
    set(Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    set(Set(CURLOPT_POSTFIELDS, request.body.data()));
    // Large bodies go out in large writes (libcurl's default is 64 KiB a
    // write); small ones keep the default buffer and its smaller allocation.
    if (request.body.size() > kLargeBody) set(Set(CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer));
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

void Engine::Abandon() {
  if (transfer_.running) curl_->multi_remove_handle(multi_, easy_);
  transfer_ = Transfer{};
  header_list_ = HeaderList();
  ++generation_;
}

std::string Engine::Describe(failure::Phase phase) const {
  long os_errno = 0;
  if (easy_ != nullptr) curl_->easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  // A transfer that ended without headers and without an error was no HTTP reply.
  const CURLcode code = transfer_.result == CURLE_OK ? CURLE_WEIRD_SERVER_REPLY : transfer_.result;
  return failure::Describe(failure::Facts{.code = code,
                                          .phase = phase,
                                          .os_errno = static_cast<int>(os_errno),
                                          .detail = error_buffer_,
                                          .host = host_,
                                          .port = port_});
}

std::unique_ptr<Response> Engine::MakeResponse() {
  std::vector<Header> headers = std::move(transfer_.headers);
  const auto encoding = FindHeader(headers, "Content-Encoding");
  if (transfer_.decoding && encoding && !encoding->empty() && !rules::NameIs(*encoding, "identity")) {
    // The body is handed out decompressed: these two describe other bytes.
    std::erase_if(headers, [](const Header& header) {
      return rules::NameIs(header.name, "Content-Encoding") || rules::NameIs(header.name, "Content-Length");
    });
  }
  return std::make_unique<CurlResponse>(shared_from_this(), generation_, transfer_.status,
                                        std::move(headers));
}

Result<std::size_t> Engine::ReadBody(std::uint64_t generation, char* buffer, std::size_t capacity) {
  if (generation != generation_) return Error("read on a closed response body");
  Transfer& transfer = transfer_;
  if (transfer.stopped_at_headers) {
    return Error("reply body not read: the request asked for the headers only");
  }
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
    Drive([&transfer] { return transfer.sink_filled > 0; });
    const std::size_t count = transfer.sink_filled;
    transfer.sink = nullptr;
    transfer.sink_capacity = 0;
    transfer.sink_filled = 0;
    if (count > 0) return count;
  }
  if (transfer.result == CURLE_OK) return std::size_t{0};
  return Error(Describe(failure::Phase::kReadingBody));
}

void Engine::Close(std::uint64_t generation) {
  // Abandoning a transfer in the middle of its body closes its connection.
  if (generation == generation_) Abandon();
}

CurlResponse::~CurlResponse() {
  engine_->Close(generation_);
}

Result<std::size_t> CurlResponse::Read(char* buffer, std::size_t capacity) {
  return engine_->ReadBody(generation_, buffer, capacity);
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(Options options) : engine_(std::make_shared<Engine>(std::move(options))) {}
  Result<std::unique_ptr<Response>> Send(const Request& request) override { return engine_->Send(request); }

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace

std::unique_ptr<Client> NewClient(Options options) {
  return std::make_unique<CurlClient>(std::move(options));
}

std::optional<std::string_view> FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (rules::NameIs(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

}  // namespace http
