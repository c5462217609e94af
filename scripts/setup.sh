#!/usr/bin/env bash
# Installs the Debian packages a task needs, but only those that are missing
# (so a ready machine is left untouched).
#   scripts/setup.sh                 building the program and its unit tests, and the demo
#   scripts/setup.sh test            also the test, lint, fuzz and benchmark tools
#   scripts/setup.sh standalone      also what the standalone build needs beyond the
#                                    first set (nothing today: see below)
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
# What the standalone build needs beyond the first set: nothing today, as
# libssl-dev, zlib1g-dev and libc-ares-dev ship the static archives it links.
standalone=()

wanted=("${build[@]}")
for set in "$@"; do
  case "$set" in
    test) wanted+=("${test[@]}") ;;
    standalone) wanted+=("${standalone[@]}") ;;
    *) echo "usage: scripts/setup.sh [test] [standalone]" >&2; exit 2 ;;
  esac
done

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
