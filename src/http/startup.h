// The standalone build's start-up devices, all of them, each with the number
// that bench/RESULTS.md gives it (what it saves, the command that measures it,
// how to switch it off). Each can be left out of a build with
// -DTM_DEVICES_OFF=<numbers> (cmake/standalone.cmake):
//   1. the program's code made present at once before TLS's set-up;
//   2. the heap made present at once before TLS's set-up;
//   3. OpenSSL's error texts loaded when the first is asked for (startup.cpp,
//      through the linker's --wrap);
//   4. OpenSSL set up without its built-in engines;
//   9. OpenSSL set up by the first https request rather than by libcurl's
//      set-up, so a run that only speaks http never pays for it.
// The default build's one start-up device, 7 (libcurl loaded on a second
// thread), is kLoadCurlTakesLong in curl_api.h; 8 (the environment scanned
// before it is copied) is environment::HideFromThisProcess.
//
// Why 1 and 2 pay: each page the program touches first costs a fault, and a
// fault is costly enough (several microseconds in a virtual machine) that
// TLS's set-up, which touches a few hundred pages of code and heap once per
// run, is much faster when those pages are made present in a few calls to
// the kernel instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <link.h>

#include "http/curl_api.h"
#include "util/error.h"

namespace tarmesh::http::startup {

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

// Device 1. Maps every page of the running program's code, so that running it
// faults no more (its constants are left to fault in: mapping them all costs
// about what their few faults do). False when the kernel cannot (before Linux
// 5.14): the pages then fault in one at a time as before.
bool PrefaultProgramText();

// Device 2. Leaves about `bytes` of the heap free and present, where malloc
// takes its next small blocks from; false when the kernel cannot, as above,
// or the blocks that malloc gave are not one run of memory.
bool PrefaultHeap(std::size_t bytes);

#if defined(TM_BUNDLED_CURL)
// libcurl's global set-up through `curl` with device 9: its call that sets
// OpenSSL up is only noted, for SetUpOpenssl.
Status SetUpCurl(const CurlApi& curl);

// OpenSSL set up as the program needs it, with what libcurl asked for when it
// initialised (devices 1, 2, 3, 4 and 9 meet here). Once per process, before
// the first https request.
Status SetUpOpenssl();
#endif

}  // namespace tarmesh::http::startup
