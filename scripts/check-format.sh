#!/usr/bin/env bash
# Checks that every C++ source the project tracks is formatted as
# .clang-format says; prints what differs and fails otherwise.
# With the argument "fix" it formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "fix" ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
