#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a fresh
# Debian machine (run as root, or with sudo available).
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev googletest zlib1g-dev
  g++-mingw-w64-x86-64 libz-mingw-w64-dev
  wine wine64 xvfb xdotool x11-utils imagemagick
  winbind  # Samba's ntlm_auth: Wine's NTLM runs it
  libfltk1.3-dev fonts-wqy-microhei
  nginx libcpp-httplib-dev nlohmann-json3-dev libssl-dev openssl fluid
  pkgconf curl python3 locales time strace tinyproxy squid
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

# Another installation may hold the package manager's locks: wait for it
# instead of failing. dpkg's lock is waited for by apt itself; the lock of the
# package lists (apt-get update) is not, so that step is tried again.
lock_wait=900
apt_get() {
  local deadline=$((SECONDS + lock_wait)) log
  log=$(mktemp)
  while true; do
    if DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=$lock_wait "$@" 2>"$log"; then
      cat "$log" >&2; rm -f "$log"; return 0
    fi
    if grep -qiE 'could not get lock|unable to lock|is another process using it' "$log" &&
       [ $SECONDS -lt $deadline ]; then
      echo "setup: the package manager is busy, waiting" >&2
      sleep 10
      continue
    fi
    cat "$log" >&2; rm -f "$log"; return 1
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_get update -q
  apt_get install -y -q "${missing[@]}"
fi

# Wine takes its ANSI code page from the locale: zh_CN.UTF-8 gives code page 936.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN.utf8$'; then
  $SUDO sed -i 's/^# *zh_CN.UTF-8 UTF-8/zh_CN.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
