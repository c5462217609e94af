#!/usr/bin/env bash
# The standalone program (scripts/standalone.sh) side by side in one run with
# the default build and with the floors it is held to:
#   - a whole run (login, then the event from arguments) against the stub on
#     loopback: at most 1.6 times a C program making the same two exchanges on
#     raw sockets (bench/raw_run.c), and at most 0.2 times two wget invocations
#     sharing a cookie file;
#   - -version: at most 1.2 times an empty C program;
#   - the same run over https (verification on, the stub's test CA in a hashed
#     SSL_CERT_DIR): at most 1.5 times the http run of the same program. For
#     scale, the same C program speaking https with OpenSSL linked in and set
#     up alike (bench/raw_run.c built with -DRAW_RUN_TLS): what OpenSSL's own
#     set-up and handshake cost any client started afresh.
# Every command is started alike, with no shell in between (the wget pair is
# a shell script: its shell is part of that side), and with the same
# environment: the test CA's hashed SSL_CERT_DIR and no SSL_CERT_FILE.
#   bench/standalone_run.sh [runs]     (default 200)
source "$(dirname "$0")/lib.sh"
runs=${1:-200}

scripts/standalone.sh >/dev/null 2>&1
standalone=$root/build-standalone/tarmesh-create-remote
cc -O2 -o "$work/raw_run" bench/raw_run.c
cc -O2 -no-pie -DRAW_RUN_TLS -DRAW_RUN_NO_CONFIG -o "$work/raw_tls_run" bench/raw_run.c -l:libssl.a -l:libcrypto.a
printf 'int main(void) { return 0; }\n' >"$work/empty.c"
cc -O2 -o "$work/empty" "$work/empty.c"

make_certificates
# The same with an ECDSA P-256 key: the stub's RSA-2048 signature in every
# full handshake is server time that no client can save; this shows the rest.
mkdir -p "$work/ec/trusted"
ec() { openssl "$@" >/dev/null 2>&1; }
ec req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=bench EC CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
  -keyout "$work/ec/ca.key" -out "$work/ec/trusted/ca.pem"
ec req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$work/ec/server.key" -out "$work/ec/server.csr"
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/ec/server.ext"
ec x509 -req -in "$work/ec/server.csr" -CA "$work/ec/trusted/ca.pem" -CAkey "$work/ec/ca.key" \
  -CAcreateserial -days 30 -extfile "$work/ec/server.ext" -out "$work/ec/server.pem"
ec rehash "$work/ec/trusted"

start_test_stubs
start_stub https-ec --cert "$work/ec/server.pem" --key "$work/ec/server.key"
https_ec_base=$base

# Rounds of every command in a fresh random order (bench/interleave.py): on a
# shared machine, load that comes and goes then weighs on every side alike.
/usr/bin/python3 bench/interleave.py "$runs" "$work/run.json" \
  "floor-raw-sockets=$work/raw_run $port $path $password" \
  "standalone-http=$standalone -s $http_base $args" \
  "default-http=$program -s $http_base $args" \
  "wget-pair=sh $root/bench/two_wgets.sh $http_base $password $work/jar" \
  "standalone-https=$standalone -s $https_base $args" \
  "default-https=$program -s $https_base $args" \
  "empty-c-program=$work/empty" \
  "standalone-version=$standalone -version" \
  "default-version=$program -version" \
  "standalone-https-ec=SSL_CERT_DIR=$work/ec/trusted $standalone -s $https_ec_base $args" \
  "floor-raw-tls=$work/raw_tls_run $https_port $path $password"

m() { median_of "$work/run.json" "$1"; }
line() { printf '%-48s %s  (target %s)\n' "$1" "$(ratio "$(m "$2")" "$(m "$3")")" "$4"; }
echo
echo "medians, side by side in one run:"
line "standalone http / raw-socket floor" 1 0 "<= 1.6, moonshot 1.4"
line "standalone http / wget pair" 1 3 "<= 0.2"
line "standalone -version / empty C program" 7 6 "<= 1.2"
line "standalone https / standalone http" 4 1 "<= 1.5"
line "default http / raw-socket floor" 2 0 "as it is"
line "default http / wget pair" 2 3 "as it is"
line "default -version / empty C program" 8 6 "as it is"
line "default https / default http" 5 2 "as it is"
line "standalone http / default http" 1 2 "lower is better"
line "standalone https, ECDSA stub / standalone http" 9 1 "for comparison"
line "raw TLS floor / raw-socket floor" 10 0 "for comparison"
line "standalone https / raw TLS floor" 4 10 "for comparison"
printf '%-48s %s bytes (%s stripped)\n' "standalone program size" "$(stat -c %s "$standalone")" \
  "$(strip -o "$work/stripped" "$standalone" && stat -c %s "$work/stripped")"
