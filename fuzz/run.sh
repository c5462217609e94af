#!/usr/bin/env bash
# Long fuzzing runs, by hand: builds the fuzz targets with clang and runs each
# for a while (default 60 seconds), one after the other, seeded with its corpus
# folders. New inputs collect in build-fuzz/corpus/<target>; fuzz/keep.sh then
# adds those that bring new coverage to the checked-in corpus. Not part of CI
# (fuzz/check.sh is).
#   fuzz/run.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
scripts/setup.sh test
# shellcheck source=fuzz/lib.sh
source fuzz/lib.sh

wanted=("$@")
[[ ${#wanted[@]} -gt 0 ]] || wanted=("${fuzz_names[@]}")
for target in "${wanted[@]}"; do
  found=
  for ((i = 0; i < ${#fuzz_names[@]}; i++)); do
    [[ ${fuzz_names[i]} == "$target" ]] && found=$i
  done
  [[ -n $found ]] || { echo "fuzz: no such target: $target" >&2; exit 2; }
  mapfile -t folders < <(fuzz_folders "$found")
  corpus=$fuzz_build/corpus/$target
  mkdir -p "$corpus" "$fuzz_build/artifacts/$target"
  echo "== $target for ${seconds}s" >&2
  "$fuzz_build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$fuzz_build/artifacts/$target/" "$corpus" "${folders[@]}"
done
