// One run's sequence over fakes of everything it reaches (RunDeps): what comes first, what is made
// once, each failure's status and report, the secrets handed to be hidden. End to end in
// tests/test_run.py, tests/test_cli.py and tests/test_secrets.py.
#include "run.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/config/config.h"
#include "flag/flag.h"
#include "test_support/fake_http.h"
#include "test_support/test_support.h"
#include "util/fd.h"

namespace tarmesh {
namespace {

using test_support::reply;
using test_support::Scripted;
using test_support::send_failure;

// Both addresses are the `-s` value from with_basics plus the path the client is expected to add,
// so a change to that value must be made here too.
constexpr char kLoginUrl[] = "http://127.0.0.1:8042/zel/tarMesh/login";
constexpr char kEventsUrl[] = "http://127.0.0.1:8042/zel/tarMesh/events";
const std::string kPrepareEvent = "[DEBUG] tarmesh-create-remote: prepare to create event: url=";

// One call of the token generator.
struct GeneratorCall {
  std::string path;
  std::string token;
  std::string user;
};

// Runs the sequence against the fake transport and a fake token generator,
// with standard input, output and error of its own.
class RunTest : public testing::Test {
 protected:
  // The arguments every run gets before the test's own: the service address, a
  // password, and the debug level, so that every log entry shows.
  static std::vector<std::string> with_basics(std::vector<std::string> args) {
    // The basics come first and the test's own arguments last, so a repeated option overrides
    // them: the failure table passes `-d 4` after this `-d 2` and then expects no debug entries.
    std::vector<std::string> all = {"-s", "http://127.0.0.1:8042/zel", "-p", "pw-secret", "-d", "2"};
    all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return all;
  }

  // Runs with exactly `args`; standard input is /dev/null unless a test set it.
  int Run(const std::vector<std::string>& args) {
    // The callbacks capture `this` and write into the fixture, so what a run did can still be
    // examined after `run` has returned and `deps` is gone.
    RunDeps deps;
    // One entry of `options` is added per client made, so the size of that list tells how many
    // clients a run created. The clients share one script and one transcript by reference.
    deps.make_http_client = [this](const http::Options& options) {
      transcript_.options.push_back(options);
      return std::make_unique<test_support::FakeHttpClient>(transcript_, script_);
    };
    deps.generate_token = [this](const std::string& path, const std::string& token,
                                 const std::string& user) -> Result<std::string> {
      calls_.push_back({path, token, user});
      // Checked after the call is recorded, so a failing generator still shows up in `calls_`.
      if (!generator_error_.empty()) return Error(generator_error_);
      return std::string("generated-token");
    };
    deps.hide = [this](std::size_t arg, std::size_t offset) { hidden_.emplace_back(arg, offset); };
    // The marker is turned into the real descriptor here; other values pass through unchanged,
    // even a closed one, which the fatal line test relies on.
    deps.stdin_fd = stdin_fd_ == kDevNull ? dev_null_.get() : stdin_fd_;
    deps.stdout_fd = stdout_.fd();
    deps.stderr_fd = stderr_.fd();
    return run(args, "tarmesh-create-remote", deps);
  }

  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const http::Request& request : transcript_.requests) out.push_back(request.url);
    return out;
  }

  // Negative, so it cannot collide with a descriptor number that a test puts in `stdin_fd_`.
  static constexpr int kDevNull = -2;

