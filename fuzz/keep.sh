#!/usr/bin/env bash
# Adds to the checked-in corpus of each target (fuzz/corpus/<target>) the inputs
# of build-fuzz/corpus/<target> (see fuzz/run.sh) that reach code its corpus
# folders do not, smallest first, and lists what it added. Only new edges count,
# not new hit counts of known ones, which keeps the corpus to a few dozen inputs.
#   fuzz/keep.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=fuzz/lib.sh
source fuzz/lib.sh

wanted=("$@")
[[ ${#wanted[@]} -gt 0 ]] || wanted=("${fuzz_names[@]}")
for ((i = 0; i < ${#fuzz_names[@]}; i++)); do
  target=${fuzz_names[i]}
  printf '%s\n' "${wanted[@]}" | grep -qxF "$target" || continue
  found=$fuzz_build/corpus/$target
  [[ -d $found ]] || continue
  # Merging into a copy of every corpus folder leaves in the copy exactly what
  # they lacked; libFuzzer names each new input after its SHA-1.
  base=$(mktemp -d)
  mapfile -t folders < <(fuzz_folders "$i")
  [[ ${#folders[@]} -eq 0 ]] || find "${folders[@]}" -type f -exec cp -t "$base" {} +
  before=$(mktemp)
  ls "$base" >"$before"
  "$fuzz_build/fuzz/$target" -merge=1 -use_counters=0 "$base" "$found" >"$fuzz_build/keep-$target.log" 2>&1 ||
    { tail -n 20 "$fuzz_build/keep-$target.log" >&2; exit 1; }
  mkdir -p "fuzz/corpus/$target"
  comm -13 "$before" <(ls "$base") | while read -r input; do
    cp "$base/$input" "fuzz/corpus/$target/$input"
    echo "fuzz/corpus/$target/$input"
  done
  rm -rf "$base" "$before"
done
