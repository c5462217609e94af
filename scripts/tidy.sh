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

# Checks every file, $jobs at a time, in one queue so that no core idles while
# another still has a list to finish; the largest files start first, so that
# a long one does not start last. The test files are checked without
# clang-analyzer: walking the paths of their expanded assertion macros makes
# them take three to four times as long (see .clang-tidy). Each file's findings
# come out together once it is done, without clang's count of the warnings it
# generated; fails if any file had findings. (run-clang-tidy does much the same
# but colours its output and echoes every command line.)
echo "tidy: ${#sources[@]} sources, $jobs at a time" >&2
status=0
# shellcheck disable=SC2016  # the inner script expands its own arguments
for source in "${sources[@]}"; do
  printf '%s\t%s\n' "$(stat -c %s "$source")" "$source"
done | sort -rn | cut -f2- | tr '\n' '\0' | xargs -0 -n1 -P"$jobs" sh -c '
  case $1 in *_test.cpp) checks=-clang-analyzer-* ;; *) checks= ;; esac
  out=$(clang-tidy -p "$0" --quiet --checks="$checks" "$1" 2>&1) && exit 0
  printf "%s\n" "$out" | grep -Ev "^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.\$"
  exit 1' "$build/tidy" || status=1
if [[ $status -ne 0 ]]; then
  echo "tidy: findings above" >&2
  exit 1
fi
echo "tidy: no findings" >&2
