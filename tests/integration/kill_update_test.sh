#!/usr/bin/env bash
# kill -9 at random points of update runs against nginx, then a run to the
# end. After every kill each file of the installation is the old release's
# or the new one's, never a mix, and every FilesDB record names a file that
# holds the content it records. Linux only (a Windows process is not killed
# this way here).
#
#   kill_update_test.sh --publish UPDATER_PUBLISH --updater CLIENT_UPDATER [--kills N]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=local_nginx.sh
source "$here/local_nginx.sh"

publish="" updater="" kills=12
while [ $# -gt 0 ]; do
  case $1 in
    --publish) publish=$2; shift 2 ;;
    --updater) updater=$2; shift 2 ;;
    --kills) kills=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$publish" ] || { echo "FAIL: no publishing tool at $publish" >&2; exit 1; }
[ -x "$updater" ] || { echo "FAIL: no updater at $updater" >&2; exit 1; }
[ -x "$NGINX_BIN" ] || { echo "FAIL: $NGINX_BIN missing (scripts/setup.sh installs nginx)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/updater-kill-XXXXXX)
old="$tmp/old" new="$tmp/new" docroot="$tmp/docroot" install="$tmp/install"
cleanup() {
  local_nginx_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$old" "$new" "$docroot" "$install" "$tmp/runtime"
chmod 700 "$tmp/runtime"
# 240 files of 4 to 96 KiB in 12 new folders; the new release changes all.
python3 - "$old" "$new" <<'PY' || fail "making the releases"
import os, random, sys
for root, seed in ((sys.argv[1], 1), (sys.argv[2], 2)):
    rng = random.Random(seed)
    for i in range(240):
        path = os.path.join(root, "mod%02d" % (i % 12), "f%03d.dll" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randrange(4096, 98304)))
PY
local_nginx_start "$docroot" "$tmp/nginx" || fail "starting nginx"
cp "$updater" "$install/"
printf 'http://127.0.0.1:%s\r\n' "$NGINX_PORT" >"$install/AutoUpdate.ini"
printf 'A001' >"$install/ACCDB.zsq"

run() {
  (cd "$install" && UPDATER_UI=console XDG_RUNTIME_DIR="$tmp/runtime" exec timeout 300 \
    "$install/client-updater" >/dev/null 2>>"$tmp/runs.log")
}

# Old or new content per file; a record of the served catalogue's version
# names a file with the served release's content.
check() {
  python3 - "$old" "$new" "$install" "$docroot" "$1" "$2" <<'PY'
import os, sys, zlib
old, new, install, docroot, when, served = sys.argv[1:]
faults = []
versions = {}
for line in zlib.decompress(open(os.path.join(docroot, "SFilesDB.rer.html"), "rb").read()).split(b"\r\n"):
    if line:
        versions[line.split(b"|", 1)[0]] = line
for folder, _, names in os.walk(old):
    for name in names:
        rel = os.path.relpath(os.path.join(folder, name), old)
        mine = os.path.join(install, rel)
        if not os.path.exists(mine):
            continue
        data = open(mine, "rb").read()
        if data not in (open(os.path.join(old, rel), "rb").read(), open(os.path.join(new, rel), "rb").read()):
            faults.append("half-written or foreign content: " + rel)
db = os.path.join(install, "FilesDB")
if os.path.exists(db):
    raw = open(db, "rb").read()
    if raw and not raw.endswith(b"\r\n"):
        faults.append("FilesDB ends inside a record: %r" % raw[-40:])
    for line in raw.split(b"\r\n")[:-1]:
        key = line.split(b"|", 1)[0]
        if versions.get(key) != line:
            continue  # a record of the old release
        rel = key.decode("gbk").replace("\\", "/")
        mine = os.path.join(install, rel)
        if not os.path.exists(mine) or open(mine, "rb").read() != open(os.path.join(served, rel), "rb").read():
            faults.append("record without its file: %r" % line)
for fault in faults[:10]:
    print("FAIL (%s): %s" % (when, fault), file=sys.stderr)
sys.exit(1 if faults else 0)
PY
}

"$publish" --layout linux "$old" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing"; }
run || fail "the first run ended with $?"
check "old release installed" "$old" || fail "after the first run"
# Each killed run has every file to do: the releases take turns.
served="$old"
for ((i = 1; i <= kills; i++)); do
  [ "$served" = "$old" ] && served="$new" || served="$old"
  "$publish" --layout linux "$served" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "republishing"; }
  run &
  runner=$!
  # The runner execs timeout; the updater is its child.
  sleep "0.$(printf '%03d' $((RANDOM % 300 + 5)))"
  target=$(pgrep -P "$runner" | head -1)
  [ -n "$target" ] && kill -9 "$target" 2>/dev/null
  wait "$runner" 2>/dev/null
  check "after kill $i" "$served" || fail "after kill $i"
  echo "kill $i: $(cd "$served" && find . -type f -exec cmp -s {} "$install/{}" \; -print | wc -l) of 240 files new"
done
"$publish" --layout linux "$new" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "republishing"; }
run || fail "the last run ended with $?"
check "after the last run" "$new" || fail "after the last run"
for f in $(cd "$new" && find . -type f); do
  cmp -s "$new/$f" "$install/$f" || fail "not updated by the last run: $f"
done
echo "passed ($kills kills)"
