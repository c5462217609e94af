#!/usr/bin/env bash
# The whole job on a large event: the program reads a ~45 MB JSON document of
# 200,000 realistic events from a file on standard input and posts it to the stub
# service on loopback. Compared side by side, in one run, with
#   jq -cS . < file > /dev/null
#   Python: json.load + json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False)
# Prints wall-time and peak-memory ratios (ours / theirs).
#   bench/json_job.sh [runs]     (default 5)
source "$(dirname "$0")/lib.sh"
runs=${1:-5}

events=$work/events.json
/usr/bin/python3 bench/gen_events.py >"$events"
echo "document: $(stat -c %s "$events") bytes"

start_stub json
ours="$program -s $base -t shared -path $root/tools/issue_ticket.pl"
python_job='import json, sys
d = json.load(sys.stdin)
json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=False)'
printf '%s\n' "$python_job" >"$work/job.py"

hyperfine --warmup 1 --runs "$runs" --export-json "$work/json.json" \
  -n ours "$ours < $events" \
  -n jq "jq -cS . < $events > /dev/null" \
  -n python "/usr/bin/python3 $work/job.py < $events"

ours_kb=$(peak_kb $ours <"$events")
jq_kb=$(peak_kb jq -cS . <"$events")
python_kb=$(peak_kb /usr/bin/python3 "$work/job.py" <"$events")

echo
echo "wall time  ours/jq:     $(ratio "$(mean_of "$work/json.json" 0)" "$(mean_of "$work/json.json" 1)")  (target <= 0.125)"
echo "wall time  ours/python: $(ratio "$(mean_of "$work/json.json" 0)" "$(mean_of "$work/json.json" 2)")  (target <= 0.167)"
echo "peak RSS   ours/python: $(ratio "$ours_kb" "$python_kb")  (ours $ours_kb KiB, python $python_kb KiB, jq $jq_kb KiB; target <= 0.8)"
