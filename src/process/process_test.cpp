// Running a child: the program search (LookPath), Run's output and outcome, and the words for its
// signals. The token generator built on it is perl_token_test.cpp's.
#include "process/process.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support/test_support.h"

namespace tarmesh {
namespace {

// Replaces every "@D@" in `text` with `dir`.
std::string with_dir(std::string text, const std::string& dir) {
  return test_support::ReplaceAll(std::move(text), "@D@", dir);
}

// The rows cover both sides of the floor in CleanPath. In "a/../../b" the first ".." takes back
// "a", and the second finds nothing left, so it is written out and the floor moves to 2, giving
// "../b". "..." and "..a" are ordinary names.
TEST(CleanPathTest, RemovesWhatDoesNotChangeTheFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"prog", "prog"},
      {"./prog", "prog"},
      {"//usr//bin//", "/usr/bin"},
      {"a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"../../a/..", "../.."},
      {"x/..//../y", "../y"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/b/../c/./d/", "/a/c/d"},
      {"a/.../b", "a/.../b"},
      {"..a/b..", "..a/b.."},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(process::CleanPath(path), want) << path;
}

// The table in SignalDescription ends at 31, so 32 is the first number to take the "signal N"
// fallback.
TEST(SignalDescriptionTest, LowerCaseUnlessAnAbbreviationAndNumbersFrom32) {
  const std::pair<int, const char*> cases[] = {
      {1, "hangup"},
      {2, "interrupt"},
      {3, "quit"},
      {6, "aborted"},
      {9, "killed"},
      {11, "segmentation fault"},
      {13, "broken pipe"},
      {14, "alarm clock"},
      {15, "terminated"},
      {23, "urgent I/O condition"},
      {24, "CPU time limit exceeded"},
      {29, "I/O possible"},
      {31, "bad system call"},
      {32, "signal 32"},
      {64, "signal 64"},
  };
  for (const auto& [signo, name] : cases) EXPECT_EQ(process::SignalDescription(signo), name) << signo;
}

// Each test gets a fresh directory; PATH, the current directory and the core
// size limit are restored afterwards. No core images, so that signal outcomes
// read the same on every machine.
class ProcessTest : public testing::Test {
 protected:
  // Writes `content` (each "@D@" replaced by the test directory) to `name` under
  // the test directory with the given mode and returns the file's path.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0755) {
    // Only the content is expanded. A script needs the marker because the test directory is known
    // only at run time.
    return temp_.Write(name, with_dir(content, dir_), mode);
  }

  void SetPath(const char* value) const { path_.SetPath(value); }

  // First made, last checked: every run closes what it opened.
  test_support::DescriptorCheck descriptors_;
  // Must stay above dir_, which is initialised from it: members are built in the order they are
  // declared.
  test_support::TempDir temp_;
  const std::string dir_ = temp_.path();

 private:
  test_support::PathFixture path_;
  // The child inherits the limit through fork and exec. With a core image, outcome() would append
  // " (core dumped)" and the segmentation fault case would not match.
  test_support::ScopedCoreLimit no_core_{false};
};

// The "@D@" marker is expanded in path_env and want, but program reaches LookPath exactly as
// written.
struct LookPathCase {
  const char* name;
  const char* path_env;  // nullptr: PATH unset
  const char* cwd;       // relative to the test directory
  std::string program;
  std::string want;  // the file found, or the error text
};

// Directory a holds the candidates that must be passed over, and b holds a runnable file under the
// same name, so the path returned shows which check rejected the first one.
TEST_F(ProcessTest, LookPathTakesFirstExecutableCandidate) {
  Write("a/prog", "#!/bin/sh\n");
  Write("a/plain", "#!/bin/sh\n", 0644);
  // A directory normally carries execute bits, so the permission check alone would accept it; the
  // S_ISDIR test is what rejects it.
  std::filesystem::create_directories(dir_ + "/a/dirprog");
  // The target is resolved beside the link, so this reaches a/prog, yet LookPath returns the
  // candidate's own path, a/link.
  std::filesystem::create_symlink("prog", dir_ + "/a/link");
  // stat follows the link and fails, so the search moves on to b.
  std::filesystem::create_symlink("nowhere", dir_ + "/a/dangling");
  Write("b/prog", "#!/bin/sh\n");
  Write("b/plain", "#!/bin/sh\n");
  Write("b/dirprog", "#!/bin/sh\n");
  Write("b/dangling", "#!/bin/sh\n");

  // Both endings begin with the quote that closes the program name; each row supplies the opening
  // one.
  const std::string not_found = R"(": executable file not found in $PATH)";
  const std::string relative = R"(": cannot run executable found relative to current directory)";
  // An empty entry counts as ".", so for ":@D@/b" run in a, the first candidate is "./prog",
  // cleaned to "prog". It is executable but not absolute, so the search ends with an error and
  // never gets to b. In "relative_not_qualifying" a/plain is not executable, so the relative entry
  // does no harm and b/plain is found.
  const LookPathCase cases[] = {
      {"path_unset", nullptr, ".", "prog", R"(exec: "prog)" + not_found},
      {"path_empty", "", "a", "prog", R"(exec: "prog)" + not_found},
      {"first_wins", "@D@/a:@D@/b", ".", "prog", "@D@/a/prog"},
      {"no_execute_bit_skipped", "@D@/a:@D@/b", ".", "plain", "@D@/b/plain"},
      {"directory_skipped", "@D@/a:@D@/b", ".", "dirprog", "@D@/b/dirprog"},
      {"link_followed", "@D@/a:@D@/b", ".", "link", "@D@/a/link"},
      {"dangling_link_skipped", "@D@/a:@D@/b", ".", "dangling", "@D@/b/dangling"},
      {"nowhere", "@D@/a:@D@/b", ".", "missing", R"(exec: "missing)" + not_found},
      {"entry_cleaned", "/..//@D@/./x/../a/", ".", "prog", "@D@/a/prog"},
      {"empty_entry_first", ":@D@/b", "a", "prog", R"(exec: "prog)" + relative},
      {"empty_entry_last", "@D@/b:", "a", "prog", "@D@/b/prog"},
      {"empty_entry_middle", "@D@/c::@D@/b", "a", "prog", R"(exec: "prog)" + relative},
      {"dot_entry", "@D@/c:.", "a", "prog", R"(exec: "prog)" + relative},
      {"relative_entry", "a", ".", "prog", R"(exec: "prog)" + relative},
      {"parent_entry", "../b", "a", "prog", R"(exec: "prog)" + relative},
      {"relative_not_qualifying", "a:@D@/b", ".", "plain", "@D@/b/plain"},
      {"name_quoted", "@D@/a", ".", "pro\"g\\\n", R"(exec: "pro\"g\\\n)" + not_found},
  };
  for (const LookPathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path_env = with_dir(c.path_env ? c.path_env : "", dir_);
    // The null pointer is passed on here because PATH unset and PATH empty are separate cases; the
    // empty string above only gives with_dir something to work on.
    SetPath(c.path_env ? path_env.c_str() : nullptr);
    // The path starts from dir_, so the directory left by the previous case has no influence.
    std::filesystem::current_path(dir_ + "/" + c.cwd);
    const Result<std::string> found = process::LookPath(c.program);
    // A path and an error text share one comparison, so a wrong outcome prints what was returned
    // instead.
    EXPECT_EQ(found ? *found : found.error().text(), with_dir(c.want, dir_));
  }
}

