#!/usr/bin/env bash
# Releases installed whole, against nginx with the real publishing tool and
# updater. An installation of release 1 (signed) meets release 2, published
# with --whole:
#   1. it installs whole: every file new, FilesDB the new catalogue, nothing
#      staged or journaled left;
#   2. a file missing on the server: every file stays old, the message names
#      it, the arrived files stay staged; once it is back, the next run
#      fetches only that file;
#   3. a file held during the install step: every file put back old, the
#      staged files kept; once free, the next run installs them, fetching
#      nothing;
#   4. a small file system (tmpfs): refused before any download, for lack of
#      space, nothing written;
#   5. the same release unmarked installs file by file as ever, and clears
#      what a failed whole run staged;
#   6. a staged file whose bytes changed on disk (same size) is not
#      installed: it is fetched again;
#   7. install journals planted in the folder (moving the application, the
#      key, the settings, a file outside the release, a staged file with
#      other content, FilesDB marking what is not installed, another user's
#      journal) move nothing and are removed, the run goes on to install the
#      release; one naming a planted file as an old file set aside never puts
#      it in place; the journal a stopped step leaves is finished.
# Drives the Linux client-updater, or the Windows client-updater.exe under
# Wine.
#
#   whole_update_test.sh --publish UPDATER_PUBLISH --updater CLIENT_UPDATER
#   whole_update_test.sh --publish UPDATER_PUBLISH --windows-build DIR --wine-run WINE_RUN_SH
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=update_test_common.sh
source "$here/update_test_common.sh"

integration_options "$@"

# Case 4 mounts a tmpfs: as root directly, else in a user and mount
# namespace of our own.
mount_works() {
  local probe status
  probe=$(mktemp -d /tmp/updater-whole-probe-XXXXXX) || return 1
  mount -t tmpfs -o size=1m tmpfs "$probe" 2>/dev/null && umount "$probe"
  status=$?
  rmdir "$probe"
  return $status
}
if ! mount_works; then
  if [ -z "${UPDATER_WHOLE_TEST_UNSHARED:-}" ] && unshare -rm true 2>/dev/null; then
    echo "mount refused: the test runs in a user and mount namespace (unshare -rm)"
    exec env UPDATER_WHOLE_TEST_UNSHARED=1 unshare -rm bash "$0" "$@"
  fi
  echo "FAIL: cannot mount a tmpfs for the free-space case (neither as this user nor under unshare -rm)" >&2
  exit 1
fi

if [ "$windows" = 1 ]; then
  integration_use_windows_build
  probe_exe="$windows_build/tests/os/os_probe.exe"
  [ -f "$probe_exe" ] || { echo "FAIL: no $probe_exe" >&2; exit 1; }
  probe_exe=$(absolute "$probe_exe")
fi
publish=$(absolute "$publish") updater=$(absolute "$updater") wine_run=$(absolute "$wine_run")
integration_require_tools

integration_begin updater-whole '*.log'
small="$tmp/small"
hold_stop="$tmp/hold.stop"
whole_cleanup() {
  : >"$hold_stop" 2>/dev/null
  if mountpoint -q "$small" 2>/dev/null; then
    # Wine's server may still hold a file there for a moment.
    umount "$small" 2>/dev/null || umount -l "$small" || echo "could not unmount $small" >&2
  fi
  integration_cleanup
}
trap whole_cleanup EXIT

docroot="$tmp/docroot" v1="$tmp/release1" v2="$tmp/release2"
mkdir -p "$docroot"

