#!/usr/bin/env bash
# The updater over HTTPS against nginx, with a certificate authority made
# here by the openssl command line: a whole update (every file new, then
# nothing new, then a gate on plain http whose "URL" sends the run to https
# for one changed file), then a table of servers the client must refuse (wrong host
# name, expired, untrusted issuer, plain HTTP on the https port, a server
# that never completes the handshake, one that cuts it off). Each refusal
# must fail like a failed connection: the updater ends with 连接服务器失败!,
# nothing installed and nothing requested, for a signed installation too;
# http_get (one GET through the same client) shows the reason.
#
#   https_update_test.sh --publish UPDATER_PUBLISH --updater CLIENT_UPDATER --http-get HTTP_GET
#   https_update_test.sh --publish UPDATER_PUBLISH --windows-build DIR --wine-run WINE_RUN_SH
#
# Linux trusts the authority through SSL_CERT_FILE. Windows runs under Wine
# in a prefix made for this test alone, whose machine root store gets the
# authority (add_test_root.exe); it connects to "localhost", as Wine's
# Schannel checks no IP address against a certificate. With --windows-build
# empty the folder comes from UPDATER_WINDOWS_BUILD_DIR; without a
# client-updater.exe there the test is skipped (exit code 77).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=update_test_common.sh
source "$here/update_test_common.sh"

integration_options "$@"

if [ "$windows" = 1 ]; then
  integration_use_windows_build
  http_get="$windows_build/tests/http/http_get.exe"
  add_root="$windows_build/tests/http/add_test_root.exe"
  [ -f "$http_get" ] && [ -f "$add_root" ] || { echo "FAIL: no $http_get or $add_root" >&2; exit 1; }
fi
publish=$(absolute "$publish") updater=$(absolute "$updater") wine_run=$(absolute "$wine_run")
http_get=$(absolute "$http_get")
[ "$windows" = 1 ] && add_root=$(absolute "$add_root")
integration_require_tools
[ -f "$http_get" ] || { echo "FAIL: no http_get at $http_get" >&2; exit 1; }

integration_begin updater-https '*.log'
release="$tmp/release" docroot="$tmp/docroot" pki="$tmp/pki"
check_run_what=" over https"

# --- the test's own certificate authorities and server certificates
mkdir -p "$pki"
new_authority authority "Updater Test Authority"
new_authority stranger "Untrusted Test Authority"
new_server good authority "DNS:localhost,IP:127.0.0.1"
new_server wrongname authority "DNS:updates.example.org,IP:127.0.0.2"
new_server expired authority "DNS:localhost,IP:127.0.0.1" expired
new_server untrusted stranger "DNS:localhost,IP:127.0.0.1"
ssl x509 -in "$pki/authority.pem" -outform DER -out "$pki/authority.der"

# --- the servers: nginx (plain HTTP on NGINX_PORT, one HTTPS server per
# certificate) and the two that are no TLS servers
for name in good wrongname expired untrusted; do
  local_nginx_add_tls "$name" "$pki/$name.pem" "$pki/$name.key"
done
serve_release
declare -A raw_port=()
for mode in stall cut; do
  "${checks[@]}" raw-server --mode "$mode" --port-file "$tmp/$mode.port" --parent $$ &
  integration_pids+=($!)
done
for mode in stall cut; do
  for _ in $(seq 100); do [ -s "$tmp/$mode.port" ] && break; sleep 0.1; done
  [ -s "$tmp/$mode.port" ] || fail "the $mode server did not start"
  raw_port[$mode]=$(cat "$tmp/$mode.port")
done
echo "nginx plain on $NGINX_PORT; https good ${NGINX_TLS_PORT[good]}, wrong name ${NGINX_TLS_PORT[wrongname]}," \
  "expired ${NGINX_TLS_PORT[expired]}, untrusted ${NGINX_TLS_PORT[untrusted]}; stall ${raw_port[stall]}, cut ${raw_port[cut]}"

# --- running the programs
if [ "$windows" = 1 ]; then
  export WINEPREFIX="$tmp/wine"
  der="$pki/authority.der"
  wine_trust_authority "$der"
  host=localhost
