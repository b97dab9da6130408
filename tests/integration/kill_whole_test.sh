#!/usr/bin/env bash
# kill -9 inside the install step of whole releases, at precise random
# moments, with no hook in the updater: strace's fault injection sends
# SIGKILL at the K-th rename, unlink, fsync, fdatasync or write of the thread
# that installs. Linux only.
#
# Releases signed with --whole take turns (old, new, old, ...), so that every
# file of the release is in the step. Each round:
#   1. the served release is staged by a run that cannot install it (FilesDB
#      read-only: the step refuses before anything moves), so that the killed
#      run downloads nothing and every call it makes is the install step's or
#      of the few before it, the same in every round;
#   2. the run to kill, under strace, killed at call K of the kind drawn;
#   3. a run whose server cannot be reached (127.0.0.1:1), so only its
#      start-up recovery does anything;
#   4. the check: every file of the release is the old release's or every
#      one the new release's (never a mix), no journal is left, and FilesDB
#      holds the served release's lines exactly when the files are new and is
#      unchanged when they are old; files undone stay staged for the next run.
# The kinds and their counts come from one traced run of the same step
# before the rounds: K is drawn over the installing thread's calls of the
# kind from the step's first (strace counts per thread), up to its last. strace
# injects only into calls it traces, so each killed run traces the one kind.
# Rounds go on for --seconds. At the end a normal run must install the new
# release and leave no temporary behind.
#
#   kill_whole_test.sh --publish UPDATER_PUBLISH --updater CLIENT_UPDATER [--seconds S]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=local_nginx.sh
source "$here/local_nginx.sh"

publish="" updater="" seconds=120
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

