#!/usr/bin/env bash
# This tree's two builds against those of another commit, side by side in one
# run, with the floors: the standalone http run, its https run (the stub's test
# CA in a hashed SSL_CERT_DIR, without and with SSL_CERT_FILE naming the
# system's bundle of some 140 certificates, as many machines export it) and
# -version, and the default build's http run. Both sides are built here alike
# (the other commit from a copy of its tree); each line gives a median over
# another's, with the 95% interval of that ratio.
#   bench/compare_run.sh COMMIT [runs]     (default 300)
source "$(dirname "$0")/lib.sh"
commit=$(git -C "$root" rev-parse --verify "${1:?usage: bench/compare_run.sh COMMIT [runs]}^{commit}")
runs=${2:-300}
# The other commit's standalone build must be the one this tree has (OpenSSL,
# zlib and c-ares from Debian's static archives): an older commit's is not
# built here.
if ! git -C "$root" show "$commit:CMakeLists.txt" | grep -q '^option(TM_STANDALONE'; then
  echo "compare_run: ${commit:0:12} has no TM_STANDALONE build to compare with" >&2
  exit 2
fi

scripts/standalone.sh >/dev/null 2>&1
after=$root/build-standalone/tarmesh-create-remote
other=$root/build-compare/${commit:0:12}
rm -rf "$other/src" && mkdir -p "$other/src"
git -C "$root" archive "$commit" | tar -x -C "$other/src"
before=$(build_variant "$other/standalone" "$other/src" -DTM_STANDALONE=ON)
before_default=$(build_variant "$other/default" "$other/src")
cc -O2 -o "$work/raw_run" bench/raw_run.c
cc -O2 -no-pie -DRAW_RUN_TLS -DRAW_RUN_NO_CONFIG -o "$work/raw_tls_run" bench/raw_run.c -l:libssl.a -l:libcrypto.a

make_certificates
start_test_stubs

bundle=/etc/ssl/certs/ca-certificates.crt
/usr/bin/python3 bench/interleave.py "$runs" "$work/run.json" \
  "floor-raw-sockets=$work/raw_run $port $path $password" \
  "floor-raw-tls=$work/raw_tls_run $https_port $path $password" \
  "before-http=$before -s $http_base $args" \
  "after-http=$after -s $http_base $args" \
  "before-https-dir=$before -s $https_base $args" \
  "after-https-dir=$after -s $https_base $args" \
  "before-https-file=SSL_CERT_FILE=$bundle $before -s $https_base $args" \
  "after-https-file=SSL_CERT_FILE=$bundle $after -s $https_base $args" \
  "before-version=$before -version" \
  "after-version=$after -version" \
  "before-default-http=$before_default -s $http_base $args" \
  "after-default-http=$program -s $http_base $args"

line() { printf '%-52s %s\n' "$1" "$(ratio_noise "$work/run.json" "$2" "$3")"; }
echo
echo "medians over medians [95% interval], side by side in one run (before: ${commit:0:12}):"
line "standalone http, after / before" 3 2
line "standalone https (SSL_CERT_DIR), after / before" 5 4
line "standalone https (SSL_CERT_FILE too), after / before" 7 6
line "standalone -version, after / before" 9 8
line "default http, after / before" 11 10
line "standalone http / raw-socket floor, before" 2 0
line "standalone http / raw-socket floor, after" 3 0
line "standalone https (SSL_CERT_DIR) / raw TLS floor, before" 4 1
line "standalone https (SSL_CERT_DIR) / raw TLS floor, after" 5 1
