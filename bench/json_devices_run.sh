#!/usr/bin/env bash
# Each device of the JSON route and of the request's writing (the numbers of
# bench/RESULTS.md) set against a build without it, side by side in one run:
# every variant is built from this tree with -DTM_DEVICES_OFF=<number>, and
# every command runs once per round, in a fresh random order
# (bench/interleave.py), each started the same way (/bin/sh -c with the
# document on standard input). The program logs in to the stub on loopback and
# posts the document: a large one of realistic events (gen_events.py), one
# heavy in floats and escapes (gen_floats.py), and a typical small event, over
# http and over https (the stub's test CA in a hashed SSL_CERT_DIR). Each
# line gives the median with the device over the median without it, with the
# 95% interval of that ratio; the A/A lines set the build against a copy of
# itself (the noise of the run).
#   bench/json_devices_run.sh [large-rounds] [small-rounds] [devices...]
#                                  (default 30, 300, every JSON device)
source "$(dirname "$0")/lib.sh"
large_runs=${1:-30}
small_runs=${2:-300}
shift $(($# > 2 ? 2 : $#))
devices=("$@")
((${#devices[@]})) || devices=(14 16 18 20)

variants=$root/build-devices
for device in "${devices[@]}"; do
  TM_BENCH_JOBS=${TM_BENCH_JOBS:-4} build_variant "$variants/off-$device" "$root" -DTM_DEVICES_OFF=$device >/dev/null
done
cp "$program" "$work/copy"
make_certificates
start_test_stubs

/usr/bin/python3 bench/gen_events.py >"$work/events.json"
/usr/bin/python3 bench/gen_floats.py >"$work/floats.json"
printf '%s' '{"node":"router1","severity":3,"message":"disk /var is 91% full","value":0.875,"tags":["disk","Zürich"]}' \
  >"$work/small.json"

# run NAME DOCUMENT BASE ROUNDS: every build posting DOCUMENT to BASE, interleaved.
run() {
  local name=$1 document=$2 base=$3 rounds=$4 commands=()
  local job="-s $base -p $password < $work/$document.json"
  commands+=("with=/bin/sh -c '$program $job'" "copy=/bin/sh -c '$work/copy $job'")
  for device in "${devices[@]}"; do
    commands+=("off-$device=/bin/sh -c '$variants/off-$device/tarmesh-create-remote $job'")
  done
  /usr/bin/python3 bench/interleave.py "$rounds" "$work/$name.run.json" "${commands[@]}"
  printf '%-28s %s\n' "$name: A/A" "$(ratio_noise "$work/$name.run.json" 0 1)"
  local i=2
  for device in "${devices[@]}"; do
    printf '%-28s %s\n' "$name: $device with / without" "$(ratio_noise "$work/$name.run.json" 0 $i)"
    i=$((i + 1))
  done
}

run events events "$http_base" "$large_runs"
run floats floats "$http_base" "$large_runs"
run small small "$http_base" "$small_runs"
run small-https small "$https_base" "$small_runs"
