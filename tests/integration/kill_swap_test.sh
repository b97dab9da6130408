#!/usr/bin/env bash
# kill -9 inside the updater's swap of its own program, at precise random
# moments, with no hook in the updater: the release holds a newer build of
# client-updater (the same program with another version stamp) and one other
# file. The old run stages the new program and, at its end, starts it; the
# new program waits for the old one to end, renames itself over the program
# name, syncs the folder and records its line in FilesDB. strace -f follows
# the old run into the new program (its posix_spawn) and sends SIGKILL at the
# K-th rename, fsync or openat of the new program. Linux only.
#
# Each round starts from the old build under the name and FilesDB without the
# program's line:
#   1. the run to kill, under strace, killed at call K of the kind drawn;
#   2. the check: the program under the name is, byte for byte, the old build
#      or the new one, and runnable; FilesDB holds the new program's line only
#      when the new build is in place, and every other line as before;
#   3. a normal run (then its swap, if it starts one): it starts (its log
#      names the version of the build it found under the name), and leaves
#      the new build in place, FilesDB holding its line exactly once, and no
#      ~rer file in the installation.
# strace counts calls per thread: K is drawn from the new program's calls of
# the kind (in one traced run before the rounds) above the most that any
# thread of the old run makes, so that the K-th call is the new program's.
# A kind whose calls the old run makes as often is not drawn (write and
# fdatasync: the old run writes and syncs the staged program). Rounds go on
# for --seconds.
#
#   kill_swap_test.sh --publish UPDATER_PUBLISH --updater CLIENT_UPDATER [--seconds S]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=local_nginx.sh
source "$here/local_nginx.sh"

publish="" updater="" seconds=60
while [ $# -gt 0 ]; do
  case $1 in
    --publish) publish=$2; shift 2 ;;
    --updater) updater=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$publish" ] || { echo "FAIL: no publishing tool at $publish" >&2; exit 1; }
[ -x "$updater" ] || { echo "FAIL: no updater at $updater" >&2; exit 1; }
[ -x "$NGINX_BIN" ] || { echo "FAIL: $NGINX_BIN missing (scripts/setup.sh installs nginx)" >&2; exit 1; }
command -v strace >/dev/null || { echo "FAIL: strace missing (scripts/setup.sh installs it)" >&2; exit 1; }
command -v flock >/dev/null || { echo "FAIL: flock (util-linux) missing" >&2; exit 1; }

tmp=$(mktemp -d /tmp/updater-kill-swap-XXXXXX)
release="$tmp/release" docroot="$tmp/docroot" install="$tmp/install"
old_build="$tmp/old-build" new_build="$release/client-updater"
cleanup() {
  local_nginx_stop
  # A swap still running holds the instance lock: let it end before the
  # folder goes.
  [ -d "$tmp/runtime" ] && flock -w 60 "$tmp/runtime/ZEV_AV_OZO_DE3.lock" true 2>/dev/null
  if [ -n "${UPDATER_TEST_ARTIFACTS:-}" ] && [ -n "${failed:-}" ]; then
    mkdir -p "$UPDATER_TEST_ARTIFACTS" && cp -r "$tmp" "$UPDATER_TEST_ARTIFACTS/kill-swap" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
fail() {
  failed=1
  echo "FAIL: $*" >&2
  [ -f "$install/AutoUpdate.log" ] && { echo "--- the run log's end" >&2; tail -n 30 "$install/AutoUpdate.log" >&2; }
  exit 1
}

mkdir -p "$release/data" "$docroot" "$install" "$tmp/runtime"
chmod 700 "$tmp/runtime"
# The instance lock the updater takes in its runtime folder; a swap holds it
# until it ends.
lock="$tmp/runtime/ZEV_AV_OZO_DE3.lock"
cp "$updater" "$old_build"
cp "$updater" "$new_build"
# The newer build: the version stamp after its marker changed, NUL padded.
python3 - "$old_build" "$new_build" >"$tmp/versions" <<'PY' || fail "making the newer build"
import sys
marker, size = b"rer-updater-version:", 64
old = open(sys.argv[1], "rb").read()
if old.count(marker) != 1:
    sys.exit("the version stamp's marker is not in the program once")
at = old.index(marker) + len(marker)
version = old[at:at + size - len(marker)].split(b"\0")[0]
newer = version[:-1] + (b"9" if version[-1:] != b"9" else b"8")
data = bytearray(old)
data[at:at + size - len(marker)] = newer.ljust(size - len(marker), b"\0")
open(sys.argv[2], "wb").write(data)
print(version.decode(), newer.decode())
PY
read -r old_version new_version <"$tmp/versions"
python3 -c 'import os, sys; open(sys.argv[1], "wb").write(os.urandom(6000))' "$release/data/other.dll"
"$publish" --layout linux "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing"; }
local_nginx_start "$docroot" "$tmp/nginx" || fail "starting nginx"
cp "$old_build" "$install/client-updater"
printf 'http://127.0.0.1:%s\r\n' "$NGINX_PORT" >"$install/AutoUpdate.ini"
printf 'A001' >"$install/ACCDB.zsq"

