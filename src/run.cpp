#include "run.h"

#include <variant>

#include "assembly.h"
#include "client/client.h"
#include "client/config/config.h"
#include "flag/flag.h"
#include "log/log.h"
#include "util/sys.h"
#include "value/value.h"

namespace {

// Writes a line to standard output; a failed write (closed pipe, full disk) is ignored.
void print_line(const std::string& text) {
  (void)sys::write_all(1, text + "\n");
}

// The status code to log with a failed submission: only an error that is
// itself an EventResponseError carries one.
std::int64_t status_code_of(const CreateEventError& error) {
  if (const auto* response_error = std::get_if<EventResponseError>(&error)) return response_error->StatusCode;
  return 0;
}

// Hands every value given to -p or -t to `hide`; the settings keep their copies.
void hide_secrets(const std::vector<flag::ValueOrigin>& values, const HideArgument& hide) {
  for (const flag::ValueOrigin& value : values) {
    if (value.name == "p" || value.name == "t") hide(value.arg, value.offset);
  }
}

}  // namespace

int run(const std::vector<std::string>& args, const std::string& program_name, const HideArgument& hide) {
  config::Config config;
  bool version = false;
  flag::FlagSet flags(program_name);
  config::RegisterFlags(flags, config, &version);

  flag::ParseResult parsed = flags.Parse(args);
  switch (parsed.outcome) {
    case flag::Outcome::Bad:
      (void)sys::write_all(2, parsed.message + "\n" + flags.Usage());
      return 2;
    case flag::Outcome::Help:
      (void)sys::write_all(2, flags.Usage());
      return 0;
    case flag::Outcome::Parsed:
      break;
  }

  if (hide) hide_secrets(parsed.values, hide);

  if (version) {
    print_line(config::Version);
    return 0;
  }

  auto client_or_error = NewClient(config);
  if (!client_or_error) logging::fatal(client_or_error.error().text());
  Client& client = **client_or_error;

  value::Record event;
  if (Status assembled = AssembleEvent(event, parsed.remaining, client.Logger); !assembled) {
    logging::fatal(assembled.error().text());
  }

  if (config.SharedToken.empty()) {
    client.Logger.debug("logging in");
    if (Status login = client.Login(); !login) {
      client.Logger.error("failed to login", "error", login.error());
      return 1;
    }
  }

  auto response = client.CreateEvent(event);
  if (!response) {
    const CreateEventError& error = response.error();
    client.Logger.error("failed to create event", "statusCode", status_code_of(error), "error",
                        AsError(error));
    return 1;
  }

  if (!config.Quiet) print_line(response->ID);
  return 0;
}
