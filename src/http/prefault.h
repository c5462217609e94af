// Making memory present ahead of a burst of first touches. Each page the
// program touches first costs a fault, and a fault is costly enough (several
// microseconds in a virtual machine) that TLS's set-up, which touches a few
// hundred pages of code and heap once per run, is much faster when those
// pages are made present in a few calls to the kernel instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <link.h>

namespace tarmesh::http::prefault {

// A range of whole pages, [start, end).
struct Span {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool operator==(const Span&) const = default;
};

// The loadable segments of a program's code (executable, not writable), as the
// page ranges they occupy once loaded `bias` bytes away from their addresses
// in the headers; `page` is a power of two.
std::vector<Span> CodeSegments(const ElfW(Phdr) * headers, std::size_t count, std::uintptr_t bias,
                               std::uintptr_t page);

// CodeSegments of the running program.
std::vector<Span> ProgramCodeSegments();

// Maps every page of the running program's code, so that running it faults no
// more (its constants are left to fault in: mapping them all costs about what
// their few faults do). False when the kernel cannot (before Linux 5.14): the
// pages then fault in one at a time as before.
bool ProgramText();

// Leaves about `bytes` of the heap free and present, where malloc takes its
// next small blocks from; false when the kernel cannot, as above, or the
// blocks that malloc gave are not one run of memory.
bool Heap(std::size_t bytes);

}  // namespace tarmesh::http::prefault
