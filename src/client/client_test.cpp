// The service client over a scripted HTTP client (test_support/fake_http.h): the login form, the
// event request, the reply table and the log entries. The same runs on the wire, through the built
// program, in tests/test_run.py.
#include "client/client.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "client/auth/perl_token.h"
#include "json/json.h"
#include "test_support/fake_http.h"
#include "test_support/test_support.h"
#include "url/url.h"
#include "util/source.h"

namespace tarmesh {
namespace {

using test_support::CountingSource;
using test_support::FakeHttpClient;
using test_support::reply;
using test_support::Scripted;
using test_support::send_failure;
using test_support::TempDir;
using test_support::Transcript;

// The event record node=router1 severity=3.
void fill_typical_event(value::Record& event) {
  // The text is copied into the event's own arena, so the value has its bytes in the record it
  // belongs to and not in the caller's storage.
  event.set("node", value::Value::text(event.arena().copy("router1")));
  event.set("severity", value::Value::integer(3));
}

// The expected outcome of one submission.
struct Outcome {
  // ResponseError and PlainError stand for the two alternatives of CreateEventError, so a case
  // states not just that a submission fails but in which form the error comes back.
  enum Kind { Ok, ResponseError, PlainError } kind;
  std::string text;  // the ID on success, else the error text
  // This and error_field are compared for Ok alone; the two error builders leave them at zero and
  // empty.
  std::int64_t success = 0;
  std::string error_field;
};

// With the defaults, ok("") expects a record that is still zeroed, which is what a null reply or
// an object without a matching key gives.
Outcome ok(std::string id, std::int64_t success = 0, std::string error = "") {
  return {Outcome::Ok, std::move(id), success, std::move(error)};
}
// The status is not part of the outcome: expect_outcome takes it as a separate argument, so a
// table can state it once for both the reply and the check.
Outcome response_error(std::string text) {
  return {Outcome::ResponseError, std::move(text), 0, ""};
}
Outcome plain_error(std::string text) {
  return {Outcome::PlainError, std::move(text), 0, ""};
}

// Checks `response` against `want`; a response error must carry the reply's `status`.
void expect_outcome(const Result<eventResponse, CreateEventError>& response, int status, const Outcome& want,
                    const std::string& label) {
  // A failing ASSERT in here returns from this helper and not from the test that called it, so a
  // loop over a table goes on with its next case.
  switch (want.kind) {
    case Outcome::Ok:
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful response.
      ASSERT_TRUE(response.ok()) << label << " -> " << AsError(response.error()).text();
      EXPECT_EQ(response->ID, want.text) << label;
      EXPECT_EQ(response->Success, want.success) << label;
      EXPECT_EQ(response->Error, want.error_field) << label;
      return;
    case Outcome::ResponseError: {
      ASSERT_FALSE(response.ok()) << label;
      // The pointer is null when the variant holds a plain Error; the assertion after it must
      // therefore come before the lines that dereference it.
      const auto* error = std::get_if<EventResponseError>(&response.error());
      ASSERT_NE(error, nullptr) << label << " -> " << AsError(response.error()).text();
      EXPECT_EQ(error->StatusCode, status) << label;
      EXPECT_EQ(error->text(), want.text) << label;
      // AsError has to reach through the variant to the cause, so both ways of reading the error
      // must give the same text.
      EXPECT_EQ(AsError(response.error()).text(), want.text) << label;
      return;
    }
    case Outcome::PlainError:
      ASSERT_FALSE(response.ok()) << label;
      // A right text in the wrong alternative would still tell callers that a reply had come, so
      // the type is checked too. The status is not looked at here, and callers without a reply
      // pass 0.
      ASSERT_TRUE(std::holds_alternative<Error>(response.error())) << label;
      EXPECT_EQ(AsError(response.error()).text(), want.text) << label;
      return;
  }
}

// Checks a request the client composed: a POST to `url` whose one header names the body's `content_type`.
void expect_post(const http::Request& request, const std::string& url, const std::string& content_type) {
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, url);
  // This guards the index below. It also shows that no Authorization header was added, so a test
  // that expects a token checks its headers itself.
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].name, "Content-Type");
  EXPECT_EQ(request.headers[0].value, content_type);
}

// Runs the real Client over a fake transport. A test changes config_, queues the transport's
// answers in script_, calls client() and then looks at transcript_ and log_. Client keeps a
// reference to config_ and builds its URL anew in each call, so a loop may change the address or
// the user between calls. LogLevel is the exception: the logger takes it once, when client() is
// first called, so it must be set before that.
class ServiceClientTest : public ::testing::Test {
 protected:
  ServiceClientTest() {
    // The address has a path of its own, so the expected URLs show that the endpoint path is
    // appended to it: .../zel/tarMesh/login.
    config_.ServerAddr = "http://127.0.0.1:8042/zel";
    config_.User = "vosk";
    config_.Password = "hunter2-secret";
    config_.GenerateAuthTokenPath = "/nonexistent/issue_ticket.pl";
    // Level 2 is debug, the level of the entries that Login and CreateEvent write; at a higher
    // threshold the log tests would capture nothing.
    config_.LogLevel = 2;
  }

