#!/usr/bin/env bash
# Each start-up device (src/http/startup.h, bench/RESULTS.md) set against a
# build without it, side by side in one run: every variant is built from this
# tree with -DTM_DEVICES_OFF=<number>, and all commands take turns
# in every round (bench/interleave.py). Each line gives the median with the
# device over the median without it, and the 95% interval of that ratio (the
# noise of the run); the A/A lines set a build against itself.
#   bench/startup_run.sh [runs]     (default 300)
source "$(dirname "$0")/lib.sh"
runs=${1:-300}

scripts/standalone.sh >/dev/null 2>&1
standalone=$root/build-standalone/tarmesh-create-remote
variants=$root/build-devices
for device in 3 10 11; do
  build_variant "$variants/off-$device" "$root" -DTM_STANDALONE=ON -DTM_DEVICES_OFF=$device >/dev/null
done
build_variant "$variants/off-7" "$root" -DTM_DEVICES_OFF=7 >/dev/null

make_certificates
start_test_stubs

v() { echo "$variants/off-$1/tarmesh-create-remote"; }
# Token mode: the generator (perl) runs while the default build loads OpenSSL
# for the https request to come.
token="-t anything -path $root/tools/issue_ticket.pl node=router1 severity=3"
/usr/bin/python3 bench/interleave.py "$runs" "$work/run.json" \
  "sa-https=$standalone -s $https_base $args" \
  "sa-https-again=$standalone -s $https_base $args" \
  "off10-https=$(v 10) -s $https_base $args" \
  "off3-https=$(v 3) -s $https_base $args" \
  "sa-http=$standalone -s $http_base $args" \
  "sa-http-again=$standalone -s $http_base $args" \
  "default-https=$program -s $https_base $args" \
  "default-https-again=$program -s $https_base $args" \
  "off7-https=$(v 7) -s $https_base $args" \
  "default-token=$program -s $https_base $token" \
  "off7-token=$(v 7) -s $https_base $token" \
  "sa-version=$standalone -version" \
  "off11-http=$(v 11) -s $http_base $args" \
  "off11-version=$(v 11) -version"

line() { printf '%-68s %s\n' "$1" "$(ratio_noise "$work/run.json" "$2" "$3")"; }
echo
echo "median with / median without, [95% interval], side by side in one run:"
line "A/A: standalone https / itself" 0 1
line "10 no OpenSSL clean-up at exit: standalone https" 0 2
line "3 lazy OpenSSL error texts: standalone https" 0 3
line "A/A: standalone http / itself" 4 5
line "A/A: default https / itself" 6 7
line "7 OpenSSL loaded on a second thread: default https" 6 8
line "7 OpenSSL loaded on a second thread: default https, token generator" 9 10
line "11 unreferenced sections left out: standalone http" 4 12
line "11 unreferenced sections left out: standalone -version" 11 13