  // First made, last checked: a run leaves no descriptor open.
  test_support::DescriptorCheck descriptors_;
  test_support::Transcript transcript_;
  std::deque<Scripted> script_;
  std::vector<GeneratorCall> calls_;
  std::string generator_error_;  // non-empty: the generator fails with it
  std::vector<std::pair<std::size_t, std::size_t>> hidden_;
  sys::Fd dev_null_{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  int stdin_fd_ = kDevNull;
  test_support::LogCapture stdout_;
  test_support::LogCapture stderr_;
};

// ---- The order of the steps ---------------------------------------------------

TEST_F(RunTest, LoginRunAssemblesThenLogsInThenSubmits) {
  // Replies are used up in sending order: the 200 answers the login, the 201 answers the event.
  script_ = {reply(200), reply(201, R"({"id":"ev-1"})")};
  EXPECT_EQ(Run(with_basics({"-q=false", "node=router1", "severity=3"})), 0);

  EXPECT_EQ(urls(), (std::vector<std::string>{kLoginUrl, kEventsUrl}));
  // The two arguments are typed differently in the body: `severity=3` goes out as the number 3,
  // `node=router1` as a string.
  EXPECT_EQ(transcript_.requests.at(1).body, R"({"node":"router1","severity":3})");
  // The complete log in order, so an extra, missing or moved entry fails the test. The event value
  // is in quotes here because it contains a blank; with a single pair, as in the shared token
  // test, it stands bare.
  const std::vector<std::string> log = {
      R"([DEBUG] tarmesh-create-remote: getting args: args=["node=router1", "severity=3"])",
      "[DEBUG] tarmesh-create-remote: logging in",
      std::string("[DEBUG] tarmesh-create-remote: prepare to login: url=") + kLoginUrl + " username=vosk",
      "[DEBUG] tarmesh-create-remote: login successful: status=200",
      kPrepareEvent + kEventsUrl + " event=\"map[node:router1 severity:3]\"",
      "[DEBUG] tarmesh-create-remote: tarmesh status code: status=201",
      "[DEBUG] tarmesh-create-remote: event created: status=201 event_id=ev-1",
  };
  EXPECT_EQ(stderr_.Lines(), log);
  EXPECT_EQ(stdout_.Raw(), "ev-1\n");
  EXPECT_TRUE(calls_.empty());
  // Searched in the raw text at debug level, where the log says the most, so a password in
  // whatever entry would be found.
  EXPECT_EQ(stderr_.Raw().find("pw-secret"), std::string::npos);
}

TEST_F(RunTest, SharedTokenSkipsTheLoginAndAuthorizesTheEvent) {
  // A single reply is enough because no login is sent. A stray login would take it, and the event
  // would then fail for want of a reply.
  script_ = {reply(201, R"({"id":"ev-2"})")};
  EXPECT_EQ(Run(with_basics({"-t", "shared secret", "-u", "al ice", "-path", "/opt/gen.pl", "a=b"})), 0);

  EXPECT_EQ(urls(), (std::vector<std::string>{kEventsUrl}));
  // ASSERT rather than EXPECT, since the lines below index into `calls_` and would read past its
  // end if the generator had not been called.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].path, "/opt/gen.pl");
  EXPECT_EQ(calls_[0].token, "shared secret");
  EXPECT_EQ(calls_[0].user, "al ice");
  const http::Request& request = transcript_.requests.at(0);
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[1].name, "Authorization");
  EXPECT_EQ(request.headers[1].value, "Token generated-token");
  const std::vector<std::string> log = {
      R"([DEBUG] tarmesh-create-remote: getting args: args=["a=b"])",
      kPrepareEvent + kEventsUrl + " event=map[a:b]",
      "[DEBUG] tarmesh-create-remote: setting header auth token",
      "[DEBUG] tarmesh-create-remote: tarmesh status code: status=201",
      "[DEBUG] tarmesh-create-remote: event created: status=201 event_id=ev-2",
  };
  EXPECT_EQ(stderr_.Lines(), log);
  EXPECT_EQ(stdout_.Raw(), "");  // quiet by default
  // Neither the token given on the command line nor the one generated from it may reach the log;
  // the header entry names the step without its value.
  EXPECT_EQ(stderr_.Raw().find("generated-token"), std::string::npos);
  EXPECT_EQ(stderr_.Raw().find("shared secret"), std::string::npos);
}

TEST_F(RunTest, EmptySharedTokenLogsIn) {
  // `-t=` sets the token to an empty string, which counts as no token: the login takes place and
  // the generator stays unused. With no name=value arguments and nothing on standard input, the
  // event is an empty object.
  script_ = {reply(200), reply(201, R"({"id":""})")};
  EXPECT_EQ(Run(with_basics({"-t=", "-q=false"})), 0);
  EXPECT_EQ(urls(), (std::vector<std::string>{kLoginUrl, kEventsUrl}));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(transcript_.requests.at(1).body, "{}");
  EXPECT_EQ(stdout_.Raw(), "\n");  // an empty id still prints its line
}

TEST_F(RunTest, JsonOnStandardInputWinsOverArguments) {
  // Only the first JSON value is taken, so the text after it is no error. `input` has to stay in
  // scope until Run returns, because `stdin_fd_` holds just the number and does not keep the pipe
  // open.
  const sys::Fd input = test_support::PipeWith(R"({"from":"stdin"} trailing text)");
  stdin_fd_ = input.get();
  script_ = {reply(200), reply(201, R"({"id":"3"})")};
  EXPECT_EQ(Run(with_basics({"from=args"})), 0);
  EXPECT_EQ(transcript_.requests.at(1).body, R"({"from":"stdin"})");
  EXPECT_EQ(stderr_.Lines().at(0), "[DEBUG] tarmesh-create-remote: logging in");  // no "getting args"
}

