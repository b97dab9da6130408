#!/usr/bin/env bash
# What a fleet's starts cost when there is nothing new: every start of the
# application runs the updater, and a signed run today asks for the gate,
# the signed release document (about 12 MB for 100,000 files) and the
# catalogue (about 280 KB) even when nothing changed. The Linux
# client-updater (console presenter) against nginx on loopback:
#   fleet  one release of --files small files (10 to 200 bytes, 500 to a top
#          folder) published signed; one template installation brought up
#          to date by a full update; --installs cheap clones of it (own
#          program link, settings, account FLEETnnnn, FilesDB and FilesDB.seq;
#          the release's top folders symlinked to the template's, as a run
#          with nothing new writes nothing there). Each clone runs twice:
#          "without" kept copies (FilesDB.cat and FilesDB.doc removed: a
#          run as today) and then "with" the copies the first run kept.
#          --jobs runs that many installations at a time. Each installation
#          asks under a folder of its own (a symlink to the release), so
#          nginx's access log tells whose request it served.
#   link   one clone behind bench/link_emulator.py (--rtt, --rate), runs
#          without and with kept copies alternating (--link-runs of each);
#          each run against its physical limit: server bytes / bandwidth +
#          one round trip per new connection and one per request.
# Every run must end with nothing new. Prints per kind of run the time
# (median, mean), requests and server bytes (nginx's $bytes_sent, headers
# included) per run, the fleet totals, the bytes a day of 10,000
# installations starting twice a day, the run log's time from mark to mark,
# and the goals. Run on demand; it is no test.
#
#   bench/fleet_bench.sh [--build DIR] [--files N] [--installs M] [--jobs J]
#                        [--link-runs K] [--rtt MS] [--rate MBIT] [--only fleet,link]
#
# Needs nginx and python3. With the defaults (100,000 files, 200
# installations) about 2 GB in /tmp, removed at the end; publishing takes
# about 40 s and the template's update about 35 s.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench_common.sh
source "$root/bench/bench_common.sh"

build="$root/build-bench" files=100000 installs=200 jobs=1 link_runs=5 rtt=50 rate=20 only="fleet,link"
bench_options "usage: $0 [--build DIR] [--files N] [--installs M] [--jobs J] [--link-runs K] [--rtt MS] [--rate MBIT] [--only fleet,link]" \
  "build files installs jobs link-runs rtt rate only" "" "$@"
for number in "$files" "$installs" "$jobs" "$link_runs"; do
  [[ $number =~ ^[1-9][0-9]*$ ]] || { echo "$0: --files, --installs, --jobs and --link-runs take a positive number" >&2; exit 2; }
done
bench_use_build "$build" "build: ninja -C $build client-updater updater-publish"
bench_begin fleet_bench
bench_start_nginx
"$publish" --new-key "$work/release.pem" "$work/AutoUpdate.key" >/dev/null || die "key pair"
echo "nginx on $server; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg); $files files, $installs installations, $jobs at a time"

echo "== release: $files files of 10 to 200 bytes"
start=$(now)
"${helper[@]}" tiny "$work/release" "$files" || die "generating the release"
mkdir -p "$docroot/release"
"$publish" --layout linux --key "$work/release.pem" "$work/release" "$docroot/release" >/dev/null ||
  die "publishing the release"
document_bytes=$(stat -c %s "$docroot/release/SFilesDB.sig.html")
catalogue_bytes=$(stat -c %s "$docroot/release/SFilesDB.rer.html")
echo "  generated and published in $(elapsed "$start" "$(now)") s; SFilesDB.sig.html $document_bytes bytes," \
  "SFilesDB.rer.html $catalogue_bytes bytes"

echo "== template: a full update of a new installation"
template="$work/template"
bench_new_install "$template" "$server/release" FLEET0000
cp "$work/AutoUpdate.key" "$template/AutoUpdate.key"
start=$(now)
bench_updater "$template" ./client-updater >/dev/null 2>"$work/template.err"
echo "  updated in $(elapsed "$start" "$(now)") s"
if grep -q 'message: \|status: 更新数据校验失败' "$work/template.err"; then
  die "the template's update failed: $(grep 'message: \|status: ' "$work/template.err" | tail -2)"
fi
grep -qx "status: 检测到 $files个新文件！" "$work/template.err" ||
  die "the template's update: unexpected status lines: $(grep 'status: ' "$work/template.err" | head -3)"
