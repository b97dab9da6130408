#!/usr/bin/env bash
# Times the Linux client-updater (console presenter) over an emulated
# wide-area link: nginx on loopback behind bench/link_emulator.py, which adds
# a round trip (default 50 ms), one round trip per new connection, and a
# bandwidth cap shared by all connections (default 20 Mbit/s). Side by side
# in one run, per scenario:
#   - the updater, from a fresh installation (gate, catalogue, every file);
#   - the reference: one curl process, `curl --parallel --parallel-max 3`
#     (connections reused), fetching the catalogue and every transfer file
#     through the same link, then one python3 process inflating them all;
#   - the physical limit of the link: bytes served / bandwidth + the four
#     round trips no client can avoid (the connection, then the gate, the
#     catalogue and a file one after the other).
# Scenarios: many (2,000 x 64 KiB), large (one 64 MiB file), typical (300
# files of mixed sizes in nested folders). Run on demand; it is no test.
#
#   bench/wan_bench.sh [--build DIR] [--rtt MS] [--rate MBIT] [--only many,large,typical]
#
# Everything stays on 127.0.0.1; the emulator stops with this script.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../tests/integration/local_nginx.sh
source "$root/tests/integration/local_nginx.sh"

build="$root/build-bench" rtt=50 rate=20 only="many,large,typical"
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rtt) rtt=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--rtt MS] [--rate MBIT] [--only many,large,typical]" >&2; exit 2 ;;
  esac
done
updater="$build/client-updater"
publish="$build/tools/updater-publish"
for tool in "$updater" "$publish" /usr/bin/time "$NGINX_BIN"; do
  [ -x "$tool" ] || { echo "missing $tool (build: ninja -C $build client-updater updater-publish)" >&2; exit 1; }
done
python=$(python3 -c 'import sys; print(sys.executable)')
helper=("$python" "$root/bench/transfer_bench.py")

