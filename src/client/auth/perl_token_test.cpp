// The token generator as the client runs it: how it is found on PATH, what it is given and what
// comes back (a token, or an error for each way a child can fail). End to end in tests/test_run.py.
#include "client/auth/perl_token.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support/test_support.h"

namespace tarmesh {
namespace {

using test_support::ReplaceAll;

// What stands at the generator's place in the test directory.
enum class Place { Script, Directory, DanglingLink, Nothing };

// How the generator is named and what PATH and the current directory are.
enum class Naming {
  FullPath,          // "<dir>/issue_ticket.pl"
  EmptyPath,         // ""
  BelowScript,       // "<dir>/issue_ticket.pl/x": a component is not a directory
  BarePathUnset,     // "issue_ticket.pl" in <dir>, PATH unset
  BareDotFirst,      // "issue_ticket.pl" in <dir>, PATH ".:/usr/bin:/bin"
  BareNotInCwd,      // "issue_ticket.pl" from <dir>/elsewhere, PATH "<dir>"
  BareInCwdAndPath,  // "issue_ticket.pl" in <dir>, a copy in <dir>/bin, PATH "<dir>/bin"
};

struct GeneratorCase {
  const char* name;
  std::string script{};  // "@D@" stands for the test directory
  Place place = Place::Script;
  mode_t mode = 0755;
  Naming naming = Naming::FullPath;
  std::string token = "shared-token";
  std::string user = "user";
  std::string want_token{};
  // The token is want_token this many times over: a large one is made only by
  // the test that needs it, not whenever the test binary starts.
  std::size_t want_repeat = 1;
  std::string want_error{};  // "@P@" stands for the path passed; empty for success
  std::string record{};      // a file the script writes, checked against want_record
  std::string want_record{};
  bool needs_core = false;  // raise the core size limit; skip when no core is produced
};

// Names a row in failure messages.
void PrintTo(const GeneratorCase& c, std::ostream* out) {
  *out << c.name;
}

// Shows a token in a failure message; long ones only by their size.
std::string shown(const std::string& token) {
  if (token.size() <= 200) return "\"" + token + "\"";
  return std::to_string(token.size()) + " bytes";
}

// Sends this process's standard error to a file while it exists.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : saved_(::fcntl(2, F_DUPFD_CLOEXEC, 3)) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    ::close(file);
  }
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_;
};

// Each row runs in a fresh directory, in a process that looks like the program
// at run time: SIGPIPE ignored, a signal blocked, and a descriptor open without
// close-on-exec. All of it, PATH and the current directory are restored after.
class GeneratorTest : public testing::TestWithParam<GeneratorCase> {
 protected:
  void SetUp() override {
    descriptors_.emplace();
    temp_.emplace();
    dir_ = temp_->path();
    path_.emplace();

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved_sigpipe_), 0);
    sigset_t usr1;
    ::sigemptyset(&usr1);
    ::sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &saved_mask_), 0);
    inherited_fd_ = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(inherited_fd_, 0);

    core_.emplace(GetParam().needs_core);
  }

  void TearDown() override {
    core_.reset();
    ::close(inherited_fd_);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    ::sigaction(SIGPIPE, &saved_sigpipe_, nullptr);
    path_.reset();
    temp_.reset();

    // Every child was waited for and every descriptor closed.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    descriptors_.reset();
  }

  void WriteScript(const std::string& path, const std::string& script, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << ReplaceAll(script, "@D@", dir_);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }

  // Puts the generator in place, sets PATH and the current directory, and
  // returns the path to pass.
  std::string Arrange(const GeneratorCase& c) {
    std::string file = dir_ + "/issue_ticket.pl";
    switch (c.place) {
      case Place::Script:
        WriteScript(file, c.script, c.mode);
        break;
      case Place::Directory:
        std::filesystem::create_directory(file);
        break;
      case Place::DanglingLink:
        std::filesystem::create_symlink(dir_ + "/nowhere", file);
        break;
      case Place::Nothing:
        break;
    }
    switch (c.naming) {
      case Naming::FullPath:
        return file;
      case Naming::EmptyPath:
        return "";
      case Naming::BelowScript:
        return file + "/x";
      case Naming::BarePathUnset:
        path_->SetPath(nullptr);
        test_support::PathFixture::ChangeDir(dir_);
        return "issue_ticket.pl";
      case Naming::BareDotFirst:
        path_->SetPath(".:/usr/bin:/bin");
        test_support::PathFixture::ChangeDir(dir_);
        return "issue_ticket.pl";
      case Naming::BareNotInCwd:
        path_->SetPath(dir_.c_str());
        std::filesystem::create_directory(dir_ + "/elsewhere");
        test_support::PathFixture::ChangeDir(dir_ + "/elsewhere");
        return "issue_ticket.pl";
      case Naming::BareInCwdAndPath:
        WriteScript(dir_ + "/bin/issue_ticket.pl", c.script, c.mode);
        path_->SetPath((dir_ + "/bin").c_str());
        test_support::PathFixture::ChangeDir(dir_);
        return "issue_ticket.pl";
    }
    return file;
  }

  std::string dir_;

 private:
  // Made in SetUp and undone in TearDown, in the reverse order.
  std::optional<test_support::DescriptorCheck> descriptors_;
  std::optional<test_support::TempDir> temp_;
  std::optional<test_support::PathFixture> path_;
  std::optional<test_support::ScopedCoreLimit> core_;
  struct sigaction saved_sigpipe_ {};
  sigset_t saved_mask_{};
  int inherited_fd_ = -1;
};

