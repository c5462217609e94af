#include "process/process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/environment.h"
#include "util/fd.h"
#include "util/quote.h"
#include "util/sys.h"

namespace tarmesh::process {
namespace {

// Everything the child needs, prepared before fork so that the child only makes
// async-signal-safe calls.
struct ChildSetup {
  const char* file;
  char* const* argv;
  char* const* envp;
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  int status_fd;  // receives errno when the child cannot exec
};

[[noreturn]] void child_fail(int status_fd) {
  const int error = errno;
  // A short write cannot happen for 4 bytes on a pipe; if the write fails the
  // parent still sees the exit status 127.
  [[maybe_unused]] const ssize_t n = ::write(status_fd, &error, sizeof error);
  ::_exit(127);
}

// Closes the descriptors `first` to `last`.
void close_span(unsigned first, unsigned last) {
  if (first > last || ::close_range(first, last, 0) == 0 || errno != ENOSYS) return;
  // Kernels without close_range: try every number the process may use.
  rlimit limit{};
  rlim_t top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) top = limit.rlim_cur;
  for (rlim_t fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
}

// Runs in the child between fork and exec. Fork copied the parent's signal
// handlers and its mask, which blocks everything (see run_file).
[[noreturn]] void exec_child(ChildSetup s) {
  // Dispositions go back to default before anything is unblocked, so no parent
  // handler runs here and no ignored signal (SIGPIPE) is handed on by exec.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // With standard descriptors closed in the parent, a pipe may sit on 0, 1 or 2;
  // lift those above 2 first so the dup2 calls cannot overwrite their sources.
  if (s.status_fd < 3 && (s.status_fd = ::fcntl(s.status_fd, F_DUPFD_CLOEXEC, 3)) < 0) ::_exit(127);
  for (int* fd : {&s.stdin_fd, &s.stdout_fd, &s.stderr_fd}) {
    if (*fd < 3 && (*fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3)) < 0) child_fail(s.status_fd);
  }
  if (::dup2(s.stdin_fd, 0) < 0 || ::dup2(s.stdout_fd, 1) < 0 || ::dup2(s.stderr_fd, 2) < 0) {
    child_fail(s.status_fd);
  }
  // Descriptors the parent opened without close-on-exec must not reach the
  // program; the status pipe closes itself when exec succeeds.
  const auto keep = static_cast<unsigned>(s.status_fd);
  close_span(3, keep - 1);
  close_span(keep + 1, ~0U);
  ::execve(s.file, s.argv, s.envp);
  child_fail(s.status_fd);
}

// Reads the errno the child reports when it cannot exec; 0 once exec succeeded
// (the status pipe then closes without data).
int read_exec_errno(int status_fd) {
  int error = 0;
  auto* bytes = reinterpret_cast<char*>(&error);
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = sys::ReadSome(status_fd, bytes + got, sizeof error - got);
    if (n <= 0) return got == 0 ? 0 : EIO;
    got += static_cast<std::size_t>(n);
  }
  return error;
}

// Waits for the child; returns its wait status, or -1 with errno set.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Reads both pipes as data arrives, until both are at end of file, so a child
// that fills one pipe while we wait on the other cannot stall. Keeps at most
// `max_output` bytes of each; `cut` says whether standard output had more.
Status drain(int out_fd, int err_fd, Output& output, Stderr stderr_mode, std::size_t max_output, bool& cut) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* const sinks[2] = {&output.out, stderr_mode == Stderr::Capture ? &output.err : nullptr};
  const char* const names[2] = {"stdout", "stderr"};
  std::array<char, std::size_t{64} * 1024> buffer;  // left uninitialised: read fills it
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error("poll: " + sys::ErrorText(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = sys::ReadSome(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0) return Error(std::string("read ") + names[i] + ": " + sys::ErrorText(errno));
      if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      } else if (sinks[i] != nullptr) {
        const std::size_t room = max_output - sinks[i]->size();
        const auto count = static_cast<std::size_t>(n);
        sinks[i]->append(buffer.data(), std::min(count, room));
        if (count > room && i == 0) cut = true;
      }
    }
  }
  return {};
}

Status outcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(std::move(text));
  }
  return Error("wait: unexpected status " + std::to_string(status));
}

Error start_error(const std::string& file, int error) {
  return Error("fork/exec " + file + ": " + sys::ErrorText(error));
}

