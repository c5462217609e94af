/*
 * Plays back scripted outcomes to code that sends HTTP requests and notes what happened in a
 * shared transcript. Send records the request, takes the front outcome off the script and turns it
 * into an error or a response. Client and responses hold references, so the script must outlive
 * the client, and the transcript must outlive both the client and its responses.
 */
#include "test_support/fake_http.h"

#include <utility>

#include "test_support/test_support.h"

namespace tarmesh::test_support {
namespace {

class FakeResponse final : public http::Response {
 public:
  FakeResponse(int status, std::unique_ptr<io::Source> body, Transcript& transcript)
      : status_(status), body_(std::move(body)), transcript_(transcript) {}
  // Counts a reply as closed when its owner destroys it, so a response still held is missing from
  // the count.
  ~FakeResponse() override { ++transcript_.closed; }
  FakeResponse(const FakeResponse&) = delete;
  FakeResponse& operator=(const FakeResponse&) = delete;

  int status() const override { return status_; }
  const std::vector<http::Header>& headers() const override { return headers_; }
  io::Source& body() override { return *body_; }

 private:
  int status_;
  std::vector<http::Header> headers_;
  std::unique_ptr<io::Source> body_;
  Transcript& transcript_;
};

// The producer's body from its first byte, made in full: shorter than size()
// only if the producer ends early.
std::string produce_all(http::BodyProducer& producer) {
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

// The request as recorded: a produced body is made in full into `body`.
http::Request recorded(const http::Request& request) {
  http::Request copy = request;
  if (copy.producer) {
    copy.body = produce_all(*copy.producer);
    // Making the body used the producer up; rewinding leaves it at its first byte for the next
    // user.
    copy.producer->Rewind();
  }
  return copy;
}

}  // namespace

Scripted reply(int status, std::string body, std::size_t chunk) {
  Scripted scripted;
  scripted.status = status;
  scripted.body = std::move(body);
  scripted.chunk = chunk;
  return scripted;
}

Scripted send_failure(std::string text) {
  Scripted scripted;
  scripted.send_error = std::move(text);
  return scripted;
}

Result<std::unique_ptr<http::Response>> FakeHttpClient::Send(const http::Request& request) {
  // Recorded before the script is looked at, so requests that end in an error are in the
  // transcript too.
  transcript_.requests.push_back(recorded(request));
  if (script_.empty()) return Error("fake transport: no reply scripted");
  Scripted next = std::move(script_.front());
  script_.pop_front();
  if (!next.send_error.empty()) return Error(next.send_error);
  std::unique_ptr<io::Source> body;
  // Send still succeeds here with the scripted status; the error comes from the first read, which
  // body_reads does not count.
  if (next.failing_body) {
    body = std::make_unique<FailingSource>("read body: time limit exceeded");
  } else {
    body = std::make_unique<CountingSource>(std::move(next.body), next.chunk, transcript_.body_reads);
  }
  return std::unique_ptr<http::Response>(
      std::make_unique<FakeResponse>(next.status, std::move(body), transcript_));
}

}  // namespace tarmesh::test_support
