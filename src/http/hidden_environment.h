// The environment variables that OpenSSL and the resolver would read on their
// own, hidden from the program at start-up.
#pragma once

namespace tarmesh::http {

// Hides from this process the variables that OpenSSL and the resolver read on their own, when they load and
// later, and that would let the environment change what the program does: a file of TLS secrets, another
// OpenSSL configuration or module directory, CPU feature masks, search domains,
// resolver options, host aliases (the list is in hidden_environment.cpp).
// The command line is the program's only configuration. The children the
// program starts still receive them (environment::ForChildren). Call once,
// first thing in main, while the process has a single thread.
void HideLibraryEnvironment();

}  // namespace tarmesh::http
