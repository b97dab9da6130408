#!/usr/bin/env bash
# The updater on a network whose only way out is an HTTP proxy: tinyproxy on
# loopback makes its connections from 127.0.0.2, and nginx refuses every
# other address (403), so a request that goes around the proxy fails.
#   - a whole update through the proxy of the system's settings, over http
#     and over https (Linux: the environment; Windows under Wine: the
#     current user's settings in the registry of the test's own prefix);
#   - AutoUpdate.proxy taking precedence over system settings that are wrong;
#   - a host the bypass list (no_proxy) takes direct;
#   - a proxy that is down; one that refuses CONNECT; one that wants Basic
#     credentials, with them and without.
# Every failure must end the run as a failed connection (连接服务器失败!),
# install nothing and give its reason in the run log, which never holds a
# credential.
#
#   proxy_update_test.sh --publish UPDATER_PUBLISH --updater CLIENT_UPDATER
#   proxy_update_test.sh --publish UPDATER_PUBLISH --windows-build DIR --wine-run WINE_RUN_SH
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=update_test_common.sh
source "$here/update_test_common.sh"

integration_options "$@"

if [ "$windows" = 1 ]; then
  integration_use_windows_build
  add_root="$windows_build/tests/http/add_test_root.exe"
  [ -f "$add_root" ] || { echo "FAIL: no $add_root" >&2; exit 1; }
  add_root=$(absolute "$add_root")
fi
publish=$(absolute "$publish") updater=$(absolute "$updater") wine_run=$(absolute "$wine_run")
integration_require_tools
command -v tinyproxy >/dev/null || { echo "FAIL: no tinyproxy (scripts/setup.sh installs it)" >&2; exit 1; }

integration_begin updater-proxy '*.log'
release="$tmp/release" docroot="$tmp/docroot" pki="$tmp/pki"

# --- nginx over http and https, answering only the proxy's address
mkdir -p "$pki" "$release" "$docroot"
new_authority authority "Updater Test Authority"
new_server good authority "DNS:localhost,IP:127.0.0.1"
new_server wrongname authority "DNS:updates.example.org,IP:127.0.0.2"
local_nginx_add_tls good "$pki/good.pem" "$pki/good.key"
local_nginx_add_tls wrongname "$pki/wrongname.pem" "$pki/wrongname.key"
"${checks[@]}" make-release "$release" || fail "making the release"
"$publish" --layout linux "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing"; }
NGINX_ONLY_FROM=127.0.0.2 local_nginx_start "$docroot" "$tmp/nginx" || fail "starting nginx"
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$NGINX_PORT/SFilesDB.rer.html")
[ "$code" = 403 ] || fail "nginx answered a direct request with $code, not 403"

# --- the proxies: start_proxy NAME [CONFIG LINE...] sets proxy_port[NAME]
declare -A proxy_port=()
start_proxy() {
  local name=$1; shift
  local state="$tmp/proxy-$name" port pid attempt waited
  mkdir -p "$state"
  for attempt in 1 2 3 4 5; do
    port=$(local_nginx_free_port) || fail "no free port"
    {
      printf 'Port %s\nListen 127.0.0.1\nBind 127.0.0.2\nTimeout 60\nAllow 127.0.0.1\nMaxClients 50\n' "$port"
      printf 'LogFile "%s/proxy.log"\nLogLevel Connect\nPidFile "%s/proxy.pid"\n' "$state" "$state"
      printf '%s\n' "$@"
    } >"$state/proxy.conf"
    tinyproxy -d -c "$state/proxy.conf" >"$state/out.log" 2>&1 &
    pid=$!
    integration_pids+=("$pid")
    for waited in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        proxy_port[$name]=$port
        return 0
      fi
      sleep 0.1
    done
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  fail "tinyproxy $name did not start: $(cat "$state/out.log" "$state/proxy.log" 2>/dev/null)"
}
start_proxy open
start_proxy no-connect "ConnectPort 1"
start_proxy basic "BasicAuth updater s3cret-pw"
# Nothing listens on port 1 of loopback; a free port picked now could be
# taken by another test's server before the run.
down_port=1
echo "nginx http $NGINX_PORT https ${NGINX_TLS_PORT[good]}; proxies: open ${proxy_port[open]}," \
  "no CONNECT ${proxy_port[no-connect]}, Basic ${proxy_port[basic]}, down $down_port"