TEST_P(GeneratorTest, TokenOrError) {
  const GeneratorCase& c = GetParam();
  const std::string path = Arrange(c);
  std::optional<Result<std::string>> result;
  {
    StderrToFile capture(dir_ + "/our-stderr");
    result.emplace(auth::GenerateCBCAuthToken(path, c.token, c.user));
  }
  const Result<std::string>& token = *result;
  // The generator's diagnostics never reach our standard error.
  EXPECT_EQ(test_support::ReadFile(dir_ + "/our-stderr"), "");

  if (c.needs_core && !token.ok() && token.error().text().find("(core dumped)") == std::string::npos) {
    std::ifstream pattern("/proc/sys/kernel/core_pattern");
    std::string line;
    std::getline(pattern, line);
    GTEST_SKIP() << "no core image was produced (" << token.error().text() << "; core_pattern " << line
                 << ")";
  }
  if (c.want_error.empty()) {
    ASSERT_TRUE(token) << token.error().text();
    const std::string unit = ReplaceAll(c.want_token, "@D@", dir_);
    std::string want;
    want.reserve(unit.size() * c.want_repeat);
    for (std::size_t i = 0; i < c.want_repeat; ++i) want += unit;
    EXPECT_TRUE(*token == want) << shown(*token) << " wanted " << shown(want);
  } else {
    EXPECT_EQ(token ? "token " + shown(*token) : token.error().text(),
              ReplaceAll(ReplaceAll(c.want_error, "@P@", path), "@D@", dir_));
    // The shared token never shows in an error.
    if (!token) {
      EXPECT_EQ(token.error().text().find(c.token), std::string::npos);
    }
  }
  if (!c.record.empty()) {
    EXPECT_EQ(test_support::ReadFile(dir_ + "/" + c.record), c.want_record);
  }
}

// Writes the descriptors the script has open, each with what it refers to, pipes
// shown as "pipe".
constexpr char kListDescriptors[] = R"(#!/usr/bin/perl
opendir(my $d, "/proc/self/fd") or die;
my $own = fileno($d);
for my $fd (sort { $a <=> $b } grep { /^\d+$/ && $_ != $own } readdir($d)) {
  my $target = readlink("/proc/self/fd/$fd");
  $target =~ s/^pipe:.*/pipe/;
  print "$fd $target;\n";
}
)";

// Leaves a process behind that holds stdout and writes to it only once the
// script itself has exited (its state in /proc turns to Z, zombie).
constexpr char kBackground[] = R"sh(#!/bin/sh
(
  while [ "$(cut -d' ' -f3 /proc/$$/stat)" != Z ]; do sleep 0.01; done
  printf 'late\n'
) &
printf 'early\n'
)sh";

