#!/usr/bin/env bash
# Times the Linux client-updater (console presenter) against nginx on
# loopback, side by side with a reference pipeline that fetches the same file
# URLs with one curl process, three transfers at a time and a new connection
# per file as the updater makes (curl --parallel --parallel-max 3, with
# "Connection: close"), and then inflates every file with zlib in one python3
# process:
#   (a) 2,000 new files of 64 KiB (random content),
#   (b) one new file of 512 MiB (pattern with random blocks, packs to ~42 %),
#   (c) 100,000 catalogue lines, all current (reference: fetch and inflate
#       the catalogue, compare it with FilesDB, test every file).
# For (b) a second reference, the floor: one process (bench/inflate_alone, C
# and zlib) that inflates the published transfer file, the bytes nginx
# serves, in 1 MiB blocks to an output file in the same folder tree and
# fsyncs it before the clock stops, as the updater makes its file durable.
# Prints the updater's wall time, the reference's, their ratio, for (b) the
# floor's time and the updater's ratio to it, and the updater's peak memory
# (max RSS). Run on demand; it is no test.
#
#   bench/transfer_bench.sh [--build DIR] [--repeat N] [--only a,b,c] [--large MIB] [--diagnose] [--trace]
#
# --build     a Linux build with client-updater, tools/updater-publish and
#             bench/inflate_alone (default build-bench)
# --repeat    runs per scenario, alternating updater and reference; medians
#             are reported (default 3)
# --large     the size of (b)'s file in MiB (default 512)
# --diagnose  two more columns: a stricter reference (the same curl keeping
#             its three connections for every file) and the updater in a PID namespace of its own, where
#             /proc lists only its processes (the open-file probe then has
#             almost nothing to scan; needs root)
# --trace     time the console lines of each updater run (adds a pipe)
# Needs nginx, curl, python3 and GNU time (/usr/bin/time, Debian "time").
# Peak disk use is about 1.5 GB in /tmp, all removed at the end.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench_common.sh
source "$root/bench/bench_common.sh"

build="$root/build-bench" repeat=3 only="a,b,c" large=512 trace=0 diagnose=0
bench_options "usage: $0 [--build DIR] [--repeat N] [--only a,b,c] [--large MIB] [--diagnose] [--trace]" \
  "build repeat only large" "diagnose trace" "$@"
inflate_alone="$build/bench/inflate_alone"
bench_use_build "$build" \
  "build: ninja -C $build client-updater updater-publish inflate_alone; GNU time: apt-get install time" \
  "$inflate_alone" /usr/bin/time
if [ "$diagnose" = 1 ] && ! unshare --pid --fork --mount-proc true 2>/dev/null; then
  echo "--diagnose needs unshare with PID namespaces (root)" >&2; exit 1
fi
bench_begin transfer_bench
bench_start_nginx
echo "nginx on $server; $(nproc) cores; $(ls /proc | grep -c '^[0-9]') processes; repeat $repeat"

# Runs the updater in INSTALL (in a PID namespace of its own with a third
# argument "isolated"); sets u_wall (seconds) and u_rss (MiB).
run_updater() {
  local install=$1 log=$2 isolated=${3:-} start end
  local command=(./client-updater)
  [ -n "$isolated" ] && command=(unshare --pid --fork --mount-proc ./client-updater)
  sync
  start=$(now)
  if [ "$trace" = 1 ]; then
    bench_updater "$install" /usr/bin/time -f '%M' -o "$log.time" "${command[@]}" 2>&1 >/dev/null |
      "${helper[@]}" stamp >"$log"
  else
    bench_updater "$install" /usr/bin/time -f '%M' -o "$log.time" "${command[@]}" >/dev/null 2>"$log"
  fi
  end=$(now)
  u_wall=$(elapsed "$start" "$end")
  # With unshare the figure is the largest of unshare and the updater.
  u_rss=$(awk '{printf "%.1f", $1 / 1024}' "$log.time")
  if grep -q 'message: ' "$log"; then die "the updater reported a failure: $(grep 'message: ' "$log")"; fi
  if [ "$trace" = 1 ]; then "${helper[@]}" phases "$log"; fi
  return 0
}

