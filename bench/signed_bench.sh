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
# shellcheck source=bench_common.sh
source "$root/bench/bench_common.sh"

build="$root/build-bench" repeat=3 only="a,b" big_mib=512
bench_options "usage: $0 [--build DIR] [--repeat N] [--only a,b] [--big-mib N]" \
  "build repeat only big-mib" "" "$@"
bench_use_build "$build" "build: ninja -C $build client-updater updater-publish"
bench_begin signed_bench
bench_start_nginx
"$publish" --new-key "$work/release.pem" "$work/AutoUpdate.key" >/dev/null || die "key pair"
echo "nginx on $server; $(nproc) cores; repeat $repeat"

# Runs a fresh installation of the updater against BASE, with the public key
# when SIGNED is 1; sets wall (seconds). The first run of each kind is checked.
run_updater() {
  local base=$1 signed=$2 release=$3 check=$4 install="$work/install" start end
  rm -rf "$install"
  bench_new_install "$install" "$base" ""
  [ "$signed" = 1 ] && cp "$work/AutoUpdate.key" "$install/AutoUpdate.key"
  sync
  start=$(now)
  bench_updater "$install" ./client-updater >/dev/null 2>"$work/run.log"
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
