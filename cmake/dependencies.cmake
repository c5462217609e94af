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

# tm_require_program(<program> <package>): a tool the standalone build runs.
function(tm_require_program program package)
  string(MAKE_C_IDENTIFIER "TM_PROGRAM_${program}" variable)
  find_program(${variable} NAMES ${program})
  if(NOT ${variable})
    message(FATAL_ERROR "${program} not found: install the Debian package ${package} "
                        "(scripts/setup.sh standalone installs what the standalone build needs)")
  endif()
endfunction()

if(NOT TM_BUNDLED_CURL)
  # The default build loads libcurl at run time and compiles against its headers.
  tm_require_header(curl/curl.h "libcurl's headers" libcurl4-openssl-dev)
endif()
tm_require_header(fmt/format.h "{fmt}" libfmt-dev)
tm_require_header(openssl/ssl.h "OpenSSL's headers" libssl-dev)
tm_require_header(zlib.h "zlib's headers" zlib1g-dev)
if(TM_BUNDLED_CURL)
  # libcurl is built from Debian's source package; OpenSSL and zlib are linked
  # from the static archives of the development packages above.
  tm_require_program(dpkg-source dpkg-dev)
  tm_require_program(autoreconf autoconf)
  tm_require_program(automake automake)
  tm_require_program(libtoolize libtool)
endif()
if(TM_TESTS)
  find_package(GTest)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest not found: install the Debian package libgtest-dev, "
                        "or configure with -DTM_TESTS=OFF to build without the unit tests")
  endif()
endif()
