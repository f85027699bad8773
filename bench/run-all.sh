#!/usr/bin/env bash
# Every benchmark against its reference, in one run, as one Markdown report: downloads
# (ravix-get against curl and aria2c), uploads (ravix-get --upload against curl -T),
# peer to peer (against the loopback UDP limit of the same run) and ravixd's answers.
# Each script alternates the programs it compares and prints medians.
#
#   bench/run-all.sh [BUILD_DIR] [ROUNDS]     (defaults: build, 3)
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ -x "$build/ravix-get" ] || { echo "no $build/ravix-get (build first)" >&2; exit 1; }

failed=()
# section TITLE BAR COMMAND...: one part of the report; a failing script is named at the end.
section() {
  local title=$1 bar=$2 start
  shift 2
  echo
  echo "## $title"
  echo
  echo "Bar: $bar"
  echo
  start=$(date +%s)
  if ! "$@"; then
    failed+=("$title")
  fi
  echo
  echo "($(($(date +%s) - start)) s)"
}

echo "# Ravix benchmarks"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores" \
     "($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), load at start" \
     "$(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r)."

section "Downloads over HTTP from loopback nginx: a 12 KiB file" \
  "wall at most aria2c's and at most 2x curl's" \
  bash bench/bench_ravix_get.sh "$build" $((rounds * 3)) 12K
section "Downloads over HTTP from loopback nginx: 1 GiB, verified and renamed" \
  "wall at most 1.1x curl's and 0.8x aria2c -x5's; peak memory at most 48 MiB" \
  bash bench/bench_ravix_get.sh "$build" "$rounds" 1024
section "Uploads of 1 GiB, log-in included" \
  "wall at most 1.15x curl -T's on both servers" \
  env ROUNDS="$rounds" bash bench/bench_upload.sh "$build" 1024
section "Peer to peer on loopback, 256 MiB, ravix-get to ravix-get through ravixd" \
  "at least 0.5 of the UDP limit measured in the same round" \
  bash bench/bench_p2p_ravix_get.sh "$build" 256 "$rounds"
section "Peer to peer on loopback, 1 GiB, the transfer alone (first request to last piece)" \
  "at least 0.5 of the UDP limit measured in the same round" \
  bash bench/bench_p2p.sh "$build" 1024 "$rounds"
section "ravixd's answers over UDP" \
  "at least 200,000 answers per CPU-second of the services" \
  bash bench/bench_ravixd.sh "$build" 5

echo
echo "Load at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
if [ ${#failed[@]} -gt 0 ]; then
  printf 'Failed: %s\n' "${failed[@]}"
  exit 1
fi
