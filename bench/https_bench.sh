#!/usr/bin/env bash
# What TLS costs the updater: the Linux client-updater (console presenter)
# fetches the same release from one nginx on loopback over http and over
# https, runs alternating, and prints the ratio https / http of the medians
# with the number of TLS handshakes and of resumed sessions nginx saw:
#   (a) 2,000 new files of 64 KiB (random content),
#   (b) one new file of 512 MiB (pattern with random blocks).
# Next to it the same fetch by curl in one process with three parallel
# transfers (curl -Z --parallel-max 3), which keeps its connections open:
# what a client that reuses connections pays for TLS. curl only fetches, the
# updater also inflates and installs, so compare each tool's ratio, not
# their times. Run on demand; it is no test.
#
#   bench/https_bench.sh [--build DIR] [--repeat N] [--only a,b] [--files N] [--large-mib N]
#
# --build      a Linux build with client-updater and tools/updater-publish
#              (default build-bench)
# --repeat     runs per scenario and scheme (default 3); medians are reported
# --files      files in (a) (default 2000)
# --large-mib  size of the file in (b) (default 512)
# Needs nginx, curl, openssl and python3. Peak disk use is about 1.5 GB in
# /tmp, all removed at the end.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../tests/integration/local_nginx.sh
source "$root/tests/integration/local_nginx.sh"

build="$root/build-bench" repeat=3 only="a,b" files=2000 large_mib=512
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --large-mib) large_mib=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--repeat N] [--only a,b] [--files N] [--large-mib N]" >&2; exit 2 ;;
  esac
done
updater="$build/client-updater"
publish="$build/tools/updater-publish"
for tool in "$updater" "$publish" "$NGINX_BIN"; do
  [ -x "$tool" ] || { echo "missing $tool (build: ninja -C $build client-updater updater-publish)" >&2; exit 1; }
done
python=$(python3 -c 'import sys; print(sys.executable)')
helper=("$python" "$root/bench/transfer_bench.py")

work=$(mktemp -d /tmp/https-bench-XXXXXX)
docroot="$work/docroot" pki="$work/pki"
cleanup() {
  local_nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
die() { echo "https_bench: $*" >&2; exit 1; }

# A certificate authority of our own and a server certificate for 127.0.0.1.
mkdir -p "$pki" "$docroot" "$work/runtime"
chmod 700 "$work/runtime"
{
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$pki/ca.key" &&
  openssl req -x509 -new -key "$pki/ca.key" -out "$pki/ca.pem" -days 2 -subj "/CN=Bench Authority" &&
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$pki/server.key" &&
  openssl req -new -key "$pki/server.key" -out "$pki/server.csr" -subj "/CN=bench server" &&
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$pki/server.ext" &&
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 2 -extfile "$pki/server.ext" -out "$pki/server.pem"
} >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; die "making the certificates"; }
export SSL_CERT_FILE="$pki/ca.pem" SSL_CERT_DIR="$pki/none"

local_nginx_add_tls https "$pki/server.pem" "$pki/server.key"
local_nginx_start "$docroot" "$work/nginx" || die "nginx did not start"
declare -A base=([http]="http://127.0.0.1:$NGINX_PORT" [https]="https://127.0.0.1:${NGINX_TLS_PORT[https]}")
echo "nginx on ${base[http]} and ${base[https]}; $(nproc) cores; repeat $repeat; $(openssl version)"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
log_size() { stat -c %s "$NGINX_ACCESS_LOG"; }
# Requests, TLS connections (= handshakes) and resumed sessions in the
# access log after OFFSET: "requests handshakes resumed".
count_since() {
  tail -c +"$(($1 + 1))" "$NGINX_ACCESS_LOG" |
    awk '{ n++ } $7 ~ /^TLS/ { if (!($6 in seen)) { seen[$6] = 1; h++; if ($8 == "r") r++ } }
         END { printf "%d %d %d", n, h, r }'
}

