#!/usr/bin/env bash
# Runs every check: the release build with its unit and end-to-end tests, the
# standalone build with the end-to-end tests, the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the fuzz
# targets' build, the formatting check and clang-tidy. Stops at the first failure.
#   scripts/test.sh           everything
#   scripts/test.sh quick     only the release build and its tests
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n== %s\n' "$*" >&2; }

scripts/setup.sh

step "release build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure

[[ "${1:-}" == quick ]] && exit 0

step "standalone build (libcurl, OpenSSL and zlib linked in) and its end-to-end tests"
scripts/standalone.sh
TM_BINARY="$PWD/build-standalone/tarmesh-create-remote" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests

step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTM_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs" --target unit_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 TM_SOURCE_DIR="$PWD" build-asan/unit_tests

step "fuzz targets build"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DTM_FUZZ=ON -DTM_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets

step "formatting"
git ls-files -co --exclude-standard -- '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

step "clang-tidy"
scripts/tidy.sh

printf '\nall checks passed\n' >&2
