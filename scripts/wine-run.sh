#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine with the Chinese ANSI
# code page (936), in a Wine prefix of its own.
export WINEDEBUG=${WINEDEBUG:--all}
export LANG=zh_CN.UTF-8
export LC_ALL=zh_CN.UTF-8
export WINEPREFIX=${WINEPREFIX:-${HOME}/.wine-rer-updater}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec wine "$@"
