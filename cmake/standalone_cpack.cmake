# Read by cpack for each generator of the standalone build: its program carries
# its own OpenSSL, zlib and c-ares, so it ships only as an archive.
if(NOT CPACK_GENERATOR MATCHES "^(TGZ|TXZ|TBZ2|ZIP)$")
  message(FATAL_ERROR "The standalone build ships as an archive (cpack -G TGZ), not as ${CPACK_GENERATOR}: "
                      "a distribution package links the distribution's libraries.")
endif()