TEST_F(RunTest, TheHttpClientIsMadeOnceWithTheServiceSettings) {
  for (const char* verify : {"-v=true", "-v=false"}) {
    // Reset for each pass, so that the size of 1 checked below counts the clients of this run
    // alone.
    transcript_ = {};
    script_ = {reply(200), reply(201, "{}")};
    ASSERT_EQ(Run(with_basics({verify})), 0) << verify;
    ASSERT_EQ(transcript_.options.size(), 1u) << verify;
    const http::Options& options = transcript_.options[0];
    EXPECT_EQ(options.timeout, http::kSendTimeLimit);
    // Certificate checking follows the `-v` option in both directions, so a value fixed at either
    // true or false would fail one of the two passes.
    EXPECT_EQ(options.verify_tls, std::string(verify) == "-v=true");
    EXPECT_EQ(options.user_agent, std::string("tarmesh-create-remote/") + config::Version);
  }
}

TEST_F(RunTest, TheHttpClientIsPreparedOnceEvenIfTheInputTurnsOutBad) {
  struct Case {
    const char* input;
    int status;
  };
  // The first input is a complete object and the run succeeds; the second is cut off after the
  // colon and ends with status 1. Both must have prepared the client exactly once, so preparation
  // may not depend on how reading the event turns out.
  for (const Case& c : {Case{R"({"a":1})", 0}, Case{R"({"a":)", 1}}) {
    transcript_ = {};
    // The bad input leaves these replies unused, which is why the script is assigned afresh in
    // each pass and not appended to.
    script_ = {reply(200), reply(201, "{}")};
    const sys::Fd input = test_support::PipeWith(c.input);
    stdin_fd_ = input.get();
    EXPECT_EQ(Run(with_basics({})), c.status) << c.input;
    EXPECT_EQ(transcript_.prepared, 1) << c.input;
  }
}

TEST_F(RunTest, SecretsAreHandedToHideOnceParsed) {
  // One reply, since the token makes the login unnecessary. The arguments are passed without the
  // basics, because those would shift each expected index by six.
  script_ = {reply(201, "{}")};
  ASSERT_EQ(Run({"-p", "pw", "-t=tok", "-u", "x", "--p=again"}), 0);
  // Index of each value's argument, and where the value starts in it.
  const std::vector<std::pair<std::size_t, std::size_t>> want = {{1, 0}, {2, 3}, {5, 4}};
  // `pw` is all of argument 1, so its offset is 0; in `-t=tok` the value starts after three
  // characters, in `--p=again` after four. Both passwords are reported although the option is
  // repeated, and the user name `x` is not.
  EXPECT_EQ(hidden_, want);
}

