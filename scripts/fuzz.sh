#!/usr/bin/env bash
# Fuzz targets (fuzz/): builds them with clang, libFuzzer, ASan and UBSan,
# then
#   scripts/fuzz.sh                      runs every target once over its seed
#                                        corpus in fuzz/corpus/<target>/ (CI)
#   scripts/fuzz.sh TARGET SECONDS [N]   fuzzes TARGET for SECONDS with N jobs
#                                        (default 1); new inputs go to
#                                        <build>/corpus/TARGET, crashes to
#                                        <build>/crashes/TARGET, the logs of
#                                        parallel jobs to <build>
# The build folder is build-fuzz, or FUZZ_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${FUZZ_BUILD_DIR:-build-fuzz}"
targets=(fuzz_packets fuzz_preferences fuzz_task_list fuzz_number_text fuzz_iq_header)

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTQV_FUZZ=ON -DTQV_SANITIZE=address -DTQV_BUILD_TESTS=OFF -DTQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if [ $# -eq 0 ]; then
  for t in "${targets[@]}"; do
    echo "== $t"
    "$dir/fuzz/$t" -runs=0 "fuzz/corpus/$t"
  done
  exit 0
fi

target="$1"
seconds="${2:-600}"
jobs="${3:-1}"
root="$(pwd)"
mkdir -p "$dir/corpus/$target" "$dir/crashes/$target"
cd "$dir"  # where libFuzzer writes the logs of parallel jobs
args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="crashes/$target/")
[ "$jobs" -gt 1 ] && args+=(-jobs="$jobs" -workers="$jobs")
"./fuzz/$target" "${args[@]}" "corpus/$target" "$root/fuzz/corpus/$target"