struct RunCase {
  const char* name;
  const char* script;
  std::vector<std::string> args;
  process::Stderr stderr_mode;
  std::string out;    // expected standard output on success
  std::string err;    // expected standard error on success
  std::string error;  // expected error text; empty for success
};

TEST_F(ProcessTest, RunReportsOutputOrOutcome) {
  using process::Stderr;
  // In "arguments_exact" the script counts 4 arguments, including the empty one, and the shell
  // characters arrive untouched because execve receives them directly. "exit_255_with_output"
  // writes to both streams, but Run returns only the error. Signal 34 lies beyond the description
  // table.
  const RunCase cases[] = {
      {"both_streams",
       "#!/bin/sh\nprintf 'out\\n'; printf 'err\\n' >&2\n",
       {},
       Stderr::Capture,
       "out\n",
       "err\n",
       ""},
      {"stderr_discarded", "#!/bin/sh\nprintf out; printf err >&2\n", {}, Stderr::Discard, "out", "", ""},
      {"arguments_exact",
       "#!/bin/sh\nprintf '%s\\n' $#; printf '[%s]' \"$@\"\n",
       {"a b", "", "'\"$HOME;*\\", "-n"},
       Stderr::Capture,
       "4\n[a b][]['\"$HOME;*\\][-n]",
       "",
       ""},
      {"stdin_is_null_device",
       "#!/bin/sh\ncat; readlink /proc/$$/fd/0\n",
       {},
       Stderr::Capture,
       "/dev/null\n",
       "",
       ""},
      {"exit_1", "#!/bin/sh\nexit 1\n", {}, Stderr::Capture, "", "", "exit status 1"},
      {"exit_255_with_output",
       "#!/bin/sh\necho out; echo err >&2; exit 255\n",
       {},
       Stderr::Capture,
       "",
       "",
       "exit status 255"},
      {"hangup", "#!/bin/sh\nkill -HUP $$\n", {}, Stderr::Capture, "", "", "signal: hangup"},
      {"terminated", "#!/bin/sh\nkill -TERM $$\n", {}, Stderr::Capture, "", "", "signal: terminated"},
      {"segmentation_fault",
       "#!/bin/sh\nkill -SEGV $$\n",
       {},
       Stderr::Capture,
       "",
       "",
       "signal: segmentation fault"},
      {"real_time_signal",
       "#!/usr/bin/perl\nkill 34, $$; sleep 5;\n",
       {},
       Stderr::Capture,
       "",
       "",
       "signal: signal 34"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is also the script's file name, so names must be usable as such and should
    // differ.
    const std::string path = Write(c.name, c.script);
    const Result<process::Output> run = process::Run(path, c.args, c.stderr_mode);
    if (!c.error.empty()) {
      // The "no error" text makes an unexpected success fail the comparison without reading an
      // error that is not there.
      EXPECT_EQ(run ? "no error" : run.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, c.err);
  }
}

TEST_F(ProcessTest, RunInheritsDirectoryAndEnvironment) {
  // pwd -P prints the directory with symbolic links resolved, which is why the expectation below
  // uses the canonical path.
  Write("show", "#!/bin/sh\nprintf '%s|%s' \"$(pwd -P)\" \"$PROCESS_TEST_VALUE\"\n");
  std::filesystem::current_path(dir_);
  const test_support::ScopedEnv value("PROCESS_TEST_VALUE", "v a;l");
  // The slash keeps the name away from LookPath, so exec resolves it against the current
  // directory.
  const Result<process::Output> run = process::Run("./show", {});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->out, std::filesystem::canonical(dir_).string() + "|v a;l");
}

// run_file takes the file to execute and argument zero separately: "sh" is found through PATH but
// still passed as "sh", and the ".." in the second path is not cleaned away.
TEST_F(ProcessTest, ArgumentZeroIsThePathAsGiven) {
  SetPath("/usr/bin:/bin");
  for (const char* path : {"sh", "/usr/bin/../bin/sh"}) {
    const Result<process::Output> run = process::Run(path, {"-c", "printf %s \"$0\""});
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->out, path);
  }
}

