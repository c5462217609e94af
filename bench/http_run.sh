#!/usr/bin/env bash
# A full run (login, then the event from arguments) of the default build
# against the stub service on loopback, side by side in one run with:
#   - the same two requests made by two wget invocations sharing a cookie file
#     (target: our median at most 0.4 times theirs);
#   - the same run over https with verification on, the stub's certificate
#     trusted through a test CA directory (target: at most 2 times the http run).
#   bench/http_run.sh [runs]     (default 100)
source "$(dirname "$0")/lib.sh"
runs=${1:-100}

make_certificates

start_test_stubs

# Only the test CA is trusted: no system bundle is read. Every command is
# started alike, with no shell in between and the same environment (bench/interleave.py).
/usr/bin/python3 bench/interleave.py "$runs" "$work/http.json" \
  "ours-http=$program -s $http_base $args" \
  "two-wgets=sh $root/bench/two_wgets.sh $http_base $password $work/jar" \
  "ours-https=$program -s $https_base $args"

echo
echo "medians, side by side in one run:"
echo "median  ours-http/two-wgets: $(ratio "$(median_of "$work/http.json" 0)" "$(median_of "$work/http.json" 1)")  (target <= 0.4)"
echo "median  ours-https/ours-http: $(ratio "$(median_of "$work/http.json" 2)" "$(median_of "$work/http.json" 0)")  (target <= 2)"
