# Shared by the benchmark scripts: build the program, start the stub service,
# read hyperfine's results. Source it; it sets $root, $program and $work.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/setup.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target tarmesh-create-remote bench_json >/dev/null
program=$root/build/tarmesh-create-remote
work=$(mktemp -d)
stub_pids=()
cleanup() {
  for pid in "${stub_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh password for the stub of this run.
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
# The run every benchmark times: login with that password, an event of two fields.
args="-p $password node=router1 severity=3"

# make_certificates: a test CA ($work/ca.pem, and $work/trusted hashed) and a
# certificate for 127.0.0.1 signed by it ($work/server.pem, $work/server.key).
make_certificates() {
  /usr/bin/python3 -c 'import sys; sys.path.insert(0, "tests"); import servers; servers.make_certificates(sys.argv[1])' "$work"
}

# start_stub NAME [stub options...]: starts the stub and sets $base to its address.
start_stub() {
  local name=$1
  shift
  STUB_TARMESH_PASSWORD=$password /usr/bin/python3 tools/stub_tarmesh.py --port 0 "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  stub_pids+=($!)
  for _ in $(seq 200); do
    [[ -s "$work/$name.out" ]] && break
    sleep 0.05
  done
  base=$(sed -n 's/^listening on //p' "$work/$name.out")
  [[ -n "$base" ]] || { cat "$work/$name.err" >&2; return 1; }
}

# start_test_stubs: the stub over http and over https with the certificate of
# make_certificates; sets $http_base and $https_base, their ports ($port,
# $https_port) and the base path ($path), and has every run trust the test CA
# alone (its hashed SSL_CERT_DIR, no SSL_CERT_FILE).
start_test_stubs() {
  start_stub http
  http_base=$base
  start_stub https --cert "$work/server.pem" --key "$work/server.key"
  https_base=$base
  port=${http_base#http://127.0.0.1:}
  port=${port%%/*}
  https_port=${https_base#https://127.0.0.1:}
  https_port=${https_port%%/*}
  path=/${http_base#http://127.0.0.1:*/}
  unset SSL_CERT_FILE
  export SSL_CERT_DIR=$work/trusted
}

# mean_of FILE N: the mean time in seconds of the Nth command in a hyperfine JSON export.
mean_of() {
  /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$1" "$2"
}
median_of() {
  /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$1" "$2"
}

# ratio A B: A / B with three decimals.
ratio() { /usr/bin/python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.3f}")' "$1" "$2"; }

# peak_kb COMMAND...: the peak resident set of one run, in KiB (output discarded).
peak_kb() { /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null 2>&1 || true; cat "$work/peak"; }

# ratio_noise FILE A B: the median of the Ath command over the Bth's, with the
# 95% interval of that ratio over 2000 resamplings of both sides' times (the
# noise of that run), e.g. "0.912 [0.897, 0.925]".
ratio_noise() {
  /usr/bin/python3 - "$@" <<'PY'
import json, random, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
a, b = (results[int(i)]["times"] for i in sys.argv[2:4])
rng = random.Random(1)
draws = sorted(statistics.median(rng.choices(a, k=len(a))) / statistics.median(rng.choices(b, k=len(b)))
               for _ in range(2000))
print(f"{statistics.median(a) / statistics.median(b):.3f} [{draws[50]:.3f}, {draws[1949]:.3f}]")
PY
}

# build_variant DIR SOURCE_DIR [cmake options...]: the program alone, built
# from SOURCE_DIR in DIR with those options; prints its path.
build_variant() {
  local dir=$1 source=$2
  shift 2
  cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTM_TESTS=OFF "$@" >/dev/null
  cmake --build "$dir" -j"${TM_BENCH_JOBS:-8}" --target tarmesh-create-remote >/dev/null
  echo "$dir/tarmesh-create-remote"
}