# --- the releases: 1, and 2 with four files changed in three folders, one
# new in a new folder, two the same
random_file() { mkdir -p "$(dirname "$1")"; head -c "$2" /dev/urandom >"$1"; }
random_file "$v1/a.dll" 150000
random_file "$v1/sub/b.dll" 60000
random_file "$v1/插件/报表.dll" 80000
random_file "$v1/lvl1/lvl2/deep.bin" 40000
random_file "$v1/readme (1).txt" 2000
seq 1 500 >"$v1/keep.txt"
cp -a "$v1" "$v2"
random_file "$v2/a.dll" 160000
random_file "$v2/sub/b.dll" 61000
random_file "$v2/插件/报表.dll" 81000
random_file "$v2/lvl1/lvl2/deep.bin" 41000
random_file "$v2/新目录/第二层/新.dat" 30000
changed=5
missing='sub\b.dll'  # the file case 2 deletes from the server, as catalogue and message name it
missing_url='/sub%5Cb.dll.html'

"$publish" --new-key "$tmp/key.pem" "$tmp/key.pub" >/dev/null || fail "new key"
# publish_release DIR [--whole]
publish_release() {
  "$publish" --layout linux --key "$tmp/key.pem" "${@:2}" "$1" "$docroot" >"$tmp/publish.log" 2>&1 ||
    { cat "$tmp/publish.log"; fail "publishing $*"; }
}
remove_from_server() {
  [ -f "$docroot/$missing.html" ] || fail "no $missing.html in the docroot: $(ls "$docroot")"
  rm "$docroot/$missing.html"
}

publish_release "$v1"
local_nginx_start "$docroot" "$tmp/nginx" || fail "starting nginx"
echo "nginx on 127.0.0.1:$NGINX_PORT"

# --- runs: run NAME makes $tmp/NAME.log (console), NAME.run.log (its part
# of AutoUpdate.log) and NAME.files (the transfer files it asked nginx for)
run() {
  local name=$1 offset log_offset
  offset=$(access_offset)
  log_offset=$(stat -c %s "$install/AutoUpdate.log" 2>/dev/null || echo 0)
  run_updater "$install" "$tmp/$name.log"
  tail -c +$((log_offset + 1)) "$install/AutoUpdate.log" >"$tmp/$name.run.log"
  tail -c +$((offset + 1)) "$NGINX_ACCESS_LOG" | awk '{ print $2 }' >"$tmp/$name.requests"
  grep -v -e '^/?ACCDB=' -e '^/SFilesDB\.sig\.html$' -e '^/SFilesDB\.rer\.html$' "$tmp/$name.requests" |
    sort >"$tmp/$name.files"
  for target in '/?ACCDB=A001' /SFilesDB.sig.html; do
    grep -qxF "$target" "$tmp/$name.requests" || fail "$name: no request for $target"
  done
  # The same release again takes the catalogue kept by the run before.
  grep -qxF /SFilesDB.rer.html "$tmp/$name.requests" || grep -qF ' kept catalogue used: ' "$tmp/$name.run.log" ||
    fail "$name: neither a request for /SFilesDB.rer.html nor the kept catalogue"
}
messages() { sed -n 's/^message: //p' "$1"; }
expect_message() {
  local got
  got=$(messages "$tmp/$1.log")
  [ "$got" = "$2" ] || fail "$1: message '$got', expected '$2'"
}
expect_no_message() { [ -z "$(messages "$tmp/$1.log")" ] || fail "$1: message $(messages "$tmp/$1.log")"; }
expect_run_log() { grep -qF -- "$2" "$tmp/$1.run.log" || fail "$1: no '$2' in the run log"; }
expect_files_fetched() {
  [ "$(wc -l <"$tmp/$1.files")" = "$2" ] || fail "$1: $(wc -l <"$tmp/$1.files") files fetched, expected $2: $(cat "$tmp/$1.files")"
}
# all_new NAME: the run installed release 2 whole and left nothing behind.
all_new() {
  "${checks[@]}" check-install --release "$v2" --install "$install" --docroot "$docroot" || fail "$1: not all new"
}
# all_old NAME STAGED: release 1 as before, STAGED files of release 2 staged.
all_old() {
  "${checks[@]}" check-install --release "$v1" --install "$install" --filesdb-before "$tmp/FilesDB.1" \
    --staged "$2" --new-release "$v2" || fail "$1: not all old"
}
# fresh NAME: a copy of the installation of release 1.
fresh() { install="$tmp/$1"; rm -rf "$install"; cp -a "$tmp/base" "$install"; }

