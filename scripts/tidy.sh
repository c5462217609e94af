#!/usr/bin/env bash
# Runs clang-tidy with the checks in .clang-tidy over every C++ source under
# src/, tests included, and fails on any finding.
#   scripts/tidy.sh              every source
#   scripts/tidy.sh FILE...      only these sources
# The compilation database comes from a clang++ configuration of its own in
# build-tidy (or $TM_TIDY_BUILD_DIR); nothing is compiled.
set -euo pipefail
sources=()
for source in "$@"; do
  [[ -f $source ]] || { echo "tidy: no such file: $source" >&2; exit 2; }
  sources+=("$(realpath -- "$source")")
done
build=$(realpath -m -- "${TM_TIDY_BUILD_DIR:-$(dirname "$0")/../build-tidy}")
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

for tool in clang-tidy clang++ python3; do
  command -v "$tool" >/dev/null || { echo "tidy: $tool not found" >&2; exit 2; }
done
[[ ${#sources[@]} -gt 0 ]] || mapfile -t sources < <(find "$(pwd -P)/src" -name '*.cpp' | sort)

# clang++ rather than g++: clang-tidy then reads command lines meant for a
# compiler of its own family, and clang's warnings count as findings too.
# Debug keeps the assertions, which the analyzer takes as facts.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DTM_TESTS=ON >/dev/null

# Each test file is listed twice (the unit test binary and its module's own
# test target), and clang-tidy would check it once per entry. A file the build
# does not know would be checked without its flags, so it is refused.
mkdir -p "$build/tidy"
python3 - "$build/compile_commands.json" "$build/tidy/compile_commands.json" "${sources[@]}" <<'PY'
import json, sys
entries, seen = [], set()
for entry in json.load(open(sys.argv[1])):
    if entry["file"] not in seen:
        seen.add(entry["file"])
        entries.append(entry)
json.dump(entries, open(sys.argv[2], "w"), indent=1)
unknown = [source for source in sys.argv[3:] if source not in seen]
for source in unknown:
    print(f"tidy: not part of the build: {source}", file=sys.stderr)
sys.exit(2 if unknown else 0)
PY

tests=() others=()
for source in "${sources[@]}"; do
  if [[ $source == *_test.cpp ]]; then tests+=("$source"); else others+=("$source"); fi
done

# Checks the given files, $jobs at a time, with --checks=$1 added to those of
# .clang-tidy. Each file's findings come out together once it is done, without
# clang's count of the warnings it generated; fails if any file had findings.
# (run-clang-tidy does the same but colours its output and echoes every
# command line.)
tidy() {
  local checks=$1
  shift
  # shellcheck disable=SC2016  # the inner script expands its own arguments
  printf '%s\0' "$@" | xargs -0 -n1 -P"$jobs" sh -c '
    out=$(clang-tidy -p "$0" --quiet --checks="$1" "$2" 2>&1) && exit 0
    printf "%s\n" "$out" | grep -Ev "^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.\$"
    exit 1' "$build/tidy" "$checks"
}

status=0
if [[ ${#others[@]} -gt 0 ]]; then
  echo "tidy: ${#others[@]} sources" >&2
  tidy "" "${others[@]}" || status=1
fi
# The analyzer makes the test files take three to four times as long to check
# (see .clang-tidy).
if [[ ${#tests[@]} -gt 0 ]]; then
  echo "tidy: ${#tests[@]} test sources, without clang-analyzer" >&2
  tidy "-clang-analyzer-*" "${tests[@]}" || status=1
fi
if [[ $status -ne 0 ]]; then
  echo "tidy: findings above" >&2
  exit 1
fi
echo "tidy: no findings" >&2
