# The Debian packages whose code a program carries: each static archive it was
# linked with, known by the package that installed it (dpkg-query -S), with
# that package's version, architecture, source package and copyright file.
# The standalone tarball's VERSIONS and licences come from it
# (standalone_docs.cmake), and so does the release's bill of materials
# (scripts/release.sh writes the list of each artifact with this script):
#   cmake -DPROGRAM=<program> -DCOMPILER=<c++ compiler> [-DARCHIVES=<a.a;...>] -DOUTPUT=<file> -P embedded.cmake
# writes one line per component, its fields separated by tabs:
#   component  package  version  architecture  source  source-version  copyright-file  licence-file
cmake_minimum_required(VERSION 3.20)

# Each archive's component, and the name of the licence file (LICENSE.<name>)
# that the tarball gives it: libstdc++ and libgcc share GCC's.
set(tm_archive_components
  libssl.a=OpenSSL=OpenSSL libcrypto.a=OpenSSL=OpenSSL libz.a=zlib=zlib libcares.a=c-ares=c-ares
  libc.a=glibc=glibc libstdc++.a=libstdc++=GCC-runtime libgcc.a=libgcc=GCC-runtime
  libgcc_eh.a=libgcc=GCC-runtime)

# tm_program_is_static(<program> <out>): whether the program has no program
# interpreter, so that the C library is linked in.
function(tm_program_is_static program out)
  execute_process(COMMAND readelf --program-headers --wide ${program}
    OUTPUT_VARIABLE headers RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "embedded libraries: readelf failed on ${program}")
  endif()
  if(headers MATCHES "Requesting program interpreter")
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# The package that installed `path` (with its architecture when it has one:
# libssl-dev:arm64), which dpkg may list under /lib or /usr/lib (one folder
# since the /usr merge) or under the real path of a link.
function(tm_owning_package path out)
  file(REAL_PATH ${path} real)
  set(candidates ${path} ${real})
  foreach(candidate IN ITEMS ${path} ${real})
    if(candidate MATCHES "^/usr/")
      string(REGEX REPLACE "^/usr" "" other ${candidate})
    else()
      set(other /usr${candidate})
    endif()
    list(APPEND candidates ${other})
  endforeach()
  foreach(candidate IN LISTS candidates)
    execute_process(COMMAND dpkg-query -S ${candidate} OUTPUT_VARIABLE owner RESULT_VARIABLE result ERROR_QUIET)
    if(result EQUAL 0 AND owner MATCHES "^([^ ,]+): ")
      set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "embedded libraries: no Debian package installed ${path}")
endfunction()

# tm_embedded_components(<program> <compiler> <archives> <out>): the list of
# components, each entry its fields joined by "|" (as in the file above). The
# archives given are those the build named; the C library's (for a static
# program) and the C++ runtime's (unless the program loads the shared one)
# are the ones the compiler driver links, which it names with -print-file-name
# (given RUNTIME_FLAGS, the options the build links with that choose them).
function(tm_embedded_components program compiler archives out)
  tm_program_is_static(${program} static)
  execute_process(COMMAND readelf --dynamic --wide ${program} OUTPUT_VARIABLE dynamic)
  set(runtime)
  if(static)
    list(APPEND runtime libc.a)
  endif()
  if(NOT dynamic MATCHES "Shared library: \\[libstdc\\+\\+\\.so")
    list(APPEND runtime libstdc++.a)
  endif()
  if(NOT dynamic MATCHES "Shared library: \\[libgcc_s\\.so")
    list(APPEND runtime libgcc.a libgcc_eh.a)
  endif()
  separate_arguments(runtime_flags UNIX_COMMAND "${RUNTIME_FLAGS}")
  foreach(name IN LISTS runtime)
    execute_process(COMMAND ${compiler} ${runtime_flags} -print-file-name=${name} OUTPUT_VARIABLE found
      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
      message(FATAL_ERROR "embedded libraries: ${compiler} links no ${name}")
    endif()
    list(APPEND archives ${found})
  endforeach()

  set(components)
  set(entries)
  foreach(archive IN LISTS archives)
    get_filename_component(name ${archive} NAME)
    set(component)
    foreach(known IN LISTS tm_archive_components)
      if(known MATCHES "^([^=]+)=([^=]+)=([^=]+)$" AND CMAKE_MATCH_1 STREQUAL name)
        set(component ${CMAKE_MATCH_2})
        set(licence ${CMAKE_MATCH_3})
      endif()
    endforeach()
    if(NOT component)
      message(FATAL_ERROR "embedded libraries: ${archive} belongs to no known component")
    endif()
    tm_owning_package(${archive} package)
    if(component IN_LIST components)
      # The component's other archives must come from the same package.
      if(NOT "${${component}_package}" STREQUAL package)
        message(FATAL_ERROR "embedded libraries: ${component} comes from ${${component}_package} and ${package}")
      endif()
      continue()
    endif()
    list(APPEND components ${component})
    set(${component}_package ${package})
    execute_process(
      COMMAND dpkg-query -W "-f=\${Version}|\${Architecture}|\${source:Package}|\${source:Version}" ${package}
      OUTPUT_VARIABLE fields RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT fields MATCHES "^[^|\n]+\\|[^|\n]+\\|[^|\n]+\\|[^|\n]+$")
      message(FATAL_ERROR "embedded libraries: no single installed version of ${package}: ${fields}")
    endif()
    string(REGEX REPLACE ":.*" "" bare ${package})
    set(copyright /usr/share/doc/${bare}/copyright)
    if(NOT EXISTS ${copyright})
      message(FATAL_ERROR "embedded libraries: ${package} has no ${copyright}")
    endif()
    list(APPEND entries "${component}|${package}|${fields}|${copyright}|${licence}")
  endforeach()
  set(${out} ${entries} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(required PROGRAM COMPILER OUTPUT)
    if(NOT DEFINED ${required})
      message(FATAL_ERROR "usage: cmake -DPROGRAM=<program> -DCOMPILER=<compiler> [-DARCHIVES=<archives>] "
                          "-DOUTPUT=<file> -P embedded.cmake")
    endif()
  endforeach()
  tm_embedded_components(${PROGRAM} ${COMPILER} "${ARCHIVES}" entries)
  set(text)
  foreach(entry IN LISTS entries)
    string(REPLACE "|" "\t" line "${entry}")
    string(APPEND text "${line}\n")
  endforeach()
  file(WRITE ${OUTPUT} "${text}")
endif()
