#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need;
# with the argument "program" only those that building and running the
# program need.
# --no-install-recommends keeps SoapySDR's unrelated device modules out.
# dbus-x11 is there as on most desktops, where GLib can start a session bus of
# its own: the window tests must hold there too. openbox is the window manager
# under which the window tests try the windows as on a desktop. GTK's headers
# are there for the window code that handles GTK's events itself; XTest's for
# tests that turn the mouse wheel.
set -euo pipefail
PKGS=(
  g++ cmake ninja-build pkgconf make
  libsoapysdr-dev soapysdr-tools libsoapysdr0.8
  libusb-1.0-0-dev
  libwxgtk3.2-dev libgtk-3-dev
  nlohmann-json3-dev
  libcurl4-openssl-dev libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-apps libxtst-dev imagemagick dbus-x11 openbox
  sndfile-programs sox python3
  clang libclang-rt-14-dev clang-format
  ca-certificates
)
if [ "${1:-}" = "program" ]; then
  PKGS=(
    g++ cmake ninja-build pkgconf make
    libsoapysdr-dev libsoapysdr0.8
    libusb-1.0-0-dev
    libwxgtk3.2-dev libgtk-3-dev
    nlohmann-json3-dev
    libcurl4-openssl-dev xdg-utils
    ca-certificates
  )
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