# Fetches PAIRS ("FILE URL" lines) with one curl, three transfers at a
# time, a new connection per file unless CONNECTIONS is "reused", then
# inflates every file; sets r_wall.
run_reference() {
  local pairs=$1 ref=$2 connections=$3 start end
  local close=(-H "Connection: close")
  [ "$connections" = reused ] && close=()
  mkdir -p "$ref/z"
  "${helper[@]}" curl-config "$pairs" "$ref.config"
  sync
  start=$(now)
  curl -sf --no-progress-meter --parallel --parallel-max 3 "${close[@]}" -K "$ref.config" || die "curl failed"
  "${helper[@]}" inflate "$pairs" "$ref/out" || die "inflating failed"
  end=$(now)
  r_wall=$(elapsed "$start" "$end")
}

# Inflates the transfer file SOURCE alone into FOLDER and fsyncs the result
# (bench/inflate_alone); sets f_wall.
run_inflate_alone() {
  local source=$1 folder=$2 start end
  mkdir -p "$folder"
  sync
  start=$(now)
  "$inflate_alone" "$source" "$folder/out" || die "inflate_alone failed"
  end=$(now)
  f_wall=$(elapsed "$start" "$end")
}

results=()
# NAME, then the names of arrays: updater times, reference times, peak
# memory, reused-connection reference times, isolated updater times,
# inflate-alone times.
report() {
  local name=$1
  local -n r_uw=$2 r_rw=$3 r_rss=$4 r_bw=$5 r_iw=$6 r_fw=$7
  local u r m ratio b="-" i="-" f="-" uf="-"
  u=$(median "${r_uw[@]}"); r=$(median "${r_rw[@]}")
  m=$(printf '%s\n' "${r_rss[@]}" | sort -g | tail -1)
  ratio=$(awk -v u="$u" -v r="$r" 'BEGIN { printf "%.2f", u / r }')
  echo "  updater ${r_uw[*]} s; reference ${r_rw[*]} s; updater max RSS ${r_rss[*]} MiB"
  if [ ${#r_bw[@]} -gt 0 ]; then b=$(median "${r_bw[@]}"); echo "  reused-connection curl reference ${r_bw[*]} s"; fi
  if [ ${#r_iw[@]} -gt 0 ]; then i=$(median "${r_iw[@]}"); echo "  updater with its own /proc ${r_iw[*]} s"; fi
  if [ ${#r_fw[@]} -gt 0 ]; then
    f=$(median "${r_fw[@]}")
    uf=$(awk -v u="$u" -v f="$f" 'BEGIN { printf "%.2f", u / f }')
    echo "  inflate alone (one C process: zlib, 1 MiB blocks, output fsynced before the clock stops) ${r_fw[*]} s;" \
      "updater / inflate alone $uf"
  fi
  results+=("$(printf '%-27s %9s %11s %6s %12s %10s %6s %12s %12s' "$name" "$u" "$r" "$ratio" "$m" "$f" "$uf" "$b" "$i")")
}

# Times the updater on a fresh installation and the reference on a fresh
# folder, REPEAT times, alternating; the first updater run is checked. With
# a published transfer file as FLOOR, inflating it alone is timed too.
transfer_scenario() {
  local name=$1 key=$2 release=$3 expect=$4 floor=${5:-}
  local pairs="$work/pairs-$key" base="$server/$key"
  "${helper[@]}" url-list "$release" "$base" "$work/ref/z" "$pairs"
  local uw=() rw=() rss=() bw=() iw=() fw=() i
  for i in $(seq "$repeat"); do
    bench_new_install "$work/install" "$base"
    run_updater "$work/install" "$work/run-$key-$i.log"
    if [ "$i" = 1 ]; then
      grep -qx "status: 检测到 $expect个新文件！" < <(sed -E 's/^[0-9.]+ //' "$work/run-$key-$i.log") ||
        die "($key) unexpected status lines: $(head -3 "$work/run-$key-$i.log")"
      "${helper[@]}" same-files "$release" "$work/install" || die "($key) installation differs from the release"
    fi
    uw+=("$u_wall"); rss+=("$u_rss")
    rm -rf "$work/install"
    run_reference "$pairs" "$work/ref" new
    rw+=("$r_wall")
    rm -rf "$work/ref" "$work/ref.config"
    if [ -n "$floor" ]; then
      run_inflate_alone "$floor" "$work/floor"
      fw+=("$f_wall")
      rm -rf "$work/floor"
    fi
    if [ "$diagnose" = 1 ]; then
      run_reference "$pairs" "$work/ref" reused
      bw+=("$r_wall")
      rm -rf "$work/ref" "$work/ref.config"
      bench_new_install "$work/install" "$base"
      run_updater "$work/install" "$work/run-$key-$i-isolated.log" isolated
      iw+=("$u_wall")
      rm -rf "$work/install"
    fi
  done
  report "$name" uw rw rss bw iw fw
}

if [[ ",$only," == *,a,* ]]; then
  echo "== (a) 2,000 new files of 64 KiB: preparing"
  "${helper[@]}" many "$work/release-a" 2000 65536
  bench_publish a "$work/release-a"
  echo "== (a) timing"
  transfer_scenario "(a) 2,000 x 64 KiB new" a "$work/release-a" 2000
  rm -rf "$work/release-a" "$docroot/a"
fi

if [[ ",$only," == *,b,* ]]; then
  echo "== (b) one new file of $large MiB: preparing"
  "${helper[@]}" big "$work/release-b" $((large * 1024 * 1024))
  bench_publish b "$work/release-b"
  echo "   transfer file: $(du -m "$docroot/b/big\\large.bin.html" | cut -f1) MiB"
  echo "== (b) timing"
  transfer_scenario "(b) 1 x $large MiB new" b "$work/release-b" 1 "$docroot/b/big\\large.bin.html"
  rm -rf "$work/release-b" "$docroot/b"
fi

if [[ ",$only," == *,c,* ]]; then
  echo "== (c) 100,000 catalogue lines, all current: preparing"
  install="$work/install-c"
  mkdir -p "$install"
  "${helper[@]}" current "$install" "$docroot/c" 100000
  bench_new_install "$install" "$server/c"
  uw=() rw=() rss=() bw=() iw=() fw=()
  echo "== (c) timing"
  for i in $(seq "$repeat"); do
    # Nothing new: the installation stays as it is, run after run.
    run_updater "$install" "$work/run-c-$i.log"
    [ "$(sed -E 's/^[0-9.]+ //' "$work/run-c-$i.log" | grep '^status: ')" = "status: 检测到 0个新文件！" ] ||
      die "(c) unexpected status lines: $(head -3 "$work/run-c-$i.log")"
    uw+=("$u_wall"); rss+=("$u_rss")
    sync
    start=$(now)
    curl -sf -o "$work/catalogue-c" "$server/c/SFilesDB.rer.html" || die "curl failed"
    new=$("${helper[@]}" difference "$work/catalogue-c" "$install/FilesDB" "$install")
    end=$(now)
    [ "$new" = 0 ] || die "(c) reference found $new new lines"
    rw+=("$(elapsed "$start" "$end")")
    if [ "$diagnose" = 1 ]; then
      run_updater "$install" "$work/run-c-$i-isolated.log" isolated
      iw+=("$u_wall")
    fi
  done
  report "(c) 100,000 lines current" uw rw rss bw iw fw
  rm -rf "$install" "$docroot/c"
fi

echo
echo "reference = one curl --parallel --parallel-max 3 (a new connection per file), then one python3 process inflating every file"
echo "inflate alone = one C process inflating the published transfer file (zlib, 1 MiB blocks) to a file it fsyncs before the clock stops"
printf '%-27s %9s %11s %6s %12s %10s %6s %12s %12s\n' "scenario" "updater s" "reference s" "ratio" "max RSS MiB" \
  "inflate s" "u/infl" "reused s" "own /proc s"
printf '%s\n' "${results[@]}"
echo "goals: ratio <= 1.2 in (a); u/infl <= 1.1 in (b); updater peak memory < 64 MiB in (b)"