TEST_F(RunTest, SecretValuesAmongTheFieldsAreMaskedInTheLogButSent) {
  struct Case {
    std::vector<std::string> args;  // after the basics
    std::string getting_args;
    std::string event_shown;
    std::string body;
  };
  const Case cases[] = {
      // The options end at "false": -s is a field too and the late password is not used.
      {{"-v", "false", "-s", "http://elsewhere/zel", "-p", "pw-late", "node=x"},
       R"(["false", "-s", "http://elsewhere/zel", "-p", "***", "node=x"])",
       "map[node:x]",
       R"({"node":"x"})"},
      {{"-v", "false", "-p=pw-late", "-t", "a=pw-late2", "--t=12345", "--p", "b=1.5", "b=plain"},
       R"(["false", "-p=***", "-t", "***", "--t=***", "--p", "***", "b=plain"])",
       "\"map[--t:*** -p:*** a:*** b:plain]\"",
       R"({"--t":12345,"-p":"pw-late","a":"pw-late2","b":"plain"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.getting_args);
    transcript_ = {};
    hidden_.clear();
    stderr_ = test_support::LogCapture();
    script_ = {reply(200), reply(201, R"({"id":"ev-1"})")};
    ASSERT_EQ(Run(with_basics(c.args)), 0);
    EXPECT_EQ(urls(), (std::vector<std::string>{kLoginUrl, kEventsUrl}));
    EXPECT_EQ(transcript_.requests.at(0).body, "password=pw-secret&username=vosk");
    EXPECT_EQ(transcript_.requests.at(1).body, c.body);
    const std::vector<std::string> log = {
        "[DEBUG] tarmesh-create-remote: getting args: args=" + c.getting_args,
        "[DEBUG] tarmesh-create-remote: logging in",
        std::string("[DEBUG] tarmesh-create-remote: prepare to login: url=") + kLoginUrl + " username=vosk",
        "[DEBUG] tarmesh-create-remote: login successful: status=200",
        kPrepareEvent + kEventsUrl + " event=" + c.event_shown,
        "[DEBUG] tarmesh-create-remote: tarmesh status code: status=201",
        "[DEBUG] tarmesh-create-remote: event created: status=201 event_id=ev-1",
    };
    EXPECT_EQ(stderr_.Lines(), log);
    EXPECT_EQ(stderr_.Raw().find("pw-"), std::string::npos);
    // Only the options' own values are hidden in the argument memory.
    EXPECT_EQ(hidden_, (std::vector<std::pair<std::size_t, std::size_t>>{{3, 0}}));
  }
}

// ---- Exit statuses and what each failure writes -------------------------------

// What one run should have done.
struct Expected {
  int status;
  std::vector<std::string> stderr_lines;  // timestamps cut off; usage: the exact lines before the listing
  std::vector<std::string> urls;          // requests sent, in order
  std::string out = "";
  bool usage = false;  // the usage listing follows the lines
};

// The usage listing of the program's options.
std::string usage_listing() {
  // Built by registering the same options as the program does, so the expected listing follows
  // when an option is added or reworded.
  config::Config config;
  bool version = false;
  flag::FlagSet flags("tarmesh-create-remote");
  config::RegisterFlags(flags, config, &version);
  return flags.Usage();
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;  // after the basics, unless `bare`
  // The loop demands that these are used up, so a row lists exactly as many outcomes as requests
  // it expects in `want.urls`.
  std::vector<Scripted> script;
  // An empty string is not the same as nullptr: it gives a pipe that ends at once, which is
  // reported as EOF even when arguments are present.
  const char* stdin_data;  // nullptr: /dev/null
  const char* generator_error;
  Expected want;
  bool bare = false;
};

const std::string kFailedLogin = "[ERROR] tarmesh-create-remote: failed to login: error=";
const std::string kFailedEvent = "[ERROR] tarmesh-create-remote: failed to create event: statusCode=";

std::vector<FailureCase> failure_cases() {
  const std::string refused = "Post \"" + std::string(kEventsUrl) + "\": dial tcp: connection refused";
  return {
      {"integer out of range",
       {"-d", "4", "a=1", "n=9223372036854775808"},
       {},
       nullptr,
       "",
       {1, {R"(integer conversion: parsing "9223372036854775808": value out of range)"}, {}}},
      {"empty pipe, even with arguments", {"-d", "4", "a=1"}, {}, "", "", {1, {"EOF"}, {}}},
      {"cut JSON", {"-d", "4"}, {}, R"({"a":)", "", {1, {"unexpected EOF"}, {}}},
      {"top-level array",
       {"-d", "4", "-t", "tok"},
       {},
       "[1]",
       "",
       {1, {"json: cannot unmarshal array into value of type object"}, {}}},
      {"login refused",
       {"-d", "4"},
       {reply(401)},
       nullptr,
       "",
       {1, {kFailedLogin + "\"failed with response code 401\""}, {kLoginUrl}}},
      {"login not sent",
       {"-d", "4"},
       {send_failure("Post \"" + std::string(kLoginUrl) + "\": dial tcp: connection refused")},
       nullptr,
       "",
       {1, {kFailedLogin + "\"Post \\\"" + kLoginUrl + "\\\": dial tcp: connection refused\""}, {kLoginUrl}}},
      {"event rejected with 400",
       {"-d", "4", "-q=false"},
       {reply(200), reply(400, R"({"error":"bad event"})")},
       nullptr,
       "",
       {1, {kFailedEvent + "400 error=\"bad event\""}, {kLoginUrl, kEventsUrl}}},
      {"event answered with 500",
       {"-d", "4"},
       {reply(200), reply(500, "{}")},
       nullptr,
       "",
       {1, {kFailedEvent + "0 error=\"failed to create event status code 500 \""}, {kLoginUrl, kEventsUrl}}},
      {"event not sent",
       {"-d", "4"},
       {reply(200), send_failure(refused)},
       nullptr,
       "",
       {1,
        {kFailedEvent + "0 error=\"Post \\\"" + kEventsUrl + "\\\": dial tcp: connection refused\""},
        {kLoginUrl, kEventsUrl}}},
      {"generator failed",
       {"-d", "4", "-t", "tok"},
       {},
       nullptr,
       "exit status 3",
       {1, {kFailedEvent + "0 error=\"exit status 3\""}, {}}},
      {"level 6 silences the failure", {"-d", "6"}, {reply(401)}, nullptr, "", {1, {}, {kLoginUrl}}},
      {"secret field out of range",
       {"-d", "4", "-v", "false", "-p=99999999999999999999"},
       {},
       nullptr,
       "",
       {1, {R"(integer conversion: parsing "***": value out of range)"}, {}}},
      {"secret taken as the value of -d",
       {"-d", "-p=pw-late"},
       {},
       nullptr,
       "",
       {2, {R"(invalid value "-p=***" for flag -d: parse error)"}, {}, "", true},
       true},
      {"bad command line",
       {"-x"},
       {},
       nullptr,
       "",
       {2, {"flag provided but not defined: -x"}, {}, "", true},
       true},
      {"help", {"-h"}, {}, nullptr, "", {0, {}, {}, "", true}, true},
      {"version, standard input untouched",
       {"-version", "a=1"},
       {},
       "not JSON",
       "",
       {0, {}, {}, std::string(config::Version) + "\n"},
       true},
  };
}

TEST_F(RunTest, EachFailureHasItsStatusAndReport) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    transcript_ = {};
    script_.assign(c.script.begin(), c.script.end());
    calls_.clear();
    generator_error_ = c.generator_error;
    // New captures for each row, since a capture keeps everything ever written to it and earlier
    // rows would show up in later comparisons.
    stdout_ = test_support::LogCapture();
    stderr_ = test_support::LogCapture();
    // Declared outside the `if` so that the pipe is still open for the run and for the read after
    // it.
    sys::Fd input;
    stdin_fd_ = kDevNull;
    if (c.stdin_data != nullptr) {
      input = test_support::PipeWith(c.stdin_data);
      stdin_fd_ = input.get();
    }

    EXPECT_EQ(Run(c.bare ? c.args : with_basics(c.args)), c.want.status);
    if (c.want.usage) {
      std::string want;
      for (const std::string& line : c.want.stderr_lines) want += line + "\n";
      // Compared raw because the usage text has no timestamps, and Lines reports a failure for
      // lines without one.
      EXPECT_EQ(stderr_.Raw(), want + usage_listing());
    } else {
      EXPECT_EQ(stderr_.Lines(), c.want.stderr_lines);
    }
    EXPECT_EQ(urls(), c.want.urls);
    EXPECT_EQ(stdout_.Raw(), c.want.out);
    // Together with the list of URLs this shows that no expected request was left out.
    EXPECT_TRUE(script_.empty()) << "replies left unused";
    if (c.stdin_data != nullptr && c.want.status == 0) {
      // The version run read nothing: the input is still there.
      char buffer[16];
      // `not JSON` is 8 bytes and fits the buffer, so one read returns 8; a smaller result means
      // the run had taken some of it.
      EXPECT_EQ(::read(stdin_fd_, buffer, sizeof buffer), static_cast<ssize_t>(std::strlen(c.stdin_data)));
    }
  }
}

