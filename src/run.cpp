#include "run.h"

#include <variant>

#include "assembly.h"
#include "client/client.h"
#include "client/config/config.h"
#include "flag/flag.h"
#include "log/log.h"
#include "util/sys.h"
#include "value/value.h"

namespace tarmesh {
namespace {

// Writes a line to standard output; a failed write (closed pipe, full disk) is ignored.
// The text goes out as it is, not copied to append the newline: an id may be
// as long as the service likes.
void print_line(int fd, const std::string& text) {
  if (sys::WriteAll(fd, text)) (void)sys::WriteAll(fd, "\n");
}

// Reports a failure before any network traffic: the fatal line, then status 1.
int fatal(int fd, const Error& error) {
  logging::WriteFatalLine(fd, error.text());
  return 1;
}

// The status code to log with a failed submission: only an error that is
// itself an EventResponseError carries one.
std::int64_t status_code_of(const CreateEventError& error) {
  if (const auto* response_error = std::get_if<EventResponseError>(&error)) return response_error->StatusCode;
  return 0;
}

// Hands every value given to a secret option (-p, -t) to `hide`; the settings
// keep their copies.
void hide_secrets(const std::vector<flag::ValueOrigin>& values, const HideArgument& hide) {
  for (const flag::ValueOrigin& value : values) {
    if (value.secret) hide(value.arg, value.offset);
  }
}

}  // namespace

int run(const std::vector<std::string>& args, const std::string& program_name, const RunDeps& deps) {
  config::Config config;
  bool version = false;
  flag::FlagSet flags(program_name);
  config::RegisterFlags(flags, config, &version);

  flag::ParseResult parsed = flags.Parse(args);
  switch (parsed.outcome) {
    case flag::Outcome::Bad:
      (void)sys::WriteAll(deps.stderr_fd, parsed.message + "\n" + flags.Usage());
      return 2;
    case flag::Outcome::Help:
      (void)sys::WriteAll(deps.stderr_fd, flags.Usage());
      return 0;
    case flag::Outcome::Parsed:
      break;
  }

  if (deps.hide) hide_secrets(parsed.values, deps.hide);

  if (version) {
    print_line(deps.stdout_fd, config::Version);
    return 0;
  }

  logging::Logger logger = NewLogger(config, deps.stderr_fd);
  Client client = NewClient(config, logger, deps.make_http_client);
  // Unless the input turns out bad, a request follows: the HTTP library gets
  // ready meanwhile.
  client.Prepare();

  // The whole event is in hand before anything goes out, so bad input never
  // causes a login.
  // After the options end (at "-v false", say), what would have been the
  // value of a secret option is a field or nothing; the log and the errors
  // show it no more than an option's.
  const std::vector<flag::ValueOrigin> field_secrets = flags.SecretValues(parsed.remaining);
  std::vector<std::string> secret_fields;
  value::Record event;
  if (Status assembled =
          AssembleEvent(event, parsed.remaining, logger, deps.stdin_fd, field_secrets, &secret_fields);
      !assembled) {
    return fatal(deps.stderr_fd, assembled.error());
  }

  // Without a shared token the session of the login authenticates the event;
  // with one, the generator's token does and there is no login.
  TokenGenerator token_generator;
  if (config.SharedToken.empty()) {
    logger.Debug("logging in");
    if (Status login = client.Login(); !login) {
      logger.Error("failed to login", "error", login.error());
      return 1;
    }
  } else {
    token_generator = deps.generate_token;
  }

  auto response = client.CreateEvent(event, token_generator, secret_fields);
  if (!response) {
    const CreateEventError& error = response.error();
    logger.Error("failed to create event", "statusCode", status_code_of(error), "error", AsError(error));
    return 1;
  }

  if (!config.Quiet) print_line(deps.stdout_fd, response->ID);
  return 0;
}

}  // namespace tarmesh
