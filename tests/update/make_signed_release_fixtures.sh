#!/usr/bin/env bash
# Writes signed_release_fixtures.h: release documents, catalogues and
# transfer files made by the real publishing tool, for the updater's tests on
# every platform (the Windows build has no publishing tool). The private keys
# live only in a temporary folder and are thrown away.
#   bash tests/update/make_signed_release_fixtures.sh build/tools/updater-publish
set -euo pipefail
publish=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$publish" --new-key a.pem a.pub >/dev/null
"$publish" --new-key b.pem b.pub >/dev/null
mkdir -p release/插件 release/bin www www-b
printf 'first a.dll\n' >release/a.dll
printf '报表 one\n' >release/插件/报表.txt
head -c 3000 /dev/zero | tr '\0' 'x' >"release/bin/my file.bin"
"$publish" --key a.pem release www >/dev/null
cp www/SFilesDB.sig.html doc1; cp www/SFilesDB.rer.html catalogue1; cp www/a.dll.html adll1
sleep 1
printf 'other a.dll\n' >release/a.dll
"$publish" --key a.pem --valid-days 1 release www >/dev/null
cp www/SFilesDB.sig.html doc2; cp www/SFilesDB.rer.html catalogue2; cp www/a.dll.html adll2
"$publish" --key b.pem release www-b >/dev/null
cp www-b/SFilesDB.sig.html docb
sleep 1
printf 'third a.dll\n' >release/a.dll
"$publish" --key a.pem release www >/dev/null
cp www/SFilesDB.sig.html doc3; cp www/SFilesDB.rer.html catalogue3; cp www/a.dll.html adll3

hex() { xxd -p "$1" | tr -d '\n'; }
text() { printf 'R"fixture(%s)fixture"' "$(cat "$1")"; }
{
  echo "// Made by make_signed_release_fixtures.sh with the real publishing tool; do not edit."
  echo "#pragma once"
  echo "namespace signed_release_fixtures {"
  echo "// Release 1, then release 2 (a.dll changed, valid for one day), both signed with key A;"
  echo "// release 2 signed with key B; release 3 (a.dll changed again), signed with key A;"
  echo "// the transfer file of a.dll in each release. Binary"
  echo "// files and documents (code page 936 lines) are in hex."
  echo "inline constexpr const char* kKeyA = $(text a.pub) \"\\n\";"
  echo "inline constexpr const char* kKeyB = $(text b.pub) \"\\n\";"
  for name in doc1 doc2 docb doc3 catalogue1 catalogue2 catalogue3 adll1 adll2 adll3; do
    echo "inline constexpr const char* k_${name} = \"$(hex $name)\";"
  done
  echo "}  // namespace signed_release_fixtures"
} >"$here/signed_release_fixtures.h"
echo "wrote $here/signed_release_fixtures.h"
