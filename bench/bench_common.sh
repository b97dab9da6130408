# shellcheck shell=bash
# shellcheck disable=SC2034 # sets variables the sourcing benchmark reads
# Sourced by the benchmarks that time the Linux client-updater (console
# presenter) against nginx on loopback: https_bench.sh, signed_bench.sh,
# transfer_bench.sh and wan_bench.sh. What they all set up the same way: the
# programs of a build, a work folder removed at the end, nginx serving a
# folder of it, fresh installations, and the runs of the updater.
#
#   bench_options USAGE VALUED FLAGS ARG...
#                                         the command line: "--NAME VALUE" for a
#                                         NAME in VALUED sets the variable NAME
#                                         (dashes as underscores), "--NAME" for
#                                         one in FLAGS sets it to 1; anything
#                                         else prints USAGE and exits 2
#   bench_use_build BUILD HINT [TOOL...]  sets updater and publish; exits 1
#                                         naming the first of them, the TOOLs
#                                         and nginx that is missing, with HINT
#   bench_begin NAME                      sets python, helper, work (under /tmp,
#                                         removed at the exit) and docroot;
#                                         die then prefixes NAME
#   bench_start_nginx                     nginx on docroot; sets server
#   bench_publish KEY RELEASE             publishes RELEASE into docroot/KEY
#   bench_new_install DIR BASE [ACCDB]    the updater and its AutoUpdate.ini in
#                                         DIR, and ACCDB.zsq holding ACCDB
#                                         (default BENCH; none when empty)
#   bench_updater DIR COMMAND...          runs COMMAND in DIR as a console run
#                                         of the updater
#   now, elapsed START END, median X...   the clock and the arithmetic
#
# Process ids added to bench_pids are stopped at the exit.

# shellcheck source=../tests/integration/local_nginx.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/integration/local_nginx.sh"

bench_pids=()

bench_options() {
  local usage=$1 valued=" $2 " flags=" $3 " name; shift 3
  while [ $# -gt 0 ]; do
    name=${1#--}
    if [[ $1 == --* && $name =~ ^[a-z][a-z-]*$ && $valued == *" $name "* ]]; then
      printf -v "${name//-/_}" '%s' "$2"; shift 2
    elif [[ $1 == --* && $name =~ ^[a-z][a-z-]*$ && $flags == *" $name "* ]]; then
      printf -v "${name//-/_}" 1; shift
    else
      echo "$usage" >&2; exit 2
    fi
  done
}

bench_use_build() {
  local build=$1 hint=$2 tool; shift 2
  updater="$build/client-updater"
  publish="$build/tools/updater-publish"
  for tool in "$updater" "$publish" "$@" "$NGINX_BIN"; do
    [ -x "$tool" ] || { echo "missing $tool ($hint)" >&2; exit 1; }
  done
}

bench_begin() {
  bench_name=$1
  # The interpreter itself, not a version manager's wrapper script, which
  # would add its own start-up to every reference run.
  python=$(python3 -c 'import sys; print(sys.executable)')
  helper=("$python" "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/transfer_bench.py")
  work=$(mktemp -d "/tmp/${bench_name//_/-}-XXXXXX")
  docroot="$work/docroot"
  trap bench_cleanup EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  # The updater's lock folder: private (0700) to this run, as its
  # XDG_RUNTIME_DIR would be.
  mkdir -p "$docroot" "$work/runtime"
  chmod 700 "$work/runtime"
}

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null; done
  local_nginx_stop
  rm -rf "$work"
}

die() { echo "$bench_name: $*" >&2; exit 1; }

bench_start_nginx() {
  local_nginx_start "$docroot" "$work/nginx" || die "nginx did not start"
  server="http://127.0.0.1:$NGINX_PORT"
}

bench_publish() {
  local key=$1 release=$2
  mkdir -p "$docroot/$key"
  "$publish" --layout linux "$release" "$docroot/$key" >/dev/null || die "publishing ($key)"
}

bench_new_install() {
  local install=$1 base=$2 accdb=${3-BENCH}
  mkdir -p "$install"
  cp "$updater" "$install/client-updater"
  printf '%s\r\n' "$base" >"$install/AutoUpdate.ini"
  if [ -n "$accdb" ]; then printf '%s' "$accdb" >"$install/ACCDB.zsq"; fi
}

bench_updater() {
  local install=$1; shift
  (cd "$install" && env UPDATER_UI=console XDG_RUNTIME_DIR="$work/runtime" "$@")
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
