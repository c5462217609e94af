#!/bin/sh
# The peer of one run: the login and the event request made with two wget
# invocations that share a cookie file. Over https, the certificates in CA_DIR
# are the only ones trusted (no system bundle read), as SSL_CERT_DIR alone is
# for the program.  two_wgets.sh BASE PASSWORD JAR [CA_DIR]
set -e
trust=${4:+--ca-directory=$4}
wget -q -O /dev/null --tries=1 $trust --save-cookies "$3" --keep-session-cookies \
  --post-data "password=$2&username=vosk" "$1/tarMesh/login"
wget -q -O /dev/null --tries=1 $trust --load-cookies "$3" --header "Content-Type: application/json" \
  --post-data '{"node":"router1","severity":3}' "$1/tarMesh/events"
