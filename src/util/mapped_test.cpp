/*
 * Exercises file mappings on real descriptors: where the bytes begin, which descriptors are
 * refused, and what a reader sees after the file is cut short. The descriptor's current offset is
 * an input to the mapping, so the tests set it before they map.
 */
#include "util/mapped.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace tarmesh {
namespace {

// A temporary file holding `content`, open for reading and writing.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp overwrites the X characters in place, so the name has to be a writable array.
    char name[] = "/tmp/mapped_test_XXXXXX";
    fd_ = ::mkstemp(name);
    EXPECT_GE(fd_, 0);
    ::unlink(name);
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // Writing left the offset at the end, where Map would find nothing to map.
    EXPECT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
  }
  ~TempFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(MappedFileTest, BytesFromTheDescriptorsOffsetToTheEnd) {
  const std::string content = std::string(5000, 'a') + "tail";
  TempFile file(content);
  // With 4096-byte pages, offset 4097 is mapped from 4096 with one byte skipped, and 5003 leaves
  // just the final letter of the 5004 bytes.
  for (off_t offset : {0, 1, 4096, 4097, 5003}) {
    ASSERT_EQ(::lseek(file.fd(), offset, SEEK_SET), offset);
    const auto mapped = io::MappedFile::Map(file.fd());
    ASSERT_NE(mapped, nullptr) << offset;
    EXPECT_EQ(mapped->bytes(), std::string_view(content).substr(static_cast<std::size_t>(offset)));
    EXPECT_FALSE(mapped->lost_bytes());
  }
}

TEST(MappedFileTest, WhatCannotBeMappedIsLeftToOrdinaryReads) {
  TempFile empty("");
  EXPECT_EQ(io::MappedFile::Map(empty.fd()), nullptr);
  TempFile read_to_end("{}");
  // Offset 2 equals the file's size, so nothing is left to map.
  ASSERT_EQ(::lseek(read_to_end.fd(), 2, SEEK_SET), 2);
  EXPECT_EQ(io::MappedFile::Map(read_to_end.fd()), nullptr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(io::MappedFile::Map(fds[0]), nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
  const int null_device = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(io::MappedFile::Map(null_device), nullptr);
  ::close(null_device);
}

TEST(MappedFileTest, AFileThatShrinksUnderTheMappingReadsAsZerosAndSaysSo) {
  const long page = ::sysconf(_SC_PAGESIZE);
  TempFile file(std::string(static_cast<std::size_t>(page) * 3, 'x'));
  const auto mapped = io::MappedFile::Map(file.fd());
  ASSERT_NE(mapped, nullptr);
  // Two of the three pages lose their backing, while the mapping keeps its full length.
  ASSERT_EQ(::ftruncate(file.fd(), page), 0);
  const std::string_view bytes = mapped->bytes();
  EXPECT_EQ(bytes[0], 'x');
  // The first page still exists, so reading it raised no signal.
  EXPECT_FALSE(mapped->lost_bytes());
  // One fault replaces one page, so the two lost pages are touched separately, the later one
  // first.
  EXPECT_EQ(bytes[static_cast<std::size_t>(page) * 2 + 7], '\0');
  EXPECT_EQ(bytes[static_cast<std::size_t>(page) + 1], '\0');
  EXPECT_TRUE(mapped->lost_bytes());
  // Another mapping starts with a clean slate.
  const auto again = io::MappedFile::Map(file.fd());
  // The first mapping is still alive and keeps its slot, so this one claims another.
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->lost_bytes());
}

}  // namespace
}  // namespace tarmesh
