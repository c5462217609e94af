// Shared helpers of the unit tests: temporary files, log capture, byte sources, descriptors, environment.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/fd.h"
#include "util/source.h"

namespace tarmesh::test_support {

// A fresh directory under the test framework's temporary directory, removed
// with everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string Path(std::string_view name) const;
  // Writes `content` to `name` (creating the directories on the way) with
  // permissions `mode` and returns the file's path.
  std::string Write(std::string_view name, std::string_view content, mode_t mode = 0644) const;
  // Writes an executable shell script, "#!/bin/sh" and a line feed, then `body`.
  std::string Script(std::string_view name, std::string_view body) const;

 private:
  std::string path_;
};

// All bytes of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// `text` with every `from` replaced by `to`: fills markers such as "@D@" in a
// table's expectations with what only the run knows.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

// Where a logger writes during a test: a file in memory, so writes never block
// or fill up, read back as often as needed.
class LogCapture {
 public:
  LogCapture();

  int fd() const { return fd_.get(); }
  // Everything written so far.
  std::string Raw() const;
  // Each line written so far without its timestamp and the blank after it: a
  // log entry's ("2006-01-02T15:04:05.000Z") or a fatal line's ("2006/01/02
  // 15:04:05"). Continuation lines of multi-line values (they begin with two
  // blanks) stay whole; any other line without a timestamp fails the test.
  std::vector<std::string> Lines() const;

 private:
  sys::Fd fd_;
};

// Serves `data` (in pieces of at most `chunk` bytes), then fails every read
// with `error`, as a reply cut off by a deadline or a directory on stdin does.
class FailingSource final : public io::Source {
 public:
  explicit FailingSource(std::string error, std::string data = "", std::size_t chunk = SIZE_MAX)
      : error_(std::move(error)), data_(std::move(data)), chunk_(chunk) {}
  Result<std::size_t> Read(char* buffer, std::size_t capacity) override;

 private:
  std::string error_;
  std::string data_;
  std::size_t chunk_;
};

// Serves `text` in pieces of at most `chunk` bytes and counts its reads in
// `reads`, so a test can tell whether, and how far, anyone read.
class CountingSource final : public io::Source {
 public:
  CountingSource(std::string text, std::size_t chunk, int& reads)
      : text_(std::move(text)), source_(text_, chunk), reads_(reads) {}
  CountingSource(const CountingSource&) = delete;
  CountingSource& operator=(const CountingSource&) = delete;
  Result<std::size_t> Read(char* buffer, std::size_t capacity) override {
    ++reads_;
    return source_.Read(buffer, capacity);
  }

 private:
  std::string text_;
  io::StringSource source_;
  int& reads_;
};

// The descriptors this process has open.
std::set<int> OpenDescriptors();

// Notes the open descriptors when made and, when destroyed, fails the test if
// they are not the same set: nothing leaked, nothing closed behind our back.
class DescriptorCheck {
 public:
  DescriptorCheck() : before_(OpenDescriptors()) {}
  ~DescriptorCheck();
  DescriptorCheck(const DescriptorCheck&) = delete;
  DescriptorCheck& operator=(const DescriptorCheck&) = delete;

 private:
  std::set<int> before_;
};

// The read end of a pipe that holds `data` (at most a pipe's buffer) and whose
// write end is closed.
sys::Fd PipeWith(std::string_view data);

// A regular file, already unlinked, that holds `data`, open for reading and
// writing at its start.
sys::Fd FileWith(std::string_view data);

// Sets (or with nullptr unsets) an environment variable for the life of the
// object and puts the former state back afterwards.
class ScopedEnv {
 public:
  // Leaves the variable as it is until Set.
  explicit ScopedEnv(std::string name);
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the value again; nullptr unsets the variable.
  void Set(const char* value) const;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// The program search as a child sees it: PATH and the current directory, both
// restored when the object goes out of scope.
class PathFixture {
 public:
  PathFixture();
  ~PathFixture();
  PathFixture(const PathFixture&) = delete;
  PathFixture& operator=(const PathFixture&) = delete;

  // Sets PATH; nullptr unsets it.
  void SetPath(const char* value) const { path_.Set(value); }
  // Makes `dir` the current directory.
  static void ChangeDir(const std::string& dir);

 private:
  ScopedEnv path_;
  std::string saved_cwd_;
};

// Sets the soft limit on core image size for the life of the object: 0, or the
// hard limit when `allow` is true; so signal outcomes read the same on every machine.
class ScopedCoreLimit {
 public:
  explicit ScopedCoreLimit(bool allow);
  ~ScopedCoreLimit();
  ScopedCoreLimit(const ScopedCoreLimit&) = delete;
  ScopedCoreLimit& operator=(const ScopedCoreLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace tarmesh::test_support