// Apart from the NUL row, these failures happen in the child at execve, whose errno comes back
// through the status pipe. A script without "#!" is not handed to a shell, and a missing
// interpreter gives "no such file or directory" although the script exists.
TEST_F(ProcessTest, StartFailureNamesTheFileThatWasToRun) {
  const std::string no_line = Write("bin/no_line", "echo hi\n");
  Write("bin/no_interpreter", "#!@D@/missing/perl\n");
  SetPath(with_dir("@D@/bin", dir_).c_str());
  // The NUL row needs explicit lengths, or the strings would end at the NUL: 8 bytes for the name,
  // and 10 + 8 + 2 + 16 = 36 for the message.
  const std::pair<std::string, std::string> cases[] = {
      {"no_line", "fork/exec @D@/bin/no_line: exec format error"},
      {"no_interpreter", "fork/exec @D@/bin/no_interpreter: no such file or directory"},
      {no_line + "/x", "fork/exec @D@/bin/no_line/x: not a directory"},
      {"@D@/bin", "fork/exec @D@/bin: permission denied"},
      {std::string("nul\0byte", 8), std::string("fork/exec nul\0byte: invalid argument", 36)},
  };
  for (const auto& [path, want] : cases) {
    const Result<process::Output> run = process::Run(with_dir(path, dir_), {});
    EXPECT_EQ(run ? "no error" : run.error().text(), with_dir(want, dir_));
  }
  // Arguments are checked for NUL before anything is started, and the error names the program, not
  // the argument.
  const Result<process::Output> run = process::Run("/bin/true", {std::string("a\0b", 3)});
  EXPECT_EQ(run ? "no error" : run.error().text(), "fork/exec /bin/true: invalid argument");
}