# run [COMMAND PREFIX...]: one run of the updater in the installation; then
# waits for the swap it started, if any, to end (it holds the lock).
run() {
  (cd "$install" && UPDATER_UI=console XDG_RUNTIME_DIR="$tmp/runtime" exec timeout 300 \
    "$@" "$install/client-updater" >/dev/null 2>>"$tmp/runs.log")
  local rc=$?
  flock -w 120 "$lock" true || fail "a swap still holds the instance lock after 120 s"
  return $rc
}

# check WHEN MODE: MODE "killed": the program is one build or the other and
# FilesDB names the new line only with the new build in place; prints
# "old" or "new" and whether the line is recorded. MODE "done": the new build
# is in place, recorded once, and nothing of the swap is left.
check() {
  python3 - "$old_build" "$new_build" "$install" "$docroot" "$tmp/filesdb.base" "$1" "$2" <<'PY'
import os, stat, sys, zlib
old, new, install, docroot, base, when, mode = sys.argv[1:]
faults = []
served = [l for l in zlib.decompress(open(os.path.join(docroot, "SFilesDB.rer.html"), "rb").read()).split(b"\r\n") if l]
program_line = next(l for l in served if l.split(b"|", 1)[0] == b"client-updater")
program = os.path.join(install, "client-updater")
st = os.lstat(program) if os.path.lexists(program) else None
data = open(program, "rb").read() if st and stat.S_ISREG(st.st_mode) else None
build = "old" if data == open(old, "rb").read() else "new" if data == open(new, "rb").read() else None
if build is None:
    faults.append("client-updater is neither build: %s" % ("missing" if data is None else "%d bytes" % len(data)))
elif not st.st_mode & stat.S_IXUSR:
    faults.append("client-updater cannot be run: mode %o" % st.st_mode)
db = open(os.path.join(install, "FilesDB"), "rb").read()
if not db.endswith(b"\r\n"):
    faults.append("FilesDB ends inside a record: %r" % db[-40:])
lines = [l for l in db.split(b"\r\n") if l]
recorded = lines.count(program_line)
others = sorted(l for l in lines if l.split(b"|", 1)[0] != b"client-updater")
base_lines = sorted(l for l in open(base, "rb").read().split(b"\r\n") if l)
if others != base_lines:
    faults.append("FilesDB's other lines changed: %r" % others)
if recorded and build != "new":
    faults.append("FilesDB records the new program while the %s build is in place" % build)
if len(lines) != len(set(l.split(b"|", 1)[0] for l in lines)):
    faults.append("FilesDB holds a path twice: %r" % lines)
left = sorted(n for n in os.listdir(install) if n.startswith("~rer"))
if mode == "done":
    if build != "new":
        faults.append("the new build is not in place")
    if recorded != 1:
        faults.append("FilesDB records the new program %d times" % recorded)
    if left:
        faults.append("left in the installation: %s" % ", ".join(left))
for fault in faults:
    print("FAIL (%s): %s" % (when, fault), file=sys.stderr)
if faults:
    sys.exit(1)
print(" ".join([build, "recorded" if recorded else "unrecorded"] + (["+%d ~rer" % len(left)] if left else [])))
PY
}

# The first run installs the release and swaps; the base of every round is
# its FilesDB without the program's line.
run || fail "the first run ended with $?"
python3 - "$install/FilesDB" "$tmp/filesdb.base" <<'PY'
import sys
lines = [l for l in open(sys.argv[1], "rb").read().split(b"\r\n") if l and l.split(b"|", 1)[0] != b"client-updater"]
open(sys.argv[2], "wb").write(b"".join(l + b"\r\n" for l in lines))
PY
check "after the first run" done >/dev/null || fail "after the first run"

