// Thin wrappers around system calls that can be interrupted or can transfer less than asked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tarmesh::sys {

// Reads at most `size` bytes, retrying on EINTR. Returns the count (0 at end of
// file) or -1 with errno set.
ssize_t ReadSome(int fd, void* buffer, std::size_t size);

// Writes all of `data`, retrying on EINTR and short writes. Returns false (errno
// set) when a write fails; what was written before stays written.
bool WriteAll(int fd, std::string_view data);

// The system's description of an errno value, with its first letter in lower
// case ("no such file or directory"), as error texts print it.
std::string ErrorText(int errnum);

// A description from the system or a library as error texts print it: its first
// letter in lower case, unless it begins an abbreviation ("URL", "RPC").
std::string LowerFirstLetter(std::string text);

}  // namespace tarmesh::sys
