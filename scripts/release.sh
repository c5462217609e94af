#!/usr/bin/env bash
# Makes every artifact of a release, from clean clones of this checkout's last
# commit, into one folder (dist/ unless --out says otherwise):
#   tarmesh-create-remote-<version>-linux-x86_64-standalone.tar.gz
#   tarmesh-create-remote-<version>-linux-aarch64-standalone.tar.gz
#   tarmesh-create-remote_<version>_amd64.deb
#   tarmesh-create-remote-<version>.spdx.json    the software bill of materials
#   SHA256SUMS
# <version> is the top entry of debian/changelog (README.md, "Releases", says
# how a release is cut). It refuses a tree with uncommitted changes, an entry
# still UNRELEASED and a version already tagged v<version>, and tags nothing.
#
# The standalone programs, and the package's program with its C++ runtime,
# carry Debian's static libraries: first, as root, the packages that hold them
# are upgraded to the newest version the archive serves (without root, only
# checked), and the release stops when the archive has a newer one of any.
# Everything is then built twice, in two clones in two folders, with
# SOURCE_DATE_EPOCH the last commit's time unless it is set, and each artifact
# must come out the same to the byte.
#   scripts/release.sh [--out DIR] [--arch x86_64|aarch64]...   (both by default)
#   scripts/release.sh check-embedded [--arch ...]   only the archive check
# TM_APT_CACHE and TM_APT_GET name other apt-cache and apt-get commands (the
# tests give stand-ins).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
apt_cache=${TM_APT_CACHE:-apt-cache}
apt_get=${TM_APT_GET:-apt-get}
export LC_ALL=C

fail() {
  printf 'release: %s\n' "$*" >&2
  exit 1
}
say() { printf 'release: %s\n' "$*" >&2; }

# The Debian packages whose static archives an artifact of an architecture
# links in (packaging/embedded.cmake finds them in the build; the release
# stops if a build embeds one that is not listed here, since it was not
# checked). The x86_64 ones serve the Debian package's program too, which
# carries the C++ runtime.
embedded_packages() {
  case $1 in
    x86_64) echo libssl-dev:amd64 zlib1g-dev:amd64 libc-ares-dev:amd64 libc6-dev:amd64 \
      libstdc++-12-dev:amd64 libgcc-12-dev:amd64 ;;
    aarch64) echo libssl-dev:arm64 zlib1g-dev:arm64 libc-ares-dev:arm64 libc6-dev:arm64 \
      libstdc++-12-dev:arm64 libgcc-12-dev:arm64 ;;
  esac
}

