#!/usr/bin/env bash
# The cost of verifying a signed release: the Linux client-updater (console
# presenter) against nginx on loopback, the same release published unsigned
# and signed, runs alternating, in one run:
#   (a) 2,000 new files of 64 KiB (random content),
#   (b) one new file of 512 MiB (pattern with random blocks).
# The signed run also fetches SFilesDB.sig.html, checks its signature and the
# catalogue's SHA-256, and hashes every body while it arrives. Prints the
# medians and the ratio signed / unsigned (goal <= 1.05); the unsigned
# updater is the reference, a run of the same program without AutoUpdate.key.
#
#   bench/signed_bench.sh [--build DIR] [--repeat N] [--only a,b] [--big-mib N]
# Needs nginx, python3 and GNU time; about 1.5 GB in /tmp for (b).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../tests/integration/local_nginx.sh
source "$root/tests/integration/local_nginx.sh"

build="$root/build-bench" repeat=3 only="a,b" big_mib=512
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --big-mib) big_mib=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--repeat N] [--only a,b] [--big-mib N]" >&2; exit 2 ;;
  esac
done
updater="$build/client-updater"
publish="$build/tools/updater-publish"
for tool in "$updater" "$publish" "$NGINX_BIN"; do
  [ -x "$tool" ] || { echo "missing $tool (build: ninja -C $build client-updater updater-publish)" >&2; exit 1; }
done
python=$(python3 -c 'import sys; print(sys.executable)')
helper=("$python" "$root/bench/transfer_bench.py")

work=$(mktemp -d /tmp/signed-bench-XXXXXX)
docroot="$work/docroot"
cleanup() {
  local_nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
die() { echo "signed_bench: $*" >&2; exit 1; }

mkdir -p "$docroot" "$work/runtime"
chmod 700 "$work/runtime"
local_nginx_start "$docroot" "$work/nginx" || die "nginx did not start"
server="http://127.0.0.1:$NGINX_PORT"
"$publish" --new-key "$work/release.pem" "$work/AutoUpdate.key" >/dev/null || die "key pair"
echo "nginx on $server; $(nproc) cores; repeat $repeat"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# Runs a fresh installation of the updater against BASE, with the public key
# when SIGNED is 1; sets wall (seconds). The first run of each kind is checked.
run_updater() {
  local base=$1 signed=$2 release=$3 check=$4 install="$work/install" start end
  rm -rf "$install"; mkdir -p "$install"
  cp "$updater" "$install/client-updater"
  printf '%s\r\n' "$base" >"$install/AutoUpdate.ini"
  [ "$signed" = 1 ] && cp "$work/AutoUpdate.key" "$install/AutoUpdate.key"
  sync
  start=$(now)
  (cd "$install" && env UPDATER_UI=console XDG_RUNTIME_DIR="$work/runtime" ./client-updater >/dev/null 2>"$work/run.log")
  end=$(now)
  wall=$(elapsed "$start" "$end")
  if grep -q 'message: \|status: 更新数据校验失败' "$work/run.log"; then die "updater failed: $(grep 'message: \|status: ' "$work/run.log" | tail -2)"; fi
  if [ "$check" = 1 ]; then
    "${helper[@]}" same-files "$release" "$install" || die "installation differs from the release"
    if [ "$signed" = 1 ]; then grep -q ' release verified: ' "$install/AutoUpdate.log" || die "the signed run did not verify"; fi
  fi
  rm -rf "$install"
}

results=()
scenario() {
  local name=$1 key=$2 release=$3 i us=() ss=() u s
  mkdir -p "$docroot/$key-u" "$docroot/$key-s"
  "$publish" --layout linux "$release" "$docroot/$key-u" >/dev/null 2>&1 || die "publishing unsigned ($key)"
  "$publish" --layout linux --key "$work/release.pem" "$release" "$docroot/$key-s" >/dev/null || die "publishing signed ($key)"
  echo "== ($key) timing"
  for i in $(seq "$repeat"); do
    run_updater "$server/$key-u" 0 "$release" "$([ "$i" = 1 ] && echo 1 || echo 0)"; us+=("$wall")
    run_updater "$server/$key-s" 1 "$release" "$([ "$i" = 1 ] && echo 1 || echo 0)"; ss+=("$wall")
  done
  u=$(median "${us[@]}"); s=$(median "${ss[@]}")
  echo "  unsigned ${us[*]} s; signed ${ss[*]} s"
  results+=("$(printf '%-27s %11s %9s %6s' "$name" "$u" "$s" "$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.3f", s / u }')")")
  rm -rf "$docroot/$key-u" "$docroot/$key-s"
}

if [[ ",$only," == *,a,* ]]; then
  "${helper[@]}" many "$work/release-a" 2000 65536
  scenario "(a) 2,000 x 64 KiB new" a "$work/release-a"
  rm -rf "$work/release-a"
fi
if [[ ",$only," == *,b,* ]]; then
  "${helper[@]}" big "$work/release-b" $((big_mib * 1024 * 1024))
  scenario "(b) 1 x $big_mib MiB new" b "$work/release-b"
  rm -rf "$work/release-b"
fi

echo
echo "reference: the same updater on the same release published unsigned (no AutoUpdate.key)"
printf '%-27s %11s %9s %6s\n' "scenario" "unsigned s" "signed s" "ratio"
printf '%s\n' "${results[@]}"
echo "goal: ratio <= 1.05"
