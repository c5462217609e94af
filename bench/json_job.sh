#!/usr/bin/env bash
# The whole job on large events: the program reads a JSON document of about
# 45 MB from a file on standard input and posts it to the stub service on
# loopback. Two documents: 200,000 realistic events (gen_events.py) and 100,000
# events heavy in 17-digit fractions, extreme exponents and escapes
# (gen_floats.py). Compared side by side, in one run, with
#   jq -cS . < file > /dev/null
#   Python: json.load + json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False)
# Prints wall-time and peak-memory ratios (ours / theirs) for each document.
#   bench/json_job.sh [runs]     (default 5)
source "$(dirname "$0")/lib.sh"
runs=${1:-5}

start_stub json
ours="$program -s $base -t shared -path $root/tools/issue_ticket.pl"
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
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/$name.time.json" \
    -n ours "$ours < $document" \
    -n jq "jq -cS . < $document > /dev/null" \
    -n python "/usr/bin/python3 $work/job.py < $document"

  local ours_kb jq_kb python_kb
  ours_kb=$(peak_kb $ours <"$document")
  jq_kb=$(peak_kb jq -cS . <"$document")
  python_kb=$(peak_kb /usr/bin/python3 "$work/job.py" <"$document")
  local t=$work/$name.time.json
  results+=("$name: wall time ours/jq $(ratio "$(mean_of "$t" 0)" "$(mean_of "$t" 1)"), ours/python $(ratio "$(mean_of "$t" 0)" "$(mean_of "$t" 2)") (targets <= 0.12); peak RSS ours/python $(ratio "$ours_kb" "$python_kb") (target <= 0.3; ours $ours_kb KiB, python $python_kb KiB, jq $jq_kb KiB)")
  rm -f "$document"
}

results=()
job events gen_events.py
job floats gen_floats.py
echo
printf '%s\n' "${results[@]}"
