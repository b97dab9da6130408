#!/usr/bin/env bash
# A full update against nginx: publish a release made here, serve it, update
# an empty installation folder, run again (nothing new), republish with one
# file changed and update once more. Drives the Linux client-updater, or the
# Windows client-updater.exe under Wine.
#
#   nginx_update_test.sh --publish UPDATER_PUBLISH --updater CLIENT_UPDATER
#   nginx_update_test.sh --publish UPDATER_PUBLISH --windows-build DIR --wine-run WINE_RUN_SH
#
# With --windows-build empty, the folder comes from UPDATER_WINDOWS_BUILD_DIR;
# without a client-updater.exe there the test is skipped (exit code 77).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=local_nginx.sh
source "$here/local_nginx.sh"

publish="" updater="" windows_build="" wine_run="" windows=0
while [ $# -gt 0 ]; do
  case $1 in
    --publish) publish=$2; shift 2 ;;
    --updater) updater=$2; shift 2 ;;
    --windows-build) windows_build=$2; windows=1; shift 2 ;;
    --wine-run) wine_run=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ "$windows" = 1 ]; then
  windows_build=${windows_build:-${UPDATER_WINDOWS_BUILD_DIR:-}}
  if [ -z "$windows_build" ]; then
    echo "skipped: no Windows build (set UPDATER_WINDOWS_BUILD_DIR)"; exit 77
  fi
  updater="$windows_build/client-updater.exe"
  if [ ! -f "$updater" ]; then echo "skipped: $updater does not exist"; exit 77; fi
  if ! command -v wine >/dev/null; then echo "skipped: wine is not installed"; exit 77; fi