  Client& client() {
    // Building on first use gives the test body time to change the settings. Later calls return
    // the same client, with the same logger and transport, so state from one loop pass stays
    // unless the test clears it.
    if (!client_) {
      // The logger has to exist first, because the client stores a reference to it.
      logger_.emplace(NewLogger(config_, log_.fd()));
      client_ =
          std::make_unique<Client>(config_, std::make_unique<FakeHttpClient>(transcript_, script_), *logger_);
    }
    return *client_;
  }

  // Queue the reply before the call that is to receive it. The default empty body suits Login,
  // which does not read it; CreateEvent would report "EOF" for it.
  void Reply(int status, std::string body = "") { script_.push_back(reply(status, std::move(body))); }
  // The send itself fails with this text, so the client gets no reply, no status and nothing to
  // close.
  void FailSend(std::string text) { script_.push_back(send_failure(std::move(text))); }

  const http::Request& only_request() {
    // ASSERT cannot be used in a function that returns a value, so a wrong count is recorded and
    // the function goes on; at(0) then throws for an empty list where an index would read out of
    // bounds.
    EXPECT_EQ(transcript_.requests.size(), 1u);
    return transcript_.requests.at(0);
  }

  // The order of these members matters: they are destroyed from last to first, so the client goes
  // before the logger and the settings it refers to.
  config::Config config_;
  Transcript transcript_;
  std::deque<Scripted> script_;
  test_support::LogCapture log_;
  // Optional because the logger cannot be made until the test has settled LogLevel; client() fills
  // it.
  std::optional<logging::Logger> logger_;
  std::unique_ptr<Client> client_;
};

// --- NewClient and the logger level ---

TEST(ServiceClientCreationTest, SucceedsForAnySettingsAndHoldsTheSameConfig) {
  // Neither an empty nor a malformed address stops the creation, because the address is not parsed
  // until a request is composed.
  for (const char* address : {"", "::not a url", "http://127.0.0.1:1/zel", "localhost:8042"}) {
    config::Config config;
    config.ServerAddr = address;
    config.ServerTls = false;
    logging::Logger logger = NewLogger(config);
    const Client client = NewClient(config, logger);
    // Addresses are compared, not contents: the client must refer to the caller's own object, so
    // that later changes to the settings reach it.
    EXPECT_EQ(&client.Config, &config) << address;
    EXPECT_EQ(&client.Logger, &logger);
    EXPECT_NE(client.HttpClient, nullptr);
  }
}

TEST_F(ServiceClientTest, LoggerLevelIsTheLow32BitsOfLogLevel) {
  struct Case {
    std::int64_t log_level;
    bool debug;
    bool error;
  };
  const Case cases[] = {
      {0, false, true},               // the logger's default, info
      {1, true, true},                // trace
      {2, true, true},                // debug
      {3, false, true},               // info
      {4, false, true},               // warn, the option's default
      {5, false, true},               // error
      {6, false, false},              // off
      {-1, true, true},               // below every level
      {(1LL << 32) + 2, true, true},  // cut, not clamped
      {1LL << 32, false, true},       // cut to 0, the default
      {(1LL << 32) + 6, false, false},
      {0xFFFFFFFFLL, true, true},                              // low bits read as -1
      {0x80000000LL, true, true},                              // low bits read as INT32_MIN
      {std::numeric_limits<std::int64_t>::max(), true, true},  // low bits all ones: -1
  };
  for (const Case& c : cases) {
    // The logger is made directly here, since client() would keep the one it built for the first
    // case.
    config_.LogLevel = c.log_level;
    const logging::Logger logger = NewLogger(config_, log_.fd());
    // The two answers together tell three ranges apart: both true means debug or lower, error
    // alone means info up to error, and neither means off.
    EXPECT_EQ(logger.Enabled(logging::Level::Debug), c.debug) << c.log_level;
    EXPECT_EQ(logger.Enabled(logging::Level::Error), c.error) << c.log_level;
  }
}

// --- Login ---

TEST_F(ServiceClientTest, LoginFormEscapesEveryReservedByte) {
  // The expected bodies put password before username although Login passes them the other way
  // round, so the form is ordered by key. A space becomes "+" and a real plus "%2B", which keeps
  // the two distinct; other characters are escaped byte by byte, so the two UTF-8 bytes C3 BC give
  // "%C3%BC".
  struct Case {
    std::string user;
    std::string password;
    std::string body;
  };
  const Case cases[] = {
      {"vosk", "pw", "password=pw&username=vosk"},
      {"a b", "c d", "password=c+d&username=a+b"},
      {"a+b", "x", "password=x&username=a%2Bb"},
      {"a&b", "x=y", "password=x%3Dy&username=a%26b"},
      {"100%", "a/b", "password=a%2Fb&username=100%25"},
      {"J\xC3\xBCrgen", "\xE2\x82\xAC", "password=%E2%82%AC&username=J%C3%BCrgen"},
      {"-._~AZaz09", "\t\n\"", "password=%09%0A%22&username=-._~AZaz09"},
      {"", "pw", "password=pw&username="},
  };
  for (const Case& c : cases) {
    config_.User = c.user;
    config_.Password = c.password;
    // The client and its transcript are shared by the cases, and only_request expects exactly one
    // request, so the earlier one must go first.
    transcript_.requests.clear();
    Reply(200);
    ASSERT_TRUE(client().Login().ok()) << c.body;
    EXPECT_EQ(only_request().body, c.body);
  }
}

