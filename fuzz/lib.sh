# Shared by fuzz/check.sh and fuzz/run.sh: builds the fuzz targets with clang
# and reads the list of targets with their corpus folders. Source it from the
# top of the checkout; it sets $fuzz_build and the arrays below.
#   fuzz_names[i]    a target's name (its program is $fuzz_build/fuzz/<name>)
#   fuzz_corpora[i]  its corpus folders, separated by tabs; the first is its
#                    checked-in corpus, fuzz/corpus/<name>
fuzz_build=${TM_FUZZ_BUILD_DIR:-build-fuzz}

# With TM_SANITIZE as well, undefined behaviour stops the run rather than
# printing a line the fuzzer would not count as a fault. The same configuration
# builds the unit tests under the sanitizers (scripts/test.sh uses one build
# folder for both).
if [[ ! -f $fuzz_build/CMakeCache.txt ]]; then
  cmake -S . -B "$fuzz_build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DTM_SANITIZE=ON -DTM_FUZZ=ON \
    -DTM_TESTS=OFF >/dev/null
fi
cmake -S . -B "$fuzz_build" -DTM_SANITIZE=ON -DTM_FUZZ=ON >/dev/null
cmake --build "$fuzz_build" -j"$(nproc 2>/dev/null || echo 2)" --target fuzz_targets

fuzz_names=() fuzz_corpora=()
while IFS=$'\t' read -r name folders; do
  fuzz_names+=("$name")
  fuzz_corpora+=("$folders")
done <"$fuzz_build/fuzz/targets.txt"

# A target's source that the build does not list would never be run.
for source in fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  if ! printf '%s\n' "${fuzz_names[@]}" | grep -qxF "$name"; then
    echo "fuzz: $source is not a target in fuzz/CMakeLists.txt" >&2
    exit 1
  fi
done

# fuzz_folders I: the existing corpus folders of target I, one per line.
fuzz_folders() {
  local folder
  tr '\t' '\n' <<<"${fuzz_corpora[$1]}" | while read -r folder; do
    [[ -d $folder ]] && printf '%s\n' "$folder"
  done
  return 0
}