else
  # OpenSSL's default trust store, pointed at the test's own authority.
  export SSL_CERT_FILE="$pki/authority.pem" SSL_CERT_DIR="$pki/no-such-folder"
  host=127.0.0.1
fi

# get URL LOG: one GET through the client; its exit code.
get() {
  if [ "$windows" = 1 ]; then
    timeout 120 "$wine_run" "$http_get" "$1" 3000 10000 >"$2.body" 2>"$2"
  else
    timeout 60 "$http_get" "$1" 3000 10000 >"$2.body" 2>"$2"
  fi
}

echo "== a whole update over https://$host"
base="https://$host:${NGINX_TLS_PORT[good]}"
get "$base/?ACCDB=A001" "$tmp/get-good.log" || fail "GET over https: $(cat "$tmp/get-good.log")"
[ "$(cat "$tmp/get-good.log.body")" = "{}" ] || fail "gate over https answered $(cat "$tmp/get-good.log.body")"
install="$tmp/install"
new_install "$install" "$base" A001
offset=$(access_offset)
run_updater "$install" "$tmp/run-first.log"
check_run first "$tmp/run-first.log" "$offset"
# Every request of that run came over TLS 1.2 or later.
tail -c +"$((offset + 1))" "$NGINX_ACCESS_LOG" | awk '$7 != "TLSv1.2" && $7 != "TLSv1.3" { bad = 1 } END { exit bad }' ||
  fail "a request of the update did not come over TLS 1.2+: $(tail -c +"$((offset + 1))" "$NGINX_ACCESS_LOG" | head -3)"
cp "$install/FilesDB" "$tmp/FilesDB.first"
offset=$(access_offset)
run_updater "$install" "$tmp/run-again.log"
check_run nothing "$tmp/run-again.log" "$offset" --filesdb-before "$tmp/FilesDB.first"

echo "== the gate on plain http sends the run to https"
changed="插件/报表.dll"
printf '{"URL":"%s"}' "$base" >"$tmp/gate.json"
"${checks[@]}" change "$release" "$changed" || fail "changing $changed"
"$publish" --layout linux --gate "$tmp/gate.json" "$release" "$docroot" >"$tmp/publish.log" 2>&1 ||
  fail "republishing"
printf 'http://%s:%s\r\n' "$host" "$NGINX_PORT" >"$install/AutoUpdate.ini"
offset=$(access_offset)
run_updater "$install" "$tmp/run-redirected.log"
check_run changed "$tmp/run-redirected.log" "$offset" --filesdb-before "$tmp/FilesDB.first" --changed "$changed"
# The gate came in plain, the catalogue and the file inside TLS.
tail -c +"$((offset + 1))" "$NGINX_ACCESS_LOG" |
  awk '{ gate = ($2 ~ /^\/\?ACCDB=/); tls = ($7 ~ /^TLS/) } gate == tls { bad = 1 } END { exit bad }' ||
  fail "the redirected run did not switch to https: $(tail -c +"$((offset + 1))" "$NGINX_ACCESS_LOG")"

echo "== refusals"
# The key of the signed installations below; nothing is ever signed with it.
"$publish" --new-key "$tmp/key.pem" "$tmp/key.pub" >"$tmp/new-key.log" 2>&1 ||
  fail "making a key: $(cat "$tmp/new-key.log")"
# NAME;URL;REASON ON LINUX[;REASON ON WINDOWS]: extended regular expressions
# for the client's reason (Windows: the Linux one when not given).
refusals=(
  "wrong-host-name;https://localhost:${NGINX_TLS_PORT[wrongname]};Hostname mismatch;CN_NO_MATCH|WRONG_PRINCIPAL"
  "expired;https://localhost:${NGINX_TLS_PORT[expired]};certificate has expired;EXPIRED"
  "untrusted-issuer;https://localhost:${NGINX_TLS_PORT[untrusted]};unable to get local issuer certificate;UNTRUSTED|CHAINING|untrusted"
  "plain-http-on-the-https-port;https://localhost:$NGINX_PORT;wrong version number|packet length too long;answered without TLS: .HTTP/1.1 400"
  "handshake-never-completes;https://localhost:${raw_port[stall]};deadline.*connect time-out 3000 ms"
  "cut-during-the-handshake;https://localhost:${raw_port[cut]};closed the connection"
)
if [ "$windows" = 0 ]; then
  # The wrong-name certificate names 127.0.0.2, not 127.0.0.1.
  refusals+=("wrong-ip-address;https://127.0.0.1:${NGINX_TLS_PORT[wrongname]};IP address mismatch")
