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
for device in 3 4 9 10 11 12; do
  build_variant "$variants/off-$device" "$root" -DTM_BUNDLED_CURL=ON -DTM_DEVICES_OFF=$device >/dev/null
done
build_variant "$variants/off-34" "$root" -DTM_BUNDLED_CURL=ON "-DTM_DEVICES_OFF=3;4" >/dev/null
build_variant "$variants/off-7" "$root" -DTM_DEVICES_OFF=7 >/dev/null

make_certificates
start_test_stubs

v() { echo "$variants/off-$1/tarmesh-create-remote"; }
# Token mode: the generator (perl) runs while the default build loads libcurl.
token="-t anything -path $root/tools/issue_ticket.pl node=router1 severity=3"
/usr/bin/python3 bench/interleave.py "$runs" "$work/run.json" \
  "sa-https=$standalone -s $https_base $args" \
  "sa-https-again=$standalone -s $https_base $args" \
  "off10-https=$(v 10) -s $https_base $args" \
  "off4-https=$(v 4) -s $https_base $args" \
  "off3-https=$(v 3) -s $https_base $args" \
  "off34-https=$(v 34) -s $https_base $args" \
  "sa-http=$standalone -s $http_base $args" \
  "sa-http-again=$standalone -s $http_base $args" \
  "off9-http=$(v 9) -s $http_base $args" \
  "default-http=$program -s $http_base $args" \
  "default-http-again=$program -s $http_base $args" \
  "off7-http=$(v 7) -s $http_base $args" \
  "default-token=$program -s $http_base $token" \
  "off7-token=$(v 7) -s $http_base $token" \
  "sa-version=$standalone -version" \
  "off11-http=$(v 11) -s $http_base $args" \
  "off11-version=$(v 11) -version" \
  "off12-http=$(v 12) -s $http_base $args" \
  "off12-version=$(v 12) -version"

line() { printf '%-66s %s\n' "$1" "$(ratio_noise "$work/run.json" "$2" "$3")"; }
echo
echo "median with / median without, [95% interval], side by side in one run:"
line "A/A: standalone https / itself" 0 1
line "10 no OpenSSL clean-up at exit: standalone https" 0 2
line "4 no built-in engines: standalone https" 0 3
line "3 lazy OpenSSL error texts: standalone https" 0 4
line "3 and 4 together: standalone https" 0 5
line "A/A: standalone http / itself" 6 7
line "9 OpenSSL set up by the first https request: standalone http" 6 8
line "A/A: default http / itself" 9 10
line "7 libcurl loaded on a second thread: default http" 9 11
line "7 libcurl loaded on a second thread: default http, token generator" 12 13
line "11 unreferenced sections left out: standalone http" 6 15
line "11 unreferenced sections left out: standalone -version" 14 16
line "12 libm's two functions linked in: standalone http" 6 17
line "12 libm's two functions linked in: standalone -version" 14 18