echo "== release 1, signed, unmarked, into a new installation"
install="$tmp/base"
new_install "$install" "http://127.0.0.1:$NGINX_PORT" A001
cp "$tmp/key.pub" "$install/AutoUpdate.key"
run base
expect_no_message base
"${checks[@]}" check-install --release "$v1" --install "$install" --docroot "$docroot" || fail "release 1 not installed"
cp "$install/FilesDB" "$tmp/FilesDB.1"

echo "== 1. release 2 installed whole"
publish_release "$v2" --whole
fresh whole
run whole
expect_no_message whole
all_new whole
expect_files_fetched whole $changed
expect_run_log whole "whole installed whole: files=$changed "
expect_run_log whole " staged via="
grep -q ' installed via=' "$tmp/whole.run.log" && fail "whole: a file installed on its own"

echo "== 2. a file missing on the server, then back"
fresh missing
remove_from_server
run missing-1
expect_message missing-1 "部分文件更新失败: $missing"
all_old missing-1 $((changed - 1))
expect_run_log missing-1 "whole nothing installed: $((changed - 1)) of $changed files staged and kept for the next run"
publish_release "$v2" --whole
[ -f "$docroot/$missing.html" ] || fail "republishing did not put $missing.html back"
run missing-2
expect_no_message missing-2
all_new missing-2
expect_run_log missing-2 "staged before=$((changed - 1)) "
[ "$(cat "$tmp/missing-2.files")" = "$missing_url" ] ||
  fail "missing-2: fetched $(tr '\n' ' ' <"$tmp/missing-2.files"), expected only $missing_url"

echo "== 3. a file held during the install step"
fresh held
held_file="$install/插件/报表.dll"
if [ "$windows" = 1 ]; then
  # Open by another program: the updater's exclusive open is refused. (The
  # read-only attribute is no way here: Wine shows missing write bits as
  # read-only, but root opens the file for writing all the same.)
  rm -f "$hold_stop"
  "$wine_run" "$probe_exe" hold-until "Z:${held_file//\//\\}" "Z:${hold_stop//\//\\}" >"$tmp/hold.out" 2>"$tmp/hold.err" &
  hold_pid=$!
  integration_pids+=("$hold_pid")
  for _ in $(seq 300); do grep -q holding "$tmp/hold.err" && break; kill -0 "$hold_pid" 2>/dev/null || break; sleep 0.1; done
  grep -q holding "$tmp/hold.err" || fail "the probe does not hold $held_file: $(cat "$tmp/hold.err")"
  release_hold() { : >"$hold_stop"; wait "$hold_pid" || fail "the holding probe ended with $?"; }
else
  # No write permission bits: read-only, which the updater checks itself
  # (root ignores the bits).
  chmod a-w "$held_file"
  release_hold() { chmod u+w "$held_file"; }
fi
run held-1
release_hold
expect_message held-1 '部分文件更新失败: 插件\报表.dll'
all_old held-1 $changed
expect_run_log held-1 'file-retry 插件\报表.dll held ('
expect_run_log held-1 "; putting the old files back"
run held-2
expect_no_message held-2
all_new held-2
expect_run_log held-2 "staged before=$changed "
expect_files_fetched held-2 0

