// The entry point tables of libraries.h bound to the libraries linked into the
// program (the standalone build): nothing is loaded, every loader returns a
// table of the functions' own addresses, fixed when the program is linked.
#include "http/libraries.h"
#include "http/startup.h"

// One entry per function of a list, matching libraries.h's TM_LIBRARY_MEMBER:
// the struct is filled in the list's order, which is the order of its members,
// so a function added to a list needs nothing here.
#define TM_LIBRARY_ENTRY(name) &::name,

namespace tarmesh::http {
namespace {

constexpr ZlibApi kZlib{TM_ZLIB_FUNCTIONS(TM_LIBRARY_ENTRY)};
constexpr OpensslApi kOpenssl{TM_OPENSSL_FUNCTIONS(TM_LIBRARY_ENTRY)};

}  // namespace

Result<const ZlibApi*> LoadZlib() {
  return &kZlib;
}

Result<const OpensslApi*> LoadOpenssl() {
  static const Status ready = startup::SetUpOpenssl(kOpenssl);
  if (!ready) return ready.error();
  return &kOpenssl;
}

}  // namespace tarmesh::http
