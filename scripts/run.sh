#!/usr/bin/env bash
# Installs what is missing, builds, and lists the TQV650 receivers that the
# real SoapySDR finds with the project's driver module on its plug-in path.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
export SOAPY_SDR_PLUGIN_PATH="$PWD/build/resources/soapy_modules/linux"
status=0
out=$(SoapySDRUtil --find="driver=tqv650" 2>&1) || status=$?
echo "$out"
# SoapySDRUtil exits with 1 when it finds nothing: that is an answer, not a failure.
if [ "$status" -ne 0 ] && grep -q "No devices found" <<<"$out"; then
  echo "No TQV650 receiver is connected."
  exit 0
fi
exit "$status"
