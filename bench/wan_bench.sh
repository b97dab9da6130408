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
# files of mixed sizes in nested folders).
# With --proxy squid, both clients go through squid (Debian package squid)
# as a forward proxy near the server: the link lies between the clients and
# squid, which fetches from nginx on persistent connections; the updater
# names it in AutoUpdate.proxy, curl with -x. (No resume scenario then.)
# The resume scenario publishes one 64 MiB file and runs the updater, then
# the reference `curl --continue-at -`, run once more with the same command
# when the first ends short (curl's own --retry starts the file again from
# zero), and one inflating process, each through a link of its own that cuts
# the first response for that file once after 90 % of its body (--cut); both
# must end with the whole file. It prints the bytes the link carried
# downstream for each run over the transfer file's size (about 1.0 for a
# client that resumes, 1.9 for one that starts again from zero), the part of
# it after the cut (0.1 against 1.0) and the wall time against the link's
# limit. Run on demand; it is no test.
#
# The flaky scenario (only when named in --only) publishes the typical
# release and installs it from a fresh folder through a link that resets
# the connection carrying each further --reset-mib MiB (default 3) the link
# carries downstream, and through the same link without resets: the
# updater is run up to --runs times (default 3) until a run installs
# everything; it prints the runs, resets and wall time of each and the
# ratio of the two times (goal: one run, <= 1.1).
#
#   bench/wan_bench.sh [--build DIR] [--rtt MS] [--rate MBIT] [--cut FRACTION]
#                      [--only many,large,typical,resume,flaky] [--proxy squid]
#                      [--reset-mib N] [--runs N]
#
# Everything stays on 127.0.0.1; the emulators stop with this script.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench_common.sh
source "$root/bench/bench_common.sh"

build="$root/build-bench" rtt=50 rate=20 cut=0.9 only="many,large,typical,resume" proxy=none reset_mib=3 runs=3
bench_options "usage: $0 [--build DIR] [--rtt MS] [--rate MBIT] [--cut FRACTION] [--only many,large,typical,resume,flaky] [--proxy squid] [--reset-mib N] [--runs N]" \
  "build rtt rate cut only proxy reset-mib runs" "" "$@"
case "$proxy" in
  none) ;;
  squid) command -v squid >/dev/null || die "--proxy squid needs squid (scripts/setup.sh installs it)"
         only=${only//resume/}; only=${only//flaky/} ;;
  *) die "--proxy: none or squid" ;;
esac
bench_use_build "$build" "build: ninja -C $build client-updater updater-publish" /usr/bin/time
bench_begin wan_bench
bench_start_nginx

# Starts an emulated link in front of nginx, its port written to PORT_FILE,
# with more emulator options after it; sets link_pid and link_url. Called
# from this shell itself: the emulator watches its parent and ends with this
# shell at the latest.
start_link() {
  local port_file=$1; shift
  "$python" "$root/bench/link_emulator.py" --upstream "127.0.0.1:$NGINX_PORT" \
    --rtt-ms "$rtt" --rate-mbit "$rate" --port-file "$port_file" "$@" </dev/null &
  link_pid=$!
  bench_pids+=("$link_pid")
  for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.05; done
  [ -s "$port_file" ] || die "the link emulator did not start"
  link_url="http://127.0.0.1:$(cat "$port_file")"
}
if [ "$proxy" = squid ]; then
  # squid in the foreground, every file of its own under $work; no cache,
  # so every request reaches nginx.
  squid_port=$(local_nginx_free_port)
  mkdir -p "$work/squid"
  chmod 755 "$work"
  chmod 777 "$work/squid"
  cat >"$work/squid.conf" <<CONF
http_port 127.0.0.1:$squid_port
http_access allow all
cache deny all
pid_filename $work/squid/squid.pid
access_log stdio:$work/squid/access.log
cache_log $work/squid/cache.log
coredump_dir $work/squid
client_persistent_connections on
server_persistent_connections on
pipeline_prefetch 16
shutdown_lifetime 1 seconds
CONF
  squid -N -f "$work/squid.conf" >"$work/squid/out.log" 2>&1 &
  bench_pids+=("$!")
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$squid_port") 2>/dev/null && break; sleep 0.1; done
  (exec 3<>"/dev/tcp/127.0.0.1/$squid_port") 2>/dev/null || die "squid did not start: $(tail -5 "$work/squid/out.log")"
  saved_port=$NGINX_PORT NGINX_PORT=$squid_port
  start_link "$work/link.port"
  NGINX_PORT=$saved_port
  proxy_url=$link_url
  server="http://127.0.0.1:$NGINX_PORT"
  echo "squid behind an emulated link on $proxy_url (round trip $rtt ms, $rate Mbit/s shared), nginx on $server; $(nproc) cores"
