#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine with the Chinese ANSI
# code page (936), in a Wine prefix of this checkout (build-wine/ beside the
# build folders) unless WINEPREFIX names another. Named objects such as the
# updater's single-instance mutex live in the prefix's Wine server, so the
# test runs of two checkouts never meet.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
export LANG=zh_CN.UTF-8
export LC_ALL=zh_CN.UTF-8
export WINEPREFIX=${WINEPREFIX:-$root/build-wine}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec wine "$@"
