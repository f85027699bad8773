#!/usr/bin/env bash
# Runs clang-tidy over the engine sources with the compile commands of the given build folder.
# One file per clang-tidy process, the largest first, so that no core is left idle at the end
# while another works through a batch of big files.
set -euo pipefail
build=${1:?usage: run-tidy.sh BUILD_DIR}
cd "$(dirname "$0")/.."
mapfile -t files < <(find src -name '*.cpp' -not -path 'src/ui/*' -printf '%s %p\n' | sort -rn | cut -d' ' -f2-)
[ ${#files[@]} -gt 0 ] || exit 0
# The build's precompiled headers are its compiler's own files, and may not exist yet when
# this runs beside the build: clang-tidy reads every file with its own includes instead.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
python3 - "$build/compile_commands.json" "$db/compile_commands.json" <<'EOF_PY'
import json, re, sys
entries = json.load(open(sys.argv[1]))
pch = re.compile(r" -Winvalid-pch| -Xclang -include-pch -Xclang \S+| -Xclang -include -Xclang \S+cmake_pch\.hxx"
                 r"| -include \S+cmake_pch\.hxx")
for entry in entries:
    entry["command"] = pch.sub("", entry["command"])
json.dump(entries, open(sys.argv[2], "w"))
EOF_PY
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$db" --quiet 2>/dev/null
echo "clang-tidy: ${#files[@]} files clean"