tmp=$(mktemp -d /tmp/updater-kill-whole-XXXXXX)
old="$tmp/old" new="$tmp/new" docroot="$tmp/docroot" install="$tmp/install"
cleanup() {
  local_nginx_stop
  if [ -n "${UPDATER_TEST_ARTIFACTS:-}" ] && [ -n "${failed:-}" ]; then
    mkdir -p "$UPDATER_TEST_ARTIFACTS" && cp -r "$tmp" "$UPDATER_TEST_ARTIFACTS/kill-whole" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
fail() { failed=1; echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$old" "$new" "$docroot" "$install" "$tmp/runtime"
chmod 700 "$tmp/runtime"
# 16 files of 1 to 24 KiB in four folders, one with a name outside ASCII;
# the new release changes every one.
python3 - "$old" "$new" <<'PY' || fail "making the releases"
import os, random, sys
folders = ["mod0", "mod1", "mod2/deep", "插件"]
for root, seed in ((sys.argv[1], 1), (sys.argv[2], 2)):
    rng = random.Random(seed)
    for i in range(16):
        path = os.path.join(root, folders[i % 4], "f%02d.dll" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randrange(1024, 24576)))
PY
nfiles=16
"$publish" --new-key "$tmp/release.pem" "$tmp/release.pub" >/dev/null || fail "making the key"
local_nginx_start "$docroot" "$tmp/nginx" || fail "starting nginx"
cp "$updater" "$install/"
cp "$tmp/release.pub" "$install/AutoUpdate.key"
printf 'A001' >"$install/ACCDB.zsq"
served_ini=$(printf 'http://127.0.0.1:%s\r\n' "$NGINX_PORT")
# Nothing listens on port 1 of loopback: the gate fails at once.
unreachable_ini=$(printf 'http://127.0.0.1:1\r\n')

# run SERVER [COMMAND PREFIX...]: one run of the updater in the installation.
run() {
  local ini=$1
  shift
  printf '%s' "$ini" >"$install/AutoUpdate.ini"
  (cd "$install" && UPDATER_UI=console XDG_RUNTIME_DIR="$tmp/runtime" exec timeout 300 \
    "$@" "$install/client-updater" >/dev/null 2>>"$tmp/runs.log")
}

publish_release() {
  "$publish" --layout linux --key "$tmp/release.pem" --whole "$1" "$docroot" >"$tmp/publish.log" 2>&1 ||
    { cat "$tmp/publish.log"; fail "publishing $1"; }
}

# Stages the served release without installing it: the step refuses a
# read-only FilesDB before anything moves. With "reused": every file must
# already be staged (after an undone step), none fetched again.
stage() {
  local logged added
  logged=$(stat -c %s "$install/AutoUpdate.log")
  chmod a-w "$install/FilesDB"
  run "$served_ini"
  chmod u+w "$install/FilesDB"
  # Read whole first: grep -q leaving a pipe early would fail the pipeline
  # (pipefail) whenever the writer is still writing.
  added=$(tail -c +$((logged + 1)) "$install/AutoUpdate.log")
  grep -q "install step failed.*FilesDB is in use or read-only" <<<"$added" ||
    { printf '%s\n' "$added" >&2; fail "the staging run did not stop at the install step"; }
  [ "$(($(wc -l <"$install/FilesDB.stage") - 1))" -eq "$nfiles" ] || fail "not every file staged: $(cat "$install/FilesDB.stage")"
  if [ "${1:-}" = reused ]; then
    grep -q "staged before=$nfiles dropped=0 to fetch=0" <<<"$added" ||
      fail "the files staged before the undone step were not taken again"
  fi
}

# check WHEN SERVED STATE_FILE: the installation is wholly one release;
# writes "old" or "new" (which of the two the files are) to STATE_FILE.
check() {
  python3 - "$old" "$new" "$install" "$docroot" "$tmp/filesdb.before" "$1" "$2" "$3" <<'PY'
import os, sys, zlib
old, new, install, docroot, before, when, served_dir, state_file = sys.argv[1:]
served_kind = "old" if served_dir == old else "new"
faults = []
served = sorted(l for l in zlib.decompress(open(os.path.join(docroot, "SFilesDB.rer.html"), "rb").read()).split(b"\r\n") if l)
holds = {}
for folder, _, names in os.walk(old):
    for name in names:
        rel = os.path.relpath(os.path.join(folder, name), old)
        mine = os.path.join(install, rel)
        data = open(mine, "rb").read() if os.path.exists(mine) else None
        if data == open(os.path.join(old, rel), "rb").read():
            holds[rel] = "old"
        elif data == open(os.path.join(new, rel), "rb").read():
            holds[rel] = "new"
        else:
            holds[rel] = "missing" if data is None else "foreign"
kinds = set(holds.values())
if len(kinds) != 1 or kinds - {"old", "new"}:
    faults.append("not one release: " + ", ".join("%s=%s" % kv for kv in sorted(holds.items())))
if os.path.exists(os.path.join(install, "FilesDB.journal")):
    faults.append("the journal is left")
db = open(os.path.join(install, "FilesDB"), "rb").read()
if kinds == {served_kind}:
    lines = sorted(l for l in db.split(b"\r\n") if l)
    if lines != served or not db.endswith(b"\r\n"):
        faults.append("the files are the served release's, FilesDB is not its lines: %r" % db[:300])
elif len(kinds) == 1:
    if db != open(before, "rb").read():
        faults.append("the files are the release installed before, FilesDB changed: %r" % db[:300])
for fault in faults:
    print("FAIL (%s): %s" % (when, fault), file=sys.stderr)
if not faults:
    open(state_file, "w").write(kinds.pop())
sys.exit(1 if faults else 0)
PY
}

# What the killed run left, before the recovery: for the tally.
left_state() {
  if [ -f "$install/FilesDB.journal" ]; then
    if tail -c 10 "$install/FilesDB.journal" | grep -q '^committed$'; then echo "committed-journal"; else echo "journal"; fi
  else
    echo "no-journal"
  fi
}

publish_release "$old"
run "$served_ini" || fail "the first run ended with $?"
cp "$install/FilesDB" "$tmp/filesdb.before"
check "old release installed" "$old" "$tmp/state" || fail "after the first run"
[ "$(cat "$tmp/state")" = old ] || fail "the first run did not install the old release"

# The count: the same step as the rounds', traced to the end.
calls=rename,unlink,fsync,fdatasync,write
publish_release "$new"
stage
cp "$install/FilesDB" "$tmp/filesdb.before"
run "$served_ini" strace -f -qq -o "$tmp/count.txt" -e trace=$calls || fail "the counted run ended with $?"
check "after the counted run" "$new" "$tmp/state" || fail "after the counted run"
[ "$(cat "$tmp/state")" = new ] || fail "the counted run did not install the new release"
# Per call kind: how many the installing thread (the one that renames onto
# FilesDB.journal) made in all and before the step (its first removal of a
# reserved backup name), and the most any other thread made.
declare -A count=() first=()
while read -r kind n before others; do
  count[$kind]=$n
  first[$kind]=$((before + 1))
  echo "counted: $kind: $n, the step's from #$((before + 1)) (at most $others in another thread)"
  [ "$others" -lt "${first[$kind]}" ] || echo "note: another thread makes as many $kind calls; its K-th may come first"
done < <(python3 - "$tmp/count.txt" "$calls" <<'PY'
import collections, re, sys
lines = []
for line in open(sys.argv[1]):
    m = re.match(r"(\d+)\s+(\w+)\((.*)", line)
    if m:
        lines.append(m.groups())
installer = next((tid for tid, name, rest in lines if name == "rename" and 'FilesDB.journal"' in rest), None)
if installer is None:
    sys.exit("no rename onto FilesDB.journal in the counted run")
step = next(i for i, (tid, name, rest) in enumerate(lines)
            if tid == installer and name == "unlink" and re.search(r'/~rer[^/"]*"', rest))
for kind in sys.argv[2].split(","):
    mine = [i for i, (tid, name, _) in enumerate(lines) if tid == installer and name == kind]
    others = collections.Counter(tid for tid, name, _ in lines if name == kind and tid != installer)
    print(kind, len(mine), sum(1 for i in mine if i < step), max(others.values(), default=0))
PY
)
[ "${count[rename]:-0}" -gt 0 ] || fail "the counted run made no renames"

declare -A outcome=()
IFS=, read -r -a kinds <<<"$calls"
rounds=0 kills=0
deadline=$((SECONDS + seconds))
while [ $SECONDS -lt $deadline ]; do
  rounds=$((rounds + 1))
  state=$(cat "$tmp/state")
  [ "$state" = old ] && served="$new" || served="$old"
  publish_release "$served"
  stage "${reuse:-}"
  reuse=""
  cp "$install/FilesDB" "$tmp/filesdb.before"
  kind=${kinds[RANDOM % ${#kinds[@]}]}
  k=$((first[$kind] + RANDOM % (count[$kind] - first[$kind] + 1)))
  # In the background: the shell says nothing of a job it waits for.
  run "$served_ini" strace -f -qq -o /dev/null -e trace="$kind" -e inject="$kind":signal=KILL:when=$k 2>/dev/null &
  wait $!
  rc=$?
  if [ $rc -eq 137 ]; then
    kills=$((kills + 1))
    left=$(left_state)
  elif [ $rc -eq 0 ]; then
    left="not-killed"
  else
    fail "round $rounds ($kind #$k): the run ended with $rc"
  fi
  run "$unreachable_ini"
  check "round $rounds, killed at $kind #$k ($left)" "$served" "$tmp/state" || fail "round $rounds"
  now=$(cat "$tmp/state")
  key="$left -> $([ "$now" = "$state" ] && echo undone || echo installed)"
  outcome[$key]=$((${outcome[$key]:-0} + 1))
  echo "round $rounds: $kind #$k of ${count[$kind]}: $key"
  if [ "$now" = "$state" ]; then
    # Undone: every new file is still staged, and the next round's run takes
  # them (the same release is served again).
    if [ ! -f "$install/FilesDB.stage" ] || [ "$(($(wc -l <"$install/FilesDB.stage") - 1))" -ne "$nfiles" ]; then
      fail "round $rounds: undone, but the staged files are not all listed"
    fi
    reuse=reused
  fi
done

# A normal run to the end: the new release, and no temporary left.
if [ "$(cat "$tmp/state")" = new ]; then
  publish_release "$old"
  run "$served_ini" || fail "the run back to the old release ended with $?"
  cp "$install/FilesDB" "$tmp/filesdb.before"
  check "back to the old release" "$old" "$tmp/state" || fail "after the run back to the old release"
  [ "$(cat "$tmp/state")" = old ] || fail "not back to the old release"
fi
publish_release "$new"
run "$served_ini" || fail "the last run ended with $?"
check "after the last run" "$new" "$tmp/state" || fail "after the last run"
[ "$(cat "$tmp/state")" = new ] || fail "the last run did not install the new release"
left=$(cd "$install" && find . -name '~rer*' -o -name 'FilesDB.stage' -o -name 'FilesDB.journal')
[ -z "$left" ] || fail "left after the last run: $left"
for key in "${!outcome[@]}"; do echo "outcome: $key: ${outcome[$key]}"; done | sort
echo "passed ($rounds rounds, $kills kills)"