TEST_F(ServiceClientTest, LoginRequestMethodUrlAndHeaders) {
  // The endpoint path is appended as it is: an address that ends in a slash gives a double slash,
  // which must reach the transport without being tidied.
  struct Case {
    std::string base;
    std::string url;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8042/zel", "http://127.0.0.1:8042/zel/tarMesh/login"},
      {"http://127.0.0.1:8042/zel/", "http://127.0.0.1:8042/zel//tarMesh/login"},
      {"https://example.test", "https://example.test/tarMesh/login"},
  };
  for (const Case& c : cases) {
    config_.ServerAddr = c.base;
    transcript_.requests.clear();
    Reply(200);
    ASSERT_TRUE(client().Login().ok()) << c.base;
    const http::Request& request = only_request();
    expect_post(request, c.url, "application/x-www-form-urlencoded");
    EXPECT_FALSE(request.read_body);
  }
}

TEST_F(ServiceClientTest, LoginOutcomes) {
  // The `sent` count has two uses: it is the number of requests expected, and when it is zero no
  // reply is queued.
  struct Case {
    std::string address;
    std::string password;
    Scripted reply;
    std::string error;  // empty: success
    std::size_t sent;
  };
  // The bracket of the IPv6 host is never closed, so parsing fails. Paired with an empty password
  // it shows which check comes first; paired with "pw" it shows that the parser's own text is
  // returned.
  const std::string bad_address = "http://[::1";
  const Case cases[] = {
      {bad_address, "", {}, "no password specified", 0},
      {"http://127.0.0.1:1/zel", "", {}, "no password specified", 0},
      {bad_address, "pw", {}, url::Parse(bad_address + "/tarMesh/login").error().text(), 0},
      {"http://127.0.0.1:1/zel", "pw", reply(200), "", 1},
      {"http://127.0.0.1:1/zel", "pw", reply(200, "<html>welcome</html>"), "", 1},
      {"http://127.0.0.1:1/zel", "pw", reply(201), "failed with response code 201", 1},
      {"http://127.0.0.1:1/zel", "pw", reply(204), "failed with response code 204", 1},
      {"http://127.0.0.1:1/zel", "pw", reply(302), "failed with response code 302", 1},
      {"http://127.0.0.1:1/zel", "pw", reply(401), "failed with response code 401", 1},
      {"http://127.0.0.1:1/zel", "pw", reply(403), "failed with response code 403", 1},
      {"http://127.0.0.1:1/zel", "pw", reply(404), "failed with response code 404", 1},
      {"http://127.0.0.1:1/zel", "pw", reply(500), "failed with response code 500", 1},
      {"http://127.0.0.1:1/zel", "pw",
       send_failure("Post \"http://127.0.0.1:1/zel/tarMesh/login\": connection refused"),
       "Post \"http://127.0.0.1:1/zel/tarMesh/login\": connection refused", 1},
  };
  for (const Case& c : cases) {
    config_.ServerAddr = c.address;
    config_.Password = c.password;
    // The transcript is emptied by assignment, so the object the fake client writes to stays the
    // same one.
    transcript_ = Transcript();
    script_.clear();
    // A reply queued for a case that sends nothing would be left over in the script, so it is
    // added only where a request is expected.
    if (c.sent) script_.push_back(c.reply);
    const Status status = client().Login();
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << c.address << " " << c.reply.status;
    } else {
      ASSERT_FALSE(status.ok()) << c.error;
      EXPECT_EQ(status.error().text(), c.error);
    }
    EXPECT_EQ(transcript_.requests.size(), c.sent) << c.error;
    // Every reply is closed and none is read.
    EXPECT_EQ(transcript_.closed, c.reply.send_error.empty() ? static_cast<int>(c.sent) : 0) << c.error;
    // This includes the 200 reply that does have an HTML body: Login judges the status and closes
    // the reply.
    EXPECT_EQ(transcript_.body_reads, 0) << c.error;
  }
  // The address is joined to the endpoint path as plain text before parsing.
  EXPECT_TRUE(url::Parse(bad_address + "/tarMesh/login")
                  .error()
                  .text()
                  .starts_with("parse \"http://[::1/tarMesh/login\": "));
}

