#!/usr/bin/env bash
# A full run (login, then the event from arguments) against the stub service on
# loopback, side by side in one run with:
#   - the same two requests made by two curl invocations sharing a cookie jar
#     (target: our median at most 0.4 times theirs);
#   - the same run over https with verification on, the stub's certificate
#     trusted through a test CA directory (target: at most 2 times the http run).
#   bench/http_run.sh [runs]     (default 100)
source "$(dirname "$0")/lib.sh"
runs=${1:-100}

# A test CA and a certificate for 127.0.0.1 signed by it.
/usr/bin/python3 -c 'import sys; sys.path.insert(0, "tests"); import servers; servers.make_certificates(sys.argv[1])' "$work"

start_stub http
http_base=$base
start_stub https --cert "$work/server.pem" --key "$work/server.key"
https_base=$base

args="-p $password node=router1 severity=3"
# Only the test CA is trusted: no system bundle is read (SSL_CERT_FILE unset).
hyperfine -N --warmup 5 --runs "$runs" --export-json "$work/http.json" \
  -n ours-http "$program -s $http_base $args" \
  -n two-curls "$root/bench/two_curls.sh $http_base $password $work/jar" \
  -n ours-https "env -u SSL_CERT_FILE SSL_CERT_DIR=$work/trusted $program -s $https_base $args"

echo
echo "median  ours-http/two-curls: $(ratio "$(median_of "$work/http.json" 0)" "$(median_of "$work/http.json" 1)")  (target <= 0.4)"
echo "median  ours-https/ours-http: $(ratio "$(median_of "$work/http.json" 2)" "$(median_of "$work/http.json" 0)")  (target <= 2)"
