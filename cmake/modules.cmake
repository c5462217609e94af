# Build helpers shared by every module under src/.

# Compile options every target of ours gets: a strict warning list (as errors
# with TM_WERROR, which CI turns on: a newer compiler's new warnings must not
# break a user's build), Debian's hardening (TM_HARDENING), plus the
# sanitizers when TM_SANITIZE is on.
add_library(tm_options INTERFACE)
target_compile_options(tm_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
  -Wformat=2 -Wmissing-declarations)
if(TM_WERROR)
  target_compile_options(tm_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports false -Wrestrict overlaps inside std::string when optimising
  # (its bug 105329); the warning is sound again from g++ 13 on.
  target_compile_options(tm_options INTERFACE -Wno-restrict)
endif()
# The hardening dpkg-buildflags gives a package built with hardening=+all:
# stack protector, fortified libc calls, format checks, a read-only relocation
# table bound at start-up (full RELRO) and a position-independent executable;
# with stack-clash protection, which newer dpkg-buildflags add as well.
# Fortification is at level 3 (glibc 2.34, g++ 12), which also checks the
# sizes known only at run time, as most of ours are: level 2 finds every call
# of ours proven safe at compile time and leaves no check in. Control-flow
# protection (-fcf-protection) is left out: it takes effect only when every
# object linked carries it, and Debian 12's C++ runtime and start files do not.
# The sanitizer and fuzzing builds test, they are never shipped, and
# fortification gets in the way of their checks.
if(TM_HARDENING AND NOT TM_SANITIZE AND NOT TM_FUZZ)
  target_compile_options(tm_options INTERFACE
    -fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security
    # after any -D_FORTIFY_SOURCE of CXXFLAGS or the compiler's own, so that
    # none is redefined; it needs the optimiser, a Debug build would only warn
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
  target_link_options(tm_options INTERFACE LINKER:-z,relro LINKER:-z,now)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
if(TM_SANITIZE)
  target_compile_options(tm_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tm_options INTERFACE -fsanitize=address,undefined)
endif()

if(TM_FUZZ)
  # Coverage instrumentation for every library the fuzz targets link.
  target_compile_options(tm_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(tm_options INTERFACE -fsanitize=address,undefined)
endif()

if(TM_TESTS)
  include(GoogleTest)  # GoogleTest itself is found by dependencies.cmake
endif()

# tm_module(NAME <target> SOURCES <files> [TESTS <files>] [DEPS <targets>]
#           [TEST_DEPS <targets>])
#
# A module is a static library of its sources. Its tests join the one unit test
# binary; they also build alone as <target>_unit (not part of "all"), which is
# handy while the rest of the tree is being changed. Every test links the shared
# test support (tm_test_support); TEST_DEPS names what else only the tests need.
function(tm_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;TESTS;DEPS;TEST_DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${M_NAME} PUBLIC tm_options ${M_DEPS})
  if(M_TESTS AND TM_TESTS)
    list(TRANSFORM M_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set_property(GLOBAL APPEND PROPERTY TM_UNIT_TEST_SOURCES ${M_TESTS})
    set_property(GLOBAL APPEND PROPERTY TM_UNIT_TEST_LIBS ${M_NAME} ${M_TEST_DEPS})
    add_executable(${M_NAME}_unit EXCLUDE_FROM_ALL ${M_TESTS})
    target_link_libraries(${M_NAME}_unit PRIVATE
      ${M_NAME} ${M_TEST_DEPS} tm_test_support GTest::gtest GTest::gtest_main)
  endif()
endfunction()

# The one unit test binary, made of every module's tests. Each test case is its
# own ctest entry (listed from the binary after each build), so a failure names itself.
function(tm_unit_test_binary)
  get_property(sources GLOBAL PROPERTY TM_UNIT_TEST_SOURCES)
  get_property(libs GLOBAL PROPERTY TM_UNIT_TEST_LIBS)
  list(REMOVE_DUPLICATES libs)
  add_executable(unit_tests ${sources})
  target_link_libraries(unit_tests PRIVATE ${libs} tm_test_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(unit_tests
    PROPERTIES ENVIRONMENT "TM_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
endfunction()
