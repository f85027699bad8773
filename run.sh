#!/usr/bin/env bash
# Installs what is missing and builds quietly (GCC). With a display (DISPLAY or
# WAYLAND_DISPLAY) it starts the desktop program, the links given to it becoming
# new tasks; without one it downloads them with ravix-get:
#   ./run.sh [ravix-get options] URL...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"

bash scripts/install-deps.sh >&2
log="$here/build/run-build.log"
mkdir -p build
target=ravix-get
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  target=ravix
fi
if ! { cmake -S . -B build -G Ninja -DRAVIX_WERROR=ON &&
       cmake --build build --target "$target"; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "run.sh: the build failed; the whole log is $log" >&2
  exit 1
fi
cd "$OLDPWD"
exec "$here/build/$target" "$@"