else
  start_link "$work/link.port"
  proxy_url=""
  server=$link_url
  echo "nginx behind an emulated link on $server: round trip $rtt ms, $rate Mbit/s shared; $(nproc) cores"
fi
emulator_pid=$link_pid

# What the link of PID (port file PORT_FILE) has done so far: sets
# l_connections (accepted), l_bytes (carried downstream) and l_cuts.
link_stats() {
  local pid=$1 port_file=$2
  rm -f "$port_file.stats"
  kill -USR1 "$pid"
  for _ in $(seq 100); do [ -s "$port_file.stats" ] && break; sleep 0.02; done
  l_connections=$(awk '$1 == "connections" { print $2 }' "$port_file.stats")
  l_bytes=$(awk '$1 == "bytes" { print $2 }' "$port_file.stats")
  l_cuts=$(awk '$1 == "cuts" { print $2 }' "$port_file.stats")
}
# Connections the main link has accepted so far.
link_connections() {
  link_stats "$emulator_pid" "$work/link.port"
  echo "$l_connections"
}

results=()
scenario() {
  local name=$1 key=$2 release=$3 expect=$4
  local base="$server/$key" pairs="$work/pairs-$key"
  bench_publish "$key" "$release"
  local served
  served=$(find "$docroot/$key" -name '*.html' -printf '%s\n' | awk '{ s += $1 } END { print s }')

  # The updater, from a fresh installation.
  local install="$work/install" c0 c1 start end u_wall u_conn u_rss
  bench_new_install "$install" "$base"
  [ -n "$proxy_url" ] && printf '%s\r\n' "$proxy_url" >"$install/AutoUpdate.proxy"
  sync
  c0=$(link_connections)
  start=$(now)
  bench_updater "$install" /usr/bin/time -f '%M' -o "$work/u.time" ./client-updater >/dev/null 2>"$work/u-$key.log"
  end=$(now)
  c1=$(link_connections)
  u_wall=$(elapsed "$start" "$end"); u_conn=$((c1 - c0))
  u_rss=$(awk '{printf "%.1f", $1 / 1024}' "$work/u.time")
  grep -q 'message: ' "$work/u-$key.log" && die "($key) the updater reported a failure: $(grep 'message: ' "$work/u-$key.log")"
  grep -qx "status: 检测到 $expect个新文件！" "$work/u-$key.log" || die "($key) unexpected status lines: $(head -3 "$work/u-$key.log")"
  "${helper[@]}" same-files "$release" "$install" || die "($key) installation differs from the release"
  local u_ahead
  u_ahead=$(grep -ac ' pipelined ' "$install/AutoUpdate.log")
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
  curl -sf --no-progress-meter --parallel --parallel-max 3 ${proxy_url:+-x "$proxy_url"} -K "$work/curl-$key.config" ||
    die "($key) curl failed"
  "${helper[@]}" inflate "$pairs" "$ref/out" || die "($key) inflating failed"
  end=$(now)
  c1=$(link_connections)
  r_wall=$(elapsed "$start" "$end"); r_conn=$((c1 - c0))
  rm -rf "$ref"

  local limit
  limit=$(awk -v b="$served" -v r="$rate" -v t="$rtt" 'BEGIN { printf "%.3f", b * 8 / (r * 1e6) + 4 * t / 1000 }')
  echo "  $name: served $((served / 1024)) KiB; updater $u_wall s ($u_conn connections, $u_ahead answers to requests sent ahead, max RSS $u_rss MiB);" \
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

resume_lines=()
if [[ ",$only," == *,resume,* ]]; then
  echo "== resume: one new file of 64 MiB, its first response cut after $cut of its body"
  release="$work/release-resume"
  "${helper[@]}" big "$release" $((64 * 1024 * 1024))
  bench_publish resume "$release"
  name=$("${helper[@]}" url-name big/large.bin)
  transfer=$(stat -c %s "$docroot/resume/big\\large.bin.html")
  served=$(find "$docroot/resume" -name '*.html' -printf '%s\n' | awk '{ s += $1 } END { print s }')
  limit=$(awk -v b="$served" -v r="$rate" -v t="$rtt" 'BEGIN { printf "%.3f", b * 8 / (r * 1e6) + 4 * t / 1000 }')
  # Bytes carried over the transfer file's size, the part after the cut,
  # and wall time over the limit.
  resume_line() {
    resume_lines+=("$(printf '%-30s %9s %9s %6s %10s %8s %6s %6s' "$1" "$2" "$limit" \
      "$(awk -v u="$2" -v l="$limit" 'BEGIN { printf "%.2f", u / l }')" "$3" \
      "$(awk -v b="$3" -v t="$transfer" 'BEGIN { printf "%.2f", b / t }')" \
      "$(awk -v b="$3" -v t="$transfer" -v c="$cut" 'BEGIN { printf "%.2f", (b - int(t * c)) / t }')" "$4")")
  }

  # The updater, through a cutting link of its own.
  start_link "$work/cut-u.port" --cut-target "/resume/$name" --cut-fraction "$cut"
  install="$work/install"
  bench_new_install "$install" "$link_url/resume"
  sync
  link_stats "$link_pid" "$work/cut-u.port"; b0=$l_bytes
  start=$(now)
  bench_updater "$install" /usr/bin/time -f '%M' -o "$work/u.time" ./client-updater >/dev/null 2>"$work/u-resume.log"
  end=$(now)
  link_stats "$link_pid" "$work/cut-u.port"
  u_wall=$(elapsed "$start" "$end") u_bytes=$((l_bytes - b0)) u_cuts=$l_cuts u_conn=$l_connections
  kill "$link_pid"; wait "$link_pid" 2>/dev/null
  grep -q 'message: ' "$work/u-resume.log" && die "(resume) the updater reported a failure: $(grep 'message: ' "$work/u-resume.log")"
  "${helper[@]}" same-files "$release" "$install" || die "(resume) installation differs from the release"
  [ -f "$install/AutoUpdate.log" ] && grep -a 'big' "$install/AutoUpdate.log" | sed 's/^/    log: /'
  rm -rf "$install"
  [ "$u_cuts" = 1 ] || echo "  (resume) warning: the link made $u_cuts cuts in the updater's run, not 1"
  resume_line "updater" "$u_wall" "$u_bytes" "$u_conn"

  # curl through another cutting link: when the first transfer ends short,
  # the same command again resumes into the output file (curl --retry
  # would truncate it and start from zero); then one inflating process.
  start_link "$work/cut-c.port" --cut-target "/resume/$name" --cut-fraction "$cut"
  ref="$work/ref"
  mkdir -p "$ref/z"
  echo "$ref/z/0.z $link_url/resume/$name" >"$work/pairs-resume"
  sync
  link_stats "$link_pid" "$work/cut-c.port"; b0=$l_bytes
  start=$(now)
  fetch=(curl -sf --no-progress-meter --continue-at - -o "$ref/z/0.z" "$link_url/resume/$name")
  "${fetch[@]}" || "${fetch[@]}" || die "(resume) curl failed twice"
  "${helper[@]}" inflate "$work/pairs-resume" "$ref/out" || die "(resume) inflating failed"
  end=$(now)
  link_stats "$link_pid" "$work/cut-c.port"
  r_wall=$(elapsed "$start" "$end") r_bytes=$((l_bytes - b0)) r_cuts=$l_cuts r_conn=$l_connections
  kill "$link_pid"; wait "$link_pid" 2>/dev/null
  cmp -s "$ref/out/0" "$release/big/large.bin" || die "(resume) curl's file, inflated, differs from the release"
  [ "$r_cuts" = 1 ] || echo "  (resume) warning: the link made $r_cuts cuts in curl's run, not 1"
  resume_line "curl -C -, again -C -, inflate" "$r_wall" "$r_bytes" "$r_conn"
  rm -rf "$ref" "$release" "$docroot/resume"
  echo "  resume: transfer file $transfer bytes; updater carried $u_bytes bytes in $u_wall s;" \
    "curl carried $r_bytes bytes in $r_wall s; link limit $limit s"
fi

flaky_lines=()
if [[ ",$only," == *,flaky,* ]]; then
  echo "== flaky: 300 files of mixed sizes, a link that resets a connection every $reset_mib MiB"
  release="$work/release-flaky"
  "${helper[@]}" typical "$release" 300
  bench_publish flaky "$release"
  # flaky_run LABEL [EMULATOR OPTIONS...]: fresh installation, up to $runs
  # runs until one reports no failure; the wall time of them all.
  flaky_run() {
    local label=$1; shift
    rm -f "$work/flaky.port" "$work/flaky.port.stats"
    start_link "$work/flaky.port" "$@"
    local install="$work/install" n=0 done=0 start end resets
    bench_new_install "$install" "$link_url/flaky"
    sync
    start=$(now)
    while [ $n -lt "$runs" ] && [ $done = 0 ]; do
      n=$((n + 1))
      bench_updater "$install" ./client-updater >/dev/null 2>"$work/u-flaky-$n.log"
      # Done once a run ends with every file of the release in place.
      "${helper[@]}" same-files "$release" "$install" >/dev/null 2>&1 && done=1
    done
    end=$(now)
    link_stats "$link_pid" "$work/flaky.port"
    resets=$(awk '$1 == "resets" { print $2 }' "$work/flaky.port.stats")
    kill "$link_pid"; wait "$link_pid" 2>/dev/null
    [ $done = 1 ] || echo "  (flaky) $label: not every file after $runs runs: $(grep -a 'message: ' "$work/u-flaky-$n.log")"
    f_wall=$(elapsed "$start" "$end") f_runs=$n f_resets=${resets:-0} f_done=$done
    f_continued=$(grep -ac 'continued-at=' "$install/AutoUpdate.log")
    f_second=$(grep -ac ' attempt=2 ' "$install/AutoUpdate.log")
    rm -rf "$install"
    flaky_lines+=("$(printf '%-26s %6s %6s %7s %9s %10s %9s' "$label" "$f_runs" "$f_done" "$f_resets" "$f_wall" \
      "$f_continued" "$f_second")")
  }
  flaky_run "no resets"
  base_wall=$f_wall
  flaky_run "reset every $reset_mib MiB" --reset-every-mib "$reset_mib"
  flaky_ratio=$(awk -v f="$f_wall" -v b="$base_wall" 'BEGIN { printf "%.2f", f / b }')
  rm -rf "$release" "$docroot/flaky"
fi

echo
echo "link: round trip $rtt ms, $rate Mbit/s${proxy_url:+; both clients through squid, the link between them and squid}"
if [ ${#flaky_lines[@]} -gt 0 ]; then
  printf '%-26s %6s %6s %7s %9s %10s %9s\n' "flaky (typical release)" "runs" "all" "resets" "wall s" "continued" "attempt=2"
  printf '%s\n' "${flaky_lines[@]}"
  echo "with resets / without: $flaky_ratio (goal: every file in one run, <= 1.1)"
fi
if [ ${#results[@]} -gt 0 ]; then
  echo "reference = one curl --parallel --parallel-max 3 (reused connections), then one inflating process"
  printf '%-24s %9s %11s %9s %9s %9s %7s %7s\n' "scenario" "updater s" "reference s" "limit s" "u/ref" "u/limit" \
    "u conn" "r conn"
  printf '%s\n' "${results[@]}"
  echo "goals: u/ref < 1 (ahead of the reference) where the reference is off the link's limit; u/limit <= 1.3 at 200 ms and <= 1.2 at 50 ms for typical; many and large no slower than before"
fi
if [ ${#resume_lines[@]} -gt 0 ]; then
  echo
  echo "resume: one 64 MiB file, the first response for it cut once after $cut of its body (the link closes both sides);"
  echo "carried = bytes the link carried downstream in the run (gate, catalogue, headers included) / transfer file size;"
  echo "again = the same less the bytes before the cut: what the retry cost;"
    echo "reference = curl --continue-at - and, when it ends short, the same command once more (it resumes), then one inflating process;"
  echo "limit = bytes served / bandwidth + 4 round trips"
  printf '%-30s %9s %9s %6s %10s %8s %6s %6s\n' "client" "wall s" "limit s" "/limit" "bytes" "carried" "again" "conn"
  printf '%s\n' "${resume_lines[@]}"
  echo "goal: again about $(awk -v c="$cut" 'BEGIN { printf "%.2f", 1 - c }') (only the missing part again; 1.00 = the whole file again)"
fi
