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
# shellcheck source=update_test_common.sh
source "$here/update_test_common.sh"

integration_options "$@"

[ "$windows" = 1 ] && integration_use_windows_build
publish=$(absolute "$publish") updater=$(absolute "$updater") wine_run=$(absolute "$wine_run")
integration_require_tools

integration_begin updater-nginx 'run*.log'
release="$tmp/release" docroot="$tmp/docroot" install="$tmp/install"

# A second server on the same root ends each connection after three requests.
NGINX_SHORT_KEEPALIVE=3
serve_release
echo "nginx on 127.0.0.1:$NGINX_PORT (and $NGINX_SHORT_PORT, three requests per connection)"
new_install "$install" "http://127.0.0.1:$NGINX_PORT" A001

echo "== first run: every file is new"
offset=$(access_offset)
run_updater "$install" "$tmp/run1.log"
check_run first "$tmp/run1.log" "$offset"
cp "$install/FilesDB" "$tmp/FilesDB.1"

echo "== second run: nothing new"
offset=$(access_offset)
run_updater "$install" "$tmp/run2.log"
check_run nothing "$tmp/run2.log" "$offset" --filesdb-before "$tmp/FilesDB.1"

echo "== one file changed and republished"
changed="插件/报表.dll"
"${checks[@]}" change "$release" "$changed" || fail "changing $changed"
"$publish" --layout linux "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "republishing"; }
offset=$(access_offset)
run_updater "$install" "$tmp/run3.log"
check_run changed "$tmp/run3.log" "$offset" --filesdb-before "$tmp/FilesDB.1" --changed "$changed"

