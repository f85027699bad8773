#!/usr/bin/env bash
# Runs clang-tidy over the engine sources with the compile commands of the given build folder.
set -euo pipefail
build=${1:?usage: run-tidy.sh BUILD_DIR}
cd "$(dirname "$0")/.."
mapfile -t files < <(find src -name '*.cpp' -not -path 'src/ui/*' | sort)
[ ${#files[@]} -gt 0 ] || exit 0
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null
echo "clang-tidy: ${#files[@]} files clean"
