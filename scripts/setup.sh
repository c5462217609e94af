#!/usr/bin/env bash
# Installs the Debian packages a task needs, but only those that are missing
# (so a ready machine is left untouched).
#   scripts/setup.sh                 building the program and its unit tests, and the demo
#   scripts/setup.sh test            also the test, lint, fuzz and benchmark tools
#   scripts/setup.sh standalone      also what the standalone build needs, with apt's
#                                    source indexes (for Debian's curl source package)
# Sets can be combined: scripts/setup.sh test standalone is what CI uses.
set -euo pipefail

# Each package is listed once, in the first set that needs it.
build=(
  g++ cmake make                     # compiler and build system
  libcurl4-openssl-dev               # libcurl's headers (libcurl4 is loaded at run time)
  libfmt-dev                         # shortest float digits (header-only use)
  libssl-dev zlib1g-dev              # headers of the TLS and gzip entry points loaded at run time
  libgtest-dev                       # unit tests (built by default; -DTM_TESTS=OFF skips them)
  ca-certificates                    # the trust roots of https runs
  python3                            # the stub service of the demo (and of the tests)
)
test=(
  tzdata                             # unit tests of the log's time stamps
  python3-pytest openssl             # end-to-end tests, the stub's certificate
  nginx                              # the reverse proxy the end-to-end tests put in front of the stub
  apache2                            # another reverse proxy the end-to-end tests put in front of the stub
  haproxy                            # and a third one (both in tests/test_fronts.py)
  clang libclang-rt-14-dev           # fuzz targets, sanitized unit tests
  clang-format clang-tidy            # style and static checks
  man-db groff-base                  # manual page test
  zsh fish                           # completion tests (bash is essential)
  lintian devscripts                 # the Debian package's checks (hardening-check)
  systemd                            # systemd-analyze verify of the example units
  hyperfine jq time curl             # benchmarks: timing, the peer tools they compare with
)
standalone=(
  dpkg-dev                           # apt-get source unpacks Debian's curl source package
  autoconf automake libtool pkg-config # and its build system is regenerated and run
)

wanted=("${build[@]}")
sources=false
for set in "$@"; do
  case "$set" in
    test) wanted+=("${test[@]}") ;;
    standalone) wanted+=("${standalone[@]}"); sources=true ;;
    *) echo "usage: scripts/setup.sh [test] [standalone]" >&2; exit 2 ;;
  esac
done

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
updated=false

# The standalone build compiles libcurl from Debian's source package of the
# installed version (apt-get source), so apt needs the source indexes of the
# suites the system already uses. They go in a file of their own, made from
# the system's deb822 entries with only the type changed; apt's signature
# checks stay as they are.
if $sources; then
  sources_file=/etc/apt/sources.list.d/tarmesh-create-remote-src.sources
  curl_version=$(dpkg-query -W -f='${Version}' libcurl4 2>/dev/null || true)
  if [[ "$(apt-cache showsrc --only-source curl 2>/dev/null)" != *"Version: ${curl_version:-none}"* ]]; then
    if ! grep -rqs -e '^Types:.*deb-src' -e '^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d; then
      system_sources=/etc/apt/sources.list.d/debian.sources
      [[ -r "$system_sources" ]] || { echo "setup: no $system_sources to take source entries from" >&2; exit 1; }
      echo "setup: adding deb-src entries in $sources_file" >&2
      sed 's/^Types:.*/Types: deb-src/' "$system_sources" | "${sudo[@]}" tee "$sources_file" >/dev/null
    fi
    "${sudo[@]}" apt-get update -qq
    updated=true
  fi
fi

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}" >&2
$updated || "${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