fi
absolute() { [ -z "$1" ] || echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
publish=$(absolute "$publish") updater=$(absolute "$updater") wine_run=$(absolute "$wine_run")
[ -x "$publish" ] || { echo "FAIL: no publishing tool at $publish" >&2; exit 1; }
[ -f "$updater" ] || { echo "FAIL: no updater at $updater" >&2; exit 1; }
[ -x "$NGINX_BIN" ] || { echo "FAIL: $NGINX_BIN missing (scripts/setup.sh installs nginx)" >&2; exit 1; }

# Under /tmp: Wine sees it as Z:\tmp\...
tmp=$(mktemp -d /tmp/updater-nginx-XXXXXX)
release="$tmp/release" docroot="$tmp/docroot" install="$tmp/install"
checks=(python3 "$here/update_checks.py")
failed=0

link_pid=""
cleanup() {
  [ -n "$link_pid" ] && kill "$link_pid" 2>/dev/null
  local_nginx_stop
  if [ "$failed" != 0 ]; then
    for f in "$tmp"/run*.log "$tmp/nginx/error.log" "$tmp/nginx/access.log"; do
      [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
    done
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

fail() {
  echo "FAIL: $*" >&2
  failed=1
  exit 1
}

run_updater() {
  local log=$1 code
  if [ "$windows" = 1 ]; then
    # The batch file of the hand-off is looked up in the current folder.
    (cd "$install" && UPDATER_UI=console timeout 600 "$wine_run" "$install/client-updater.exe" >/dev/null 2>"$log")
  else
    # A lock folder of our own: updaters of other tests never meet this one.
    (cd "$install" && UPDATER_UI=console XDG_RUNTIME_DIR="$tmp/runtime" timeout 300 \
      "$install/client-updater" >/dev/null 2>"$log")
  fi
  code=$?
  [ "$code" = 0 ] || fail "the updater ended with exit code $code (log $log)"
}

access_offset() { stat -c %s "$NGINX_ACCESS_LOG"; }

mkdir -p "$release" "$docroot" "$install" "$tmp/runtime"
chmod 700 "$tmp/runtime"
"${checks[@]}" make-release "$release" || fail "making the release"
"$publish" --layout linux "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing"; }
local_nginx_start "$docroot" "$tmp/nginx" || fail "starting nginx"
echo "nginx on 127.0.0.1:$NGINX_PORT"
"${checks[@]}" check-served --release "$release" --docroot "$docroot" --port "$NGINX_PORT" ||
  fail "nginx does not serve the published release under the updater's URLs"

cp "$updater" "$install/"
printf 'http://127.0.0.1:%s\r\n' "$NGINX_PORT" >"$install/AutoUpdate.ini"
printf 'A001' >"$install/ACCDB.zsq"

check_run() {
  local mode=$1 log=$2 offset=$3; shift 3
  "${checks[@]}" check-run --mode "$mode" --release "$release" --docroot "$docroot" --install "$install" \
    --log "$log" --access-log "$NGINX_ACCESS_LOG" --access-offset "$offset" "$@" ||
    fail "$mode run (log $log)"
}

echo "== first run: every file is new"
offset=$(access_offset)
run_updater "$tmp/run1.log"
check_run first "$tmp/run1.log" "$offset"
cp "$install/FilesDB" "$tmp/FilesDB.1"

echo "== second run: nothing new"
offset=$(access_offset)
run_updater "$tmp/run2.log"
check_run nothing "$tmp/run2.log" "$offset" --filesdb-before "$tmp/FilesDB.1"

echo "== one file changed and republished"
changed="插件/报表.dll"
"${checks[@]}" change "$release" "$changed" || fail "changing $changed"
"$publish" --layout linux "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "republishing"; }
offset=$(access_offset)
run_updater "$tmp/run3.log"
check_run changed "$tmp/run3.log" "$offset" --filesdb-before "$tmp/FilesDB.1" --changed "$changed"

# Signed releases: a new installation that holds key A, then a release that
# carries key B as AutoUpdate.key (signed with A), then a release signed with
# B; the rotation release replayed afterwards is refused.
status_of() { sed -n 's/^status: //p' "$1"; }
same_as_release() {
  local file
  while IFS= read -r -d '' file; do
    cmp -s "$file" "$install/${file#"$release"/}" || fail "$1: ${file#"$release"/} differs from the release"
  done < <(find "$release" -type f -print0)
}
echo "== signed: a release signed with key A"
"$publish" --new-key "$tmp/a.pem" "$tmp/a.pub" >/dev/null || fail "key A"
"$publish" --new-key "$tmp/b.pem" "$tmp/b.pub" >/dev/null || fail "key B"
rm -rf "$docroot"/* "$install"/*
cp "$updater" "$install/"
printf 'http://127.0.0.1:%s\r\n' "$NGINX_PORT" >"$install/AutoUpdate.ini"
cp "$tmp/a.pub" "$install/AutoUpdate.key"
"$publish" --layout linux --key "$tmp/a.pem" "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing signed"; }
run_updater "$tmp/run4.log"
grep -q '^message: ' "$tmp/run4.log" && fail "signed run reported a failure (log $tmp/run4.log)"
same_as_release "signed run"
grep -q ' release verified: ' "$install/AutoUpdate.log" || fail "signed run: no verification in the run log"

echo "== signed: key rotation through a release signed with key A"
cp "$tmp/b.pub" "$release/AutoUpdate.key"
"$publish" --layout linux --key "$tmp/a.pem" "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing the rotation"; }
cp -a "$docroot" "$tmp/docroot-rotation"
run_updater "$tmp/run5.log"
grep -q '^message: ' "$tmp/run5.log" && fail "rotation run reported a failure (log $tmp/run5.log)"
cmp -s "$install/AutoUpdate.key" "$tmp/b.pub" || fail "rotation run: AutoUpdate.key is not key B"

echo "== signed: the next release signed with key B"
"${checks[@]}" change "$release" "$changed" || fail "changing $changed"
"$publish" --layout linux --key "$tmp/b.pem" "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing with key B"; }
run_updater "$tmp/run6.log"
grep -q '^message: ' "$tmp/run6.log" && fail "key B run reported a failure (log $tmp/run6.log)"
same_as_release "key B run"

echo "== signed: the rotation release replayed is refused, nothing changes"
cp "$install/FilesDB" "$tmp/FilesDB.6"
rm -rf "$docroot"/*; cp -a "$tmp/docroot-rotation"/. "$docroot"/
run_updater "$tmp/run7.log"
[ "$(status_of "$tmp/run7.log")" = "更新数据校验失败!" ] || fail "replay: status $(status_of "$tmp/run7.log")"
cmp -s "$install/FilesDB" "$tmp/FilesDB.6" || fail "replay: FilesDB changed"
same_as_release "after the replay"

# A download cut half-way resumes with a Range request that nginx answers
# with 206, guarded by its ETag, and the signed hash covers both answers. A
# proxy on 127.0.0.1 (the benchmarks' link emulator, with no delay) cuts the
# first answer for the file once.
echo "== signed: a file cut half-way is resumed from where it stopped"
mkdir -p "$release/big"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$release/big/resume.bin"
"$publish" --layout linux --key "$tmp/b.pem" "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing the large file"; }
python3 "$here/../../bench/link_emulator.py" --upstream "127.0.0.1:$NGINX_PORT" --rtt-ms 0 --rate-mbit 1000 \
  --cut-target "/big%5Cresume.bin.html" --cut-fraction 0.5 --port-file "$tmp/link.port" </dev/null &
link_pid=$!
for _ in $(seq 100); do [ -s "$tmp/link.port" ] && break; sleep 0.05; done
[ -s "$tmp/link.port" ] || fail "the cutting proxy did not start"
printf 'http://127.0.0.1:%s\r\n' "$(cat "$tmp/link.port")" >"$install/AutoUpdate.ini"
offset=$(access_offset)
run_updater "$tmp/run8.log"
kill "$link_pid" 2>/dev/null; wait "$link_pid" 2>/dev/null
grep -q '^message: ' "$tmp/run8.log" && fail "resume run reported a failure (log $tmp/run8.log)"
same_as_release "resume run"
grep -q 'big\\resume.bin attempt=1 .* kept=[1-9][0-9]* .*failed: request: ' "$install/AutoUpdate.log" ||
  fail "resume run: the first attempt was not cut and kept (run log: $(grep resume.bin "$install/AutoUpdate.log"))"
grep -q 'big\\resume.bin attempt=2 .* status=206 .* resumed-at=[1-9][0-9]* .*installed' "$install/AutoUpdate.log" ||
  fail "resume run: the second attempt did not resume (run log: $(grep resume.bin "$install/AutoUpdate.log"))"
tail -c +$((offset + 1)) "$NGINX_ACCESS_LOG" | grep -q "GET /big%5Cresume.bin.html HTTP/1.1 206 " ||
  fail "resume run: nginx answered no range request"

# A new installation knows no accepted sequence: the installer ships the
# FilesDB.seq the tool wrote for its release, and the release before that
# one is refused while the current one is taken.
echo "== signed: a new installation with the tool's FilesDB.seq refuses the release before its own"
cp -a "$docroot" "$tmp/docroot-older"
"${checks[@]}" change "$release" "$changed" || fail "changing $changed"
mkdir -p "$tmp/installer"
"$publish" --layout linux --key "$tmp/b.pem" --sequence-file "$tmp/installer/FilesDB.seq" "$release" "$docroot" \
  >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing with a sequence file"; }
cp -a "$docroot" "$tmp/docroot-current"
install="$tmp/install-new"
mkdir -p "$install"
cp "$updater" "$install/"
printf 'http://127.0.0.1:%s\r\n' "$NGINX_PORT" >"$install/AutoUpdate.ini"
cp "$tmp/b.pub" "$install/AutoUpdate.key"
cp "$tmp/installer/FilesDB.seq" "$install/FilesDB.seq"
rm -rf "$docroot"/*; cp -a "$tmp/docroot-older"/. "$docroot"/
run_updater "$tmp/run9.log"
[ "$(status_of "$tmp/run9.log")" = "更新数据校验失败!" ] || fail "older release: status $(status_of "$tmp/run9.log")"
grep -q 'an older release replayed' "$install/AutoUpdate.log" || fail "older release: no replay in the run log"
[ -e "$install/FilesDB" ] && fail "older release: FilesDB written"
cmp -s "$install/FilesDB.seq" "$tmp/installer/FilesDB.seq" || fail "older release: FilesDB.seq changed"
rm -rf "$docroot"/*; cp -a "$tmp/docroot-current"/. "$docroot"/
run_updater "$tmp/run10.log"
grep -q '^message: ' "$tmp/run10.log" && fail "current release run reported a failure (log $tmp/run10.log)"
same_as_release "current release run"
cmp -s "$install/FilesDB.seq" "$tmp/installer/FilesDB.seq" || fail "current release: FilesDB.seq is not the shipped one"

echo "passed"
