#!/bin/sh
# The peer of one run: the login and the event request made with two curl
# invocations that share a cookie-jar file.  two_curls.sh BASE PASSWORD JAR
set -e
curl -s -o /dev/null -c "$3" --data-urlencode "password=$2" --data-urlencode "username=vosk" "$1/tarMesh/login"
curl -s -o /dev/null -b "$3" -H "Content-Type: application/json" \
  --data-binary '{"node":"router1","severity":3}' "$1/tarMesh/events"