# check_embedded PACKAGE...: as root, upgrades each package to the archive's
# newest version; then fails, naming each, when one is not installed or the
# archive has another version than the one installed (apt-cache policy:
# Installed is not Candidate).
check_embedded() {
  if [[ $(id -u) -eq 0 ]]; then
    "$apt_get" update -qq
    DEBIAN_FRONTEND=noninteractive "$apt_get" install -y -qq --only-upgrade "$@" >/dev/null
  else
    say "not root: the embedded packages are checked against the package lists as they are, not upgraded"
  fi
  local package policy installed candidate stale=()
  for package in "$@"; do
    policy=$("$apt_cache" policy "$package")
    installed=$(awk '$1 == "Installed:" {print $2; exit}' <<<"$policy")
    candidate=$(awk '$1 == "Candidate:" {print $2; exit}' <<<"$policy")
    if [[ -z $installed || $installed == "(none)" ]]; then
      stale+=("$package is not installed")
    elif [[ $installed != "$candidate" ]]; then
      stale+=("$package $installed is installed, but the archive serves $candidate")
    fi
  done
  if [[ ${#stale[@]} -gt 0 ]]; then
    printf 'release: %s\n' "${stale[@]}" >&2
    fail "the libraries linked in must be the newest the archive serves: upgrade them (as root, or run this as root)"
  fi
  say "embedded packages at the archive's newest version: $*"
}

# The release may be built from this commit: the tree is clean, the top
# changelog entry is released and its version is not tagged yet.
check_tree() {
  [[ -z $(git status --porcelain) ]] ||
    fail "the tree has changes that are not committed (git status): a release is built from a commit"
  local distribution
  distribution=$(dpkg-parsechangelog -S Distribution)
  [[ $distribution != UNRELEASED ]] ||
    fail "debian/changelog: the entry of $version is UNRELEASED: give it its distribution (dch -r)"
  if git rev-parse -q --verify "refs/tags/v$version" >/dev/null; then
    fail "v$version is tagged already:" \
      "add a changelog entry with the next release number first (README.md, \"Releases\")"
  fi
}

# build INTO: builds every artifact in a clean clone under INTO, and collects
# them in INTO/out, with the list of the Debian packages each embeds in
# INTO/components/<artifact>.tsv.
build() {
  local into=$1 source=$1/tarmesh-create-remote arch
  mkdir -p "$into/out" "$into/components"
  git clone -q --no-checkout "$top" "$source"
  git -C "$source" checkout -q --detach "$commit"
  say "building in $source"
  (cd "$source" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b >"$into/deb.log" 2>&1) ||
    { tail -n 30 "$into/deb.log" >&2; fail "dpkg-buildpackage failed (all of it: $into/deb.log)"; }
  local deb=$into/$deb_name
  [[ -f $deb ]] || fail "dpkg-buildpackage made no $deb_name"
  cp "$deb" "$into/out/"
  # What the package's program embeds: the C++ runtime.
  dpkg-deb -x "$deb" "$into/deb-root"
  cmake -DPROGRAM="$into/deb-root/usr/bin/tarmesh-create-remote" -DCOMPILER=c++ \
    -DOUTPUT="$into/components/$deb_name.tsv" -P "$source/packaging/embedded.cmake"
  for arch in "${arches[@]}"; do
    local dir=build-standalone options=()
    if [[ $arch != x86_64 ]]; then
      dir=build-standalone-$arch
      options=(--arch "$arch")
    fi
    (cd "$source" && CMAKE_BUILD_PARALLEL_LEVEL=$jobs scripts/standalone.sh "${options[@]}" >"$into/$arch.log" 2>&1) ||
      {
        tail -n 30 "$into/$arch.log" >&2
        fail "scripts/standalone.sh ${options[*]} failed (all of it: $into/$arch.log)"
      }
    local tarball=$source/$dir/tarmesh-create-remote-$version-linux-$arch-standalone.tar.gz
    [[ -f $tarball ]] || fail "scripts/standalone.sh ${options[*]} made no $tarball"
    cp "$tarball" "$into/out/"
    cp "$source/$dir/standalone/components.tsv" "$into/components/${tarball##*/}.tsv"
  done
}

out=$top/dist
arches=()
only_check=false
if [[ ${1:-} == check-embedded ]]; then
  only_check=true
  shift
fi
while [[ $# -gt 0 ]]; do
  case $1 in
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --arch)
      [[ ${2:-} == x86_64 || ${2:-} == aarch64 ]] || fail "no such architecture: ${2:-} (x86_64, aarch64)"
      arches+=("$2")
      shift 2
      ;;
    *) echo "usage: scripts/release.sh [check-embedded] [--out DIR] [--arch x86_64|aarch64]..." >&2; exit 2 ;;
  esac
done
[[ ${#arches[@]} -gt 0 ]] || arches=(x86_64 aarch64)
checked=()
for arch in "${arches[@]}"; do
  read -ra packages <<<"$(embedded_packages "$arch")"
  checked+=("${packages[@]}")
done
if $only_check; then
  check_embedded "${checked[@]}"
  exit 0
fi

[[ $(dpkg --print-architecture) == amd64 ]] || fail "a release is built on amd64"
version=$(dpkg-parsechangelog -S Version)
commit=$(git rev-parse HEAD)
deb_name=tarmesh-create-remote_${version}_amd64.deb
check_tree
check_embedded "${checked[@]}"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
say "$version from $commit, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"

# Two builds in two folders: a path or a time that leaks into an artifact
# makes them differ.
work=$top/build-release
rm -rf "$work"
build "$work/first"
build "$work/second"
differ=()
for file in "$work/first/out/"* "$work/first/components/"*; do
  name=${file#"$work/first/"}
  if ! cmp -s "$file" "$work/second/$name"; then
    differ+=("$name")
    say "$name differs: $(sha256sum <"$file" | cut -c1-16)... in the first build," \
      "$(sha256sum <"$work/second/$name" 2>/dev/null | cut -c1-16)... in the second"
  fi
done
[[ ${#differ[@]} -eq 0 ]] ||
  fail "the build is not reproducible: ${differ[*]} (diffoscope compares $work/first and $work/second)"

# Every Debian package an artifact embeds must be one that was checked.
while IFS=$'\t' read -r component package _; do
  [[ " ${checked[*]} " == *" $package "* ]] ||
    fail "$component comes from $package, which the archive check does not cover (embedded_packages in $0)"
done < <(cat "$work/first/components/"*)

rm -rf "$out"
mkdir -p "$out"
cp "$work/first/out/"* "$out/"
sbom=tarmesh-create-remote-$version.spdx.json
pairs=()
for file in "$work/first/out/"*; do
  pairs+=("$out/${file##*/}=$work/first/components/${file##*/}.tsv")
done
python3 "$work/first/tarmesh-create-remote/packaging/sbom.py" --version "$version" --epoch "$SOURCE_DATE_EPOCH" \
  --out "$out/$sbom" "${pairs[@]}"
sums=$(cd "$out" && sha256sum -- *)
printf '%s\n' "$sums" >"$out/SHA256SUMS"
say "every artifact built twice, the same to the byte; in $out:"
(cd "$out" && cat SHA256SUMS) >&2
say "once they are published, tag the commit: git tag -a v$version -m \"tarmesh-create-remote $version\" $commit"
