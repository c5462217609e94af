// The event's assembly in the process: arguments typed by their form, and the choice between the
// arguments and JSON on standard input by its file type. End to end, with the reader and the
// producer behind it, in tests/test_assembly.py and tests/test_json_route.py.
#include "assembly.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/config/config.h"
#include "flag/flag.h"
#include "log/log.h"
#include "test_support/test_support.h"
#include "util/fd.h"
#include "value/value.h"

namespace tarmesh {
namespace {

using value::Kind;
using value::Value;

const Value* field(const value::Record& record, std::string_view name) {
  for (const value::Member& m : record.members()) {
    if (m.name() == name) return &m.value;
  }
  return nullptr;
}

// Same kind and same value; floats compared bit for bit, so -0 is not 0.
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Int:
      return a.as_int() == b.as_int();
    case Kind::Float:
      return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
    case Kind::Text:
      return a.as_text() == b.as_text();
    case Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Kind::Null:
      return true;
    case Kind::List:
    case Kind::Map:
      return false;  // the argument route makes neither
  }
  return false;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Int:
      return "integer " + std::to_string(v.as_int());
    case Kind::Float:
      return "float " + std::to_string(v.as_float()) + (std::signbit(v.as_float()) ? " (negative)" : "");
    case Kind::Text:
      return "text \"" + std::string(v.as_text()) + "\"";
    default:
      return "other kind";
  }
}

std::string out_of_range(std::string_view conversion, std::string_view digits) {
  return std::string(conversion) + ": parsing \"" + std::string(digits) + "\": value out of range";
}

TEST(ParseArgs, TypesEachValueByItsForm) {
  const std::string many_digits = "1" + std::string(399, '0');
  const std::string tiny = "." + std::string(400, '0') + "1";
  struct Case {
    std::vector<std::string> args;
    std::string name;             // the field to look at afterwards
    std::optional<Value> stored;  // nullopt: the field is absent
    std::string error;            // empty: no error
  };
  const Case cases[] = {
      {{"v=5"}, "v", Value::integer(5), ""},
      {{"v=007"}, "v", Value::integer(7), ""},
      {{"code=01234"}, "code", Value::integer(1234), ""},
      {{"v=0"}, "v", Value::integer(0), ""},
      {{"v=-5"}, "v", Value::floating(-5), ""},
      {{"v=+5"}, "v", Value::floating(5), ""},
      {{"v=-0"}, "v", Value::floating(-0.0), ""},
      {{"v=1.50"}, "v", Value::floating(1.5), ""},
      {{"v=.5"}, "v", Value::floating(0.5), ""},
      {{"v=-.5"}, "v", Value::floating(-0.5), ""},
      {{"v=+00.250"}, "v", Value::floating(0.25), ""},
      {{"v=+9007199254740993"}, "v", Value::floating(9007199254740992.0), ""},
      {{"v=9007199254740993"}, "v", Value::integer(9007199254740993), ""},
      {{"v=5."}, "v", Value::text("5."), ""},
      {{"v=1e3"}, "v", Value::text("1e3"), ""},
      {{"v=0x1F"}, "v", Value::text("0x1F"), ""},
      {{"v=1.2.3"}, "v", Value::text("1.2.3"), ""},
      {{"v=true"}, "v", Value::text("true"), ""},
      {{"v= 5"}, "v", Value::text(" 5"), ""},
      {{"v=5 "}, "v", Value::text("5 "), ""},
      {{"v=5\n"}, "v", Value::text("5\n"), ""},
      {{"v=1.5\n"}, "v", Value::text("1.5\n"), ""},
      {{"v=+"}, "v", Value::text("+"), ""},
      {{"v=-"}, "v", Value::text("-"), ""},
      {{"v=."}, "v", Value::text("."), ""},
      {{"v=+-5"}, "v", Value::text("+-5"), ""},
      {{"v=\xD9\xA1\xD9\xA2"}, "v", Value::text("\xD9\xA1\xD9\xA2"), ""},  // Arabic-Indic digits
      {{"v=\xFF\x01"}, "v", Value::text("\xFF\x01"), ""},
      {{"url=a=b"}, "url", Value::text("a=b"), ""},
      {{"=5"}, "", Value::integer(5), ""},
      {{"-name=x"}, "-name", Value::text("x"), ""},
      {{"flag"}, "flag", std::nullopt, ""},
      {{"note="}, "note", std::nullopt, ""},
      {{"a=1", "a=x"}, "a", Value::text("x"), ""},
      {{"a=x", "a=1.5"}, "a", Value::floating(1.5), ""},
      {{"n=9223372036854775807"}, "n", Value::integer(std::numeric_limits<std::int64_t>::max()), ""},
      {{"n=00009223372036854775807"}, "n", Value::integer(std::numeric_limits<std::int64_t>::max()), ""},
      {{"n=9223372036854775808"},
       "n",
       std::nullopt,
       out_of_range("integer conversion", "9223372036854775808")},
      {{"n=-9223372036854775808"}, "n", Value::floating(-9223372036854775808.0), ""},
      {{"n=" + many_digits}, "n", std::nullopt, out_of_range("integer conversion", many_digits)},
      {{"n=-" + many_digits}, "n", std::nullopt, out_of_range("float conversion", "-" + many_digits)},
      {{"n=+" + many_digits + ".5"},
       "n",
       std::nullopt,
       out_of_range("float conversion", "+" + many_digits + ".5")},
      {{"n=+1" + std::string(308, '0')}, "n", Value::floating(1e308), ""},
      {{"n=+2" + std::string(308, '0')},
       "n",
       std::nullopt,
       out_of_range("float conversion", "+2" + std::string(308, '0'))},
      {{"n=" + tiny}, "n", Value::floating(0.0), ""},
      {{"n=-" + tiny}, "n", Value::floating(-0.0), ""},
      {{"n=000" + tiny}, "n", Value::floating(0.0), ""},
      {{"n=." + std::string(309, '0') + "1"}, "n", Value::floating(1e-310), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back().substr(0, 60));
    value::Record event;
    const Status status = Parse_args(event, c.args);
    EXPECT_EQ(status.ok() ? "" : status.error().text(), c.error);
    const Value* stored = field(event, c.name);
    if (!c.stored) {
      EXPECT_EQ(stored, nullptr) << describe(*stored);
      continue;
    }
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(same(*stored, *c.stored)) << describe(*stored) << " instead of " << describe(*c.stored);
  }
}

