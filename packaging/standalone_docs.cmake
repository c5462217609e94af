# Writes the files the standalone tarball carries beside the program, from the
# built program and the Debian packages whose code it embeds:
#   README            what the program needs of the machine: the oldest Linux
#                     it starts on, the trust roots it reads
#   VERSIONS          the Debian versions of OpenSSL, zlib and c-ares linked in
#   LICENSE.OpenSSL, LICENSE.zlib, LICENSE.c-ares
#                     their Debian copyright files (the Apache licence's text,
#                     which OpenSSL's refers to, appended)
#   cmake -DPROGRAM=<program> -DVERSION=<version> -DARCH=<processor>
#         -DTEMPLATE=<README.standalone.in> -DOUTPUT_DIR=<dir> -P standalone_docs.cmake

# The package whose static archives were linked in, and the one whose
# copyright file describes them (each -dev package's is its library's).
set(components OpenSSL zlib c-ares)
set(OpenSSL_package libssl-dev)
set(OpenSSL_copyright libssl3)
set(OpenSSL_origin "the static libraries of Debian's libssl-dev")
set(zlib_package zlib1g-dev)
set(zlib_copyright zlib1g)
set(zlib_origin "the static library of Debian's zlib1g-dev")
set(c-ares_package libc-ares-dev)
set(c-ares_copyright libc-ares2)
set(c-ares_origin "the static library of Debian's libc-ares-dev")

# Each package asked for by its architecture's name (Debian's), as the
# multiarch packages of a cross build sit beside the machine's own.
set(debian_architecture_x86_64 amd64)
set(debian_architecture_aarch64 arm64)
set(debian_architecture ${debian_architecture_${ARCH}})
if(NOT debian_architecture)
  message(FATAL_ERROR "standalone docs: no Debian architecture known for ${ARCH}")
endif()

function(package_version package out)
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}:${debian_architecture}
    OUTPUT_VARIABLE version RESULT_VARIABLE result ERROR_QUIET)
  if(NOT result EQUAL 0 OR version STREQUAL "")
    message(FATAL_ERROR "standalone docs: ${package} is not installed")
  endif()
  set(${out} ${version} PARENT_SCOPE)
endfunction()

# The program is static (cmake/standalone.cmake): what it needs of the machine
# is the oldest Linux its C library starts on, from the program's ABI note.
execute_process(COMMAND readelf --notes --program-headers --wide ${PROGRAM}
  OUTPUT_VARIABLE notes RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "standalone docs: readelf failed on ${PROGRAM}")
endif()
if(notes MATCHES "INTERP|Requesting program interpreter")
  message(FATAL_ERROR "standalone docs: ${PROGRAM} is not static: it names a program interpreter")
endif()
if(NOT notes MATCHES "OS: Linux, ABI: ([0-9]+\\.[0-9]+\\.[0-9]+)")
  message(FATAL_ERROR "standalone docs: ${PROGRAM} has no ABI note naming its oldest Linux")
endif()
set(LINUX_VERSION ${CMAKE_MATCH_1})

set(versions "tarmesh-create-remote ${VERSION}\n")
foreach(component IN LISTS components)
  package_version(${${component}_package} version)
  set(${component}_VERSION ${version})
  string(APPEND versions "${component} ${version} (${${component}_origin})\n")
  set(copyright /usr/share/doc/${${component}_copyright}/copyright)
  file(READ ${copyright} text)
  set(licence "The licence of ${component} ${version}, linked into tarmesh-create-remote:
Debian's copyright file of ${${component}_copyright} (${copyright}).

${text}")
  if(component STREQUAL OpenSSL)
    file(READ /usr/share/common-licenses/Apache-2.0 apache)
    string(APPEND licence "
The Apache License 2.0 that the above refers to (/usr/share/common-licenses/Apache-2.0):

${apache}")
  endif()
  file(WRITE ${OUTPUT_DIR}/LICENSE.${component} "${licence}")
endforeach()
string(APPEND versions "Linux ${LINUX_VERSION} or later needed at run time, no shared library\n")
file(WRITE ${OUTPUT_DIR}/VERSIONS "${versions}")
configure_file(${TEMPLATE} ${OUTPUT_DIR}/README @ONLY)
