#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need,
# but only those that are missing (so a ready machine is left untouched).
set -euo pipefail

packages=(
  g++ cmake make pkg-config          # build
  libfmt-dev                         # shortest float digits (header-only use)
  libcurl4-openssl-dev ca-certificates
  libssl-dev zlib1g-dev              # headers of the TLS and gzip entry points loaded at run time
  libgtest-dev tzdata                # unit tests
  python3 python3-pytest openssl     # end-to-end tests and the stub service
  nginx                              # the reverse proxy in front of the stub
  clang libclang-rt-14-dev           # fuzz targets
  clang-format clang-tidy            # style and static checks
  man-db groff-base                  # manual page test
  bash zsh fish                      # completion tests
  lintian                            # the Debian package's check
  hyperfine jq time                  # benchmarks
  dpkg-dev autoconf automake libtool # the standalone build's libcurl, from Debian's source,
  libssl-dev zlib1g-dev              # with static OpenSSL and zlib
)

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
updated=false

# The standalone build compiles libcurl from Debian's source package of the
# installed version (apt-get source), so apt needs the source indexes of the
# suites the system already uses. They go in a file of their own, made from
# the system's deb822 entries with only the type changed; apt's signature
# checks stay as they are.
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

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}" >&2
$updated || "${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
