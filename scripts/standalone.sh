#!/usr/bin/env bash
# Builds the standalone program: one static, position-independent executable
# with OpenSSL, zlib and c-ares linked in from Debian's static archives
# (libssl-dev, zlib1g-dev, libc-ares-dev), which needs no shared library at all
# at run time, not even the C library's (cmake/standalone.cmake); then its
# release tarball, tarmesh-create-remote-<version>-linux-<arch>-standalone.tar.gz
# in the build directory (program, manual page, shell completion, the embedded
# libraries' versions and licences). Rebuild it whenever Debian updates
# OpenSSL, zlib or c-ares: their fixes reach this program only through a rebuild.
#   scripts/standalone.sh [--arch ARCH] [CMAKE_OPTION...]   (scripts/test.sh passes -DTM_WERROR=ON)
# ARCH is the machine's own (x86_64, built in build-standalone/) unless told:
# --arch aarch64 builds in build-standalone-aarch64/ with Debian's cross
# compiler and the arm64 multiarch archives (cmake/aarch64-linux-gnu.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}  # cmake's own variable caps it

arch=$(uname -m)
if [[ "${1:-}" == --arch ]]; then
  [[ $# -ge 2 ]] || { echo "usage: scripts/standalone.sh [--arch x86_64|aarch64] [CMAKE_OPTION...]" >&2; exit 2; }
  arch=$2
  shift 2
fi
case "$arch" in
  "$(uname -m)")
    build=build-standalone
    cross=()
    scripts/setup.sh
    ;;
  aarch64)
    build=build-standalone-aarch64
    cross=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
    scripts/setup.sh cross
    ;;
  *) echo "standalone: cannot build for $arch (x86_64 or aarch64)" >&2; exit 2 ;;
esac

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTM_STANDALONE=ON -DTM_TESTS=OFF "${cross[@]}" "$@" >/dev/null
cmake --build "$build" -j"$jobs" --target tarmesh-create-remote manpage standalone_docs

# No shared library may be needed at run time: no program interpreter, no
# library named (the link itself fails on glibc's warnings of what a static
# program would need of it).
program=$build/tarmesh-create-remote
if readelf --program-headers --dynamic --wide "$program" | grep -E 'INTERP|\(NEEDED\)' >&2; then
  echo "standalone: $program is not static: it needs the above" >&2
  exit 1
fi
(cd "$build" && cpack -G TGZ >/dev/null)
ls "$build"/*.tar.gz >&2
