# Writes the Debian copyright file (machine-readable format) from LICENSE, so
# that the licence text has one source.
#   cmake -DLICENSE=<LICENSE> -DOUTPUT=<copyright> -P copyright.cmake
file(READ ${LICENSE} text)
string(FIND "${text}" "Permission is hereby granted" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${LICENSE}: no permission notice")
endif()
string(SUBSTRING "${text}" ${start} -1 notice)
string(STRIP "${notice}" notice)
# Each line of a licence text is indented by one space; an empty line is " .".
string(REPLACE "\n\n" "\n.\n" notice "${notice}")
string(REPLACE "\n" "\n " notice "${notice}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" holder "${text}")
file(WRITE ${OUTPUT} "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tarmesh-create-remote

Files: *
Copyright: ${CMAKE_MATCH_1}
License: Expat
 ${notice}
")