echo "== 4. not enough free space"
# Room for the program and some 24 MiB; release 2 and three 16 MiB files of
# zeros (small on the server) need more than that.
program_mib=$(( ($(stat -c %s "$updater") + 1048575) / 1048576 ))
mkdir -p "$small"
mount -t tmpfs -o size=$((program_mib + 24))m tmpfs "$small" || fail "mounting a tmpfs on $small"
big="$tmp/release-big"
cp -a "$v2" "$big"
mkdir -p "$big/big"
for n in 1 2 3; do head -c $((16 * 1024 * 1024)) /dev/zero >"$big/big/zero$n.bin"; done
publish_release "$big" --whole
install="$small/install"
cp -a "$tmp/base" "$install"
run space
message=$(messages "$tmp/space.log")
[[ $message =~ ^磁盘空间不足，无法更新:\ 需要\ ([0-9]+)\ MB，可用\ ([0-9]+)\ MB$ ]] ||
  fail "space: message '$message'"
if [ "${BASH_REMATCH[1]}" -le 48 ] || [ "${BASH_REMATCH[2]}" -gt 24 ]; then
  fail "space: needs ${BASH_REMATCH[1]} MB, free ${BASH_REMATCH[2]} MB"
fi
"${checks[@]}" check-install --release "$v1" --install "$install" --filesdb-before "$tmp/FilesDB.1" ||
  fail "space: the installation changed"
expect_files_fetched space 0
expect_run_log space "not enough free space"
umount "$small" || fail "unmounting $small"

echo "== 5. the release unmarked, after a failed whole run"
publish_release "$v2" --whole
fresh unmarked
remove_from_server
run unmarked-1
expect_message unmarked-1 "部分文件更新失败: $missing"
all_old unmarked-1 $((changed - 1))
publish_release "$v2"
run unmarked-2
expect_no_message unmarked-2
all_new unmarked-2
expect_files_fetched unmarked-2 $changed
[ "$(grep -c ' installed via=' "$tmp/unmarked-2.run.log")" = $changed ] || fail "unmarked-2: not every file installed on its own"
grep -q ' whole ' "$tmp/unmarked-2.run.log" && fail "unmarked-2: a whole release in the run log"

echo "== 6. a staged file changed on disk"
publish_release "$v2" --whole
fresh tampered
remove_from_server
run tampered-1
expect_message tampered-1 "部分文件更新失败: $missing"
# Release 2 staged but for one file, and accepted: the state of case 7.
cp -a "$install" "$tmp/staged-state"
cp "$docroot/SFilesDB.sig.html" "$tmp/staged-document"
"${checks[@]}" change-staged --install "$install" >/dev/null || fail "changing a staged file"
publish_release "$v2" --whole
run tampered-2
expect_no_message tampered-2
all_new tampered-2
expect_run_log tampered-2 "not used, fetched again: its content is not the signed one"
expect_files_fetched tampered-2 2

echo "== 7. install journals planted in the folder"
cases="application key settings outside staged-content filesdb old-file genuine-stopped"
if [ "$windows" = 0 ] && [ "$(id -u)" = 0 ]; then cases="$cases owner"; fi
for case in $cases; do
  install="$tmp/planted-$case"
  rm -rf "$install"
  cp -a "$tmp/staged-state" "$install"
  printf 'MZ the application' >"$install/ZORIdedir.exe"
  mkdir -p "$tmp/before-$case"
  cp "$install/AutoUpdate.key" "$install/AutoUpdate.ini" "$install/ZORIdedir.exe" "$tmp/before-$case/"
  "${checks[@]}" plant-journal --install "$install" --docroot "$docroot" --new-release "$v2" \
    --document "$tmp/staged-document" --case "$case" || fail "planting the $case journal"
  run "planted-$case"
  expect_no_message "planted-$case"
  for file in AutoUpdate.key AutoUpdate.ini ZORIdedir.exe; do
    cmp -s "$tmp/before-$case/$file" "$install/$file" || fail "planted-$case: $file changed"
  done
  if [ "$case" = genuine-stopped ] || [ "$case" = old-file ]; then
    expect_run_log "planted-$case" "was finished: the new release is whole"
  else
    expect_run_log "planted-$case" "install journal refused, nothing moved: "
  fi
  all_new "planted-$case"
done

echo "passed"
