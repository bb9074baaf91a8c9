#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests need.
# Idempotent: asks the archive only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang
  libace-dev libssl-dev libc-ares-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpcre2-dev libboost-regex-dev
  libsqlite3-dev
  python3
  nginx-light tinyproxy microsocks dante-server vsftpd
  locales
  qt6-base-dev
  qt6-multimedia-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good lame
  xvfb xauth fonts-wqy-zenhei adwaita-icon-theme sox
  xdotool scrot dbus dbus-bin at-spi2-core python3-pyatspi
  librsvg2-bin desktop-file-utils
  libsodium-dev libudev-dev
  libmspack-dev gcab
  minisign
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  # The tests start their own servers on free ports: keep the packages'
  # system services (nginx on port 80, tinyproxy) from starting on install.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod +x "$policy"
    trap '$SUDO rm -f "$policy"' EXIT
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The engines must give the same results under a locale whose decimal point is
# a comma and whose case tables differ from C's: their tests run under this one.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
