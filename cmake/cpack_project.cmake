# Read by cpack for each generator: the standalone build ships as an archive
# (its program carries its own OpenSSL, zlib and c-ares, which no distribution
# package may), and the default build as the Debian package that
# dpkg-buildpackage makes from debian/, with the dependencies the package
# tools find.
if(NOT CPACK_TM_STANDALONE)
  message(FATAL_ERROR "The Debian package is built by dpkg-buildpackage -us -uc -b (debian/), not by cpack; "
                      "cpack packs the standalone build (scripts/standalone.sh).")
endif()
if(NOT CPACK_GENERATOR MATCHES "^(TGZ|TXZ|TBZ2|ZIP)$")
  message(FATAL_ERROR "The standalone build ships as an archive (cpack -G TGZ), not as ${CPACK_GENERATOR}: "
                      "a distribution package links the distribution's libraries.")
endif()