TEST_F(ProcessTest, LargeOutputOnBothPipes) {
  // Half of stderr first, then all of stdout, then the rest of stderr: a runner
  // that reads one pipe to its end before the other stalls either way round.
  const std::string path = Write("big",
                                 "#!/usr/bin/perl\n"
                                 "print STDERR 'e' x 5_000_000;\n"
                                 "print STDOUT 'o' x 10_000_000; close STDOUT;\n"
                                 "print STDERR 'f' x 5_000_000;\n");
  const Result<process::Output> run = process::Run(path, {});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->out.size(), 10'000'000u);
  EXPECT_EQ(run->out.find_first_not_of('o'), std::string::npos);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size rather than ten million
  // characters.
  EXPECT_TRUE(run->err == std::string(5'000'000, 'e') + std::string(5'000'000, 'f')) << run->err.size();
}

TEST_F(ProcessTest, OutputBeyondTheLimitIsDrainedAndRefused) {
  // The child writes 3 MB to each pipe; the runner keeps 1 MB of each and
  // still reads the rest, so the child ends as usual instead of stalling.
  const std::string path = Write("runaway",
                                 "#!/usr/bin/perl\n"
                                 "print STDOUT 'o' x $ARGV[0]; print STDERR 'e' x 3_000_000;\n"
                                 "exit $ARGV[1];\n");
  struct Case {
    const char* out_bytes;
    const char* exit_status;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"1000000", "0", ""},
      {"1000001", "0", "standard output longer than 1000000 bytes"},
      {"3000000", "0", "standard output longer than 1000000 bytes"},
      {"3000000", "4", "exit status 4"},  // the child's own failure comes first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.out_bytes) + " exit " + c.exit_status);
    const Result<process::Output> run =
        process::Run(path, {c.out_bytes, c.exit_status}, process::Stderr::Capture, 1'000'000);
    if (!c.error.empty()) {
      EXPECT_EQ(run ? "no error" : run.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->out, std::string(1'000'000, 'o'));
    EXPECT_EQ(run->err, std::string(1'000'000, 'e'));  // standard error is cut, not refused
  }
}

// Moves the standard descriptors away so that the runner's own descriptors land
// on 0, 1 and 2, and puts them back when it goes out of scope.
class StandardDescriptorsClosed {
 public:
  StandardDescriptorsClosed() {
    for (int fd = 0; fd < 3; ++fd) {
      // Asking for 10 or above keeps the copies clear of 0 to 2, and close-on-exec keeps them out
      // of the child.
      saved_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
      ::close(fd);
    }
  }
  // dup2 replaces whatever holds the number, and its copy lacks close-on-exec, so the restored
  // descriptors can be inherited again.
  ~StandardDescriptorsClosed() {
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
  }
  // A copy would restore and close the same saved numbers a second time.
  StandardDescriptorsClosed(const StandardDescriptorsClosed&) = delete;
  StandardDescriptorsClosed& operator=(const StandardDescriptorsClosed&) = delete;

 private:
  int saved_[3] = {-1, -1, -1};
};

// Exercises the step in exec_child that lifts low descriptors above 2. Without it, a dup2 onto 0,
// 1 or 2 could overwrite a pipe end that a later dup2 still needs as its source.
TEST_F(ProcessTest, ChildGetsItsStreamsWhenOursAreClosed) {
  const std::string path = Write("streams",
                                 "#!/bin/sh\nprintf out; printf err >&2\n"
                                 "readlink /proc/$$/fd/0\n");
  // Declared outside the block so the result outlives it: the checks run once the standard
  // descriptors are back and failures can be printed.
  std::optional<Result<process::Output>> run;
  {
    StandardDescriptorsClosed closed;
    run.emplace(process::Run(path, {}));
  }
  ASSERT_TRUE(*run) << run->error().text();
  EXPECT_EQ((*run)->out, "out/dev/null\n");
  EXPECT_EQ((*run)->err, "err");
}

}  // namespace
}  // namespace tarmesh
