#!/usr/bin/env bash
# The whole job on large events: the program reads a JSON document of about
# 45 MB from a file on standard input and posts it to the stub service on
# loopback. Two documents: 200,000 realistic events (gen_events.py) and 100,000
# events heavy in 17-digit fractions, extreme exponents and escapes
# (gen_floats.py). Compared side by side, in one run, with
#   jq -cS . < file > /dev/null
#   Python: json.load + json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False)
# Prints median wall-time and peak-memory ratios (ours / theirs) for each
# document. With JSON_JOB_BASELINE set to another build of the program (say
# main's, or one without a device), that build runs in the same hyperfine run
# and gets the same ratios, and the two are also timed alone, interleaved
# (bench/interleave.py), for the ratio of one to the other.
#   bench/json_job.sh [runs]     (default 5)
source "$(dirname "$0")/lib.sh"
runs=${1:-5}

start_stub json
options="-s $base -t shared -path $root/tools/issue_ticket.pl"
ours="$program $options"
baseline=${JSON_JOB_BASELINE:+$JSON_JOB_BASELINE $options}
python_job='import json, sys
d = json.load(sys.stdin)
json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=False)'
printf '%s\n' "$python_job" >"$work/job.py"

# job NAME GENERATOR: benchmarks the three on the generator's document.
job() {
  local name=$1 generator=$2
  local document=$work/$name.json
  /usr/bin/python3 "bench/$generator" >"$document"
  echo "== $name ($generator): $(stat -c %s "$document") bytes"
  local extra=()
  [[ -n "$baseline" ]] && extra=(-n baseline "$baseline < $document")
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/$name.time.json" \
    -n ours "$ours < $document" \
    -n jq "jq -cS . < $document > /dev/null" \
    -n python "/usr/bin/python3 $work/job.py < $document" \
    "${extra[@]}"

  local ours_kb jq_kb python_kb
  ours_kb=$(peak_kb $ours <"$document")
  jq_kb=$(peak_kb jq -cS . <"$document")
  python_kb=$(peak_kb /usr/bin/python3 "$work/job.py" <"$document")
  local t=$work/$name.time.json
  results+=("$name: median wall time ours/jq $(ratio "$(median_of "$t" 0)" "$(median_of "$t" 1)"), ours/python $(ratio "$(median_of "$t" 0)" "$(median_of "$t" 2)") (targets <= 0.12); peak RSS ours/python $(ratio "$ours_kb" "$python_kb") (target <= 0.3; ours $ours_kb KiB, python $python_kb KiB, jq $jq_kb KiB)")
  if [[ -n "$baseline" ]]; then
    # The two builds alone, in rounds of a fresh random order each, so that a
    # change in the machine's load falls on both alike.
    /usr/bin/python3 bench/interleave.py "$((runs * 2))" "$work/$name.ab.json" \
      "ours=/bin/sh -c '$ours < $document'" "baseline=/bin/sh -c '$baseline < $document'" >/dev/null
    local ab=$work/$name.ab.json
    results+=("$name: interleaved median wall time ours $(ms "$(median_of "$ab" 0)") ms, baseline $(ms "$(median_of "$ab" 1)") ms, ours/baseline $(ratio "$(median_of "$ab" 0)" "$(median_of "$ab" 1)")")
    local baseline_kb
    baseline_kb=$(peak_kb $baseline <"$document")
    results+=("$name: median wall time ours $(ms "$(median_of "$t" 0)") ms, baseline $(ms "$(median_of "$t" 3)") ms")
    results+=("$name: baseline median wall time /jq $(ratio "$(median_of "$t" 3)" "$(median_of "$t" 1)"), /python $(ratio "$(median_of "$t" 3)" "$(median_of "$t" 2)"), ours/baseline $(ratio "$(median_of "$t" 0)" "$(median_of "$t" 3)"); peak RSS baseline/python $(ratio "$baseline_kb" "$python_kb")")
  fi
  rm -f "$document"
}

# ms SECONDS: the time in milliseconds, one decimal.
ms() { /usr/bin/python3 -c 'import sys; print(f"{float(sys.argv[1]) * 1000:.1f}")' "$1"; }

results=()
job events gen_events.py
job floats gen_floats.py
echo
printf '%s\n' "${results[@]}"
