// OpenSSL's set-up and the start-up devices that shape it, each with the number
// that bench/RESULTS.md gives it (what it saves, the command that measures it,
// how to switch it off). Each can be left out of a build with
// -DTM_DEVICES_OFF=<numbers> (cmake/standalone.cmake):
//   3. (standalone build) OpenSSL's error texts loaded when the first is asked
//      for, through the linker's --wrap;
//  10. no clean-up of OpenSSL when the program exits.
// Device 7 (OpenSSL loaded on a second thread, default build) is
// kLoadingTakesLong in libraries.h; 11 is a link option
// (cmake/standalone.cmake).
#pragma once

#include "http/libraries.h"
#include "util/error.h"

namespace tarmesh::http::startup {

// OpenSSL set up as the program needs it: the system's configuration file read
// as usual by the default build and not at all by the standalone one (see
// startup.cpp), the devices above applied. Once per process, before any other
// call into OpenSSL; fails with "cannot set up OpenSSL: ...".
Status SetUpOpenssl(const OpensslApi& ssl);

}  // namespace tarmesh::http::startup