# Back to the old build, its line unrecorded: the swap is to do again.
reset() {
  cp "$old_build" "$install/client-updater.reset" && mv -f "$install/client-updater.reset" "$install/client-updater"
  cp "$tmp/filesdb.base" "$install/FilesDB"
}

# The count: one swap, traced to the end.
calls=rename,fsync,openat,write,fdatasync
reset
run strace -f -qq -o "$tmp/count.txt" -e trace="$calls,execve" || fail "the counted run ended with $?"
check "after the counted run" done >/dev/null || fail "after the counted run"
declare -A low=() high=()
kinds=()
while read -r kind mine others; do
  if [ "$mine" -gt "$others" ]; then
    low[$kind]=$((others + 1))
    high[$kind]=$mine
    kinds+=("$kind")
    echo "counted: $kind: the new program's #$((others + 1)) to #$mine are drawn (at most $others in a thread of the old run)"
  else
    echo "counted: $kind: not drawn: the new program makes $mine, a thread of the old run $others"
  fi
done < <(python3 - "$tmp/count.txt" "$calls" <<'PY'
import collections, re, sys
calls = collections.Counter()
successor = None
for line in open(sys.argv[1]):
    m = re.match(r"(\d+)\s+(\w+)\((.*)", line)
    if not m:
        continue
    tid, name, rest = m.groups()
    if name == "execve" and re.match(r'"[^"]*/~rer[0-9a-z]+"', rest) and "--rer-replace-self" in rest:
        successor = tid
    calls[tid, name] += 1
if successor is None:
    sys.exit("the counted run started no new program")
for kind in sys.argv[2].split(","):
    others = max((n for (tid, name), n in calls.items() if name == kind and tid != successor), default=0)
    print(kind, calls[successor, kind], others)
PY
)
[ -n "${low[rename]:-}" ] && [ -n "${low[fsync]:-}" ] || fail "the swap's renames and fsyncs cannot be aimed at"

declare -A outcome=()
rounds=0 kills=0
deadline=$((SECONDS + seconds))
while [ $SECONDS -lt $deadline ]; do
  rounds=$((rounds + 1))
  reset
  kind=${kinds[RANDOM % ${#kinds[@]}]}
  k=$((low[$kind] + RANDOM % (high[$kind] - low[$kind] + 1)))
  : >"$tmp/kill.txt"
  # In the background: the shell says nothing of a job it waits for.
  run strace -f -qq -o "$tmp/kill.txt" -e trace="$kind" -e inject="$kind":signal=KILL:when=$k 2>/dev/null &
  wait $!
  rc=$?
  if [ $rc -eq 137 ]; then
    # The old run's thread got there first (a kind whose count moved).
    how="old run killed"
  elif [ $rc -ne 0 ]; then
    fail "round $rounds ($kind #$k): the run ended with $rc"
  elif grep -q '+++ killed by SIGKILL +++' "$tmp/kill.txt"; then
    how="swap killed"
    kills=$((kills + 1))
  else
    how="not killed"
  fi
  left=$(check "round $rounds, $kind #$k ($how)" killed) || fail "round $rounds"
  # The next normal run: it starts as whichever build is in place.
  logged=$(stat -c %s "$install/AutoUpdate.log")
  run || fail "round $rounds: the run after the kill ended with $?"
  first=$(tail -c +$((logged + 1)) "$install/AutoUpdate.log" | grep -m1 ' main start ')
  case $left in
    old*) want=$old_version ;;
    *) want=$new_version ;;
  esac
  grep -q " start client-updater $want " <<<"$first" ||
    fail "round $rounds: the run after the kill did not start as version $want: $first"
  check "round $rounds, after the next run" done >/dev/null || fail "round $rounds"
  key="$how: $left"
  outcome[$key]=$((${outcome[$key]:-0} + 1))
  echo "round $rounds: $kind #$k: $key"
done
for key in "${!outcome[@]}"; do echo "outcome: $key: ${outcome[$key]}"; done | sort
[ "$kills" -gt 0 ] || fail "no round killed the swap"
echo "passed ($rounds rounds, $kills kills of the swap)"