TEST_F(ServiceClientTest, LoginLogsTheUserButNeverThePassword) {
  config_.User = "bob";
  Reply(200);
  ASSERT_TRUE(client().Login().ok());
  const std::vector<std::string> expected = {
      "[DEBUG] tarmesh-create-remote: prepare to login: url=http://127.0.0.1:8042/zel/tarMesh/login "
      "username=bob",
      "[DEBUG] tarmesh-create-remote: login successful: status=200",
  };
  // Comparing the whole list also fails on an extra entry, not just on a missing or changed one.
  EXPECT_EQ(log_.Lines(), expected);
  // The raw text is searched as well, so the password check does not depend on how the expected
  // entries are written.
  EXPECT_EQ(log_.Raw().find(config_.Password), std::string::npos);
}

TEST_F(ServiceClientTest, FailedLoginLogsOnlyThePreparation) {
  // Login returns on a status other than 200 before it reaches its "login successful" entry.
  Reply(401);
  ASSERT_FALSE(client().Login().ok());
  const std::vector<std::string> expected = {
      "[DEBUG] tarmesh-create-remote: prepare to login: url=http://127.0.0.1:8042/zel/tarMesh/login "
      "username=vosk",
  };
  EXPECT_EQ(log_.Lines(), expected);
}

TEST_F(ServiceClientTest, LoginLogsNothingBelowTheThreshold) {
  // This must come before the first client() call, where the logger takes its level. At 4, warn,
  // both debug entries of a successful login are dropped.
  config_.LogLevel = 4;
  Reply(200);
  ASSERT_TRUE(client().Login().ok());
  EXPECT_EQ(log_.Raw(), "");
}

// --- CreateEvent: the request ---

TEST_F(ServiceClientTest, EventRequestMethodUrlHeadersAndBody) {
  struct Case {
    std::string base;
    std::string url;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8042/zel", "http://127.0.0.1:8042/zel/tarMesh/events"},
      {"http://127.0.0.1:8042/zel/", "http://127.0.0.1:8042/zel//tarMesh/events"},
  };
  value::Record event;
  fill_typical_event(event);
  for (const Case& c : cases) {
    config_.ServerAddr = c.base;
    transcript_.requests.clear();
    Reply(201, R"({"id":"42"})");
    ASSERT_TRUE(client().CreateEvent(event).ok());
    const http::Request& request = only_request();
    expect_post(request, c.url, "application/json");
    // CreateEvent leaves the request's body empty and sets a producer, so this compares the bytes
    // the transport got by running that producer.
    EXPECT_EQ(request.body, R"({"node":"router1","severity":3})");
    // Unlike Login, a submission needs the reply's body, which holds the id or the error text.
    EXPECT_TRUE(request.read_body);
  }
}

TEST_F(ServiceClientTest, NullEventIsSentAsNull) {
  value::Record event;
  // A null record differs from an empty one: its document is the JSON value null and not an object
  // without members.
  event.set_null();
  Reply(201, R"({"id":"1"})");
  ASSERT_TRUE(client().CreateEvent(event).ok());
  EXPECT_EQ(only_request().body, "null");
}

TEST_F(ServiceClientTest, FailuresBeforeSendingAreReturnedUnchanged) {
  TempDir dir;
  const std::string marker = dir.path() + "/ran";
  // The cases follow the order of the checks in CreateEvent: the URL first, then the encoding of
  // the event, then the token generator. Each must return its own text, without a status or a
  // prefix.
  struct Case {
    std::string address;
    bool nan;
    std::string shared_token;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"http://[::1", false, "", "", url::Parse("http://[::1/tarMesh/events").error().text()},
      {"http://127.0.0.1:1", true, "", "", "json: unsupported value: NaN"},
      // The generator runs after the encoding: with a bad event it never starts.
      {"http://127.0.0.1:1", true, "shared", dir.Script("gen", "touch " + marker + "\n"),
       "json: unsupported value: NaN"},
      {"http://127.0.0.1:1", false, "shared", "/nonexistent/issue_ticket.pl",
       "cannot find issue_ticket.pl in: /nonexistent/issue_ticket.pl"},
      {"http://127.0.0.1:1", false, "shared", dir.Script("fails", "echo token\nexit 3\n"), "exit status 3"},
  };
  for (const Case& c : cases) {
    config_.ServerAddr = c.address;
    config_.SharedToken = c.shared_token;
    config_.GenerateAuthTokenPath = c.path;
    value::Record event;
    // JSON has no form for NaN, so this one member is enough to make NewDocumentProducer fail.
    if (c.nan) event.set("x", value::Value::floating(std::nan("")));
    // A default-constructed std::function tests false, so CreateEvent skips the token step for the
    // cases without a shared token.
    const TokenGenerator generator =
        c.shared_token.empty() ? TokenGenerator() : TokenGenerator(auth::GenerateCBCAuthToken);
    expect_outcome(client().CreateEvent(event, generator), 0, plain_error(c.error), c.error);
  }
  EXPECT_TRUE(transcript_.requests.empty());
  // The script would have created this file, so its absence proves that the event's encoding error
  // ended the call before the generator was started.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ServiceClientTest, SharedTokenSetsTheAuthorizationHeader) {
  TempDir dir;
  // The generator echoes its arguments, so the test sees what it was given.
  config_.GenerateAuthTokenPath = dir.Script("gen", "printf 'gen:%s:%s\\n' \"$1\" \"$2\"\n");
  // The spaces in the token and in the user show that each is handed to the script as a single
  // argument: "s3cret shared" arrives whole as $1 and "al ice" as $2.
  config_.SharedToken = "s3cret shared";
  config_.User = "al ice";
  value::Record event;
  fill_typical_event(event);
  Reply(201, R"({"id":"7"})");
  ASSERT_TRUE(client().CreateEvent(event, auth::GenerateCBCAuthToken).ok());
  const http::Request& request = only_request();
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[1].name, "Authorization");
  // The script's output ends in a newline, which is missing here: it has to be removed, as it may
  // not be part of a header value.
  EXPECT_EQ(request.headers[1].value, "Token gen:s3cret shared:al ice");
}

