// A scripted stand-in for the HTTP client, for tests of the service client and the run sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"

namespace tarmesh::test_support {

// What the fake client saw: each request (its body produced in full), how many
// of its replies were closed, how many reads their bodies served and how often
// it was asked to prepare.
struct Transcript {
  std::vector<http::Request> requests;
  std::vector<http::Options> options;  // of each client a maker made
  int prepared = 0;
  int closed = 0;
  int body_reads = 0;
};

// One scripted outcome of Send: a reply (status and body) or a send error.
struct Scripted {
  int status = 0;
  std::string body;
  std::string send_error;  // non-empty: Send fails with this text
  bool failing_body = false;
  std::size_t chunk = SIZE_MAX;
};

// A reply with `status` whose body is served `chunk` bytes per read.
Scripted reply(int status, std::string body = "", std::size_t chunk = SIZE_MAX);
// A Send that fails with `text`.
Scripted send_failure(std::string text);

// Answers each Send with the next scripted outcome, and records the request in
// the transcript. With nothing scripted, Send fails.
class FakeHttpClient final : public http::Client {
 public:
  FakeHttpClient(Transcript& transcript, std::deque<Scripted>& script)
      : transcript_(transcript), script_(script) {}

  Result<std::unique_ptr<http::Response>> Send(const http::Request& request) override;
  void Prepare(std::string_view /*url*/) override { ++transcript_.prepared; }

 private:
  Transcript& transcript_;
  std::deque<Scripted>& script_;
};

}  // namespace tarmesh::test_support
