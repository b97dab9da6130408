#!/usr/bin/env bash
# Fails when a source file includes across the layers' one-way line:
#   update/ (every sub-folder) and transfer/ include neither the window
#   toolkit, the program, the tools, nor any system header (only the C++
#   library and zlib);
#   platform/ includes nothing of the layers above it.
# Usage: check-layering.sh [SOURCE_ROOT]
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
status=0

report() { echo "forbidden include: $1"; status=1; }

while IFS= read -r hit; do report "$hit"; done < <(
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(app|tools|platform/ui)/' \
    "$root/update" "$root/transfer" 2>/dev/null)

# A header in angle brackets with a "." or "/" in its name is a system or
# third-party header; the C++ library's names have neither.
while IFS= read -r hit; do
  name=$(echo "$hit" | sed -E 's/.*#[[:space:]]*include[[:space:]]*<([^>]*)>.*/\1/')
  [ "$name" = "zlib.h" ] || report "$hit"
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<[^>]*[./][^>]*>' \
  "$root/update" "$root/transfer" 2>/dev/null)

while IFS= read -r hit; do report "$hit"; done < <(
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(app|update|transfer|tools)/' \
    "$root/platform" 2>/dev/null)

# The OS, HTTP and JSON layers sit below the window toolkit.
while IFS= read -r hit; do report "$hit"; done < <(
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"platform/ui/' \
    "$root/platform/os" "$root/platform/http" "$root/platform/json" 2>/dev/null)

[ $status = 0 ] && echo "layering: every include follows the layers"
exit $status
