#!/usr/bin/env bash
# The updater replacing its own program, against nginx: a release holding a
# newer build of the running updater (made here by changing its version
# stamp) installs; the swap happens after the run, in the new program; the
# next start runs the new program, which reports its version in the log;
# FilesDB records the line once; nothing is left behind. Then a newer build
# again, in a folder that refuses the swap (Linux: the rename onto the
# program's name fails, injected by strace; Windows: another program holds
# the program file open): the old program stays, its line unrecorded, the log says why;
# a later run, the folder accepting it again, completes the swap and removes
# what the refused one left. Then a signed release installed whole that
# holds a newer build: the step installs the rest, the swap follows. Drives the Linux client-updater, or the Windows
# client-updater.exe under Wine.
#
#   self_update_test.sh --publish UPDATER_PUBLISH --updater CLIENT_UPDATER
#   self_update_test.sh --publish UPDATER_PUBLISH --windows-build DIR --wine-run WINE_RUN_SH
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=update_test_common.sh
source "$here/update_test_common.sh"

integration_options "$@"

[ "$windows" = 1 ] && integration_use_windows_build
publish=$(absolute "$publish") updater=$(absolute "$updater") wine_run=$(absolute "$wine_run")
integration_require_tools
if [ "$windows" = 0 ]; then
  command -v strace >/dev/null || { echo "skipped: no strace"; exit 77; }
fi

integration_begin updater-self 'run*.log'
release="$tmp/release" docroot="$tmp/docroot" install="$tmp/install"
program=$(basename "$updater")

serve_release
new_install "$install" "http://127.0.0.1:$NGINX_PORT" A001
run_updater "$install" "$tmp/run-base.log"

# publish_newer VERSION: the release gains (or changes) the updater's own
# program, a build of VERSION.
publish_newer() {
  python3 "$here/newer_build.py" "$updater" "$release/$program" "$1" || fail "making build $1"
  "$publish" --layout linux "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing $1"; }
}

# The swap ends after the run that started it: its last line is awaited.
wait_for_swap() {
  local i
  for i in $(seq 600); do
    if grep -qE 'self-update.*(recorded in FilesDB|not recorded in FilesDB|the old program stays)' "$install/AutoUpdate.log"; then
      # Its process may still be ending: the lock goes with it.
      sleep 0.5
      return 0
    fi
    sleep 0.1
  done
  fail "no end of the swap in the run log: $(tail -n 20 "$install/AutoUpdate.log")"
}

# lines_for FILE: how many FilesDB lines name the program, and whether one
# is the catalogue's line for it ("COUNT CURRENT").
lines_for() {
  python3 - "$install/FilesDB" "$docroot/SFilesDB.rer.html" "$program" <<'EOF'
import sys, zlib
def text(data):
    if data.startswith(b"\xef\xbb\xbf"): return data[3:].decode("utf-8")
    if data.startswith(b"\xff\xfe"): return data[2:].decode("utf-16-le")
    if data.startswith(b"\xfe\xff"): return data[2:].decode("utf-16-be")
    return data.decode("gbk")
local = text(open(sys.argv[1], "rb").read()).split("\r\n")
served = zlib.decompress(open(sys.argv[2], "rb").read()).decode("gbk").split("\r\n")
key = sys.argv[3] + "|"
line = [l for l in served if l.startswith(key)]
mine = [l for l in local if l.startswith(key)]
print(len(mine), 1 if line and line[0] in mine else 0)
EOF
}

no_leftovers() {
  local left
  left=$(find "$install" -name '~rer*' | head -5)
  [ -z "$left" ] || fail "$1: left behind: $left"
}

echo "== a release holding a newer build of the running updater"
publish_newer 9.9.1-selftest
: >"$install/AutoUpdate.log"
run_updater "$install" "$tmp/run-swap.log"
wait_for_swap
log=$(cat "$install/AutoUpdate.log")
grep -q 'self-update.*started the new' <<<"$log" || fail "the old run started no swap; run log:"$'\n'"$log"
grep -q "self-update.*replaced by version 9.9.1-selftest" <<<"$log" || fail "no swap; run log:"$'\n'"$log"
grep -q 'hand-off.*regsvr32midas.bat' <<<"$log" || fail "no hand-off before the swap; run log:"$'\n'"$log"
sed -n '/self-update.*started the new/,$p' <<<"$log" | grep -q 'hand-off' &&
  fail "the new program handed off again; run log:"$'\n'"$log"
cmp -s "$release/$program" "$install/$program" || fail "the program in place is not the new build"
[ "$(lines_for)" = "1 1" ] || fail "FilesDB after the swap: $(lines_for) (lines naming the program, current)"
no_leftovers "after the swap"

echo "== the next start runs the new program"
: >"$install/AutoUpdate.log"
run_updater "$install" "$tmp/run-after.log"
log=$(cat "$install/AutoUpdate.log")
grep -q "start $program 9.9.1-selftest " <<<"$log" || fail "the next start is not the new build; run log:"$'\n'"$log"
grep -q 'new files=0' <<<"$log" || fail "the next run found work; run log:"$'\n'"$log"
grep -q 'self-update' <<<"$log" && fail "the next run swapped again; run log:"$'\n'"$log"