# The workers send requests ahead on their kept connections; a server that
# ends a connection after three answers leaves the rest unanswered, and they go
# again on a new connection: nginx still answers each file once.
echo "== a server that ends each connection after three requests"
install_main=$install install="$tmp/install-short"
new_install "$install" "http://127.0.0.1:$NGINX_SHORT_PORT" A001
offset=$(access_offset)
run_updater "$install" "$tmp/run-short.log"
check_run first "$tmp/run-short.log" "$offset"
short_log=$(cat "$install/AutoUpdate.log")
grep -q ' pipelined ' <<<"$short_log" || fail "three requests per connection: no request went ahead; run log:"$'\n'"$short_log"
grep -q ' resent=1 ' <<<"$short_log" || fail "three requests per connection: nothing was sent again; run log:"$'\n'"$short_log"
grep -q ' failed: ' <<<"$short_log" && fail "three requests per connection: a failure; run log:"$'\n'"$short_log"
install=$install_main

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
rm -rf "$docroot"/*
new_install "$install" "http://127.0.0.1:$NGINX_PORT"
cp "$tmp/a.pub" "$install/AutoUpdate.key"
"$publish" --layout linux --key "$tmp/a.pem" "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing signed"; }
run_updater "$install" "$tmp/run4.log"
grep -q '^message: ' "$tmp/run4.log" && fail "signed run reported a failure (log $tmp/run4.log)"
same_as_release "signed run"
grep -q ' release verified: ' "$install/AutoUpdate.log" || fail "signed run: no verification in the run log"

echo "== signed: nothing new, asked only whether the document changed"
offset=$(access_offset)
run_updater "$install" "$tmp/run4b.log"
[ "$(status_of "$tmp/run4b.log")" = "检测到 0个新文件！" ] || fail "unchanged signed run: status $(status_of "$tmp/run4b.log")"
served=$(tail -c +"$((offset + 1))" "$NGINX_ACCESS_LOG" | cut -d' ' -f1-4)
[ "$served" = "$(printf '%s\n' 'GET /?ACCDB= HTTP/1.1 200' 'GET /SFilesDB.sig.html HTTP/1.1 206')" ] ||
  fail "unchanged signed run: nginx served $served"
grep -q ' kept catalogue used: ' "$install/AutoUpdate.log" || fail "unchanged signed run: the kept catalogue is not in the run log"
same_as_release "unchanged signed run"

echo "== signed: key rotation through a release signed with key A"
cp "$tmp/b.pub" "$release/AutoUpdate.key"
"$publish" --layout linux --key "$tmp/a.pem" "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing the rotation"; }
cp -a "$docroot" "$tmp/docroot-rotation"
run_updater "$install" "$tmp/run5.log"
grep -q '^message: ' "$tmp/run5.log" && fail "rotation run reported a failure (log $tmp/run5.log)"
cmp -s "$install/AutoUpdate.key" "$tmp/b.pub" || fail "rotation run: AutoUpdate.key is not key B"

echo "== signed: the next release signed with key B"
"${checks[@]}" change "$release" "$changed" || fail "changing $changed"
"$publish" --layout linux --key "$tmp/b.pem" "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing with key B"; }
run_updater "$install" "$tmp/run6.log"
grep -q '^message: ' "$tmp/run6.log" && fail "key B run reported a failure (log $tmp/run6.log)"
same_as_release "key B run"

echo "== signed: the rotation release replayed is refused, nothing changes"
cp "$install/FilesDB" "$tmp/FilesDB.6"
rm -rf "$docroot"/*; cp -a "$tmp/docroot-rotation"/. "$docroot"/
run_updater "$install" "$tmp/run7.log"
[ "$(status_of "$tmp/run7.log")" = "更新数据校验失败!" ] || fail "replay: status $(status_of "$tmp/run7.log")"
cmp -s "$install/FilesDB" "$tmp/FilesDB.6" || fail "replay: FilesDB changed"
same_as_release "after the replay"

# A download cut half-way goes on, within its first attempt, with a Range
# request that nginx answers with 206, guarded by its ETag, and the signed
# hash covers both answers. A proxy on 127.0.0.1 (the benchmarks' link
# emulator, with no delay) cuts the first answer for the file once.
echo "== signed: a file cut half-way is resumed from where it stopped"
mkdir -p "$release/big"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$release/big/resume.bin"
"$publish" --layout linux --key "$tmp/b.pem" "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing the large file"; }
python3 "$here/../../bench/link_emulator.py" --upstream "127.0.0.1:$NGINX_PORT" --rtt-ms 0 --rate-mbit 1000 \
  --cut-target "/big%5Cresume.bin.html" --cut-fraction 0.5 --port-file "$tmp/link.port" </dev/null &
link_pid=$!
integration_pids+=("$link_pid")
for _ in $(seq 100); do [ -s "$tmp/link.port" ] && break; sleep 0.05; done
[ -s "$tmp/link.port" ] || fail "the cutting proxy did not start"
printf 'http://127.0.0.1:%s\r\n' "$(cat "$tmp/link.port")" >"$install/AutoUpdate.ini"
offset=$(access_offset)
run_updater "$install" "$tmp/run8.log"
kill "$link_pid" 2>/dev/null; wait "$link_pid" 2>/dev/null
grep -q '^message: ' "$tmp/run8.log" && fail "resume run reported a failure (log $tmp/run8.log)"
same_as_release "resume run"
grep -q 'big\\resume.bin attempt=1 .* cut: .* kept=[1-9][0-9]*, continued' "$install/AutoUpdate.log" ||
  fail "resume run: the first attempt was not cut and kept (run log: $(grep resume.bin "$install/AutoUpdate.log"))"
grep -q 'big\\resume.bin attempt=1 .* status=206 .* continued-at=[1-9][0-9]* .*installed' "$install/AutoUpdate.log" ||
  fail "resume run: the attempt did not go on where it stopped (run log: $(grep resume.bin "$install/AutoUpdate.log"))"
grep -q 'big\\resume.bin attempt=2 ' "$install/AutoUpdate.log" &&
  fail "resume run: the cut used the second attempt (run log: $(grep resume.bin "$install/AutoUpdate.log"))"
grep -q "GET /big%5Cresume.bin.html HTTP/1.1 206 " < <(tail -c +$((offset + 1)) "$NGINX_ACCESS_LOG") ||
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
new_install "$install" "http://127.0.0.1:$NGINX_PORT"
cp "$tmp/b.pub" "$install/AutoUpdate.key"
cp "$tmp/installer/FilesDB.seq" "$install/FilesDB.seq"
rm -rf "$docroot"/*; cp -a "$tmp/docroot-older"/. "$docroot"/
run_updater "$install" "$tmp/run9.log"
[ "$(status_of "$tmp/run9.log")" = "更新数据校验失败!" ] || fail "older release: status $(status_of "$tmp/run9.log")"
grep -q 'an older release replayed' "$install/AutoUpdate.log" || fail "older release: no replay in the run log"
[ -e "$install/FilesDB" ] && fail "older release: FilesDB written"
cmp -s "$install/FilesDB.seq" "$tmp/installer/FilesDB.seq" || fail "older release: FilesDB.seq changed"
rm -rf "$docroot"/*; cp -a "$tmp/docroot-current"/. "$docroot"/
run_updater "$install" "$tmp/run10.log"
grep -q '^message: ' "$tmp/run10.log" && fail "current release run reported a failure (log $tmp/run10.log)"
same_as_release "current release run"
cmp -s "$install/FilesDB.seq" "$tmp/installer/FilesDB.seq" || fail "current release: FilesDB.seq is not the shipped one"

echo "passed"
