// libcurl's entry points, loaded on first use rather than when the program starts.
#pragma once

#include <curl/curl.h>

#include "util/error.h"

namespace http {

// The libcurl functions the transport calls. Runs that never send a request
// (-version, -h, a bad command line, bad input) then never load libcurl and
// its TLS and compression libraries, which costs more than the rest of start-up.
#define TM_CURL_FUNCTIONS(X) \
  X(global_init)             \
  X(easy_init)               \
  X(easy_cleanup)            \
  X(easy_setopt)             \
  X(easy_getinfo)            \
  X(easy_strerror)           \
  X(multi_init)              \
  X(multi_cleanup)           \
  X(multi_add_handle)        \
  X(multi_remove_handle)     \
  X(multi_perform)           \
  X(multi_poll)              \
  X(multi_info_read)         \
  X(multi_strerror)          \
  X(slist_append)            \
  X(slist_free_all)

struct CurlApi {
// `name` is an identifier (the member's name), not an expression: there is no
// precedence for parentheses to protect.
#define TM_CURL_MEMBER(name) decltype(&::curl_##name) name;  // NOLINT(bugprone-macro-parentheses)
  TM_CURL_FUNCTIONS(TM_CURL_MEMBER)
#undef TM_CURL_MEMBER
};

// Loads libcurl once per process and returns its entry points, or why it could
// not be loaded ("cannot load libcurl: ...").
Result<const CurlApi*> LoadCurl();

}  // namespace http
