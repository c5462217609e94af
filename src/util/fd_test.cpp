/*
 * Checks descriptor ownership by asking the kernel whether a number is still open, rather than
 * relying on the owner's own state. The numbers are kept in plain ints, because an owner forgets
 * its number once it is moved from or reset. The pipe tests then cover data flow, the
 * close-on-exec flag and the errno value returned on failure.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "test_support/test_support.h"

namespace tarmesh {
namespace {

// F_GETFD fails on a closed number. It does not tell which file is behind an open one: a
// descriptor opened after the close could reuse the number and make this true.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FdTest, ClosesWhatItOwnsOnceAndHandsItOverOnMove) {
  const test_support::DescriptorCheck check;
  int number = -1;
  {
    sys::Fd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first.valid());
    number = first.get();

    sys::Fd second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): moved-from state is defined
    EXPECT_EQ(second.get(), number);

    sys::Fd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), number);
    EXPECT_TRUE(is_open(number));

    // Assigning over an owner closes what it held.
    sys::Fd other(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int other_number = other.get();
    other = std::move(third);
    EXPECT_FALSE(is_open(other_number));
    EXPECT_EQ(other.get(), number);
  }
  EXPECT_FALSE(is_open(number));
}

TEST(FdTest, ReleaseGivesUpAndResetCloses) {
  const test_support::DescriptorCheck check;
  sys::Fd owner(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int released = owner.release();
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(is_open(released));

  owner.reset(released);
  EXPECT_EQ(owner.get(), released);
  owner.reset();
  EXPECT_FALSE(is_open(released));
  EXPECT_FALSE(owner.valid());
}

TEST(FdTest, PipeEndsConnectAndCloseOnExec) {
  const test_support::DescriptorCheck check;
  Result<sys::Pipe, int> pipe = sys::pipe();
  ASSERT_TRUE(pipe) << pipe.error();
  for (const sys::Fd* end : {&pipe->read, &pipe->write}) {
    EXPECT_EQ(::fcntl(end->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  ASSERT_EQ(::write(pipe->write.get(), "ab", 2), 2);
  // With a write end still open, the second read would block on the empty pipe instead of
  // returning 0.
  pipe->write.reset();
  char buffer[4];
  EXPECT_EQ(::read(pipe->read.get(), buffer, sizeof buffer), 2);
  EXPECT_EQ(::read(pipe->read.get(), buffer, sizeof buffer), 0);  // end of file: no write end left
}

TEST(FdTest, PipeReportsTheSystemError) {
  const test_support::DescriptorCheck check;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The copy keeps the hard limit as it was, since an unprivileged process could not raise it
  // again.
  rlimit none = saved;
  none.rlim_cur = 0;  // no new descriptor can be opened
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  Result<sys::Pipe, int> pipe = sys::pipe();
  // Restored before the assertions, which leave the test on failure and would keep the limit at 0.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), EMFILE);
}

}  // namespace
}  // namespace tarmesh
