#!/usr/bin/env bash
# Installs the Debian packages a task needs, but only those that are missing
# (so a ready machine is left untouched).
#   scripts/setup.sh                 building the program and its unit tests, and the demo
#   scripts/setup.sh test            also the test, lint, fuzz and benchmark tools
#   scripts/setup.sh standalone      also what the standalone builds need beyond the
#                                    first set: the aarch64 one's (the cross set)
#   scripts/setup.sh cross           the cross compiler and the arm64 libraries of the
#                                    aarch64 standalone build, and qemu to run its program
# Sets can be combined: scripts/setup.sh test standalone is what CI uses.
set -euo pipefail

# Each package is listed once, in the first set that needs it.
build=(
  g++ cmake make                     # compiler and build system
  libfmt-dev                         # shortest float digits (header-only use)
  libssl-dev zlib1g-dev              # headers of the TLS and gzip entry points loaded at run time;
                                     # their static archives serve the standalone build
  libc-ares-dev                      # the name resolver, linked; its static archive serves the
                                     # standalone build
  libgtest-dev                       # unit tests (built by default; -DTM_TESTS=OFF skips them)
  ca-certificates                    # the trust roots of https runs
  python3                            # the stub service of the demo (and of the tests)
)
test=(
  tzdata                             # unit tests of the log's time stamps
  python3-pytest openssl             # end-to-end tests, the stub's certificate
  nginx                              # the reverse proxy the end-to-end tests put in front of the stub
  apache2-bin haproxy                # the other reverse proxies of the end-to-end tests (tests/test_fronts.py)
  clang libclang-rt-14-dev           # fuzz targets, sanitized unit tests
  clang-format clang-tidy            # style and static checks
  man-db groff-base                  # manual page test
  zsh fish                           # completion tests (bash is essential)
  lintian devscripts                 # the Debian package's checks (hardening-check)
  dpkg-dev debhelper                 # dpkg-buildpackage of debian/, which the package tests run
  systemd                            # systemd-analyze verify of the example units
  hyperfine jq time wget             # benchmarks: timing, the peer tool they compare with
)
# The x86_64 standalone build needs nothing beyond the first set (libssl-dev,
# zlib1g-dev and libc-ares-dev ship the static archives it links); CI builds
# and tests the aarch64 one as well, so the standalone set is the cross set.
# The :arm64 packages are Debian's multiarch ones (their archives land in
# /usr/lib/aarch64-linux-gnu), which need the arm64 architecture added to dpkg.
cross=(
  g++-aarch64-linux-gnu              # the cross compiler
  libssl-dev:arm64 zlib1g-dev:arm64 libc-ares-dev:arm64 libc6-dev:arm64 libstdc++-12-dev:arm64
                                     # the static archives linked in (cmake/aarch64-linux-gnu.cmake)
  qemu-user-static                   # runs the arm64 program (qemu-aarch64-static, no binfmt needed)
)
standalone=("${cross[@]}")

wanted=("${build[@]}")
for set in "$@"; do
  case "$set" in
    test) wanted+=("${test[@]}") ;;
    standalone) wanted+=("${standalone[@]}") ;;
    cross) wanted+=("${cross[@]}") ;;
    *) echo "usage: scripts/setup.sh [test] [standalone] [cross]" >&2; exit 2 ;;
  esac
done

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

# A name without an architecture means the machine's own (or a package for
# all); with the arm64 architecture added, dpkg lists both instances of a
# multiarch package, so each is matched by its architecture.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} architecture=${1#*:}
  [[ "$1" == *:* ]] || architecture=$native
  dpkg-query -W -f='${Package}:${Architecture} ${Status}\n' "$name" 2>/dev/null |
    grep -qx -e "$name:$architecture install ok installed" -e "$name:all install ok installed"
}
missing=()
for package in "${wanted[@]}"; do
  installed "$package" || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}" >&2
# An :arm64 package needs the architecture known to dpkg before the lists are read.
if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
