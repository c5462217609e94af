#!/usr/bin/env bash
# The program's main job on a fresh machine: build it, start the bundled stub
# tarMesh service on loopback, create events against it and print their ids.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh  # what building and the demo need: compiler, headers, python3 for the stub
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target tarmesh-create-remote >/dev/null
program=build/tarmesh-create-remote

# A fresh password for this demo's stub; it also accepts the sample generator's token.
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
work=$(mktemp -d)
STUB_TARMESH_PASSWORD=$password /usr/bin/python3 tools/stub_tarmesh.py --port 0 \
  --log "$work/requests.log" >"$work/stub.out" 2>"$work/stub.err" &
stub=$!
trap 'kill "$stub" 2>/dev/null; wait "$stub" 2>/dev/null; rm -rf "$work"' EXIT

# The stub's first line is "listening on <base address>".
for _ in $(seq 100); do
  [[ -s "$work/stub.out" ]] && break
  sleep 0.05
done
base=$(sed -n 's/^listening on //p' "$work/stub.out")
[[ -n "$base" ]] || { cat "$work/stub.err" >&2; exit 1; }
echo "stub tarMesh service at $base"

echo "event from arguments, form login:"
echo "  \$ $program -s $base -p *** -q=false node=router1 severity=3 load=0.75"
id=$("$program" -s "$base" -p "$password" -q=false node=router1 severity=3 load=0.75 </dev/null)
echo "  new event id: $id"

echo "event from a JSON pipe, token from the sample generator:"
echo "  \$ echo '{...}' | $program -s $base -t shared -path tools/issue_ticket.pl -q=false"
id=$(echo '{"node":"router2","severity":4,"tags":["disk","full"]}' |
  "$program" -s "$base" -t shared -path tools/issue_ticket.pl -q=false)
echo "  new event id: $id"
