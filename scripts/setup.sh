#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need,
# but only those that are missing (so a ready machine is left untouched).
set -euo pipefail

packages=(
  g++ cmake make pkg-config          # build
  libcurl4-openssl-dev ca-certificates
  libssl-dev zlib1g-dev              # headers of the TLS and gzip entry points loaded at run time
  libgtest-dev tzdata                # unit tests
  python3 python3-pytest openssl     # end-to-end tests and the stub service
  clang libclang-rt-14-dev           # fuzz targets
  clang-format clang-tidy            # style and static checks
  man-db groff-base bash             # manual page and completion tests
  hyperfine jq time                  # benchmarks
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
