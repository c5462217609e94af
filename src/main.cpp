// Entry point: hides what the libraries must not read, makes the standard
// descriptors safe to use, then runs the program once.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "http/hidden_environment.h"
#include "run.h"

namespace {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that no
// file the program opens later takes its place.
void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      // A lower descriptor was free after all; keep the one we wanted.
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// Overwrites the tail of an argument in place: /proc/PID/cmdline and ps read
// this very memory, so the secret stops showing there.
void hide_argument(char** argv, std::size_t arg, std::size_t offset) {
  char* text = argv[1 + arg];
  const std::size_t length = std::strlen(text);
  if (offset < length) std::memset(text + offset, '*', length - offset);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any library can read them, and while this is the only thread.
  tarmesh::http::HideLibraryEnvironment();
  open_closed_standard_descriptors();
  // A closed pipe on standard output or error must not kill the process: its
  // writes fail and are ignored instead.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  tarmesh::RunDeps deps;
  deps.hide = [argv](std::size_t arg, std::size_t offset) { hide_argument(argv, arg, offset); };
  return tarmesh::run(args, program_name, deps);
}
