/*
 * Gives the tests real system objects whose state can be inspected or undone: directories,
 * in-memory logs, pipes, environment variables and limits. Most setup problems are reported as
 * test failures and not thrown. The scoped types save the old state in the constructor and put it
 * back in the destructor, so nested objects must end in reverse order. Environment, current
 * directory and limits belong to the whole process, so tests changing them cannot share it in
 * parallel.
 */
#include "test_support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "util/sys.h"

namespace tarmesh::test_support {

// ---- Files ---------------------------------------------------------------------

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so they must stay at the end, and `pattern` holds the
  // real path afterwards.
  std::string pattern = testing::TempDir() + "tm_test.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code reports failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Path(std::string_view name) const {
  std::string path = path_;
  path += '/';
  path += name;
  return path;
}

std::string TempDir::Write(std::string_view name, std::string_view content, mode_t mode) const {
  std::string path = Path(name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  // Set explicitly because the mode of a newly created file is narrowed by the umask. The
  // temporary stream above is already closed, so a script can be run right away.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

std::string TempDir::Script(std::string_view name, std::string_view body) const {
  return Write(name, "#!/bin/sh\n" + std::string(body), 0700);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, and the loop would never end.
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again: `a` to `aa` turns `aba` into `aabaa`.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- Log capture ---------------------------------------------------------------

LogCapture::LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) {
  EXPECT_TRUE(fd_.valid()) << "memfd_create: " << std::strerror(errno);
}

std::string LogCapture::Raw() const {
  std::string all;
  char buffer[4096];
  off_t at = 0;
  // pread takes its own offset and leaves the file position alone, so the logger's next write
  // still lands at the end.
  for (ssize_t n; (n = ::pread(fd_.get(), buffer, sizeof buffer, at)) > 0; at += n) {
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

std::vector<std::string> LogCapture::Lines() const {
  static const std::regex kTimestamp(
      R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})|\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) )");
  std::vector<std::string> lines;
  const std::string text = Raw();
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // For a last line without a line feed `end` is npos, and substr cuts the huge length down to
    // what is left.
    std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    std::smatch match;
    if (line.starts_with("  ")) {
      lines.push_back(std::move(line));
    } else if (std::regex_search(line, match, kTimestamp)) {
      lines.push_back(match.suffix());
    } else {
      ADD_FAILURE() << "log line without a timestamp: " << line;
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// ---- Byte sources --------------------------------------------------------------

Result<std::size_t> FailingSource::Read(char* buffer, std::size_t capacity) {
  if (data_.empty()) return Error(error_);
  // With `abcde` and a chunk of 2, reads return 2, 2 and 1 bytes, and the next one fails.
  const std::size_t n = data_.copy(buffer, std::min(capacity, chunk_));
  data_.erase(0, n);
  return n;
}

// ---- Descriptors ---------------------------------------------------------------

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    ADD_FAILURE() << "opendir /proc/self/fd: " << std::strerror(errno);
    return fds;
  }
  // The listing includes the descriptor opened for reading it, which is closed again before the
  // set is used.
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    // Every name but "." and ".." is a descriptor number.
    const std::string_view name = entry->d_name;
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    if (fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

DescriptorCheck::~DescriptorCheck() {
  EXPECT_EQ(OpenDescriptors(), before_) << "descriptors opened or closed during the test";
}

sys::Fd PipeWith(std::string_view data) {
  Result<sys::Pipe, int> ends = sys::pipe();
  if (!ends) {
    ADD_FAILURE() << "pipe: " << std::strerror(ends.error());
    return {};
  }
  EXPECT_TRUE(sys::WriteAll(ends->write.get(), data)) << std::strerror(errno);
  // The write end closes when `ends` goes out of scope, so a reader gets the data and then end of
  // file.
  return std::move(ends->read);
}

sys::Fd FileWith(std::string_view data) {
  std::string path = testing::TempDir() + "tm_test_file.XXXXXX";
  sys::Fd file(::mkstemp(path.data()));
  if (!file.valid()) {
    ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
    return file;
  }
  ::unlink(path.c_str());
  EXPECT_TRUE(sys::WriteAll(file.get(), data)) << std::strerror(errno);
  // Writing left the position at the end, where a reader would find nothing.
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  return file;
}

// ---- Environment ---------------------------------------------------------------

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
  // Copied, since later changes to the environment may invalidate the pointer. An unset variable
  // leaves `saved_` empty, which differs from one set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
}

// Delegating first saves the old value before Set overwrites it.
ScopedEnv::ScopedEnv(std::string name, const char* value) : ScopedEnv(std::move(name)) {
  Set(value);
}

ScopedEnv::~ScopedEnv() {
  Set(saved_ ? saved_->c_str() : nullptr);
}

void ScopedEnv::Set(const char* value) const {
  if (value != nullptr) {
    ::setenv(name_.c_str(), value, 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

PathFixture::PathFixture() : path_("PATH"), saved_cwd_(std::filesystem::current_path()) {}

PathFixture::~PathFixture() {
  std::error_code ignored;
  std::filesystem::current_path(saved_cwd_, ignored);
}

void PathFixture::ChangeDir(const std::string& dir) {
  std::filesystem::current_path(dir);
}

ScopedCoreLimit::ScopedCoreLimit(bool allow) {
  EXPECT_EQ(::getrlimit(RLIMIT_CORE, &saved_), 0);
  rlimit limit = saved_;
  // Only the soft limit changes; a lowered hard limit could not be raised again without
  // privileges.
  limit.rlim_cur = allow ? limit.rlim_max : 0;
  EXPECT_EQ(::setrlimit(RLIMIT_CORE, &limit), 0);
}

ScopedCoreLimit::~ScopedCoreLimit() {
  ::setrlimit(RLIMIT_CORE, &saved_);
}

}  // namespace tarmesh::test_support
