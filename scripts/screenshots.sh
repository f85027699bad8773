#!/usr/bin/env bash
# Renders the desktop program's pages and dialogs under Xvfb into docs/screenshots/, with
# a temporary data folder holding tasks in several states (a loopback nginx serves
# one file; other links point at a closed port).  Usage: scripts/screenshots.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
out="$here/docs/screenshots"
mkdir -p "$out"
programs=("$build/tests/ravix_ui_tests")
for program in "$build"/tests/ravix_ui_*DialogTest "$build"/tests/ravix_ui_*WindowTest; do
  if [[ -x "$program" ]]; then programs+=("$program"); fi
done
for program in "${programs[@]}"; do
  xvfb-run -a -s "-screen 0 1600x1000x24" \
    env QT_QPA_PLATFORM=xcb RAVIX_SCREENSHOT_DIR="$out" "$program" screenshots
done