TEST_F(ServiceClientTest, WithoutAGeneratorNoTokenIsMade) {
  // The path and the shared token are both set, yet no header may appear: CreateEvent decides by
  // the generator argument alone and not by the settings.
  config_.GenerateAuthTokenPath = "/nonexistent/issue_ticket.pl";
  config_.SharedToken = "shared";
  Reply(201, R"({"id":"8"})");
  ASSERT_TRUE(client().CreateEvent(value::Record()).ok());
  ASSERT_EQ(only_request().headers.size(), 1u);
  EXPECT_EQ(only_request().headers[0].name, "Content-Type");
}

TEST_F(ServiceClientTest, TokenWithCarriageReturnIsLeftToTheTransport) {
  TempDir dir;
  // The script prints "abc", a carriage return and a newline. The newline is taken off and the
  // carriage return stays, which makes the value unfit for a header.
  config_.GenerateAuthTokenPath = dir.Script("gen", "printf 'abc\\r\\n'\n");
  config_.SharedToken = "shared";
  const std::string refusal = "Post \"http://127.0.0.1:8042/zel/tarMesh/events\": invalid header value";
  // The refusal is scripted, so the test covers the client's part: it passes the value on
  // unchanged and returns the transport's error as a plain one.
  FailSend(refusal);
  expect_outcome(client().CreateEvent(value::Record(), auth::GenerateCBCAuthToken), 0, plain_error(refusal),
                 "carriage return");
  EXPECT_EQ(only_request().headers.at(1).value, "Token abc\r");
}

TEST_F(ServiceClientTest, SendErrorIsReturnedUnchanged) {
  const std::string refused =
      "Post \"http://127.0.0.1:8042/zel/tarMesh/events\": dial tcp: connection refused";
  FailSend(refused);
  expect_outcome(client().CreateEvent(value::Record()), 0, plain_error(refused), "refused");
  // A failed send yields no reply object, so there is nothing to close.
  EXPECT_EQ(transcript_.closed, 0);
}

// --- CreateEvent: the reply ---

struct ReplyCase {
  int status;
  std::string body;
  // For a response error the status column does double duty: it is the status of the reply and the
  // StatusCode the error must carry.
  Outcome outcome;
};

// This string must stay above kReplyCases: both are initialised at run time, in the order of their
// definitions, and the table copies it.
const std::string kSyntaxLessThan = "invalid character '<' looking for beginning of value";

// The field is given by its lower-case JSON key however the reply spelled it, so {"Error":false}
// is reported as field eventResponse.error.
std::string field_mismatch(const std::string& kind, const std::string& field, const std::string& type) {
  return "json: cannot unmarshal " + kind + " into field eventResponse." + field + " of type " + type;
}
// Used where the value itself is neither an object nor null, so that there is no field to name.
std::string top_mismatch(const std::string& kind) {
  return "json: cannot unmarshal " + kind + " into value of type eventResponse";
}

