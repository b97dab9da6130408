#!/usr/bin/env bash
# What installing a release whole costs: the Linux client-updater (console
# presenter) against nginx on loopback, one newer release of 2,000 files of
# 1 to 64 KiB in eight nested folders (binaries that pack to about half)
# replacing an installed older release of the same paths, published signed
# two ways:
#   whole         with --whole (format 3): every file staged as it arrives,
#                 then all installed in one journaled step;
#   file by file  without it (format 1): each file installed on arrival with
#                 its FilesDB record.
# Every run starts from a fresh copy of one installation holding the older
# release (installed by the updater itself, so FilesDB and FilesDB.seq are
# its own); the kinds alternate, their order reversed every other round.
# Prints for each kind the median wall time of the run (the updater's
# process, start to exit, timed here) and its spread, for the whole runs the
# install step's time from the run log ("installed whole: files=N ms=T") and
# its share of the run, and the ratio whole / file by file. Run on demand;
# it is no test.
#
#   bench/whole_bench.sh [--build DIR] [--repeat N] [--files N] [--diagnose]
#
# --build     a Linux build with client-updater and tools/updater-publish
#             (default build-bench)
# --repeat    runs of each kind (default 5)
# --files     files in the release (default 2000)
# --diagnose  both kinds once more each round, the updater in a PID
#             namespace of its own, where /proc lists only its processes: the
#             probe that looks for other programs holding a file (every
#             process's open files, per installed file replaced) then has
#             almost nothing to scan (needs root)
# Needs nginx and python3; about 400 MB in /tmp, removed at the end. The
# three publications (zlib level 9) take a few minutes.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench_common.sh
source "$root/bench/bench_common.sh"

build="$root/build-bench" repeat=5 files=2000 diagnose=0
bench_options "usage: $0 [--build DIR] [--repeat N] [--files N] [--diagnose]" "build repeat files" "diagnose" "$@"
bench_use_build "$build" "build: ninja -C $build client-updater updater-publish"
if [ "$diagnose" = 1 ] && ! unshare --pid --fork --mount-proc true 2>/dev/null; then
  echo "--diagnose needs unshare with PID namespaces (root)" >&2; exit 1
fi
bench_begin whole_bench
bench_start_nginx
"$publish" --new-key "$work/release.pem" "$work/AutoUpdate.key" >/dev/null || die "key pair"
# What the in-use probe scans for every installed file it replaces.
processes() {
  echo "$(find /proc -maxdepth 1 -name '[0-9]*' | wc -l) processes with $(find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 2>/dev/null | wc -l) open files"
}
echo "nginx on $server; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg); $(processes);" \
  "$(df -T "$work" | awk 'NR == 2 { print $2 }') in /tmp; repeat $repeat"

echo "== preparing: two releases of $files files, the older one installed"
"${helper[@]}" small "$work/old" "$files" 11
"${helper[@]}" small "$work/new" "$files" 12
echo "   older $(du -sm "$work/old" | cut -f1) MiB, newer $(du -sm "$work/new" | cut -f1) MiB"
mkdir -p "$docroot/whole"
"$publish" --layout linux --key "$work/release.pem" "$work/old" "$docroot/whole" >/dev/null || die "publishing the older release"

template="$work/template"
bench_new_install "$template" "$server/whole" ""
cp "$work/AutoUpdate.key" "$template/AutoUpdate.key"
bench_updater "$template" ./client-updater >/dev/null 2>"$work/template.log"
grep -q 'message: ' "$work/template.log" && die "installing the older release: $(grep 'message: ' "$work/template.log")"
"${helper[@]}" same-files "$work/old" "$template" || die "the older installation differs from the older release"
[ -f "$template/FilesDB.seq" ] || die "the older installation accepted no sequence"
rm -f "$template"/AutoUpdate.log*

"$publish" --layout linux --key "$work/release.pem" --whole "$work/new" "$docroot/whole" >/dev/null ||
  die "publishing the newer release whole"
# From a copy, so the second publication finds every transfer file done and
# only signs again: the same stamps and transfer files, in format 1.
cp -a "$docroot/whole" "$docroot/single"
"$publish" --layout linux --key "$work/release.pem" "$work/new" "$docroot/single" >/dev/null ||
  die "publishing the newer release file by file"
if ! grep -q '^install whole$' "$docroot/whole/SFilesDB.sig.html" ||
  ! grep -q '^rer-release 1$' "$docroot/single/SFilesDB.sig.html"; then
  die "the two publications are not format 3 and format 1"
fi

