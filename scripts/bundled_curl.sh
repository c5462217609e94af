#!/usr/bin/env bash
# Builds the lean static libcurl of the standalone program from Debian's source
# package of the installed libcurl, unless the cache already holds it, and
# prints the directory that has it (include/curl/*.h, lib/libcurl.a).
#   scripts/bundled_curl.sh [CACHE_DIR]
# CACHE_DIR defaults to ${XDG_CACHE_HOME:-~/.cache}/tarmesh-create-remote. One
# build is kept per source version, configure options and OpenSSL and zlib
# development packages, so a second build of the program takes no time here.
set -euo pipefail
cache_root=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/tarmesh-create-remote}
jobs=$(nproc 2>/dev/null || echo 2)

package_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }
version=$(package_version libcurl4)
[[ -n "$version" ]] || { echo "bundled_curl: libcurl4 is not installed" >&2; exit 1; }

# Only what the program uses: HTTP/1.1 and HTTPS on OpenSSL, IPv6, the
# threaded resolver; CA defaults as Debian's libcurl4 has them. Every other
# protocol and feature is left out, the cookie engine and zlib too: the
# transport keeps its own cookie store and decodes gzip itself.
options=(
  --disable-shared --enable-static --disable-dependency-tracking --disable-silent-rules
  --with-openssl --without-zlib --enable-ipv6 --enable-threaded-resolver --disable-cookies
  --with-ca-path=/etc/ssl/certs --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt
  --without-ca-fallback
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-websockets
  --disable-proxy --disable-http-auth --disable-crypto-auth --disable-ntlm --disable-ntlm-wb
  --disable-tls-srp --disable-unix-sockets --disable-doh --disable-mime --disable-netrc
  --disable-alt-svc --disable-hsts --disable-headers-api --disable-get-easy-options
  --disable-manual --disable-libcurl-option --disable-progress-meter --disable-dnsshuffle
  --without-brotli --without-zstd --without-libidn2 --without-libpsl --without-gssapi
  --without-libssh2 --without-libssh --without-wolfssh --without-librtmp --without-nghttp2
  --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 --without-hyper
  --without-libgsasl --disable-ech
)
# Debian's hardening flags, without debugging information.
cflags="-O2 -fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat -Werror=format-security"
cppflags="-D_FORTIFY_SOURCE=2 -DCURL_PATCHSTAMP=\"$version\""

key=$(printf '%s\n' "$version" "${options[@]}" "$cflags" "$cppflags" \
        "$(package_version libssl-dev)" "$(package_version zlib1g-dev)" "$(gcc -dumpfullversion)" |
      sha256sum | cut -c1-12)
prefix=$cache_root/curl-$version-$key
if [[ -f "$prefix/lib/libcurl.a" ]]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9  # another build of the same machine may be making it right now
if [[ -f "$prefix/lib/libcurl.a" ]]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "$cache_root/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "bundled_curl: building libcurl $version (cache $prefix)" >&2
# apt checks the source package against the signed index of its suite.
apt-get source -qq --only-source "curl=$version" >&2 2> >(grep -v 'unsandboxed as root' >&2)
cd curl-*/
# Debian's rules build the OpenSSL flavour without the series' last two
# patches, which rename the library for the GnuTLS and NSS flavours.
mapfile -t last_two < <(grep -v '^#' debian/patches/series | sed '/^$/d' | tail -2)
[[ "${last_two[0]}" == *gnutls* && "${last_two[1]}" == *nss* ]] ||
  { echo "bundled_curl: unexpected patch series end: ${last_two[*]}" >&2; exit 1; }
patch -s -R -p1 <"debian/patches/${last_two[1]}"
patch -s -R -p1 <"debian/patches/${last_two[0]}"
# As Debian's rules do: regenerate the build system from the patched sources.
./buildconf >/dev/null 2>&1
# configure and libtool start thousands of short shell processes; dash starts
# them in half the time bash does, and the whole cold build takes about half as
# long.
CONFIG_SHELL=$(command -v dash || echo /bin/sh)
export CONFIG_SHELL
"$CONFIG_SHELL" ./configure -q "${options[@]}" CFLAGS="$cflags" CPPFLAGS="$cppflags" >&2
make -s -C lib -j"$jobs" libcurl.la >&2

stage=$work/out
mkdir -p "$stage/include/curl" "$stage/lib"
cp include/curl/*.h "$stage/include/curl/"
cp lib/.libs/libcurl.a "$stage/lib/"
printf '%s\n' "$version" "${options[@]}" >"$stage/configure-options"
rm -rf "$prefix"
mv "$stage" "$prefix"
echo "$prefix"