const GeneratorCase kCases[] = {
    {.name = "one_line", .script = "#!/bin/sh\nprintf 'tok-1\\n'\n", .want_token = "tok-1"},
    {.name = "two_lines", .script = "#!/bin/sh\nprintf 'ab\\ncd\\n'\n", .want_token = "abcd"},
    {.name = "crlf", .script = "#!/bin/sh\nprintf 'tok\\r\\n'\n", .want_token = "tok\r"},
    {.name = "blanks_stay", .script = "#!/bin/sh\nprintf '\\n a\\tb \\n\\n'\n", .want_token = " a\tb "},
    {.name = "empty_output", .script = "#!/bin/sh\nexit 0\n", .want_token = ""},
    {.name = "stderr_only", .script = "#!/bin/sh\necho 'secret diagnostics' >&2\n", .want_token = ""},
    {.name = "exit_3_with_output",
     .script = "#!/bin/sh\nprintf 'tok\\n'\nexit 3\n",
     .want_error = "exit status 3"},
    {.name = "killed", .script = "#!/bin/sh\nprintf tok\nkill -9 $$\n", .want_error = "signal: killed"},
    {.name = "core_dump",
     .script = "#!/bin/sh\ncd '@D@' || exit 1\nkill -QUIT $$\n",
     .want_error = "signal: quit (core dumped)",
     .needs_core = true},
    {.name = "no_execute_bit",
     .script = "#!/bin/sh\nprintf tok\n",
     .mode = 0644,
     .want_error = "fork/exec @P@: permission denied"},
    {.name = "directory", .place = Place::Directory, .want_error = "fork/exec @P@: permission denied"},
    {.name = "dangling_link",
     .place = Place::DanglingLink,
     .want_error = "cannot find issue_ticket.pl in: @P@"},
    {.name = "missing", .place = Place::Nothing, .want_error = "cannot find issue_ticket.pl in: @P@"},
    {.name = "empty_path",
     .place = Place::Nothing,
     .naming = Naming::EmptyPath,
     .want_error = "cannot find issue_ticket.pl in: "},
    {.name = "component_not_a_directory",
     .script = "#!/bin/sh\nprintf tok\n",
     .naming = Naming::BelowScript,
     .want_error = "fork/exec @P@: not a directory"},
    {.name = "missing_interpreter",
     .script = "#!@D@/no-such-interpreter\nprint 'tok';\n",
     .want_error = "fork/exec @P@: no such file or directory"},
    {.name = "no_interpreter_line",
     .script = "printf tok\n",
     .want_error = "fork/exec @P@: exec format error"},
    {.name = "bare_name_path_unset",
     .script = "#!/bin/sh\nprintf tok\n",
     .naming = Naming::BarePathUnset,
     .want_error = R"(exec: "issue_ticket.pl": executable file not found in $PATH)"},
    {.name = "bare_name_dot_first",
     .script = "#!/bin/sh\nprintf tok\n",
     .naming = Naming::BareDotFirst,
     .want_error = R"(exec: "issue_ticket.pl": cannot run executable found relative to current directory)"},
    {.name = "bare_name_not_in_cwd",
     .script = "#!/bin/sh\nprintf tok\n",
     .naming = Naming::BareNotInCwd,
     .want_error = "cannot find issue_ticket.pl in: issue_ticket.pl"},
    // The file that runs is the one found on PATH; a script sees that file as $0.
    {.name = "bare_name_runs_copy_on_path",
     .script = "#!/bin/sh\nprintf '%s\\n' \"$0\"\n",
     .naming = Naming::BareInCwdAndPath,
     .want_token = "@D@/bin/issue_ticket.pl"},
    {.name = "arguments_exact",
     .script = "#!/bin/sh\n{ echo $#; printf '[%s]' \"$@\"; } > '@D@/argv'\nprintf ok\n",
     .token = "a b \"c\" 'd'; $HOME \\* `e`",
     .user = "",
     .want_token = "ok",
     .record = "argv",
     .want_record = "2\n[a b \"c\" 'd'; $HOME \\* `e`][]"},
    {.name = "background_holds_stdout", .script = kBackground, .want_token = "earlylate"},
    // Just under the limit: 1 MiB of output, line feeds included, is kept.
    {.name = "a_megabyte_of_output",
     .script = "#!/usr/bin/perl\n"
               "print STDERR 'e' x 5_000_000;\n"
               "print STDOUT \"o\\n\" x 524_288; close STDOUT;\n"
               "print STDERR 'f' x 5_000_000;\n",
     .want_token = "o",
     .want_repeat = 524'288},
    // Both pipes are read to their end while the child runs, so it never
    // stalls; what it printed beyond 1 MiB makes no token.
    {.name = "ten_megabytes_each_pipe",
     .script = "#!/usr/bin/perl\n"
               "print STDERR 'e' x 5_000_000;\n"
               "print STDOUT \"o\\n\" x 5_000_000; close STDOUT;\n"
               "print STDERR 'f' x 5_000_000;\n",
     .want_error = "standard output longer than 1048576 bytes"},
    {.name = "only_standard_descriptors",
     .script = kListDescriptors,
     .want_token = "0 /dev/null;1 pipe;2 pipe;"},
    {.name = "default_signals",
     // grep in place of the shell: it reads the state the shell was started with.
     .script = "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign)' /proc/self/status\n",
     .want_token = "SigBlk:\t0000000000000000SigIgn:\t0000000000000000"},
};

INSTANTIATE_TEST_SUITE_P(Generators, GeneratorTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<GeneratorCase>& p) { return p.param.name; });

}  // namespace
}  // namespace tarmesh
