/*
 * Finds out whether a host name with bytes beyond ASCII resolves, without letting a slow resolver
 * outlast the deadline. NonAsciiName hands the question to a detached thread, and the two sides
 * meet in a Shared that each holds by shared_ptr: the thread stores its answer under the mutex and
 * signals, while the caller waits for that or for the deadline.
 */
#include "http/lookup.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>

namespace tarmesh::http::lookup {
namespace {

bool SystemResolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

// What the look-up thread and the waiting send share; whichever leaves last frees it.
struct Shared {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool known = false;
};

}  // namespace

Outcome NonAsciiName(const std::string& host, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool(const std::string&)>& resolves) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return Outcome::Known;
  }
  std::function<bool(const std::string&)> resolver = resolves ? resolves : SystemResolves;
  if (std::chrono::steady_clock::now() >= deadline) return Outcome::TimedOut;
  auto shared = std::make_shared<Shared>();
  try {
    // The thread owns copies of host and the resolver, since the caller may return TimedOut while
    // it still runs. The local resolver is moved from here, so the catch below picks one from
    // resolves again.
    std::thread([shared, host, resolver = std::move(resolver)] {
      const bool known = resolver(host);
      std::lock_guard lock(shared->mutex);
      shared->done = true;
      shared->known = known;
      shared->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the look-up runs here, as libcurl's own would.
    return (resolves ? resolves : SystemResolves)(host) ? Outcome::Known : Outcome::Unknown;
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->finished.wait_until(lock, deadline, [&shared] { return shared->done; }))
    return Outcome::TimedOut;
  return shared->known ? Outcome::Known : Outcome::Unknown;
}

}  // namespace tarmesh::http::lookup
