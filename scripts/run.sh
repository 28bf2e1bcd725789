#!/usr/bin/env bash
# Starts the recorder window: installs what the program needs (not the tests),
# builds the program and the shipped SoapySDR module, and runs it from the
# folder this script was started in (the default recording destination ".").
set -euo pipefail
start_dir=$PWD
cd "$(dirname "$0")/.."
repo=$PWD
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "tqv650recorder is a desktop program and needs a graphical display, but none is set" \
       "(DISPLAY and WAYLAND_DISPLAY are empty). Run it from a desktop session or with X forwarding." >&2
  exit 1
fi
./scripts/setup-deps.sh program
cmake -S . -B build-program -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTQV_BUILD_TESTS=OFF -DTQV_BUILD_BENCH=OFF >/dev/null
cmake --build build-program --target tqv650recorder SoapyTQV650
cd "$start_dir"
exec "$repo/build-program/tqv650recorder"