TEST(ParseArgs, StopsAtTheFirstError) {
  value::Record event;
  const Status status = Parse_args(event, {"a=1", "skip", "b=x", "n=99999999999999999999", "c=2", "n=-1e"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), out_of_range("integer conversion", "99999999999999999999"));
  ASSERT_EQ(event.members().size(), 2u);
  EXPECT_TRUE(same(*field(event, "a"), Value::integer(1)));
  EXPECT_TRUE(same(*field(event, "b"), Value::text("x")));
}

TEST(ParseArgs, TextIsCopiedIntoTheRecord) {
  value::Record event;
  {
    std::vector<std::string> args{"t=some text that is not a number", "k=v"};
    ASSERT_TRUE(Parse_args(event, args).ok());
    for (std::string& arg : args) arg.assign(arg.size(), '#');
  }
  EXPECT_EQ(field(event, "t")->as_text(), "some text that is not a number");
  EXPECT_EQ(field(event, "k")->as_text(), "v");
}

TEST(ParseArgs, HugeArgumentsNeedNoDeepStack) {
  const std::string digits(std::size_t{128} * 1024, '7');
  struct Case {
    std::string value;
    Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {digits + "x", Kind::Text, ""},
      {digits + "." + digits + ".", Kind::Text, ""},
      {"." + digits, Kind::Float, ""},
      {digits, Kind::Null, out_of_range("integer conversion", digits)},
      {"-" + digits + ".5", Kind::Null, out_of_range("float conversion", "-" + digits + ".5")},
  };
  for (const Case& c : cases) {
    value::Record event;
    const Status status = Parse_args(event, {"big=" + c.value});
    EXPECT_EQ(status.ok() ? "" : status.error().text(), c.error);
    const Value* stored = field(event, "big");
    EXPECT_EQ(stored == nullptr ? Kind::Null : stored->kind(), c.kind);
    if (c.kind == Kind::Text) {
      EXPECT_EQ(stored->as_text(), c.value);
    }
  }
}

// Where `args` hold a value of the program's secret options (-p, -t), as the run finds them.
std::vector<flag::ValueOrigin> secrets_in(const std::vector<std::string>& args) {
  config::Config config;
  bool version = false;
  flag::FlagSet flags("tarmesh-create-remote");
  config::RegisterFlags(flags, config, &version);
  return flags.SecretValues(args);
}

