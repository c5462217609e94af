// The tarMesh service client: settings, HTTP client and logger, login and event submission.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "client/config/config.h"
#include "http/http.h"
#include "log/log.h"
#include "util/error.h"
#include "util/source.h"
#include "value/value.h"

namespace tarmesh {

// The service's reply to a submission.
struct eventResponse {
  std::string ID;
  std::int64_t Success = 0;
  std::string Error;
};

// A submission that got a reply but failed: the reply's status and the cause.
// Its text is exactly the cause's text.
struct EventResponseError {
  std::int64_t StatusCode = 0;
  tarmesh::Error Err;
  const std::string& text() const { return Err.text(); }
};

// The error of CreateEvent: a plain error, or one that carries the status code.
using CreateEventError = std::variant<Error, EventResponseError>;

// The error itself, or an EventResponseError's cause, which has the same text.
const tarmesh::Error& AsError(const CreateEventError& error);

// Decodes one JSON value from `body` into a zeroed eventResponse: an object
// (keys matched to "id", "success", "error", exactly or ignoring letter case)
// or null. Fails with the reader's syntax, "EOF" or read error, or else with
// the first "json: cannot unmarshal ..." type mismatch. Whatever follows the value is not read.
Result<eventResponse> DecodeEventResponse(io::Source& body);

// Makes the token of an event request's Authorization header from the
// generator's path, the shared token and the user name (the external generator
// in a real run); fails with the text the submission reports.
using TokenGenerator = std::function<Result<std::string>(const std::string& path, const std::string& token,
                                                         const std::string& user)>;

// Makes the HTTP client that talks to the service (the real one in a run).
using HttpClientMaker = std::function<std::unique_ptr<http::Client>(http::Options options)>;

class Client {
 public:
  // Log entries go through `logger`, which must outlive the client.
  Client(const config::Config& config, std::unique_ptr<http::Client> http_client, logging::Logger& logger);

  // Posts the login form; the session cookie stays in the HTTP client's cookie
  // store. Fails with "no password specified", the URL parser's or the send
  // error unchanged, or "failed with response code N" for a final status other than 200.
  Status Login();

  // Posts `event` as the canonical JSON document and returns the service's
  // reply on status 201. With `token_generator` set, the request carries the
  // token it makes from GenerateAuthTokenPath, SharedToken and User; without
  // it, the session cookie of Login is all. Errors before a reply (URL,
  // encoding, token generator, send) come back unchanged; an undecodable reply
  // or status 400 gives an EventResponseError; any other status "failed to
  // create event status code N ". The debug entry of the event shows each
  // field named in `secret_fields` as flag::kMask; the document sent is whole.
  Result<eventResponse, CreateEventError> CreateEvent(const value::Record& event,
                                                      const TokenGenerator& token_generator = {},
                                                      std::span<const std::string> secret_fields = {});

  // Gets the HTTP library ready for the requests to come, on another thread
  // where it can (http::Client::Prepare); the first request waits for it only
  // if it is not ready by then.
  void Prepare();

  const config::Config& Config;
  std::unique_ptr<http::Client> HttpClient;
  logging::Logger& Logger;
};

// The service's logger, "tarmesh-create-remote", writing to `fd` at the level
// that the low 32 bits of LogLevel give.
logging::Logger NewLogger(const config::Config& config, int fd = 2);

// Builds the client for `config`, logging through `logger`: an HTTP client from
// `make_http_client` with the time limit of each send (http::kSendTimeLimit),
// its own cookie store and TLS verification as ServerTls says. Does no I/O and
// cannot fail.
Client NewClient(const config::Config& config, logging::Logger& logger,
                 const HttpClientMaker& make_http_client = http::NewClient);

}  // namespace tarmesh
