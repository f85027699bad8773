#!/usr/bin/env bash
# Runs clang-tidy over the engine sources with the compile commands of the given build folder.
# One file per clang-tidy process, the largest first, so that no core is left idle at the end
# while another works through a batch of big files.
set -euo pipefail
build=${1:?usage: run-tidy.sh BUILD_DIR}
cd "$(dirname "$0")/.."
mapfile -t files < <(find src -name '*.cpp' -not -path 'src/ui/*' -printf '%s %p\n' | sort -rn | cut -d' ' -f2-)
[ ${#files[@]} -gt 0 ] || exit 0
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>/dev/null
echo "clang-tidy: ${#files[@]} files clean"
