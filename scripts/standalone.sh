#!/usr/bin/env bash
# Builds the standalone program, build-standalone/tarmesh-create-remote: one
# executable with OpenSSL, zlib and c-ares linked in from Debian's static
# archives (libssl-dev, zlib1g-dev, libc-ares-dev), that needs only the C
# library at run time; then its release tarball,
# build-standalone/tarmesh-create-remote-<version>-linux-<arch>-standalone.tar.gz
# (program, manual page, shell completion, the embedded libraries' versions and
# licences). Rebuild it whenever Debian updates OpenSSL, zlib or c-ares: their
# fixes reach this program only through a rebuild.
#   scripts/standalone.sh [CMAKE_OPTION...]     (scripts/test.sh passes -DTM_WERROR=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}  # cmake's own variable caps it

scripts/setup.sh standalone
cmake -S . -B build-standalone -DCMAKE_BUILD_TYPE=Release -DTM_STANDALONE=ON -DTM_TESTS=OFF "$@" >/dev/null
cmake --build build-standalone -j"$jobs" --target tarmesh-create-remote manpage standalone_docs

# Nothing but the C library, libm and the loader may be needed at run time.
program=build-standalone/tarmesh-create-remote
extra=$(ldd "$program" | awk '$1 !~ /^(linux-vdso\.so|libc\.so|libm\.so|\/lib6?4?\/ld-linux)/ {print $1}')
if [[ -n "$extra" ]]; then
  echo "standalone: $program needs more than the C library: $extra" >&2
  exit 1
fi
(cd build-standalone && cpack -G TGZ >/dev/null)
ls build-standalone/*.tar.gz >&2