# --- the system's settings: system_proxy PROXY [BYPASS] sets them, system_proxy none clears them
if [ "$windows" = 1 ]; then
  export WINEPREFIX="$tmp/wine"
  der="$pki/authority.der"
  openssl x509 -in "$pki/authority.pem" -outform DER -out "$der" || fail "converting the authority"
  wine_trust_authority "$der"
  host=localhost
  connections_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'
  system_proxy() {
    if [ "$1" = none ]; then
      "$wine_run" reg delete "$connections_key" /v DefaultConnectionSettings /f >/dev/null 2>&1
      return 0
    fi
    # The browser's settings blob: version 0x46, a counter, flags (1 direct,
    # 2 manual proxy), then proxy, bypass list and script URL, each a
    # 32-bit length and its ANSI bytes. Windows never sends loopback through
    # a proxy unless the bypass list holds "<-loopback>", and nginx is on
    # loopback here.
    local blob
    blob=$(python3 -c 'import struct, sys
proxy, bypass = sys.argv[1].encode(), ";".join(filter(None, [sys.argv[2], "<-loopback>"])).encode()
data = struct.pack("<III", 0x46, 1, 3) + struct.pack("<I", len(proxy)) + proxy
data += struct.pack("<I", len(bypass)) + bypass + struct.pack("<I", 0) + bytes(28)
print(data.hex())' "$1" "${2:-}")
    "$wine_run" reg add "$connections_key" /v DefaultConnectionSettings /t REG_BINARY /d "$blob" /f \
      >"$tmp/reg.log" 2>&1 || fail "writing the proxy settings: $(cat "$tmp/reg.log")"
  }
else
  export SSL_CERT_FILE="$pki/authority.pem" SSL_CERT_DIR="$pki/no-such-folder"
  host=127.0.0.1
  system_proxy() {
    unset http_proxy https_proxy no_proxy
    [ "$1" = none ] && return 0
    export http_proxy="http://$1" https_proxy="http://$1"
    [ -n "${2:-}" ] && export no_proxy="$2"
    return 0
  }
fi
http_base="http://$host:$NGINX_PORT"
https_base="https://$host:${NGINX_TLS_PORT[good]}"

# Every request of the run since OFFSET came from the proxy's address.
all_from_proxy() {
  tail -c +"$(($1 + 1))" "$NGINX_ACCESS_LOG" | awk '$NF != "127.0.0.2" { bad = 1 } END { exit bad || NR == 0 }'
}

# update NAME BASE [AUTOUPDATE.PROXY]: a whole update of a new installation
# through the proxy, checked like any other; the run log names the proxy.
update() {
  local name=$1 base=$2 setting=${3:-} offset
  echo "== $name: a whole update from $base"
  install="$tmp/install-$name"
  new_install "$install" "$base" A001
  [ -n "$setting" ] && printf '%s\r\n' "$setting" >"$install/AutoUpdate.proxy"
  offset=$(access_offset)
  run_updater "$install" "$tmp/run-$name.log"
  check_run_what=" ($name)"
  check_run first "$tmp/run-$name.log" "$offset"
  all_from_proxy "$offset" || fail "$name: a request reached nginx around the proxy: $(tail -c +"$((offset + 1))" "$NGINX_ACCESS_LOG")"
  grep -q ' catalogue .* via=proxy 127\.0\.0\.1:' "$install/AutoUpdate.log" ||
    fail "$name: the run log does not name the proxy: $(cat "$install/AutoUpdate.log")"
}

# refused NAME BASE REASON [AUTOUPDATE.PROXY]: the run ends as a failed
# connection, installs nothing and logs REASON (an extended regular expression).
refused() {
  local name=$1 base=$2 reason=$3 setting=${4:-} left
  echo "== $name: refused from $base"
  install="$tmp/install-$name"
  new_install "$install" "$base" A001
  [ -n "$setting" ] && printf '%s\r\n' "$setting" >"$install/AutoUpdate.proxy"
  run_updater "$install" "$tmp/run-$name.log"
  grep -qx 'status: 连接服务器失败!' "$tmp/run-$name.log" ||
    fail "$name: the updater did not end as a failed connection: $(cat "$tmp/run-$name.log")"
  grep -Eq "$reason" "$install/AutoUpdate.log" ||
    fail "$name: the run log does not give the reason /$reason/: $(cat "$install/AutoUpdate.log")"
  left=$(cd "$install" && find . -mindepth 1 ! -name AutoUpdate.ini ! -name ACCDB.zsq ! -name AutoUpdate.proxy \
    ! -name client-updater ! -name client-updater.exe ! -name AutoUpdate.log | sort)
  [ -z "$left" ] || fail "$name: the updater left files behind: $left"
}

open_proxy="127.0.0.1:${proxy_port[open]}"
system_proxy "$open_proxy"
update system-http "$http_base"
update system-https "$https_base"
grep -q "CONNECT $host:${NGINX_TLS_PORT[good]}" "$tmp/proxy-open/proxy.log" ||
  fail "the https run made no CONNECT through the proxy: $(cat "$tmp/proxy-open/proxy.log")"
# The proxy saw the host and port of https requests, never their paths.
if grep -Eq "GET [^ ]*${NGINX_TLS_PORT[good]}" "$tmp/proxy-open/proxy.log"; then
  fail "the proxy saw an https request: $(grep "${NGINX_TLS_PORT[good]}" "$tmp/proxy-open/proxy.log")"
fi

# The bypass list sends the host around the proxy, where nginx refuses it.
system_proxy "$open_proxy" "$host"
refused bypassed "$https_base" "catalogue .* status=403 .*via=direct"

# AutoUpdate.proxy wins over settings that name a proxy that is down.
system_proxy "127.0.0.1:$down_port"
update setting-file "$https_base" "http://$open_proxy"
refused proxy-down "$https_base" "proxy 127\.0\.0\.1:$down_port unreachable"
system_proxy none

# Inside the tunnel TLS checks the server's own name, as without a proxy.
refused wrong-name-through-the-tunnel "https://$host:${NGINX_TLS_PORT[wrongname]}" \
  "TLS handshake with $host failed: .*(Hostname mismatch|IP address mismatch|CN_NO_MATCH|WRONG_PRINCIPAL)" \
  "http://$open_proxy"
refused no-connect "$https_base" "proxy 127\.0\.0\.1:${proxy_port[no-connect]} refused CONNECT $host:${NGINX_TLS_PORT[good]}: 403" \
  "http://127.0.0.1:${proxy_port[no-connect]}"
update basic-credentials "$https_base" "http://updater:s3cret-pw@127.0.0.1:${proxy_port[basic]}"
update basic-credentials-http "$http_base" "http://updater:s3cret-pw@127.0.0.1:${proxy_port[basic]}"
refused basic-missing "$https_base" "cannot be given \(schemes offered: Basic\)" "http://127.0.0.1:${proxy_port[basic]}"
# tinyproxy answers wrong credentials with 401 rather than another 407.
refused basic-wrong "$https_base" "refused the Basic credentials|refused CONNECT [^ ]+: 401" \
  "http://updater:wrong@127.0.0.1:${proxy_port[basic]}"

if grep -l 's3cret-pw\|updater:wrong' "$tmp"/install-*/AutoUpdate.log; then
  fail "a run log holds a proxy credential"
fi
echo "PASS"
