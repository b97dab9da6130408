#!/usr/bin/env bash
# Writes whole_release_fixtures.h: two releases installed whole (format 3),
# signed by the real publishing tool with a key of their own, for the tests
# of the install journal on every platform (the Windows build has no
# publishing tool). The private key is thrown away.
#   bash tests/update/make_whole_release_fixtures.sh build/tools/updater-publish
set -euo pipefail
publish=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$publish" --new-key w.pem w.pub >/dev/null
mkdir -p release/sub www
printf 'old a' >release/a.dll
printf 'old b' >release/sub/b.dll
"$publish" --key w.pem --whole release www >/dev/null
cp www/SFilesDB.sig.html doc1
sleep 1
printf 'new a' >release/a.dll
printf 'new b' >release/sub/b.dll
printf 'new c' >release/c.dll
"$publish" --key w.pem --whole release www >/dev/null
cp www/SFilesDB.sig.html doc2

hex() { xxd -p "$1" | tr -d '\n'; }
text() { printf 'R"fixture(%s)fixture"' "$(cat "$1")"; }
{
  echo "// Made by make_whole_release_fixtures.sh with the real publishing tool; do not edit."
  echo "#pragma once"
  echo "namespace whole_release_fixtures {"
  echo "// Two releases to be installed whole, signed with key W: release 1 (a.dll \"old a\","
  echo "// sub\\\\b.dll \"old b\"), then release 2 (\"new a\", \"new b\", and c.dll \"new c\")."
  echo "// Documents in hex."
  echo "inline constexpr const char* kKeyW = $(text w.pub) \"\\n\";"
  for name in doc1 doc2; do
    echo "inline constexpr const char* k_${name} = \"$(hex $name)\";"
  done
  echo "}  // namespace whole_release_fixtures"
} >"$here/whole_release_fixtures.h"
echo "wrote $here/whole_release_fixtures.h"
