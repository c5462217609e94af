# Every library the build needs, looked for before anything is compiled, so that
# a missing one stops the configuration with the Debian package to install
# (scripts/setup.sh installs them all) instead of failing in the middle of a compile.

# tm_require_header(<header> <what> <package>)
function(tm_require_header header what package)
  string(MAKE_C_IDENTIFIER "TM_HEADER_${header}" variable)
  find_path(${variable} NAMES ${header})
  if(NOT ${variable})
    message(FATAL_ERROR "${what} not found (no ${header}): install the Debian package ${package}")
  endif()
endfunction()

tm_require_header(fmt/format.h "{fmt}" libfmt-dev)
tm_require_header(openssl/ssl.h "OpenSSL's headers" libssl-dev)
tm_require_header(zlib.h "zlib's headers" zlib1g-dev)
tm_require_header(ares.h "c-ares's headers" libc-ares-dev)

# c-ares, the name resolver, is linked in both builds: the shared library in
# the default one, the static archive in the standalone one.
if(TM_STANDALONE)
  find_library(TM_CARES_LIBRARY NAMES libcares.a)
else()
  find_library(TM_CARES_LIBRARY NAMES cares)
endif()
if(NOT TM_CARES_LIBRARY)
  message(FATAL_ERROR "c-ares not found: install the Debian package libc-ares-dev")
endif()
add_library(tm_cares INTERFACE)
target_link_libraries(tm_cares INTERFACE ${TM_CARES_LIBRARY})
if(TM_STANDALONE)
  target_compile_definitions(tm_cares INTERFACE CARES_STATICLIB)
endif()
if(TM_TESTS)
  find_package(GTest)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest not found: install the Debian package libgtest-dev, "
                        "or configure with -DTM_TESTS=OFF to build without the unit tests")
  endif()
endif()
