// The standalone build's cuts of the C library: the functions of glibc that a
// static program can only serve with glibc's shared libraries at run time
// (the name service switch's modules, dynamic loading), defined here to fail
// for OpenSSL and c-ares, so that the program never tries to load a shared
// library, whatever the machine it runs on has or lacks.
//
// OpenSSL and c-ares refer to them from code this program never runs (it does
// its lookups with c-ares, which reads /etc/hosts and asks name servers itself,
// and passes no service name; it loads no OpenSSL configuration, provider
// module or engine). Without these definitions the linker would take glibc's
// and warn of each ("Using 'dlopen' in statically linked applications
// requires at runtime the shared libraries from the glibc version used for
// linking"); the standalone link makes any warning an error
// (cmake/standalone.cmake).
// - The name service functions are defined under their own names: the link
//   takes this file as an object of its own, ahead of every archive, so glibc's
//   copies, and with them the whole name service switch, never enter the
//   program (a glibc whose object of one of them also defines a function not
//   cut here stops the link with a duplicate definition).
// - The dynamic loading functions are reached through the linker's --wrap
//   (each of OpenSSL's calls goes to __wrap_<name> below): glibc's own copies
//   stay in the program, as its static character set conversions carry a
//   loader of their modules, which only a locale other than C or POSIX could
//   call for, and this program never sets one (LC_ALL and LANG change nothing).
// Each fails as its function does when there is nothing to find:
//   dlopen, dlsym: null, dlerror then says why; dlclose: -1; dladdr: 0
//     (OpenSSL's DSO, for provider modules and engines);
//   getaddrinfo, getnameinfo: EAI_FAIL, freeaddrinfo: nothing to free;
//   gethostbyname: null with h_errno NO_RECOVERY
//     (OpenSSL's BIO_lookup, BIO_gethostbyname and the texts of a BIO_ADDR,
//     for its connect and accept BIOs; glibc's getnameinfo would also bring
//     in its loader of the IDN library);
//   getservbyname: null; getservbyport_r: ENOENT and no entry (c-ares, for a
//     service name, which it then reads as a port number, and
//     ares_getnameinfo).
// tests/test_static.py runs the program in a root with nothing but itself and
// a few files of /etc, and watches it open no shared library.
#include <cerrno>
#include <cstddef>

#include <dlfcn.h>
#include <netdb.h>

namespace {
char kNoDynamicLoading[] = "dynamic loading is not available in this static program";
}  // namespace

extern "C" {

// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
void* __wrap_dlopen(const char* file, int mode);
void* __wrap_dlsym(void* handle, const char* name);
int __wrap_dlclose(void* handle);
char* __wrap_dlerror();
int __wrap_dladdr(const void* address, Dl_info* info);

void* __wrap_dlopen(const char* /*file*/, int /*mode*/) {
  return nullptr;
}
void* __wrap_dlsym(void* /*handle*/, const char* /*name*/) {
  return nullptr;
}
int __wrap_dlclose(void* /*handle*/) {
  return -1;
}
char* __wrap_dlerror() {
  return kNoDynamicLoading;
}
int __wrap_dladdr(const void* /*address*/, Dl_info* /*info*/) {
  return 0;
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

int getaddrinfo(const char* /*name*/, const char* /*service*/, const addrinfo* /*hints*/, addrinfo** result) {
  *result = nullptr;
  return EAI_FAIL;
}

void freeaddrinfo(addrinfo* /*list*/) noexcept {}

int getnameinfo(const sockaddr* /*address*/, socklen_t /*length*/, char* /*host*/, socklen_t /*host_length*/,
                char* /*service*/, socklen_t /*service_length*/, int /*flags*/) {
  return EAI_FAIL;
}

hostent* gethostbyname(const char* /*name*/) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

servent* getservbyname(const char* /*name*/, const char* /*protocol*/) {
  return nullptr;
}

int getservbyport_r(int /*port*/, const char* /*protocol*/, servent* /*entry*/, char* /*buffer*/,
                    std::size_t /*length*/, servent** result) {
  *result = nullptr;
  return ENOENT;
}

}  // extern "C"