# Times one updater run on a fresh installation; sets wall and counts.
time_updater() {
  local key=$1 scheme=$2 release=$3 expect=$4 install="$work/install" offset start end
  rm -rf "$install"
  mkdir -p "$install"
  cp "$updater" "$install/client-updater"
  printf '%s/%s\r\n' "${base[$scheme]}" "$key" >"$install/AutoUpdate.ini"
  printf 'BENCH' >"$install/ACCDB.zsq"
  offset=$(log_size)
  sync
  start=$(now)
  (cd "$install" && UPDATER_UI=console XDG_RUNTIME_DIR="$work/runtime" ./client-updater >/dev/null 2>"$work/run.log")
  end=$(now)
  wall=$(elapsed "$start" "$end")
  grep -qx "status: 检测到 $expect个新文件！" "$work/run.log" || die "($key $scheme) $(head -3 "$work/run.log")"
  grep -q '^message: ' "$work/run.log" && die "($key $scheme) $(grep '^message: ' "$work/run.log")"
  counts=$(count_since "$offset")
}

# Times curl fetching every file of the release in one process, three at
# a time; sets wall and counts.
time_curl() {
  local key=$1 scheme=$2 release=$3 offset start end
  rm -rf "$work/curl"
  mkdir -p "$work/curl"
  "${helper[@]}" url-list "$release" "${base[$scheme]}/$key" "$work/curl" "$work/pairs"
  awk '{ printf "url = \"%s\"\noutput = \"%s\"\n", $2, $1 }' "$work/pairs" >"$work/curl.config"
  offset=$(log_size)
  sync
  start=$(now)
  curl -sSf -Z --parallel-max 3 --no-progress-meter --cacert "$pki/ca.pem" -K "$work/curl.config" 2>"$work/curl.err" ||
    die "curl failed ($key $scheme): $(head -3 "$work/curl.err")"
  end=$(now)
  wall=$(elapsed "$start" "$end")
  counts=$(count_since "$offset")
}

results=()
scenario() {
  local name=$1 key=$2 release=$3 expect=$4 i tool scheme
  declare -A times=() count=()
  for i in $(seq "$repeat"); do
    for tool in updater curl; do
      for scheme in http https; do
        "time_$tool" "$key" "$scheme" "$release" "$expect"
        times[$tool-$scheme]+="$wall "
        count[$tool-$scheme]=$counts
      done
    done
  done
  for tool in updater curl; do
    local h t ratio
    # shellcheck disable=SC2086
    h=$(median ${times[$tool-http]}); t=$(median ${times[$tool-https]})
    ratio=$(awk -v h="$h" -v t="$t" 'BEGIN { printf "%.2f", t / h }')
    read -r requests handshakes resumed <<<"${count[$tool-https]}"
    echo "  $tool: http ${times[$tool-http]}s; https ${times[$tool-https]}s"
    results+=("$(printf '%-24s %-8s %8s %8s %6s %9s %11s %8s' "$name" "$tool" "$h" "$t" "$ratio" \
      "$requests" "$handshakes" "$resumed")")
  done
}

if [[ ",$only," == *,a,* ]]; then
  echo "== (a) $files new files of 64 KiB: preparing"
  "${helper[@]}" many "$work/release-a" "$files" 65536
  mkdir -p "$docroot/a"
  "$publish" --layout linux "$work/release-a" "$docroot/a" >/dev/null || die "publishing (a)"
  echo "== (a) timing"
  scenario "(a) $files x 64 KiB" a "$work/release-a" "$files"
  rm -rf "$work/release-a" "$docroot/a"
fi

if [[ ",$only," == *,b,* ]]; then
  echo "== (b) one new file of $large_mib MiB: preparing"
  "${helper[@]}" big "$work/release-b" $((large_mib * 1024 * 1024))
  mkdir -p "$docroot/b"
  "$publish" --layout linux "$work/release-b" "$docroot/b" >/dev/null || die "publishing (b)"
  echo "== (b) timing"
  scenario "(b) 1 x $large_mib MiB" b "$work/release-b" 1
  rm -rf "$work/release-b" "$docroot/b"
fi

echo
printf '%-24s %-8s %8s %8s %6s %9s %11s %8s\n' scenario tool "http s" "https s" ratio requests handshakes resumed
printf '%s\n' "${results[@]}"
echo "updater: one connection and one full handshake per request (gate, catalogue, each file);"
echo "curl: one process, three parallel transfers, connections kept open (only fetches, no inflating)"
