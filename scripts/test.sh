#!/usr/bin/env bash
# Runs every check: the release build with its unit and end-to-end tests, the
# standalone builds (x86_64, and aarch64 cross-compiled) with the end-to-end
# tests (the aarch64 program's under qemu-aarch64-static), the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the fuzz targets (corpora
# replayed, a short run), the formatting check and clang-tidy. The end-to-end
# tests of the release build also build the Debian package with
# dpkg-buildpackage (twice, to compare) and run lintian on it
# (tests/test_package.py); the double build of every artifact that
# scripts/release.sh makes is left to a release, its parts tested in
# tests/test_release.py.
# Stops at the first failure. Every build here treats warnings as errors.
#   scripts/test.sh           everything
#   scripts/test.sh quick     only the release build and its tests
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# Each step's heading says how long the run has taken so far, to keep an eye
# on CI's time limit.
step() { printf '\n== %s (at %ds)\n' "$*" "$SECONDS" >&2; }

scripts/setup.sh test standalone

step "release build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTM_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

[[ "${1:-}" == quick ]] && exit 0

step "standalone builds (static: OpenSSL, zlib, c-ares and the C library linked in), x86_64 and aarch64"
scripts/standalone.sh -DTM_WERROR=ON
scripts/standalone.sh --arch aarch64 -DTM_WERROR=ON
step "end-to-end tests of the x86_64 standalone program; the aarch64 one's (tests/test_static.py) under qemu"
TM_BINARY="$PWD/build-standalone/tarmesh-create-remote" \
  TM_BINARY_AARCH64="$PWD/build-standalone-aarch64/tarmesh-create-remote" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests

# One clang build with the sanitizers serves the unit tests and the fuzz
# targets, so the libraries are compiled once for both.
step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer (clang)"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DTM_SANITIZE=ON -DTM_FUZZ=ON \
  -DTM_WERROR=ON >/dev/null
cmake --build build-sanitize -j"$jobs" --target unit_tests fuzz_targets
# Two shards of the one binary side by side, one per core: each still runs
# many tests in one process, where one test's leftovers can upset another.
sanitized_shard() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 TM_SOURCE_DIR="$PWD" \
    GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$1 build-sanitize/unit_tests >"build-sanitize/shard$1.log" 2>&1 ||
    { cat "build-sanitize/shard$1.log" >&2; return 1; }
  tail -n 3 "build-sanitize/shard$1.log" >&2
}
sanitized_shard 0 &
shard0=$!
sanitized_shard 1 || { wait "$shard0" || true; exit 1; }
wait "$shard0"

step "fuzz targets: every corpus replayed, then 45 s of fuzzing in all"
TM_FUZZ_BUILD_DIR=build-sanitize fuzz/check.sh 45

step "formatting"
git ls-files -co --exclude-standard -- '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

step "clang-tidy"
scripts/tidy.sh

printf '\nall checks passed in %ds\n' "$SECONDS" >&2
