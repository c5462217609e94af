# Writes the files the standalone tarball carries beside the program, from the
# built program and the Debian packages whose code it embeds (embedded.cmake):
#   README            what the program needs of the machine (the C library's
#                     version, or for a static program the kernel's), the
#                     trust roots it reads
#   VERSIONS          the release's version, then each embedded component with
#                     the Debian version of the package it comes from, then
#                     what the machine must have
#   LICENSE.<name>    their Debian copyright files (the Apache licence's
#                     text, which OpenSSL's refers to, appended)
#   components.tsv    the same list for the release's bill of materials
#   cmake -DPROGRAM=<program> -DVERSION=<release version> -DARCH=<processor> -DCOMPILER=<c++ compiler>
#         -DARCHIVES=<static archives named by the build> -DTEMPLATE=<README.standalone.in>
#         -DOUTPUT_DIR=<dir> -P standalone_docs.cmake
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/embedded.cmake)

tm_embedded_components(${PROGRAM} ${COMPILER} "${ARCHIVES}" entries)
tm_program_is_static(${PROGRAM} static)

if(static)
  # The oldest kernel the C library linked in supports: its ABI note.
  execute_process(COMMAND readelf --notes --wide ${PROGRAM} OUTPUT_VARIABLE notes RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT notes MATCHES "OS: Linux, ABI: ([0-9]+\\.[0-9]+(\\.[0-9]+)?)")
    message(FATAL_ERROR "standalone docs: ${PROGRAM} carries no Linux ABI note")
  endif()
  set(needed "Linux ${CMAKE_MATCH_1} or later needed at run time")
  set(RUNTIME_NEED "Linux ${CMAKE_MATCH_1} or later on ${ARCH}, the oldest kernel the C library
  linked in supports; no library at all, not even the machine's C library.")
else()
  # The highest version of the C library's symbols that the program asks
  # for: the oldest glibc it runs on.
  execute_process(COMMAND readelf --version-info --wide ${PROGRAM} OUTPUT_VARIABLE symbol_versions
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "standalone docs: readelf failed on ${PROGRAM}")
  endif()
  string(REGEX MATCHALL "Name: GLIBC_[0-9]+(\\.[0-9]+)+" names "${symbol_versions}")
  set(glibc 0)
  foreach(name IN LISTS names)
    string(REPLACE "Name: GLIBC_" "" version "${name}")
    if(version VERSION_GREATER glibc)
      set(glibc ${version})
    endif()
  endforeach()
  if(glibc STREQUAL 0)
    message(FATAL_ERROR "standalone docs: ${PROGRAM} asks for no GLIBC_ symbol version")
  endif()
  set(needed "glibc ${glibc} or later needed at run time")
  set(RUNTIME_NEED "Linux on ${ARCH} with the GNU C library ${glibc} or later (the highest
  symbol version the program asks for); no other library.")
endif()

set(versions "tarmesh-create-remote ${VERSION}\n")
set(tsv)
set(names)
set(EMBEDDED_LIST)
set(licences)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 component)
  list(GET fields 1 package)
  list(GET fields 2 version)
  list(GET fields 6 copyright)
  list(GET fields 7 licence)
  list(APPEND names ${component})
  string(APPEND versions "${component} ${version} (from Debian's ${package})\n")
  string(APPEND EMBEDDED_LIST "  ${component} (${version}), from ${package}\n")
  string(REPLACE "|" "\t" line "${entry}")
  string(APPEND tsv "${line}\n")
  # One licence file for the components that share a copyright file.
  if(NOT licence IN_LIST licences)
    list(APPEND licences ${licence})
    set(${licence}_copyright ${copyright})
    set(${licence}_package ${package})
    set(${licence}_components)
  endif()
  list(APPEND ${licence}_components "${component} ${version}")
endforeach()
string(APPEND versions "${needed}\n")

set(licence_files)
foreach(licence IN LISTS licences)
  list(JOIN ${licence}_components " and " what)
  file(READ ${${licence}_copyright} text)
  set(body "The licence of ${what}, linked into tarmesh-create-remote:
Debian's copyright file of ${${licence}_package} (${${licence}_copyright}).

${text}")
  if(licence STREQUAL OpenSSL)
    file(READ /usr/share/common-licenses/Apache-2.0 apache)
    string(APPEND body "
The Apache License 2.0 that the above refers to (/usr/share/common-licenses/Apache-2.0):

${apache}")
  endif()
  file(WRITE ${OUTPUT_DIR}/LICENSE.${licence} "${body}")
  list(APPEND licence_files LICENSE.${licence})
endforeach()

file(WRITE ${OUTPUT_DIR}/VERSIONS "${versions}")
file(WRITE ${OUTPUT_DIR}/components.tsv "${tsv}")
list(JOIN names ", " EMBEDDED_NAMES)
list(JOIN licence_files ", " LICENCE_FILES)
configure_file(${TEMPLATE} ${OUTPUT_DIR}/README @ONLY)
