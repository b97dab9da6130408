#!/usr/bin/env bash
# Runs a command with an X display: the caller's, else a private Xvfb that
# is stopped afterwards.
set -euo pipefail
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$@"
fi
for n in $(seq 90 120); do
  [ -e "/tmp/.X${n}-lock" ] && continue
  Xvfb ":${n}" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 50); do
    DISPLAY=":${n}" xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
  if DISPLAY=":${n}" xdpyinfo >/dev/null 2>&1; then
    trap 'kill $xvfb 2>/dev/null || true' EXIT
    status=0
    DISPLAY=":${n}" "$@" || status=$?
    exit $status
  fi
  kill $xvfb 2>/dev/null || true
done
echo "with-display: no X display could be started" >&2
exit 1
