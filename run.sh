#!/usr/bin/env bash
# Installs what is missing, builds ravix-get (GCC, quietly) and downloads the
# links given to it:  ./run.sh [ravix-get options] URL...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"

bash scripts/install-deps.sh >&2
log="$here/build/run-build.log"
mkdir -p build
if ! { cmake -S . -B build -G Ninja -DRAVIX_WERROR=ON &&
       cmake --build build --target ravix-get; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "run.sh: the build failed; the whole log is $log" >&2
  exit 1
fi
cd "$OLDPWD"
exec "$here/build/ravix-get" "$@"
