#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh address    AddressSanitizer + UndefinedBehaviorSanitizer in build-address/
#   scripts/test.sh thread     ThreadSanitizer on the threaded tests in build-thread/
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-deps.sh

sanitize="${1:-}"
dir="build${sanitize:+-$sanitize}"
bench=ON
[ -n "$sanitize" ] && bench=OFF
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTQV_SANITIZE="$sanitize" -DTQV_BUILD_BENCH="$bench" >/dev/null
cmake --build "$dir"

ctest_args=(--test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600)
case "$sanitize" in
  thread)
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
    ctest_args+=(-L threaded) ;;
  address)
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" ;;
esac
ctest "${ctest_args[@]}"