work=$(mktemp -d /tmp/wan-bench-XXXXXX)
docroot="$work/docroot"
emulator_pid=""
cleanup() {
  [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null
  local_nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
die() { echo "wan_bench: $*" >&2; exit 1; }

mkdir -p "$docroot" "$work/runtime"
chmod 700 "$work/runtime"
local_nginx_start "$docroot" "$work/nginx" || die "nginx did not start"
# The emulator watches its parent: it ends with this shell at the latest.
"$python" "$root/bench/link_emulator.py" --upstream "127.0.0.1:$NGINX_PORT" \
  --rtt-ms "$rtt" --rate-mbit "$rate" --port-file "$work/link.port" </dev/null &
emulator_pid=$!
for _ in $(seq 100); do [ -s "$work/link.port" ] && break; sleep 0.05; done
[ -s "$work/link.port" ] || die "the link emulator did not start"
server="http://127.0.0.1:$(cat "$work/link.port")"
echo "nginx behind an emulated link on $server: round trip $rtt ms, $rate Mbit/s shared; $(nproc) cores"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# Connections the link has accepted so far.
link_connections() {
  rm -f "$work/link.port.stats"
  kill -USR1 "$emulator_pid"
  for _ in $(seq 100); do [ -s "$work/link.port.stats" ] && break; sleep 0.02; done
  awk '$1 == "connections" { print $2 }' "$work/link.port.stats"
}

results=()
scenario() {
  local name=$1 key=$2 release=$3 expect=$4
  local base="$server/$key" pairs="$work/pairs-$key"
  mkdir -p "$docroot/$key"
  "$publish" --layout linux "$release" "$docroot/$key" >/dev/null || die "publishing ($key)"
  local served
  served=$(find "$docroot/$key" -name '*.html' -printf '%s\n' | awk '{ s += $1 } END { print s }')

  # The updater, from a fresh installation.
  local install="$work/install" c0 c1 start end u_wall u_conn u_rss
  mkdir -p "$install"
  cp "$updater" "$install/client-updater"
  printf '%s\r\n' "$base" >"$install/AutoUpdate.ini"
  printf 'BENCH' >"$install/ACCDB.zsq"
  sync
  c0=$(link_connections)
  start=$(now)
  (cd "$install" && env UPDATER_UI=console XDG_RUNTIME_DIR="$work/runtime" \
    /usr/bin/time -f '%M' -o "$work/u.time" ./client-updater >/dev/null 2>"$work/u-$key.log")
  end=$(now)
  c1=$(link_connections)
  u_wall=$(elapsed "$start" "$end"); u_conn=$((c1 - c0))
  u_rss=$(awk '{printf "%.1f", $1 / 1024}' "$work/u.time")
  grep -q 'message: ' "$work/u-$key.log" && die "($key) the updater reported a failure: $(grep 'message: ' "$work/u-$key.log")"
  grep -qx "status: 检测到 $expect个新文件！" "$work/u-$key.log" || die "($key) unexpected status lines: $(head -3 "$work/u-$key.log")"
  "${helper[@]}" same-files "$release" "$install" || die "($key) installation differs from the release"
  rm -rf "$install"

  # The reference: one curl, three parallel transfers on reused connections,
  # then one inflating process.
  local ref="$work/ref" r_wall r_conn
  mkdir -p "$ref/z"
  "${helper[@]}" url-list "$release" "$base" "$ref/z" "$pairs"
  echo "$ref/z/catalogue.z $base/SFilesDB.rer.html" >>"$pairs"
  "${helper[@]}" curl-config "$pairs" "$work/curl-$key.config"
  sync
  c0=$(link_connections)
  start=$(now)
  curl -sf --no-progress-meter --parallel --parallel-max 3 -K "$work/curl-$key.config" || die "($key) curl failed"
  "${helper[@]}" inflate "$pairs" "$ref/out" || die "($key) inflating failed"
  end=$(now)
  c1=$(link_connections)
  r_wall=$(elapsed "$start" "$end"); r_conn=$((c1 - c0))
  rm -rf "$ref"

  local limit
  limit=$(awk -v b="$served" -v r="$rate" -v t="$rtt" 'BEGIN { printf "%.3f", b * 8 / (r * 1e6) + 4 * t / 1000 }')
  echo "  $name: served $((served / 1024)) KiB; updater $u_wall s ($u_conn connections, max RSS $u_rss MiB);" \
    "reference $r_wall s ($r_conn connections); link limit $limit s"
  results+=("$(printf '%-24s %9s %11s %9s %9s %9s %7s %7s' "$name" "$u_wall" "$r_wall" "$limit" \
    "$(awk -v u="$u_wall" -v r="$r_wall" 'BEGIN { printf "%.2f", u / r }')" \
    "$(awk -v u="$u_wall" -v l="$limit" 'BEGIN { printf "%.2f", u / l }')" "$u_conn" "$r_conn")")
  rm -rf "$docroot/$key"
}

if [[ ",$only," == *,many,* ]]; then
  echo "== many: 2,000 new files of 64 KiB"
  "${helper[@]}" many "$work/release-many" 2000 65536
  scenario "many 2,000 x 64 KiB" many "$work/release-many" 2000
  rm -rf "$work/release-many"
fi
if [[ ",$only," == *,large,* ]]; then
  echo "== large: one new file of 64 MiB"
  "${helper[@]}" big "$work/release-large" $((64 * 1024 * 1024))
  scenario "large 1 x 64 MiB" large "$work/release-large" 1
  rm -rf "$work/release-large"
fi
if [[ ",$only," == *,typical,* ]]; then
  echo "== typical: 300 files of mixed sizes"
  "${helper[@]}" typical "$work/release-typical" 300
  scenario "typical 300 mixed" typical "$work/release-typical" 300
  rm -rf "$work/release-typical"
fi

echo
echo "link: round trip $rtt ms, $rate Mbit/s; reference = one curl --parallel --parallel-max 3 (reused connections), then one inflating process"
printf '%-24s %9s %11s %9s %9s %9s %7s %7s\n' "scenario" "updater s" "reference s" "limit s" "u/ref" "u/limit" \
  "u conn" "r conn"
printf '%s\n' "${results[@]}"
echo "goals: u/ref <= 1.1 everywhere; u/limit <= 1.3 for large and typical"
