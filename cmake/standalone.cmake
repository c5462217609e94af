# The standalone build (TM_STANDALONE): how its one executable is compiled
# and linked, every link option it takes in one place, and the performance
# devices that a build can leave out (TM_DEVICES_OFF, every build). The
# devices themselves are in src/http/startup.h (3, 10), src/http/libraries.h
# (7), below (11), src/util/large.cpp (5: huge pages), src/CMakeLists.txt
# (13: the C++ runtime linked in, the default build's alone),
# src/json/reader.cpp (14: scans eight bytes at a time; 16: the member-name
# cache), src/json/canonical.h (18: a float laid out with copies of fixed
# size) and src/http/exchange.cpp (20: the upload buffer); 12 (libm's two
# functions from its static archive) went with the static link, which takes
# every library from its archive, and the others with no gain;
# bench/RESULTS.md gives each one's measured gain and the command that
# measures it.
#
#   -DTM_DEVICES_OFF="3;7"   leaves devices 3 and 7 out (for measuring them);
#                            a number with no device here stops the configure step
#
# What the program relies on in the libraries beyond their documented
# interfaces, which a new version of one of them may change:
#   - OpenSSL: its internal loaders of the error texts,
#     ossl_err_load_crypto_strings and ossl_err_load_SSL_strings (device 3
#     calls them when the first text is asked for; a build without them fails
#     to link), and that it reaches the texts only through the four --wrap'ped
#     functions below (a version that does otherwise loads them itself, and
#     only the saving is lost);
#   - {fmt}: fmt::detail::dragonbox::to_decimal, an internal of the
#     header-only library (src/util/decimal.cpp, both builds: the shortest
#     digits of a double); a {fmt} without it fails to compile.

set(TM_DEVICES_OFF "" CACHE STRING
    "Performance devices to leave out, by number (bench/RESULTS.md), for measuring them")
# The devices the code has; a number not among them (a removed device's, or a
# typing error) is refused rather than measured as a build that changes nothing.
set(TM_KNOWN_DEVICES 3 5 7 10 11 13 14 16 18 20)
foreach(device IN LISTS TM_DEVICES_OFF)
  if(NOT device IN_LIST TM_KNOWN_DEVICES)
    string(REPLACE ";" ", " known "${TM_KNOWN_DEVICES}")
    message(FATAL_ERROR "TM_DEVICES_OFF: no device ${device} in this tree (its devices: ${known}; bench/RESULTS.md)")
  endif()
  target_compile_definitions(tm_options INTERFACE TM_DEVICE_OFF_${device})
endforeach()

if(NOT TM_STANDALONE)
  # Nothing else to do for the default build.
  function(tm_standalone_executable target)
  endfunction()
  return()
endif()

# Debian's static archives of OpenSSL and zlib, found by their file names so
# that nothing falls back to a shared library (c-ares: dependencies.cmake).
# Debian built them with its hardening, as every build of ours gets it
# (TM_HARDENING, cmake/modules.cmake).
foreach(archive ssl crypto z)
  find_library(TM_LIB${archive}_STATIC NAMES lib${archive}.a)
  if(NOT TM_LIB${archive}_STATIC)
    message(FATAL_ERROR "lib${archive}.a not found: install the Debian packages libssl-dev and zlib1g-dev")
  endif()
endforeach()
add_library(tm_static_libraries INTERFACE)
target_compile_definitions(tm_static_libraries INTERFACE TM_STANDALONE)
target_link_libraries(tm_static_libraries INTERFACE
  ${TM_LIBssl_STATIC} ${TM_LIBcrypto_STATIC} ${TM_LIBz_STATIC})

# The linker's --wrap: each call of these functions from OpenSSL or our code
# goes to __wrap_<name> in src/http/startup.cpp, which calls the real one
# (__real_<name>) when it is due.
if(NOT 3 IN_LIST TM_DEVICES_OFF)  # device 3
  set(wrapped ERR_error_string_n ERR_error_string ERR_lib_error_string ERR_reason_error_string)
  list(TRANSFORM wrapped PREPEND -Wl,--wrap=)
  target_link_options(tm_static_libraries INTERFACE ${wrapped})
endif()

# tm_standalone_executable(<target>): links the program as the standalone
# build wants it: static and position-independent (-static-pie), with no
# program interpreter and no shared library at all, so that it starts on any
# Linux from 3.2 on whatever C library the machine has (or none). The C
# library's and the C++ runtime's static archives come in whole; what of the
# C library a static program must not reach (the name service switch, iconv,
# dlopen) is cut by src/http/static_cuts.cpp. Position independence, full RELRO with
# immediate binding, the stack protector and fortification come with
# Debian's hardening, as for every build (TM_HARDENING, cmake/modules.cmake):
# the program relocates itself at start-up (glibc's _dl_relocate_static_pie)
# and then makes its RELRO segment read-only.
function(tm_standalone_executable target)
  # Among the link items rather than the link options, so that it comes after
  # the -pie that CMake adds for position independence, which it would
  # otherwise cancel (the compiler driver keeps the last of -pie and -static-pie).
  target_link_libraries(${target} PRIVATE -static-pie)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/http/static_cuts.cpp)
  set(dynamic_loading dlopen dlsym dlclose dlerror dladdr)
  list(TRANSFORM dynamic_loading PREPEND -Wl,--wrap=)
  target_link_options(${target} PRIVATE ${dynamic_loading})
  # Any warning of the link (glibc warns of each function whose static copy
  # needs its shared libraries at run time) stops it.
  target_link_options(${target} PRIVATE LINKER:--fatal-warnings)
  # Device 11: sections nothing refers to (most of the static libraries'
  # unused code and data) are left out: a smaller file to map, and fewer
  # relocations to apply, at every start.
  if(NOT 11 IN_LIST TM_DEVICES_OFF)
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
endfunction()
