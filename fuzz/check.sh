#!/usr/bin/env bash
# What CI runs of the fuzz targets: replays every input of each target's corpus
# (its checked-in corpus and seed folders), then fuzzes the targets for a short
# bounded time, all of them together taking about [seconds] (default 60), two at
# a time. Fails on any crash, leak or broken property, and names the input.
#   fuzz/check.sh [seconds]
# Inputs found on the way land in build-fuzz/check/<target>; fuzz/run.sh is for
# long runs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
# shellcheck source=fuzz/lib.sh
source fuzz/lib.sh
work=$fuzz_build/check
rm -rf "$work"
mkdir -p "$work"
count=${#fuzz_names[@]}

# Replay: each input once, as it is (no length limit, no mutation).
for ((i = 0; i < count; i++)); do
  name=${fuzz_names[i]}
  mapfile -t folders < <(fuzz_folders "$i")
  inputs=0
  [[ ${#folders[@]} -eq 0 ]] || inputs=$(find "${folders[@]}" -type f | wc -l)
  echo "fuzz: $name replays $inputs inputs" >&2
  [[ $inputs -gt 0 ]] || continue
  if ! find "${folders[@]}" -type f -print0 | sort -z |
    xargs -0 "$fuzz_build/fuzz/$name" >"$work/$name.replay.log" 2>&1; then
    tail -n 40 "$work/$name.replay.log" >&2
    echo "fuzz: $name failed on an input of its corpus (see the log above)" >&2
    exit 1
  fi
done

# Bounded fuzzing: new inputs go to a scratch folder, the corpus folders only seed it.
jobs=2
per=$((seconds * jobs / (count > 0 ? count : 1)))
((per > 0)) || per=1
fuzz_one() {
  local i=$1 name=${fuzz_names[$1]}
  local folders
  mapfile -t folders < <(fuzz_folders "$i")
  mkdir -p "$work/$name/found" "$work/$name/artifacts"
  "$fuzz_build/fuzz/$name" -max_total_time="$per" -print_final_stats=1 \
    -artifact_prefix="$work/$name/artifacts/" "$work/$name/found" "${folders[@]}" >"$work/$name.log" 2>&1
}
status=0
for ((first = 0; first < count; first += jobs)); do
  pids=()
  for ((i = first; i < first + jobs && i < count; i++)); do
    echo "fuzz: ${fuzz_names[i]} for ${per}s" >&2
    fuzz_one "$i" &
    pids+=($!)
  done
  for ((k = 0; k < ${#pids[@]}; k++)); do
    i=$((first + k))
    name=${fuzz_names[i]}
    if wait "${pids[k]}"; then
      grep -E '^stat::number_of_executed_units' "$work/$name.log" | sed "s/^/fuzz: $name /" >&2 || true
    else
      tail -n 40 "$work/$name.log" >&2
      echo "fuzz: $name failed; the input is in $work/$name/artifacts" >&2
      status=1
    fi
  done
done
exit $status
