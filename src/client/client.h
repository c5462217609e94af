// The tarMesh service client: settings, HTTP client and logger, login and event submission.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "client/config/config.h"
#include "http/http.h"
#include "log/log.h"
#include "util/error.h"
#include "value/value.h"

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
  ::Error Err;
  const std::string& text() const { return Err.text(); }
};

// The error of CreateEvent: a plain error, or one that carries the status code.
using CreateEventError = std::variant<Error, EventResponseError>;
const std::string& ErrorText(const CreateEventError& error);

class Client {
 public:
  Client(const config::Config& config, std::unique_ptr<http::Client> http_client);

  // Posts the login form; the session cookie stays in the HTTP client's cookie store.
  Status Login();

  // Posts `event` as the canonical JSON document and returns the service's reply.
  Result<eventResponse, CreateEventError> CreateEvent(const value::Record& event);

  const config::Config& Config;
  std::unique_ptr<http::Client> HttpClient;
  logging::Logger Logger;
};

// Builds the client for `config`: the logger at LogLevel and an HTTP client with
// a 15-second limit, its own cookie store and TLS verification as ServerTls says.
// Does no I/O and never fails.
Result<std::unique_ptr<Client>> NewClient(const config::Config& config);
