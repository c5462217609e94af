#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a while (default 60
# seconds), seeded with the JSON corpora. Not part of the test run.
#   fuzz/run.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(fuzz_json_reader fuzz_event_response fuzz_url fuzz_flag fuzz_set_cookie fuzz_gunzip fuzz_pem)

scripts/setup.sh
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DTM_FUZZ=ON -DTM_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc 2>/dev/null || echo 2)" --target fuzz_targets

for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  case $target in
    fuzz_json_reader | fuzz_event_response) cp -n src/json/testdata/*.json "$corpus"/ 2>/dev/null || true ;;
    fuzz_gunzip)
      printf '{"id":"a"}' | gzip -9n >"$corpus/member.gz"
      { printf '{"id":' | gzip -1n; printf '"b"}' | gzip -9n; } >"$corpus/members.gz"
      ;;
    fuzz_set_cookie)
      printf 'session=abc; Path=/zel; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=60; Domain=example.net; Secure' \
        >"$corpus/full"
      ;;
    fuzz_pem) head -c 4000 /etc/ssl/certs/ca-certificates.crt >"$corpus/bundle.pem" ;;
  esac
  echo "== $target for ${seconds}s" >&2
  "build-fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus"
done