# Runs a fresh copy of the older installation against FOLDER (whole or
# single), in a PID namespace of its own when ISOLATED is 1; sets wall
# (seconds, timed here), logged (the run log's "seconds=") and step (the
# install step's ms, "-" when the run logged none). CHECK 1 compares the
# result with the newer release.
run_updater() {
  local folder=$1 isolated=$2 check=$3 install="$work/install" start end log
  local command=(./client-updater)
  [ "$isolated" = 1 ] && command=(unshare --pid --fork --mount-proc ./client-updater)
  rm -rf "$install"
  cp -a "$template" "$install"
  printf '%s\r\n' "$server/$folder" >"$install/AutoUpdate.ini"
  sync
  start=$(now)
  bench_updater "$install" "${command[@]}" >/dev/null 2>"$work/run.log"
  end=$(now)
  wall=$(elapsed "$start" "$end")
  if grep -q 'message: ' "$work/run.log"; then die "$folder: the updater failed: $(grep 'message: ' "$work/run.log")"; fi
  # The log moves aside past 1 MiB, possibly during the run.
  log=$(cat "$install"/AutoUpdate.log.1 "$install/AutoUpdate.log" 2>/dev/null)
  grep -q " end files=$files failed=0 " <<<"$log" || die "$folder: unexpected end: $(grep ' end ' <<<"$log" | tail -1)"
  logged=$(grep ' end files=' <<<"$log" | tail -1 | sed -E 's/.* seconds=([0-9.]+).*/\1/')
  step=$(grep " installed whole: files=$files ms=" <<<"$log" | tail -1 | sed -E 's/.* ms=([0-9]+).*/\1/')
  [ -n "$step" ] || step=-
  if [ "$folder" = whole ] && [ "$step" = - ]; then die "whole: no install step logged"; fi
  if [ "$folder" = single ] && [ "$step" != - ]; then die "single: the release was installed whole"; fi
  if [ "$check" = 1 ]; then
    "${helper[@]}" same-files "$work/new" "$install" || die "$folder: the installation differs from the newer release"
    [ ! -e "$install/FilesDB.journal" ] || die "$folder: the journal was left behind"
  fi
  rm -rf "$install"
}

# Per kind (whole, single, whole-own, single-own): run times, the log's
# own run times, install step ms and the step's share of its run in %.
declare -A runs logs steps shares
kinds=(whole single)
[ "$diagnose" = 1 ] && kinds+=(whole-own single-own)
echo "== timing: run s (whole: install step ms)"
for i in $(seq "$repeat"); do
  order=("${kinds[@]}")
  if [ $((i % 2)) = 0 ]; then order=(); for kind in "${kinds[@]}"; do order=("$kind" "${order[@]}"); done; fi
  line="  round $i:"
  for kind in "${order[@]}"; do
    run_updater "${kind%-own}" "$([[ $kind == *-own ]] && echo 1 || echo 0)" "$([ "$i" = 1 ] && echo 1 || echo 0)"
    runs[$kind]+=" $wall"; logs[$kind]+=" $logged"
    line+=" $kind $wall"
    if [ "$step" != - ]; then
      steps[$kind]+=" $step"
      shares[$kind]+=" $(awk -v s="$step" -v w="$wall" 'BEGIN { printf "%.1f", s / 10 / w }')"
      line+=" ($step ms)"
    fi
  done
  echo "$line"
done

range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
# shellcheck disable=SC2086 # the lists are blank separated numbers
row() {
  local kind=$1 label=$2 step="-" steprange="-" share="-"
  if [ -n "${steps[$kind]:-}" ]; then
    step=$(median ${steps[$kind]}); steprange=$(range ${steps[$kind]}); share=$(median ${shares[$kind]})
  fi
  printf '%-26s %8s %9s %15s %8s %13s %8s\n' "$label" "$(median ${runs[$kind]})" "($(median ${logs[$kind]}))" \
    "$(range ${runs[$kind]})" "$step" "$steprange" "$share"
}
ratio() {
  # shellcheck disable=SC2086
  awk -v w="$(median ${runs[$1]})" -v s="$(median ${runs[$2]})" 'BEGIN { printf "%.3f", w / s }'
}

echo "   now $(processes); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "release: $files files of 1-64 KiB in 8 folders, every one replacing the same path of the installed older release"
echo "$repeat runs of each kind, alternating; medians, and the smallest and largest figure"
echo "run s       wall time of the updater's process from start to exit, timed here (in brackets: the run log's own \"seconds=\")"
echo "step ms     the install step of a whole run, from its log line \"installed whole: files=$files ms=T\""
echo "share %     step ms / run s of the same run"
[ "$diagnose" = 1 ] && echo "own /proc   the updater in a PID namespace of its own: the in-use probe scans only its own processes"
printf '%-26s %8s %9s %15s %8s %13s %8s\n' "kind" "run s" "(log s)" "run s min-max" "step ms" "step min-max" "share %"
row whole "whole (--whole)"
row single "file by file"
if [ "$diagnose" = 1 ]; then
  row whole-own "whole, own /proc"
  row single-own "file by file, own /proc"
fi
echo "ratio whole / file by file (median run s): $(ratio whole single)"
[ "$diagnose" = 1 ] && echo "ratio whole / file by file, own /proc: $(ratio whole-own single-own)"
exit 0