TEST(ParseArgs, FieldsFromSecretValuesAreStoredAndNamed) {
  const std::string huge_whole = "1" + std::string(400, '0') + ".5";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, Value>> stored;  // every field, in name order
    std::vector<std::string> secret_fields;
    std::string error;
  };
  const Case cases[] = {
      {{"false", "-s", "u", "node=x"}, {{"node", Value::text("x")}}, {}, ""},
      // The field of "-p=..." is named "-p"; the field of a separate value is its own name=value.
      {{"-p=pw", "node=x"}, {{"-p", Value::text("pw")}, {"node", Value::text("x")}}, {"-p"}, ""},
      {{"-p", "a=pw=2"}, {{"a", Value::text("pw=2")}}, {"a"}, ""},
      {{"--p=x", "-t=y", "--t", "z=1"},
       {{"--p", Value::text("x")}, {"-t", Value::text("y")}, {"z", Value::integer(1)}},
       {"--p", "-t", "z"},
       ""},
      // Typed as any value is.
      {{"-p=12345", "-t=1.5"},
       {{"-p", Value::integer(12345)}, {"-t", Value::floating(1.5)}},
       {"-p", "-t"},
       ""},
      // The last argument that sets a name decides.
      {{"-p", "a=pw", "a=plain"}, {{"a", Value::text("plain")}}, {}, ""},
      {{"a=plain", "-t", "a=tok"}, {{"a", Value::text("tok")}}, {"a"}, ""},
      {{"-p=a", "-p=b"}, {{"-p", Value::text("b")}}, {"-p"}, ""},
      // What stores nothing names nothing: an empty value, a value without "=".
      {{"-t=", "-p", "pw", "-p", "a="}, {}, {}, ""},
      // An error shows a secret value masked; earlier fields stay.
      {{"a=1", "-p=99999999999999999999", "b=2"},
       {{"a", Value::integer(1)}},
       {},
       out_of_range("integer conversion", "***")},
      {{"-t", "f=" + huge_whole}, {}, {}, out_of_range("float conversion", "***")},
      {{"-p=1", "f=" + huge_whole},
       {{"-p", Value::integer(1)}},
       {"-p"},
       out_of_range("float conversion", huge_whole)},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg.substr(0, 20) + " ";
    SCOPED_TRACE(line);
    value::Record event;
    std::vector<std::string> secret_fields;
    const Status status = Parse_args(event, c.args, secrets_in(c.args), &secret_fields);
    EXPECT_EQ(status.ok() ? "" : status.error().text(), c.error);
    EXPECT_EQ(secret_fields, c.secret_fields);
    ASSERT_EQ(event.members().size(), c.stored.size());
    for (std::size_t i = 0; i < c.stored.size(); ++i) {
      EXPECT_EQ(event.members()[i].name(), c.stored[i].first);
      EXPECT_TRUE(same(event.members()[i].value, c.stored[i].second))
          << describe(event.members()[i].value) << " instead of " << describe(c.stored[i].second);
    }
  }
}

// Descriptors the assembly reads from, closed at the end of the test.
class AssembleEventTest : public ::testing::Test {
 protected:
  int keep(sys::Fd fd) {
    EXPECT_TRUE(fd.valid());
    fds_.push_back(std::move(fd));
    return fds_.back().get();
  }
  int keep(int fd) { return keep(sys::Fd(fd)); }

  // The read end of a pipe that holds `data` and is then closed for writing.
  int pipe_with(std::string_view data) { return keep(test_support::PipeWith(data)); }

  // A regular file holding `data`, open for reading.
  int file_with(std::string_view data) { return keep(test_support::FileWith(data)); }

  Status assemble(const std::vector<std::string>& args, int fd) {
    return AssembleEvent(event, args, logger, fd, secrets_in(args), &secret_fields);
  }

  test_support::LogCapture log;
  logging::Logger logger{"tarmesh-create-remote", 2, log.fd()};
  value::Record event;
  std::vector<std::string> secret_fields;

 private:
  std::vector<sys::Fd> fds_;
};

TEST_F(AssembleEventTest, DevNullTakesTheArguments) {
  const Status status = assemble({"n=5", "s=x", "flag"}, keep(::open("/dev/null", O_RDONLY)));
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_TRUE(same(*field(event, "n"), Value::integer(5)));
  EXPECT_TRUE(same(*field(event, "s"), Value::text("x")));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             R"([DEBUG] tarmesh-create-remote: getting args: args=["n=5", "s=x", "flag"])"});
}

