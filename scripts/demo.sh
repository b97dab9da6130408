#!/usr/bin/env bash
# The main job: build the updater and the server tools, publish the sample
# release signed with a demo key, serve it on loopback, and update a sample
# installation folder that holds the demo's public key.
# Run it again and the updater finds nothing new.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build client-updater pos-updater updater-publish updater-demo-server

work="$root/demo-run"
docroot="$work/docroot"
install="$work/install"
keys="$work/keys"
mkdir -p "$docroot" "$install" "$keys"

# The demo's signing key is made here, once, and never leaves demo-run/: a
# private key belongs to whoever publishes, never to the repository.
if [ ! -e "$keys/demo-release.pem" ]; then
  echo "== creating the demo signing key in $keys"
  "$root/build/tools/updater-publish" --new-key "$keys/demo-release.pem" "$keys/demo-release.pub"
fi

echo "== publishing demo/release into $docroot, signed"
"$root/build/tools/updater-publish" --key "$keys/demo-release.pem" "$root/demo/release" "$docroot"

echo "== starting the demo server"
"$root/build/tools/updater-demo-server" --root "$docroot" --host 127.0.0.1 --port 0 \
  --rules "$root/demo/gate-rules.json" --log "$work/server.log" >"$work/server.out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true' EXIT
port=""
for _ in $(seq 100); do
  port=$(grep -oE 'port [0-9]+' "$work/server.out" 2>/dev/null | head -1 | grep -oE '[0-9]+' || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/server.out"; echo "demo: the server did not start" >&2; exit 1; }
echo "   listening on 127.0.0.1:$port"

echo "== preparing the installation folder $install"
cp "$root/build/client-updater" "$install/client-updater"
printf 'http://127.0.0.1:%s\r\n' "$port" >"$install/AutoUpdate.ini"
printf 'DEMO01' >"$install/ACCDB.zsq"
# The public half ships beside the updater: the key its releases are checked with.
cp "$keys/demo-release.pub" "$install/AutoUpdate.key"
# A stand-in for the application the updater restarts, and the batch file it runs.
cat >"$install/ZORIdedir.exe" <<'TARGET'
#!/bin/sh
echo "ZORIdedir.exe was started with $# argument(s): $*" >>"$(dirname "$0")/target.log"
TARGET
cat >"$install/regsvr32midas.bat" <<'BATCH'
#!/bin/sh
echo "regsvr32midas.bat ran" >>"$(dirname "$0")/target.log"
BATCH
chmod +x "$install/ZORIdedir.exe" "$install/regsvr32midas.bat"
rm -f "$install/target.log"

echo "== running the update"
if [ -z "${DISPLAY:-}" ]; then export UPDATER_UI=console; fi
# The demo server is on this machine's loopback, which no proxy of the
# environment can reach for us.
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY
"$install/client-updater" demo-arg-1 "demo arg 2"
sleep 1

echo "== installed files"
(cd "$install" && find . -type f ! -name client-updater | sort)
echo "== FilesDB (code page 936, shown as UTF-8)"
iconv -f CP936 -t UTF-8 "$install/FilesDB" 2>/dev/null || cat "$install/FilesDB"
echo "== what the updater started"
cat "$install/target.log" 2>/dev/null || echo "(nothing yet)"
echo "== server log"
cat "$work/server.log" 2>/dev/null || true
