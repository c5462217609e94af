/* Loaded into the program under test with LD_PRELOAD: each write to a socket
   that follows a read from it waits TM_TEST_WRITE_DELAY_MS milliseconds first.
   A request on a kept connection then goes out only after the server had time
   to end that connection, which makes the race between the two exact: the
   client has checked the connection and writes to one that has just ended. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kMaxFd = 4096 };
static unsigned char read_last[kMaxFd];
static long delay_ms;

/* Read before main: the program may hide variables from itself. */
__attribute__((constructor)) static void read_delay(void) {
  const char *text = getenv("TM_TEST_WRITE_DELAY_MS");
  delay_ms = text ? atol(text) : 0;
}

static int is_socket(int fd) {
  struct stat st;
  return fd >= 0 && fd < kMaxFd && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

static void before_write(int fd) {
  if (!is_socket(fd) || !read_last[fd]) return;
  read_last[fd] = 0;
  struct timespec pause = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

static void after_read(int fd, ssize_t count) {
  if (count > 0 && is_socket(fd)) read_last[fd] = 1;
}

ssize_t send(int fd, const void *buffer, size_t size, int flags) {
  static ssize_t (*real)(int, const void *, size_t, int);
  if (!real) real = (ssize_t (*)(int, const void *, size_t, int))dlsym(RTLD_NEXT, "send");
  before_write(fd);
  return real(fd, buffer, size, flags);
}

ssize_t write(int fd, const void *buffer, size_t size) {
  static ssize_t (*real)(int, const void *, size_t);
  if (!real) real = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  before_write(fd);
  return real(fd, buffer, size);
}

ssize_t recv(int fd, void *buffer, size_t size, int flags) {
  static ssize_t (*real)(int, void *, size_t, int);
  if (!real) real = (ssize_t (*)(int, void *, size_t, int))dlsym(RTLD_NEXT, "recv");
  ssize_t count = real(fd, buffer, size, flags);
  if (!(flags & MSG_PEEK)) after_read(fd, count);
  return count;
}

ssize_t read(int fd, void *buffer, size_t size) {
  static ssize_t (*real)(int, void *, size_t);
  if (!real) real = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  ssize_t count = real(fd, buffer, size);
  after_read(fd, count);
  return count;
}
