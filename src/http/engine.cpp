#include "http/engine.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "http/quirks.h"
#include "http/rules.h"

namespace tarmesh::http {
namespace {

constexpr const char* kDefaultCertDir = "/etc/ssl/certs";
constexpr std::size_t kLargeBody = std::size_t{1} << 20;
constexpr long kLargeUploadBuffer = 2L << 20;  // libcurl's maximum
// libcurl builds the whole request head in a buffer of at most 1 MiB.
constexpr std::size_t kMaxRequestHead = std::size_t{1} << 20;
// Room for the lines libcurl adds itself (request line, Host, User-Agent,
// Content-Length) beyond the URL and the header lines handed to it.
constexpr std::size_t kHeadReserve = 512;

std::string DefaultPort(const url::URL& target) {
  std::string port = target.Port();
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  return port;
}

}  // namespace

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
  transfer_.decoding = rules::AsksForGzip(request_.headers);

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
  if (transfer_.chunk_failed) return transfer_.dechunker.error();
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

}  // namespace tarmesh::http