# The log moves aside past 1 MiB: its end is still there, its beginning
# may not be; an accepted sequence says the release was verified.
grep -q " end files=$files failed=0 " "$template/AutoUpdate.log" ||
  die "the template's run: unexpected end: $(grep ' end ' "$template/AutoUpdate.log" | tail -1)"
[ -f "$template/FilesDB.seq" ] || die "the template's run accepted no signed release"
"${helper[@]}" same-files "$work/release" "$template" || die "the template differs from the release"
rm -f "$template"/AutoUpdate.log*

# A clone NAME of the template, asking under the server folder NAME (a
# symlink to the release) as account FLEET + NAME without its "i"; its own
# runtime folder, as every machine has one (the single-instance lock).
clone() {
  local name=$1 base=$2 install="$work/fleet/$1" entry folders=() copies=()
  mkdir -p "$install" "$work/runtime/$name"
  chmod 700 "$work/runtime/$name"
  for entry in "$template"/*; do
    case "${entry##*/}" in
      client-updater | AutoUpdate.ini | ACCDB.zsq | AutoUpdate.log* | FilesDB.cat | FilesDB.doc) ;;
      *) if [ -d "$entry" ]; then folders+=("$entry"); else copies+=("$entry"); fi ;;
    esac
  done
  ln "$template/client-updater" "$install/client-updater" 2>/dev/null ||
    cp "$template/client-updater" "$install/client-updater"
  cp "${copies[@]}" "$install/"
  [ ${#folders[@]} = 0 ] || ln -s "${folders[@]}" "$install/"
  printf '%s\r\n' "$base/$name" >"$install/AutoUpdate.ini"
  printf 'FLEET%s' "${name#i}" >"$install/ACCDB.zsq"
  ln -s release "$docroot/$name"
}

# One run of clone NAME as KIND (without: its kept copies removed first;
# with: as the last run left them). Appends "NAME SECONDS" to
# work/walls-KIND; keeps the console output and the run log in
# NAME/KIND.err and NAME/KIND.log. Returns 1, saying why, unless the run
# ended with nothing new.
fleet_run() {
  local name=$1 kind=$2 install="$work/fleet/$1" start end
  [ "$kind" = without ] && rm -f "$install/FilesDB.cat" "$install/FilesDB.doc"
  start=$(now)
  (cd "$install" && env UPDATER_UI=console XDG_RUNTIME_DIR="$work/runtime/$name" ./client-updater) \
    >/dev/null 2>"$install/$kind.err"
  end=$(now)
  mv "$install/AutoUpdate.log" "$install/$kind.log" 2>/dev/null
  echo "$name $(elapsed "$start" "$end")" >>"$work/walls-$kind"
  if grep -q 'message: ' "$install/$kind.err" || ! grep -qx 'status: 检测到 0个新文件！' "$install/$kind.err"; then
    echo "$name ($kind): the run did not end with nothing new: $(grep 'message: \|status: ' "$install/$kind.err" | head -3)" >&2
    return 1
  fi
}

# Every installation of the fleet run once as KIND, JOBS at a time;
# prints what the server saw and the run logs' split.
fleet_phase() {
  local kind=$1 name offset pids=() running pid ended failed=0 start logs=()
  : >"$work/walls-$kind"
  offset=$(stat -c %s "$NGINX_ACCESS_LOG")
  start=$(now)
  for name in "${names[@]}"; do
    if [ "$jobs" = 1 ]; then
      fleet_run "$name" "$kind" || die "the fleet's runs must end with nothing new"
      continue
    fi
    if [ ${#pids[@]} -ge "$jobs" ]; then
      wait -n -p ended "${pids[@]}" || failed=1
      running=()
      for pid in "${pids[@]}"; do [ "$pid" = "$ended" ] || running+=("$pid"); done
      pids=("${running[@]}")
    fi
    fleet_run "$name" "$kind" &
    pids+=("$!")
  done
  for ended in "${pids[@]}"; do wait "$ended" || failed=1; done
  [ "$failed" = 0 ] || die "the fleet's runs must end with nothing new"
  echo "  $kind kept copies: the fleet's runs took $(elapsed "$start" "$(now)") s"
  "${helper[@]}" fleet-phase "$NGINX_ACCESS_LOG" "$offset" "$(stat -c %s "$NGINX_ACCESS_LOG")" \
    "$work/walls-$kind" "$work/figures-$kind" || die "accounting the $kind runs"
  for name in "${names[@]}"; do logs+=("$work/fleet/$name/$kind.log"); done
  "${helper[@]}" log-split "${logs[@]}"
}

per_day() { awk -v b="$1" 'BEGIN { d = b * 10000 * 2; if (d >= 1e9) printf "%.1f GB", d / 1e9; else printf "%.1f MB", d / 1e6 }'; }

goal_requests="" goal_bytes="" goal_link=""
if [[ ",$only," == *,fleet,* ]]; then
  echo "== fleet: $installs installations, each run without kept copies, then with them"
  names=()
  for i in $(seq "$installs"); do names+=("$(printf 'i%04d' "$i")"); done
  start=$(now)
  for name in "${names[@]}"; do clone "$name" "$server"; done
  echo "  cloned in $(elapsed "$start" "$(now)") s; $(du -sm "$work/fleet" | cut -f1) MiB for the clones"
  fleet_phase without
  fleet_phase with
  read -r _ without_requests _ without_bytes <"$work/figures-without"
  read -r _ with_requests with_max with_bytes <"$work/figures-with"
  echo "  10,000 installations x 2 runs a day: without $(per_day "$without_bytes"), with $(per_day "$with_bytes") of server bytes"
  goal_requests=$(awk -v m="$with_requests" -v x="$with_max" -v w="$without_requests" \
    'BEGIN { printf "with %.2f (max %d; without %.2f): %s", m, x, w, x <= 3 ? "holds" : "does not hold" }')
  goal_bytes=$(awk -v a="$with_bytes" -v b="$without_bytes" \
    'BEGIN { p = 100 * a / b; printf "%.3f%% (with %d, without %d bytes per run): %s", p, a, b, p < 1 ? "holds" : "does not hold" }')
fi

if [[ ",$only," == *,link,* ]]; then
  echo "== link: one installation behind an emulated link ($rtt ms round trip, $rate Mbit/s), $link_runs runs without and with kept copies"
  port_file="$work/link.port"
  "$python" "$root/bench/link_emulator.py" --upstream "127.0.0.1:$NGINX_PORT" \
    --rtt-ms "$rtt" --rate-mbit "$rate" --port-file "$port_file" </dev/null &
  bench_pids+=("$!")
  for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.05; done
  [ -s "$port_file" ] || die "the link emulator did not start"
  clone link "http://127.0.0.1:$(cat "$port_file")"
  without_ratios=() with_ratios=()
  for run in $(seq "$link_runs"); do
    for kind in without with; do
      : >"$work/walls-$kind"
      offset=$(stat -c %s "$NGINX_ACCESS_LOG")
      fleet_run link "$kind" || die "the link's runs must end with nothing new"
      read -r requests connections bytes < <("${helper[@]}" link-run "$NGINX_ACCESS_LOG" "$offset" "$(stat -c %s "$NGINX_ACCESS_LOG")")
      read -r _ wall <"$work/walls-$kind"
      limit=$(awk -v b="$bytes" -v r="$rate" -v t="$rtt" -v n=$((connections + requests)) \
        'BEGIN { printf "%.3f", b * 8 / (r * 1e6) + n * t / 1000 }')
      ratio=$(awk -v w="$wall" -v l="$limit" 'BEGIN { printf "%.2f", w / l }')
      if [ "$kind" = without ]; then without_ratios+=("$ratio"); else with_ratios+=("$ratio"); fi
      printf '  run %d %-7s %7s s; limit %7s s (%d bytes, %d connections, %d requests); ratio %s\n' \
        "$run" "$kind" "$wall" "$limit" "$bytes" "$connections" "$requests" "$ratio"
      cp "$work/fleet/link/$kind.log" "$work/link-$kind-$run.log"
    done
  done
  without_ratio=$(median "${without_ratios[@]}" | xargs printf '%.2f') link_ratio=$(median "${with_ratios[@]}" | xargs printf '%.2f')
  echo "  without: median ratio $without_ratio"
  "${helper[@]}" log-split "$work"/link-without-*.log
  echo "  with: median ratio $link_ratio"
  "${helper[@]}" log-split "$work"/link-with-*.log
  goal_link="$link_ratio (with kept copies; without $without_ratio): $(awk -v r="$link_ratio" 'BEGIN { print r <= 1.2 ? "holds" : "does not hold" }')"
fi

echo
echo "release: $files files; SFilesDB.sig.html $document_bytes bytes, SFilesDB.rer.html $catalogue_bytes bytes"
[ -n "$goal_requests" ] && echo "goal: requests per run with nothing new <= 3: $goal_requests"
[ -n "$goal_bytes" ] && echo "goal: server bytes per run < 1% of today's: $goal_bytes"
[ -n "$goal_link" ] && echo "goal: time on the $rtt ms link <= 1.2 x its physical limit: $goal_link"
exit 0
