#!/usr/bin/env bash
# Downloads one file from loopback nginx with the engine's download driver
# (1 and 5 workers), curl and aria2c -x5 -s5, in one run, and prints wall time,
# CPU time (user + system) and peak memory of each, from /usr/bin/time -v.
# Every result is compared with the source.
#
#   bench/bench_download.sh [BUILD_DIR] [SIZE_MIB]     (defaults: build, 1024)
set -euo pipefail

build=${1:-build}
size_mib=${2:-1024}
root=$(cd "$(dirname "$0")/.." && pwd)
driver="$root/$build/tests/ravix_download_driver"
[ -x "$driver" ] || driver="$build/tests/ravix_download_driver"
[ -x "$driver" ] || { echo "no driver at $driver (build the tests first)" >&2; exit 1; }
for tool in nginx curl aria2c /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/ravix-bench.XXXXXX)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/nginx"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/file.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
user root root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
url="http://127.0.0.1:$port/file.bin"

printf '%-22s %10s %10s %12s %s\n' "client" "wall s" "cpu s" "peak MiB" "result"
run() {
  local name=$1 out=$2
  shift 2
  rm -rf "$work/out" "$work/data"
  mkdir -p "$work/out"
  sync
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || true
  local wall user sys rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); s=0; for(i=1;i<=n;i++) s=s*60+a[i]; print s}' "$work/time.txt")
  user=$(awk -F': ' '/User time/ {print $2}' "$work/time.txt")
  sys=$(awk -F': ' '/System time/ {print $2}' "$work/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2/1024}' "$work/time.txt")
  local result="identical"
  cmp -s "$work/www/file.bin" "$out" || result="DIFFERENT ($(head -c 200 "$work/err.txt"))"
  printf '%-22s %10.2f %10.2f %12s %s\n' "$name" "$wall" "$(echo "$user + $sys" | bc)" "$rss" "$result"
}

run "ravix 1 worker" "$work/out/file.bin" "$driver" "$work/data" "$url" "$work/out" --workers 1
run "ravix 5 workers" "$work/out/file.bin" "$driver" "$work/data" "$url" "$work/out" --workers 5
run "curl" "$work/out/file.bin" curl -s -o "$work/out/file.bin" "$url"
run "aria2c -x5 -s5" "$work/out/file.bin" aria2c -q -x5 -s5 --file-allocation=none \
  --allow-overwrite=true -d "$work/out" -o file.bin "$url"
