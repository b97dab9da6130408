#!/usr/bin/env bash
# Peak memory of the Linux client-updater (console presenter) against a
# hostile server on loopback (bench/hostile_server.py): a gate answer or a
# catalogue of SIZE bytes with or without a length, a catalogue that unpacks
# to SIZE zero bytes, and one of SIZE line breaks. Prints GNU time's maximum
# resident set size, the status shown and the run's end from the run log.
#
#   bench/hostile_bench.sh [--build DIR] [--mib N]      (default: build, 2048)
# Needs python3 and GNU time (/usr/bin/time).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build" mib=2048
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--mib N]" >&2; exit 2 ;;
  esac
done
updater="$build/client-updater"
[ -x "$updater" ] || { echo "missing $updater (build: ninja -C $build client-updater)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "missing GNU time (/usr/bin/time)" >&2; exit 1; }
size=$((mib * 1024 * 1024))

work=$(mktemp -d /tmp/hostile-bench-XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

run() {  # GATE CATALOGUE
  local run="$work/$1-$2"
  mkdir -p "$run"
  python3 "$root/bench/hostile_server.py" "$1" "$2" "$size" "$run/port" 2>"$run/server.log" &
  server=$!
  while [ ! -s "$run/port" ]; do sleep 0.1; done
  cp "$updater" "$run/client-updater"
  echo "http://127.0.0.1:$(cat "$run/port")/upd" >"$run/AutoUpdate.ini"
  # A lock folder of its own: another updater on this machine does not matter.
  (cd "$run" && XDG_RUNTIME_DIR="$run" UPDATER_UI=console /usr/bin/time -v ./client-updater >/dev/null 2>"$run/err")
  kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; server=""
  printf '%-18s max RSS %8s KiB  %s\n' "$1/$2" \
    "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$run/err")" \
    "$(grep -m1 '^status:' "$run/err")"
  grep -E ' (gate|catalogue) .*(failed|refused)| run-end ' "$run/AutoUpdate.log" | cut -d' ' -f5- | cut -c1-200 |
    sed 's/^/    /'
}

echo "hostile bodies of $mib MiB against $updater"
run endless small
run length small
run small endless
run small length
run small bomb
run small lines