bool has_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

// Whether `path` names something that exists, is not a directory and may be
// executed by the effective user.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  // Where the system cannot check for the effective ids, any execute bit counts.
  return (errno == ENOSYS || errno == EPERM) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Starts the child and collects its output; `file` is what exec runs.
Result<Output> run_file(const std::string& file, const std::string& path,
                        const std::vector<std::string>& args, Stderr stderr_mode, std::size_t max_output) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // execve takes non-const pointers but does not write through them.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char* const* envp = environment::ForChildren();

  sys::Fd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_input.valid()) return start_error(file, errno);
  Result<sys::Pipe, int> out = sys::pipe();
  if (!out) return start_error(file, out.error());
  Result<sys::Pipe, int> err = sys::pipe();
  if (!err) return start_error(file, err.error());
  Result<sys::Pipe, int> status = sys::pipe();
  if (!status) return start_error(file, status.error());

  // Block every signal across fork so that none is handled in the child before
  // it has put the default dispositions back.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_child({file.c_str(), argv.data(), envp, null_input.get(), out->write.get(), err->write.get(),
                status->write.get()});
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return start_error(file, fork_error);

  // Only the child may hold the write ends, or the pipes would never reach end
  // of file.
  null_input.reset();
  out->write.reset();
  err->write.reset();
  status->write.reset();

  if (const int exec_error = read_exec_errno(status->read.get()); exec_error != 0) {
    wait_for(pid);
    return start_error(file, exec_error);
  }
  status->read.reset();

  Output output;
  bool cut = false;
  if (Status drained = drain(out->read.get(), err->read.get(), output, stderr_mode, max_output, cut);
      !drained) {
    // We stop listening, so the child must not run on unobserved.
    ::kill(pid, SIGKILL);
    wait_for(pid);
    return std::move(drained).error();
  }
  const int wait_status = wait_for(pid);
  if (wait_status < 0) return Error("wait: " + sys::ErrorText(errno));
  if (Status done = outcome(wait_status); !done) return std::move(done).error();
  if (cut) return Error("standard output longer than " + std::to_string(max_output) + " bytes");
  return output;
}

}  // namespace

Result<Output> Run(const std::string& path, const std::vector<std::string>& args, Stderr stderr_mode,
                   std::size_t max_output) {
  // A NUL byte would silently cut the text that exec receives.
  if (has_nul(path)) return start_error(path, EINVAL);
  for (const std::string& arg : args) {
    if (has_nul(arg)) return start_error(path, EINVAL);
  }
  if (path.find('/') != std::string::npos) return run_file(path, path, args, stderr_mode, max_output);
  Result<std::string> file = LookPath(path);
  if (!file) return std::move(file).error();
  return run_file(*file, path, args, stderr_mode, max_output);
}

Result<std::string> LookPath(const std::string& name) {
  const char* list = std::getenv("PATH");
  const std::string_view dirs = list == nullptr ? std::string_view() : std::string_view(list);
  // An empty PATH lists no directory, not the current one.
  for (std::size_t start = 0; !dirs.empty() && start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string_view dir = dirs.substr(start, end - start);
    std::string candidate = CleanPath(std::string(dir.empty() ? "." : dir) + "/" + name);
    if (is_executable_file(candidate)) {
      if (candidate.front() == '/') return candidate;
      return Error("exec: " + quote::Quoted(name) +
                   ": cannot run executable found relative to current directory");
    }
    start = end + 1;
  }
  return Error("exec: " + quote::Quoted(name) + ": executable file not found in $PATH");
}

std::string CleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  const bool rooted = !path.empty() && path.front() == '/';
  if (rooted) out.push_back('/');
  // out[0, floor) is never taken back: the root, or leading ".." of a relative path.
  std::size_t floor = out.size();
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.size() > floor) {
        const std::size_t last = out.rfind('/');
        out.resize(last == std::string::npos || last < floor ? floor : last);
        continue;
      }
      if (rooted) continue;  // ".." of the root is the root
      if (!out.empty()) out.push_back('/');
      out += "..";
      floor = out.size();
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += part;
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string SignalDescription(int signo) {
  static constexpr std::array<const char*, 32> kDescriptions = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (signo >= 1 && signo < static_cast<int>(kDescriptions.size())) return kDescriptions[signo];
  return "signal " + std::to_string(signo);
}

}  // namespace tarmesh::process