fi
for row in "${refusals[@]}"; do
  IFS=';' read -r name url reason windows_reason <<<"$row"
  if [ "$windows" = 1 ] && [ -n "$windows_reason" ]; then reason=$windows_reason; fi
  echo "-- $name: $url"
  offset=$(access_offset)
  if get "$url/?ACCDB=A001" "$tmp/get-$name.log"; then fail "$name: the GET succeeded"; fi
  echo "   $(cat "$tmp/get-$name.log")"
  grep -Eiq "TLS handshake with [^ ]+ failed: .*($reason)" "$tmp/get-$name.log" ||
    fail "$name: the reason does not match /$reason/: $(cat "$tmp/get-$name.log")"
  install="$tmp/install-$name"
  new_install "$install" "$url" A001
  run_updater "$install" "$tmp/run-$name.log"
  grep -qx 'status: 连接服务器失败!' "$tmp/run-$name.log" ||
    fail "$name: the updater did not end as a failed connection: $(cat "$tmp/run-$name.log")"
  grep -Eiq "TLS handshake with [^ ]+ failed: .*($reason)" "$install/AutoUpdate.log" ||
    fail "$name: the run log does not give the reason /$reason/: $(cat "$install/AutoUpdate.log")"
  left=$(cd "$install" && find . -mindepth 1 ! -name AutoUpdate.ini ! -name ACCDB.zsq \
    ! -name client-updater ! -name client-updater.exe ! -name AutoUpdate.log | sort)
  [ -z "$left" ] || fail "$name: the updater left files behind: $left"
  # A signed installation: its release document request gets no answer
  # either, which is the same failed connection, not a refused release.
  install="$tmp/install-$name-signed"
  new_install "$install" "$url" A001
  cp "$tmp/key.pub" "$install/AutoUpdate.key"
  run_updater "$install" "$tmp/run-$name-signed.log"
  grep -qx 'status: 连接服务器失败!' "$tmp/run-$name-signed.log" ||
    fail "$name, signed: the updater did not end as a failed connection: $(cat "$tmp/run-$name-signed.log")"
  # The document request waits by the catalogue's connect time-out, not the gate's.
  document_reason=$(sed -E 's/time-out [0-9]+ ms/time-out [0-9]+ ms/' <<<"$reason")
  grep -Eiq "SFilesDB\.sig\.html status=0 bytes=0 failed: .*TLS handshake with [^ ]+ failed: .*($document_reason)" \
    "$install/AutoUpdate.log" ||
    fail "$name, signed: the run log does not give the reason /$document_reason/: $(cat "$install/AutoUpdate.log")"
  grep -q ' run-end release document request failed: .* (no answer)' "$install/AutoUpdate.log" ||
    fail "$name, signed: the run did not end for want of an answer: $(cat "$install/AutoUpdate.log")"
  left=$(cd "$install" && find . -mindepth 1 ! -name AutoUpdate.ini ! -name ACCDB.zsq ! -name AutoUpdate.key \
    ! -name client-updater ! -name client-updater.exe ! -name AutoUpdate.log | sort)
  [ -z "$left" ] || fail "$name, signed: the updater left files behind: $left"
  # (The plain server logs the client's TLS hello as a bad request.)
  ! grep -q '^GET ' < <(tail -c +"$((offset + 1))" "$NGINX_ACCESS_LOG") ||
    fail "$name: a request reached nginx: $(tail -c +"$((offset + 1))" "$NGINX_ACCESS_LOG" | grep '^GET ')"
done

echo "passed"
