#!/usr/bin/env bash
# Installs what is missing, builds, and lists the TQV650 receivers that the
# real SoapySDR finds with the project's driver module on its plug-in path.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
export SOAPY_SDR_PLUGIN_PATH="$PWD/build/resources/soapy_modules/linux"
SoapySDRUtil --find="driver=tqv650"