// Decoding comes before the status is judged. So a 500 with an HTML page is a response error with
// the syntax text, while a 500 with a readable object is a plain error naming the status. Success
// takes a whole integer literal: for 1e3 the conversion stops at the "e" after reading 1, and
// since that is not the end, it is a mismatch. 9223372036854775808 is one above the largest signed
// 64-bit value and fails by range. With several mismatches the first is reported, so
// {"id":1,"success":"x"} names id.
const ReplyCase kReplyCases[] = {
    // Keys: exact, any letter case, the two non-ASCII characters that fold into ASCII.
    {201, R"({"id":"42","success":1})", ok("42", 1)},
    {201, R"({"ID":"42","SUCCESS":1})", ok("42", 1)},
    {201, R"({"Id":"a","sUcCeSs":-3,"ERROR":"e"})", ok("a", -3, "e")},
    {201, "{\"\xC5\xBFucce\xC5\xBF\xC5\xBF\":5}", ok("", 5)},
    {201, R"({"\u017Fuccess":6,"iD":"x"})", ok("x", 6)},
    {201, "{\"\xC4\xB1\x64\":\"dotless\",\"\xC4\xB0\x64\":\"dotted\"}", ok("")},
    {201, R"({"i":"a","idd":"b","ERRORS":"c","succes":1,"":2})", ok("")},
    {201, "{\"\xE2\x84\xAA\":1,\"id\\u0000\":2,\"i d\":3}", ok("")},
    // The last occurrence wins; null leaves a field as it is.
    {201, R"({"id":"a","ID":"b"})", ok("b")},
    {201, R"({"ID":"a","id":"b"})", ok("b")},
    {201, R"({"id":"a","id":null,"success":2,"success":null})", ok("a", 2)},
    {201, R"({"id":null,"success":null,"error":null})", ok("")},
    // Unknown keys are skipped with whatever value they hold.
    {201, R"({"x":{"id":5,"a":[1,{"success":"no"}]},"id":"7","y":[true,null,"s",1.5],"z":{}})", ok("7")},
    {201, R"({"id":"a\u00e9\"b\\\n"})", ok("a\xC3\xA9\"b\\\n")},
    // One value is read; whatever follows is ignored.
    {201, R"({"id":"1"} trailing garbage)", ok("1")},
    {201, R"({"id":"1"}{"id":"2"})", ok("1")},
    {201, "null", ok("")},
    {201, " \n null x", ok("")},
    {201, R"({"error":"boom","success":0,"id":"5"})", ok("5", 0, "boom")},
    // The 64-bit range of "success".
    {201, R"({"success":9223372036854775807})", ok("", 9223372036854775807LL)},
    {201, R"({"success":-9223372036854775808})", ok("", std::numeric_limits<std::int64_t>::min())},
    {201, R"({"success":-0})", ok("", 0)},
    // A number that does not fit is named by its kind alone, however long.
    {201, R"({"success":9223372036854775808})", response_error(field_mismatch("number", "success", "int64"))},
    {201, R"({"success":-9223372036854775809})",
     response_error(field_mismatch("number", "success", "int64"))},
    {201, R"({"success":)" + std::string(json::kLongestNumber + 1, '1') + "}",
     response_error(field_mismatch("number", "success", "int64"))},
    {400, R"({"error":"e","success":-0.)" + std::string(json::kLongestNumber, '1') + "}",
     response_error(field_mismatch("number", "success", "int64"))},
    // Type mismatches: the service created the event, but the reply does not fit.
    {201, R"({"id":42})", response_error(field_mismatch("number", "id", "string"))},
    {201, R"({"success":true})", response_error(field_mismatch("bool", "success", "int64"))},
    {201, R"({"success":"1"})", response_error(field_mismatch("string", "success", "int64"))},
    {201, R"({"success":1.5})", response_error(field_mismatch("number", "success", "int64"))},
    {201, R"({"success":1e3})", response_error(field_mismatch("number", "success", "int64"))},
    {201, R"({"success":1.0})", response_error(field_mismatch("number", "success", "int64"))},
    {201, R"({"error":{"a":1}})", response_error(field_mismatch("object", "error", "string"))},
    {201, R"({"id":["x"]})", response_error(field_mismatch("array", "id", "string"))},
    {201, R"({"Error":false})", response_error(field_mismatch("bool", "error", "string"))},
    {201, R"({"id":1,"success":"x","id":"fine"})", response_error(field_mismatch("number", "id", "string"))},
    {201, "[]", response_error(top_mismatch("array"))},
    {201, R"([{"id":"x"}])", response_error(top_mismatch("array"))},
    {201, R"("42")", response_error(top_mismatch("string"))},
    {201, "42", response_error(top_mismatch("number"))},
    {201, "true", response_error(top_mismatch("bool"))},
    // Reader errors win over type mismatches.
    {201, "", response_error("EOF")},
    {201, " \t\r\n", response_error("EOF")},
    {201, R"({"id":)", response_error("unexpected EOF")},
    {201, R"({"id":1,)", response_error("unexpected EOF")},
    {201, R"({"id":1,"x":<)", response_error(kSyntaxLessThan)},
    // Statuses other than 201.
    {200, R"({"id":"42"})", plain_error("failed to create event status code 200 ")},
    {202, R"({"id":"42"})", plain_error("failed to create event status code 202 ")},
    {400, R"({"error":"bad %d value %s"})", response_error("bad %d value %s")},
    {400, R"({})", response_error("")},
    {400, "null", response_error("")},
    {400, R"({"error":"missing field node","id":"1"})", response_error("missing field node")},
    {400, R"(<html>bad request</html>)", response_error(kSyntaxLessThan)},
    {400, R"({"id":3,"error":"x"})", response_error(field_mismatch("number", "id", "string"))},
    {404, R"({"error":"no such endpoint"})", plain_error("failed to create event status code 404 ")},
    {500, R"({"error":"internal"})", plain_error("failed to create event status code 500 ")},
    {500, "<html><body>Internal Server Error</body></html>", response_error(kSyntaxLessThan)},
    {500, "", response_error("EOF")},
};