echo "== a folder that refuses the swap"
publish_newer 9.9.2-selftest
: >"$install/AutoUpdate.log"
if [ "$windows" = 1 ]; then
  # The program file open in another program, which lets nobody delete it:
  # the rename over it is refused. (The read-only attribute is no way here:
  # root replaces it all the same under Wine.)
  probe_exe="$windows_build/tests/os/os_probe.exe" hold_stop="$tmp/hold.stop"
  [ -f "$probe_exe" ] || fail "no $probe_exe"
  "$wine_run" "$probe_exe" hold-until "Z:${install//\//\\}\\$program" "Z:${hold_stop//\//\\}" >"$tmp/hold.out" 2>"$tmp/hold.err" &
  hold_pid=$!
  integration_pids+=("$hold_pid")
  for _ in $(seq 300); do grep -q holding "$tmp/hold.err" && break; kill -0 "$hold_pid" 2>/dev/null || break; sleep 0.1; done
  grep -q holding "$tmp/hold.err" || fail "the probe does not hold the program: $(cat "$tmp/hold.err")"
  run_updater "$install" "$tmp/run-refused.log"
else
  # Every rename fails. Only the program changed, so the old run renames
  # nothing; the swap's rename onto the program's name is the one refused.
  (cd "$install" && UPDATER_UI=console XDG_RUNTIME_DIR="$tmp/runtime" timeout 300 \
    strace -f -qq -o "$tmp/strace-refused.txt" -e trace=rename,renameat,renameat2 \
    -e inject=rename,renameat,renameat2:error=EPERM \
    "$install/$program" >/dev/null 2>"$tmp/run-refused.log") || fail "the refused run failed"
  refused=$(grep -c 'INJECTED' "$tmp/strace-refused.txt")
  [ "$refused" = 1 ] && grep -q "rename.*\"$install/$program\").*INJECTED" "$tmp/strace-refused.txt" ||
    fail "not just the swap's rename was refused: $(grep INJECTED "$tmp/strace-refused.txt")"
fi
wait_for_swap
log=$(cat "$install/AutoUpdate.log")
grep -q 'self-update.*cannot take the name.*the old program stays' <<<"$log" ||
  fail "the refusal is not in the log; run log:"$'\n'"$log"
python3 "$here/newer_build.py" "$updater" "$tmp/expected-old" 9.9.1-selftest || fail "making the old build"
cmp -s "$tmp/expected-old" "$install/$program" || fail "the refused swap changed the program"
[ "$(lines_for | cut -d' ' -f2)" = 0 ] || fail "FilesDB records the build the refused swap did not install"

echo "== a later run, the folder accepting it again"
if [ "$windows" = 1 ]; then
  : >"$hold_stop"
  wait "$hold_pid" || fail "the holding probe ended with $?"
fi
: >"$install/AutoUpdate.log"
run_updater "$install" "$tmp/run-later.log"
wait_for_swap
log=$(cat "$install/AutoUpdate.log")
grep -q "self-update.*replaced by version 9.9.2-selftest" <<<"$log" || fail "the later run did not swap; run log:"$'\n'"$log"
cmp -s "$release/$program" "$install/$program" || fail "the program in place is not the newest build"
[ "$(lines_for)" = "1 1" ] || fail "FilesDB after the later swap: $(lines_for)"
no_leftovers "after the later swap"

echo "== a signed release installed whole, holding a newer build and a changed file"
"$publish" --new-key "$tmp/key.pem" "$tmp/key.pub" >/dev/null || fail "new key"
cp "$tmp/key.pub" "$install/AutoUpdate.key"
python3 "$here/newer_build.py" "$updater" "$release/$program" 9.9.3-selftest || fail "making build 9.9.3"
"${checks[@]}" change "$release" "a.dll" || fail "changing a.dll"
"$publish" --layout linux --key "$tmp/key.pem" --whole "$release" "$docroot" >"$tmp/publish.log" 2>&1 ||
  { cat "$tmp/publish.log"; fail "publishing whole"; }
: >"$install/AutoUpdate.log"
run_updater "$install" "$tmp/run-whole.log"
wait_for_swap
log=$(cat "$install/AutoUpdate.log")
grep -q 'whole installed whole: files=1 ' <<<"$log" || fail "the step did not install the release; run log:"$'\n'"$log"
[ "$(grep -n 'whole installed whole' <<<"$log" | cut -d: -f1)" -lt "$(grep -n 'self-update.*replaced by' <<<"$log" | cut -d: -f1)" ] ||
  fail "the swap came before the step; run log:"$'\n'"$log"
grep -q "self-update.*replaced by version 9.9.3-selftest" <<<"$log" || fail "no swap after the step; run log:"$'\n'"$log"
cmp -s "$release/a.dll" "$install/a.dll" || fail "a.dll is not the release's after the step"
cmp -s "$release/$program" "$install/$program" || fail "the program in place is not build 9.9.3"
[ "$(lines_for)" = "1 1" ] || fail "FilesDB after the whole release's swap: $(lines_for)"
no_leftovers "after the whole release"
[ -e "$install/FilesDB.journal" ] && fail "the step's journal is left"
[ -e "$install/FilesDB.stage" ] && fail "the stage list is left"
echo "PASS"
