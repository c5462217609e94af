#!/usr/bin/env bash
# The whole job (login, then the event from arguments; https, verification on)
# against the stub service behind a loopback proxy that delays every chunk by
# 10 ms each way, side by side in one run with:
#   - the same two requests made by two wget invocations sharing a cookie file
#     (target: our median at most 0.6 times theirs);
#   - the floor of three round trips (TLS 1.3 handshake, login, event on one
#     connection): 60 ms (target: our median at most 1.35 times it).
# The same run without the proxy shows how much of it the delay accounts for.
# The default build and the standalone one (scripts/standalone.sh) run side by
# side: the default build pays for loading Debian's shared libraries (OpenSSL's
# above all) on every run, which only the standalone build leaves out. The proxy's own
# round trip (an echo through it) shows the floor as this proxy delivers it.
# Then, without the proxy, the https run trusting SSL_CERT_FILE = the system
# bundle plus the test CA against the same run trusting a hashed SSL_CERT_DIR
# (target: at most 1.2 times).
#   bench/proxy_run.sh [runs]     (default 40)
source "$(dirname "$0")/lib.sh"
runs=${1:-40}
floor=0.060

scripts/standalone.sh >/dev/null 2>&1
standalone=$root/build-standalone/tarmesh-create-remote

make_certificates
start_stub https --cert "$work/server.pem" --key "$work/server.key"
https_base=$base
stub_port=${https_base#https://127.0.0.1:}
stub_port=${stub_port%%/*}

/usr/bin/python3 bench/delay_proxy.py "$stub_port" --delay 0.010 >"$work/proxy.out" 2>"$work/proxy.err" &
stub_pids+=($!)
for _ in $(seq 100); do [[ -s "$work/proxy.out" ]] && break; sleep 0.05; done
proxy_port=$(sed -n 's/^listening on //p' "$work/proxy.out")
[[ -n "$proxy_port" ]] || { cat "$work/proxy.err" >&2; exit 1; }
delayed_base="https://127.0.0.1:$proxy_port/zel"

# Both sides trust the test CA alone: wget through the hashed directory given
# to the pair (bench/two_wgets.sh), the program through SSL_CERT_DIR.
trust_dir="env -u SSL_CERT_FILE SSL_CERT_DIR=$work/trusted"
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" >"$work/bundle.pem"
echo "system bundle plus test CA: $(grep -c 'BEGIN CERTIFICATE' "$work/bundle.pem") certificates"
trust_file="env -u SSL_CERT_DIR SSL_CERT_FILE=$work/bundle.pem"

# Rounds of every command in a fresh random order, each started alike with no
# shell or env(1) in between (bench/interleave.py), in the environment above:
# the floor has no process start of its own, so none is added to the runs.
$trust_dir /usr/bin/python3 bench/interleave.py "$runs" "$work/proxy.json" \
  "ours-delayed=$program -s $delayed_base $args" \
  "two-wgets-delayed=sh $root/bench/two_wgets.sh $delayed_base $password $work/jar $work/trusted" \
  "ours-direct=$program -s $https_base $args" \
  "standalone-delayed=$standalone -s $delayed_base $args" \
  "standalone-direct=$standalone -s $https_base $args"
hyperfine -N --warmup 5 --runs "$((runs * 2))" --export-json "$work/trust.json" \
  -n ours-cert-dir "$trust_dir $program -s $https_base $args" \
  -n ours-cert-file "$trust_file $program -s $https_base $args"

# The proxy's own round trip: 100-byte pings echoed through it after the delay
# both ways (ideally 20 ms).
proxy_rtt=$(/usr/bin/python3 - "$root/bench/delay_proxy.py" <<'PING'
import socket, statistics, subprocess, sys, time
proxy = subprocess.Popen([sys.executable, sys.argv[1], "--echo", "--delay", "0.010", "--lifetime", "60"],
                         stdout=subprocess.PIPE, text=True)
port = int(proxy.stdout.readline().split()[-1])
with socket.create_connection(("127.0.0.1", port)) as sock:
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    times = []
    for _ in range(100):
        start = time.perf_counter()
        sock.sendall(b"x" * 100)
        got = 0
        while got < 100:
            got += len(sock.recv(100 - got))
        times.append(time.perf_counter() - start)
        time.sleep(0.002)
proxy.kill()
print(statistics.median(times))
PING
)

m() { median_of "$work/proxy.json" "$1"; }
# What the delay adds to a run, against the floor's 60 ms: the round trips the
# run waits for, whatever the machine's load does to the rest.
added() { /usr/bin/python3 -c 'import sys; print(float(sys.argv[1]) - float(sys.argv[2]))' "$(m "$1")" "$(m "$2")"; }
line() { printf '%-52s %s  (%s)\n' "$1" "$2" "$3"; }
echo
echo "medians, side by side in one run:"
line "default delayed / floor (60 ms)" "$(ratio "$(m 0)" "$floor")" "target <= 1.35"
line "standalone delayed / floor (60 ms)" "$(ratio "$(m 3)" "$floor")" "target <= 1.35"
line "default delayed / two wgets delayed" "$(ratio "$(m 0)" "$(m 1)")" "target <= 0.6"
line "standalone delayed / two wgets delayed" "$(ratio "$(m 3)" "$(m 1)")" "target <= 0.6"
line "(default delayed - default direct) / floor" "$(ratio "$(added 0 2)" "$floor")" "round trips waited for / 3"
line "(standalone delayed - standalone direct) / floor" "$(ratio "$(added 3 4)" "$floor")" "round trips waited for / 3"
line "proxy round trip / 20 ms" "$(ratio "$proxy_rtt" 0.020)" "what the proxy adds itself"
line "default cert-file / default cert-dir" \
  "$(ratio "$(median_of "$work/trust.json" 1)" "$(median_of "$work/trust.json" 0)")" "target <= 1.2"
