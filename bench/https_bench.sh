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
# shellcheck source=bench_common.sh
source "$root/bench/bench_common.sh"

build="$root/build-bench" repeat=3 only="a,b" files=2000 large_mib=512
bench_options "usage: $0 [--build DIR] [--repeat N] [--only a,b] [--files N] [--large-mib N]" \
  "build repeat only files large-mib" "" "$@"
bench_use_build "$build" "build: ninja -C $build client-updater updater-publish"
bench_begin https_bench
pki="$work/pki"

# A certificate authority of our own and a server certificate for 127.0.0.1.
mkdir -p "$pki"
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
bench_start_nginx
declare -A base=([http]="$server" [https]="https://127.0.0.1:${NGINX_TLS_PORT[https]}")
echo "nginx on ${base[http]} and ${base[https]}; $(nproc) cores; repeat $repeat; $(openssl version)"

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
  bench_new_install "$install" "${base[$scheme]}/$key"
  offset=$(log_size)
  sync
  start=$(now)
  bench_updater "$install" ./client-updater >/dev/null 2>"$work/run.log"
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
  bench_publish a "$work/release-a"
  echo "== (a) timing"
  scenario "(a) $files x 64 KiB" a "$work/release-a" "$files"
  rm -rf "$work/release-a" "$docroot/a"
fi

if [[ ",$only," == *,b,* ]]; then
  echo "== (b) one new file of $large_mib MiB: preparing"
  "${helper[@]}" big "$work/release-b" $((large_mib * 1024 * 1024))
  bench_publish b "$work/release-b"
  echo "== (b) timing"
  scenario "(b) 1 x $large_mib MiB" b "$work/release-b" 1
  rm -rf "$work/release-b" "$docroot/b"
fi

echo
printf '%-24s %-8s %8s %8s %6s %9s %11s %8s\n' scenario tool "http s" "https s" ratio requests handshakes resumed
printf '%s\n' "${results[@]}"
echo "updater: one connection and one full handshake per request (gate, catalogue, each file);"
echo "curl: one process, three parallel transfers, connections kept open (only fetches, no inflating)"