TEST_F(AssembleEventTest, TheLogShowsSecretValuesMasked) {
  const std::string entry = "[DEBUG] tarmesh-create-remote: getting args: args=";
  struct Case {
    std::vector<std::string> args;
    std::string shown;
    std::vector<std::string> secret_fields;
  };
  const Case cases[] = {
      {{"false", "-s", "URL", "-p", "secret", "node=x"},
       R"(["false", "-s", "URL", "-p", "***", "node=x"])",
       {}},
      {{"-p=a", "--p=b", "-t=c", "--t=", "-p", "d=e", "--t", "-p"},
       R"(["-p=***", "--p=***", "-t=***", "--t=***", "-p", "***", "--t", "***"])",
       {"-p", "--p", "-t", "d"}},
      // Not a spelling of -p or -t, or no value after it.
      {{"---p=a", "p=b", "-P=c", "-pt=d", "-p"}, R"(["---p=a", "p=b", "-P=c", "-pt=d", "-p"])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    log = test_support::LogCapture();
    logger = logging::Logger("tarmesh-create-remote", 2, log.fd());
    event = value::Record();
    secret_fields.clear();
    ASSERT_TRUE(assemble(c.args, keep(::open("/dev/null", O_RDONLY))).ok());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{entry + c.shown});
    EXPECT_EQ(secret_fields, c.secret_fields);
  }
}

TEST_F(AssembleEventTest, ATerminalTakesTheArguments) {
  const int master = keep(::posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = keep(::open(::ptsname(master), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(assemble({}, terminal).ok());
  EXPECT_FALSE(event.is_null());
  EXPECT_TRUE(event.members().empty());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[DEBUG] tarmesh-create-remote: getting args: args=[]"});
}

TEST_F(AssembleEventTest, ArgumentErrorsAreReturned) {
  const Status status = assemble({"a=1", "n=9223372036854775808"}, keep(::open("/dev/null", O_RDONLY)));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), out_of_range("integer conversion", "9223372036854775808"));
}

TEST_F(AssembleEventTest, APipeHoldsTheEventAndTheArgumentsAreIgnored) {
  const Status status = assemble({"c=1", "-p=x"}, pipe_with(R"({"b":"x","a":1} and then anything)"));
  ASSERT_TRUE(status.ok()) << status.error().text();
  ASSERT_EQ(event.members().size(), 2u);
  EXPECT_TRUE(same(*field(event, "a"), Value::floating(1)));
  EXPECT_TRUE(same(*field(event, "b"), Value::text("x")));
  EXPECT_EQ(log.Raw(), "");  // the JSON route writes no log entry
  EXPECT_TRUE(secret_fields.empty());
}

TEST_F(AssembleEventTest, AFileHoldsTheEvent) {
  ASSERT_TRUE(assemble({"c=1"}, file_with(" \n null")).ok());
  EXPECT_TRUE(event.is_null());
}

TEST_F(AssembleEventTest, InputErrorsAreReturned) {
  const int directory = keep(::open(test_support::TempDir().path().c_str(), O_RDONLY | O_DIRECTORY));

  // A high number, so that the descriptors opened below do not take its place.
  const int null_fd = keep(::open("/dev/null", O_RDONLY));
  const int closed = ::fcntl(null_fd, F_DUPFD, 900);
  ::close(closed);

  struct Case {
    const char* input;
    int fd;
    const char* error;
  };
  const Case cases[] = {
      {"empty pipe", pipe_with(""), "EOF"},
      {"blank file", file_with(" \t\r\n"), "EOF"},
      {"cut pipe", pipe_with(R"({"a":)"), "unexpected EOF"},
      {"directory", directory, "read /dev/stdin: is a directory"},
      {"closed descriptor", closed, "stat /dev/stdin: bad file descriptor"},
  };
  for (const Case& c : cases) {
    value::Record fresh;
    const Status status = AssembleEvent(fresh, {"a=1"}, logger, c.fd);
    ASSERT_FALSE(status.ok()) << c.input;
    EXPECT_EQ(status.error().text(), c.error) << c.input;
    EXPECT_TRUE(fresh.members().empty()) << c.input;
  }
  EXPECT_EQ(log.Raw(), "");
}

}  // namespace
}  // namespace tarmesh