TEST_F(ServiceClientTest, ReplyDecodingAndStatusTable) {
  value::Record event;
  fill_typical_event(event);
  for (const ReplyCase& c : kReplyCases) {
    // Whole and byte by byte: the decoder must not depend on how the body arrives.
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}}) {
      const std::string label = std::to_string(c.status) + " " + c.body + " chunk " + std::to_string(chunk);
      // The transcript is not reset in this loop, so the closes are counted relative to the value
      // before the call.
      const int closed_before = transcript_.closed;
      script_.push_back(reply(c.status, c.body, chunk));
      const auto response = client().CreateEvent(event);
      expect_outcome(response, c.status, c.outcome, label);
      // The reply must be closed exactly once whatever the outcome, also when its body could not
      // be decoded.
      EXPECT_EQ(transcript_.closed, closed_before + 1) << label;
    }
  }
}

TEST_F(ServiceClientTest, BodyReadFailureCarriesTheStatus) {
  Scripted failing = reply(201);
  // The status line arrives but reading the body fails. The error is therefore a response error
  // that carries 201, which lets a caller see that the service did answer.
  failing.failing_body = true;
  script_.push_back(failing);
  const auto response = client().CreateEvent(value::Record());
  expect_outcome(response, 201, response_error("read body: time limit exceeded"), "failing body");
  EXPECT_EQ(transcript_.closed, 1);
}

TEST(EventResponseDecodingTest, StopsReadingAfterTheValue) {
  int reads = 0;
  // The object takes the first 10 bytes, and 104 more follow. The count in `reads` is there for
  // the source's constructor and is not checked.
  CountingSource body(R"({"id":"x"})" + std::string(100, ' ') + "rest", 4, reads);
  auto decoded = DecodeEventResponse(body);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->ID, "x");
  char rest[200];
  // Reading from the same source shows how far the decoder went: had it drained the body, nothing
  // would be left and the count would be zero.
  auto left = body.Read(rest, sizeof rest);
  ASSERT_TRUE(left.ok());
  EXPECT_GT(*left, 0u);
}

TEST(EventResponseDecodingTest, LongTextsAndNamesAreTakenWhole) {
  // Long enough that the reader hands them over in pieces.
  std::string id;
  // The same text written with JSON escapes, where the character outside the basic plane needs a
  // surrogate pair. Each round adds 9 bytes to the plain text and 22 to the escaped one, so 11112
  // rounds give 100008 and 244464 bytes.
  std::string id_escaped;
  while (id.size() < 100000) {
    id += "ab\xc3\xa9\xf0\x9f\x98\x80\n";
    id_escaped += "ab\\u00e9\\ud83d\\ude00\\n";
  }
  // A name far longer than any field's comes in pieces, and its last piece could look like a field
  // name by itself. The variant ending in "d" has a number as its value, so taking it for "id"
  // would show up as a type mismatch.
  const std::string long_name(100000, 'i');
  const std::string error_text(70000, 'e');
  // The long "ID" must replace "first" and not be added to it, and the null at the end must leave
  // that long text in place.
  const std::string body = "{\"id\":\"first\",\"" + long_name + "\":\"x\",\"ID\":\"" + id_escaped + "\",\"" +
                           long_name + "d\":1,\"error\":\"" + error_text + "\",\"id\":null,\"success\":1}";
  // With pieces of 7 bytes each 12-byte surrogate pair escape is split across reads, so the reader
  // has to carry an unfinished escape over.
  for (std::size_t chunk : {SIZE_MAX, std::size_t{4096}, std::size_t{7}}) {
    io::StringSource source(body, chunk);
    auto decoded = DecodeEventResponse(source);
    ASSERT_TRUE(decoded.ok()) << chunk;
    // Comparing inside EXPECT_TRUE keeps two texts of about 100000 bytes out of the message when
    // the check fails.
    EXPECT_TRUE(decoded->ID == id) << chunk;
    EXPECT_TRUE(decoded->Error == error_text) << chunk;
    EXPECT_EQ(decoded->Success, 1) << chunk;
  }
}

// --- CreateEvent: the log entries ---

TEST_F(ServiceClientTest, CreateEventLogsProgressAtDebug) {
  value::Record event;
  fill_typical_event(event);
  // The id contains a space, which makes the logger quote it; an id such as 9 is shown without
  // quotes.
  Reply(201, R"({"id":"ev 42"})");
  ASSERT_TRUE(client().CreateEvent(event).ok());
  const std::vector<std::string> expected = {
      "[DEBUG] tarmesh-create-remote: prepare to create event: url=http://127.0.0.1:8042/zel/tarMesh/events "
      "event=\"map[node:router1 severity:3]\"",
      "[DEBUG] tarmesh-create-remote: tarmesh status code: status=201",
      "[DEBUG] tarmesh-create-remote: event created: status=201 event_id=\"ev 42\"",
  };
  EXPECT_EQ(log_.Lines(), expected);
}

