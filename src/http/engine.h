// The engine of the client: its libcurl handles, their options, the poll loop and the error texts.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <curl/curl.h>

#include "http/cookies.h"
#include "http/curl_api.h"
#include "http/failure.h"
#include "http/http.h"
#include "http/transfer.h"
#include "http/trust.h"
#include "url/url.h"
#include "util/error.h"

namespace tarmesh::http {

using Clock = std::chrono::steady_clock;

// A request body below this size goes out in the same write as the request
// head (libcurl appends a body it holds whole and smaller than 64 KiB).
inline constexpr std::uint64_t kInlineBody = std::uint64_t{64} << 10;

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

// The libcurl handles of one client and the transfer running on them. The easy
// handle is kept for the whole client, so its connections serve every request;
// the cookie store and the trust store are the client's own. The handles, their
// options, the poll loop and the error texts are in engine.cpp; the send
// operation with its redirect loop, the hop's headers and cookies, and the
// response body reads in http.cpp.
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

}  // namespace tarmesh::http
