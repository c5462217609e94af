// The standalone build's start-up devices, all of them, each with the number
// that bench/RESULTS.md gives it (what it saves, the command that measures it,
// how to switch it off). Each can be left out of a build with
// -DTM_DEVICES_OFF=<numbers> (cmake/standalone.cmake):
//   3. OpenSSL's error texts loaded when the first is asked for (through the
//      linker's --wrap);
//   4. OpenSSL set up without its built-in engines;
//   9. OpenSSL set up by the first https request rather than by libcurl's
//      set-up, so a run that only speaks http never pays for it;
//  10. no clean-up of OpenSSL when the program exits.
// The default build's one start-up device, 7 (libcurl loaded on a second
// thread), is kLoadCurlTakesLong in curl_api.h; 11 and 12 are link options
// (cmake/standalone.cmake). Devices 1 and 2 (the code and the heap made
// present ahead of TLS's set-up) cost more than they saved and are gone;
// bench/RESULTS.md keeps their numbers. 3 and 4 save much the same work
// (loading the engines loads their error texts): each measures inside the
// noise while the other is there, the pair does not.
#pragma once

#include "http/curl_api.h"
#include "util/error.h"

namespace tarmesh::http::startup {

// libcurl's global set-up through `curl` with device 9: its call that sets
// OpenSSL up is only noted, for SetUpOpenssl.
Status SetUpCurl(const CurlApi& curl);

// OpenSSL set up as the program needs it, with what libcurl asked for when it
// initialised (devices 3, 4, 9 and 10 meet here). Once per process, before the
// first https request.
Status SetUpOpenssl();

}  // namespace tarmesh::http::startup