TEST_F(RunTest, FailuresBeforeTheNetworkWriteTheFatalLineAndSendNothing) {
  // A descriptor number that is surely closed.
  const int closed = ::fcntl(dev_null_.get(), F_DUPFD_CLOEXEC, 900);
  // The duplicate gets a number of at least 900 and is then closed. New descriptors take the
  // lowest free number, so one opened during the run will not land on it. The call fails where the
  // process limit does not reach that far.
  ASSERT_GE(closed, 0);
  ::close(closed);
  stdin_fd_ = closed;
  EXPECT_EQ(Run(with_basics({"-t", "tok", "a=1"})), 1);
  // The fatal line: local date and time, then the text; no level, no name.
  const std::string text = stderr_.Raw();
  // The whole text has to match, so this line is also the only output. Lines would not do here,
  // since it strips the timestamp whose form is being checked.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d stat /dev/stdin: bad file descriptor\n)")))
      << text;
  // With a token there is no login, so the generator would be the next thing called; it must not
  // be reached either.
  EXPECT_TRUE(transcript_.requests.empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(stdout_.Raw(), "");
}

TEST_F(RunTest, NothingIsMadeForABadCommandLineOrTheVersion) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-d", "x"}, std::vector<std::string>{"-version", "-p", "pw"}}) {
    transcript_ = {};
    // The first set is a bad command line with status 2, the second a version request with status
    // 0; 1 would mean that the run had gone on past parsing.
    EXPECT_NE(Run(args), 1) << args[0];
    EXPECT_TRUE(transcript_.options.empty()) << args[0];  // no HTTP client was made
    EXPECT_EQ(transcript_.prepared, 0) << args[0];
    EXPECT_TRUE(transcript_.requests.empty()) << args[0];
  }
}

}  // namespace
}  // namespace tarmesh