TEST_F(ServiceClientTest, SecretFieldsAreMaskedInTheLogButSentWhole) {
  const std::string entry =
      "[DEBUG] tarmesh-create-remote: prepare to create event: url=http://127.0.0.1:8042/zel/tarMesh/events "
      "event=";
  value::Record event;
  fill_typical_event(event);
  // One secret is a text and the other a number, to show that the mask replaces a value of either
  // kind.
  event.set("-p", value::Value::text(event.arena().copy("pw-secret")));
  event.set("n", value::Value::integer(12345));
  // With no secret fields CreateEvent logs the event itself; with some it logs a masked copy. The
  // first row covers one path and the others the second.
  struct Case {
    std::vector<std::string> secret_fields;
    std::string shown;
  };
  const Case cases[] = {
      {{}, R"("map[-p:pw-secret n:12345 node:router1 severity:3]")"},
      {{"-p", "n"}, R"("map[-p:*** n:*** node:router1 severity:3]")"},
      // A name the event does not hold adds nothing.
      {{"severity", "absent"}, R"("map[-p:pw-secret n:12345 node:router1 severity:***]")"},
  };
  // The log keeps growing over the cases, so the expected entries are gathered here and compared
  // once after the loop.
  std::vector<std::string> shown;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    transcript_.requests.clear();
    Reply(201, R"({"id":"1"})");
    ASSERT_TRUE(client().CreateEvent(event, {}, c.secret_fields).ok());
    // The body is the same in each case: masking works on a copy of the members, so the event
    // being sent keeps its real values.
    EXPECT_EQ(only_request().body, R"({"-p":"pw-secret","n":12345,"node":"router1","severity":3})");
    shown.push_back(entry + c.shown);
  }
  std::vector<std::string> entries;
  for (const std::string& line : log_.Lines()) {
    // Each submission also logs its status and its success; the common prefix picks out the
    // entries that show the event.
    if (line.starts_with(entry)) entries.push_back(line);
  }
  EXPECT_EQ(entries, shown);
}

TEST_F(ServiceClientTest, FailedSubmissionLogsTheStatusButNotEventCreated) {
  // The status is logged as soon as the reply has come, before it is decoded, while "event
  // created" is reached on 201 alone.
  Reply(400, R"({"error":"nope"})");
  ASSERT_FALSE(client().CreateEvent(value::Record()).ok());
  const std::vector<std::string> expected = {
      "[DEBUG] tarmesh-create-remote: prepare to create event: url=http://127.0.0.1:8042/zel/tarMesh/events "
      "event=map[]",
      "[DEBUG] tarmesh-create-remote: tarmesh status code: status=400",
  };
  EXPECT_EQ(log_.Lines(), expected);
}

TEST_F(ServiceClientTest, TokenAndSharedTokenNeverReachTheLog) {
  TempDir dir;
  config_.GenerateAuthTokenPath = dir.Script("gen", "echo GENERATED-TOKEN-123\n");
  config_.SharedToken = "SHARED-SECRET-456";
  Reply(201, R"({"id":"9"})");
  ASSERT_TRUE(client().CreateEvent(value::Record(), auth::GenerateCBCAuthToken).ok());
  // The entry about the header says that a token is set without giving it. It stands between the
  // preparation and the status because the generator runs after the event is encoded and before
  // the request is sent.
  const std::vector<std::string> expected = {
      "[DEBUG] tarmesh-create-remote: prepare to create event: url=http://127.0.0.1:8042/zel/tarMesh/events "
      "event=map[]",
      "[DEBUG] tarmesh-create-remote: setting header auth token",
      "[DEBUG] tarmesh-create-remote: tarmesh status code: status=201",
      "[DEBUG] tarmesh-create-remote: event created: status=201 event_id=9",
  };
  EXPECT_EQ(log_.Lines(), expected);
  // The generated token, the shared token that was its input and the login password are each
  // searched for in the raw text, apart from the entries expected above.
  const std::string raw = log_.Raw();
  EXPECT_EQ(raw.find("GENERATED-TOKEN-123"), std::string::npos);
  EXPECT_EQ(raw.find("SHARED-SECRET-456"), std::string::npos);
  EXPECT_EQ(raw.find(config_.Password), std::string::npos);
}

TEST_F(ServiceClientTest, UnparsableAddressLogsNothing) {
  // Both calls parse the URL before their first log entry. The level is debug here, so an empty
  // log means that nothing was written, not that it was filtered out.
  config_.ServerAddr = "http://[::1";
  ASSERT_FALSE(client().CreateEvent(value::Record()).ok());
  config_.Password = "pw";
  ASSERT_FALSE(client().Login().ok());
  EXPECT_EQ(log_.Raw(), "");
}

}  // namespace
}  // namespace tarmesh
