#!/usr/bin/env bash
# Answers per second of ravixd's UDP services with the SQLite and the Redis back-ends,
# in process (one core, no network) and over loopback UDP. Starts its own redis-server.
#   bench/bench_ravixd.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
seconds=${2:-5}
load="$build/bench/ravixd_load"
cmake --build "$build" --target ravixd_load >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no >/dev/null 2>&1 &
redis=$!
trap 'kill $redis 2>/dev/null || true' EXIT
for _ in $(seq 50); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done
for mode in inprocess udp; do
  "$load" --backend sqlite --mode "$mode" --seconds "$seconds"
  redis-cli -p "$port" flushall >/dev/null
  "$load" --backend redis --redis-port "$port" --mode "$mode" --seconds "$seconds"
done
