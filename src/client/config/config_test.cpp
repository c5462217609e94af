// The program's nine options: their defaults, their usage text and the command lines they accept.
// The flag grammar itself is flag_test.cpp's; what a user sees of a bad command line, tests/test_cli.py's.
#include "client/config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/quote.h"

namespace tarmesh {
namespace {

using flag::Outcome;

// A Config filled with the defaults, then changed by `change`.
template <class Change>
config::Config defaults_with(Change change) {
  // Password and SharedToken are not set here: a default-constructed std::string is already empty,
  // as are their registered defaults.
  config::Config c;
  // These literals repeat the values of config.h instead of naming its constants, so changing a
  // default there fails the tests until it is changed here too.
  c.ServerAddr = "http://localhost:8042/zel";
  c.User = "vosk";
  c.GenerateAuthTokenPath = "/usr/local/zel/bin/issue_ticket.pl";
  c.ServerTls = true;
  c.Quiet = true;
  c.LogLevel = 4;
  // Runs after the defaults are in place, so whatever it sets wins.
  change(c);
  return c;
}

config::Config defaults() {
  return defaults_with([](config::Config&) {});
}

// Config has no operator==, so the fields are compared one by one, and a failure names the field
// that differs. A field added to Config needs a line here, or a wrong value in it goes unnoticed.
void expect_same(const config::Config& actual, const config::Config& expected) {
  EXPECT_EQ(actual.ServerAddr, expected.ServerAddr);
  EXPECT_EQ(actual.User, expected.User);
  EXPECT_EQ(actual.Password, expected.Password);
  EXPECT_EQ(actual.SharedToken, expected.SharedToken);
  EXPECT_EQ(actual.GenerateAuthTokenPath, expected.GenerateAuthTokenPath);
  EXPECT_EQ(actual.ServerTls, expected.ServerTls);
  EXPECT_EQ(actual.Quiet, expected.Quiet);
  EXPECT_EQ(actual.LogLevel, expected.LogLevel);
}

TEST(ConfigTest, RegistrationStoresTheDefaults) {
  config::Config c;
  // Each field, and the version switch below, starts with a value other than its default, so an
  // option that failed to store its default would leave the stale value to be seen.
  c.ServerAddr = c.User = c.Password = c.SharedToken = c.GenerateAuthTokenPath = "stale";
  c.ServerTls = c.Quiet = false;
  c.LogLevel = -9;
  bool version = true;
  flag::FlagSet flags("prog");
  config::RegisterFlags(flags, c, &version);
  // Parse has not been called: the defaults are written during registration itself.
  expect_same(c, defaults());
  EXPECT_FALSE(version);
}

TEST(ConfigTest, UsageListsTheNineOptions) {
  config::Config c;
  bool version = false;
  flag::FlagSet flags("tarmesh-create-remote");
  config::RegisterFlags(flags, c, &version);
  // Entries come in name order, not registration order, and a name sorts before a longer one it
  // begins, so "p" precedes "path". The heads "  -q" and "  -v" are 4 bytes long and keep their
  // text on the same line; "  -version" is longer and moves it to the next. The options p, t and
  // version have zero defaults, so none is shown for them.
  EXPECT_EQ(flags.Usage(),
            "Usage of tarmesh-create-remote:\n"
            "  -d int\n"
            "    \tLog Level (default 4)\n"
            "  -p string\n"
            "    \tPassword for the remote user\n"
            "  -path string\n"
            "    \tPath for generate auth token script (default \"/usr/local/zel/bin/issue_ticket.pl\")\n"
            "  -q\tDont output anything (default true)\n"
            "  -s string\n"
            "    \thttp://servername:portnumber/zel, API endpoint details are automatic. "
            "(default \"http://localhost:8042/zel\")\n"
            "  -t string\n"
            "    \tToken for auth\n"
            "  -u string\n"
            "    \tUsername for remote server (default \"vosk\")\n"
            "  -v\tVerify the servers TLs connection (default true)\n"
            "  -version\n"
            "    \tPrint out the version\n");
}

// One command line and the complete state it must leave. `remaining` is empty in Bad and Help rows
// because Parse fills it only on success. `version` comes last with an initializer, so rows that
// do not expect the switch can omit it.
struct CommandLineCase {
  std::vector<std::string> args;
  Outcome outcome;
  std::string message;
  std::vector<std::string> remaining;
  config::Config expected;
  bool version = false;
};

TEST(ConfigTest, ParsesCommandLines) {
  using config::Config;
  // In the second row "a=1" ends the options, so "-q=false" is left over and Quiet stays true. "-q
  // false" likewise leaves "false" over, as a boolean takes a value only after "=". For -d, "010"
  // is octal and gives 8, while "08" fails because 8 is no octal digit.
  const CommandLineCase cases[] = {
      {{}, Outcome::Parsed, "", {}, defaults()},
      {{"-u", "bob", "a=1", "-q=false"},
       Outcome::Parsed,
       "",
       {"a=1", "-q=false"},
       defaults_with([](Config& c) { c.User = "bob"; })},
      {{"--", "-q=false"}, Outcome::Parsed, "", {"-q=false"}, defaults()},
      {{"-u", "x", "-", "-q=false"}, Outcome::Parsed, "", {"-", "-q=false"}, defaults_with([](Config& c) {
         c.User = "x";
       })},
      {{"-q", "false"}, Outcome::Parsed, "", {"false"}, defaults()},
      {{"-q=false"}, Outcome::Parsed, "", {}, defaults_with([](Config& c) { c.Quiet = false; })},
      {{"--u=x"}, Outcome::Parsed, "", {}, defaults_with([](Config& c) { c.User = "x"; })},
      {{"-u="}, Outcome::Parsed, "", {}, defaults_with([](Config& c) { c.User = ""; })},
      {{"-u", "-x"}, Outcome::Parsed, "", {}, defaults_with([](Config& c) { c.User = "-x"; })},
      {{"-p", "--secret=1"}, Outcome::Parsed, "", {}, defaults_with([](Config& c) {
         c.Password = "--secret=1";
       })},
      {{"-u", "a", "--u", "b"}, Outcome::Parsed, "", {}, defaults_with([](Config& c) { c.User = "b"; })},
      {{"-s", "https://h:1/x", "-t", "tok", "--path=/bin/gen", "-v=false"},
       Outcome::Parsed,
       "",
       {},
       defaults_with([](Config& c) {
         c.ServerAddr = "https://h:1/x";
         c.SharedToken = "tok";
         c.GenerateAuthTokenPath = "/bin/gen";
         c.ServerTls = false;
       })},
      {{"-d", "0x10"}, Outcome::Parsed, "", {}, defaults_with([](Config& c) { c.LogLevel = 16; })},
      {{"-d", "010"}, Outcome::Parsed, "", {}, defaults_with([](Config& c) { c.LogLevel = 8; })},
      {{"-d", "1_000"}, Outcome::Parsed, "", {}, defaults_with([](Config& c) { c.LogLevel = 1000; })},
      {{"-d", "-1"}, Outcome::Parsed, "", {}, defaults_with([](Config& c) { c.LogLevel = -1; })},
      {{"-d", "08"}, Outcome::Bad, R"(invalid value "08" for flag -d: parse error)", {}, defaults()},
      {{"-d", "9223372036854775808"},
       Outcome::Bad,
       R"(invalid value "9223372036854775808" for flag -d: value out of range)",
       {},
       defaults()},
      {{"-q=yes"}, Outcome::Bad, R"(invalid boolean value "yes" for -q: parse error)", {}, defaults()},
      {{"-q=T"}, Outcome::Parsed, "", {}, defaults()},
      {{"-q=0"}, Outcome::Parsed, "", {}, defaults_with([](Config& c) { c.Quiet = false; })},
      {{"-t"}, Outcome::Bad, "flag needs an argument: -t", {}, defaults()},
      {{"-H"}, Outcome::Bad, "flag provided but not defined: -H", {}, defaults()},
      {{"-V"}, Outcome::Bad, "flag provided but not defined: -V", {}, defaults()},
      {{"-help=no"}, Outcome::Help, "", {}, defaults()},
      {{"--h"}, Outcome::Help, "", {}, defaults()},
      {{"-version", "a=1"}, Outcome::Parsed, "", {"a=1"}, defaults(), true},
      {{"-version", "-x"}, Outcome::Bad, "flag provided but not defined: -x", {}, defaults(), true},
      {{"-version", "-h"}, Outcome::Help, "", {}, defaults(), true},
      {{"-version=false"}, Outcome::Parsed, "", {}, defaults()},
  };
  for (const CommandLineCase& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += quote::Quoted(arg) + " ";
    SCOPED_TRACE(line);

    // Parse writes through pointers into these variables, so each row gets its own set and
    // targets, and both targets are declared before the set that points to them.
    Config actual;
    bool version = false;
    flag::FlagSet flags("prog");
    config::RegisterFlags(flags, actual, &version);
    const flag::ParseResult result = flags.Parse(c.args);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.remaining, c.remaining);
    // Checked for Bad and Help too: with "-d 08" the conversion fails before the target is
    // written, so LogLevel must still be 4.
    expect_same(actual, c.expected);
    // "-version -x" is Bad and yet expects true, since the switch was set before the unknown
    // option was reached.
    EXPECT_EQ(version, c.version);
  }
}

TEST(ConfigTest, OnlyThePasswordAndTheTokenAreSecret) {
  config::Config actual;
  bool version = false;
  flag::FlagSet flags("prog");
  config::RegisterFlags(flags, actual, &version);
  const flag::ParseResult result = flags.Parse(
      {"-s=a", "-u=b", "-p=c", "-t=d", "-path=e", "-v=true", "-d=1", "-q=true", "-version=false"});
  ASSERT_EQ(result.outcome, Outcome::Parsed);
  std::vector<std::string> secret;
  for (const flag::ValueOrigin& origin : result.values) {
    if (origin.secret) secret.push_back(origin.name);
  }
  EXPECT_EQ(secret, (std::vector<std::string>{"p", "t"}));
  EXPECT_EQ(result.values.size(), 9u);
}

}  // namespace
}  // namespace tarmesh
