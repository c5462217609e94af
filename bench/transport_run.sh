#!/usr/bin/env bash
# The transport against its floors, both builds side by side in one run: a
# whole run (login, then the event from arguments) against the stub on
# loopback, next to a C program making the same two exchanges on one
# connection (bench/raw_run.c), over http on raw sockets and over https with
# OpenSSL linked the same way as the build it is set against (shared
# libraries for the default build, Debian's static archives for the
# standalone one). Targets:
#   default http    <= 2.0 x the raw-socket floor
#   default https   <= 1.15 x the raw TLS client, shared OpenSSL
#   standalone http <= 1.4 x the raw-socket floor
#   standalone https <= 1.05 x the raw TLS client, static OpenSSL
# Every command is started alike, with no shell in between and the same
# environment: the test CA's hashed SSL_CERT_DIR and no SSL_CERT_FILE.
#   bench/transport_run.sh [runs]     (default 300)
source "$(dirname "$0")/lib.sh"
runs=${1:-300}

standalone=$(build_variant "$root/build-standalone" "$root" -DTM_STANDALONE=ON)
cc -O2 -o "$work/raw_run" bench/raw_run.c
cc -O2 -DRAW_RUN_TLS -o "$work/raw_tls_shared" bench/raw_run.c -lssl -lcrypto
# Set up as the standalone program is: no configuration file read.
cc -O2 -DRAW_RUN_TLS -DRAW_RUN_NO_CONFIG -o "$work/raw_tls_static" bench/raw_run.c -l:libssl.a -l:libcrypto.a

make_certificates
start_test_stubs

/usr/bin/python3 bench/interleave.py "$runs" "$work/run.json" \
  "floor-raw-sockets=$work/raw_run $port $path $password" \
  "default-http=$program -s $http_base $args" \
  "standalone-http=$standalone -s $http_base $args" \
  "raw-tls-shared=$work/raw_tls_shared $https_port $path $password" \
  "default-https=$program -s $https_base $args" \
  "raw-tls-static=$work/raw_tls_static $https_port $path $password" \
  "standalone-https=$standalone -s $https_base $args"

line() { printf '%-44s %s  (target %s)\n' "$1" "$(ratio_noise "$work/run.json" "$2" "$3")" "$4"; }
echo
echo "medians, side by side in one run (95% interval):"
line "default http / raw-socket floor" 1 0 "<= 2.0"
line "default https / raw TLS client, shared" 4 3 "<= 1.15"
line "standalone http / raw-socket floor" 2 0 "<= 1.4"
line "standalone https / raw TLS client, static" 6 5 "<= 1.05"
for i in 0 1 2 3 4 5 6; do
  /usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]; print(f"  {r[\"command\"]:<20} {r[\"median\"]*1000:.2f} ms")' "$work/run.json" "$i" 2>/dev/null || true
done
