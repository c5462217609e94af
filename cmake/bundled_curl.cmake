# TM_BUNDLED_CURL: the program links a lean static libcurl, built from Debian's
# source package of the installed libcurl (scripts/bundled_curl.sh, cached
# outside the build tree), with Debian's static OpenSSL and zlib, into one
# executable that needs only the C library at run time.
#
# Defines tm_curl_static, the interface target that the HTTP module links;
# included by standalone.cmake.

set(TM_CURL_CACHE_DIR "" CACHE PATH
    "Where bundled libcurl builds are kept (empty: \$XDG_CACHE_HOME or ~/.cache, then tarmesh-create-remote)")

set(script ${PROJECT_SOURCE_DIR}/scripts/bundled_curl.sh)
set(cache_args)
if(TM_CURL_CACHE_DIR)
  set(cache_args ${TM_CURL_CACHE_DIR})
endif()
message(STATUS "Bundled libcurl: looking in the cache (a first build takes a minute)")
execute_process(COMMAND ${script} ${cache_args}
  OUTPUT_VARIABLE curl_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE curl_result)
if(NOT curl_result EQUAL 0 OR NOT EXISTS "${curl_prefix}/lib/libcurl.a")
  message(FATAL_ERROR "Bundled libcurl: ${script} failed (${curl_result})")
endif()
message(STATUS "Bundled libcurl: ${curl_prefix}")
# A new Debian version of libcurl, OpenSSL or zlib means a new cache entry:
# configure again when the installed packages change.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${script} /var/lib/dpkg/status)

# Debian's static archives, found by their file names so that nothing falls
# back to a shared library.
foreach(archive ssl crypto z)
  find_library(TM_LIB${archive}_STATIC NAMES lib${archive}.a REQUIRED)
endforeach()

add_library(tm_curl_static INTERFACE)
target_include_directories(tm_curl_static SYSTEM INTERFACE ${curl_prefix}/include)
target_compile_definitions(tm_curl_static INTERFACE CURL_STATICLIB TM_BUNDLED_CURL)
target_link_libraries(tm_curl_static INTERFACE
  ${curl_prefix}/lib/libcurl.a ${TM_LIBssl_STATIC} ${TM_LIBcrypto_STATIC} ${TM_LIBz_STATIC})
# Its link options (and the rest of the standalone build) are in standalone.cmake.
