# shellcheck shell=bash
# shellcheck disable=SC2034  # wall, cpu, rss_mib and result are the caller's
# Shared pieces of the download benchmarks: a private work folder, a loopback
# nginx serving it, and one timed run of a client. Source it from a script that
# runs with `set -euo pipefail`.

# bench_require TOOL...: every tool must be on PATH.
bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
  done
}

# bench_setup: makes $work (removed at exit, with the nginx it started).
bench_setup() {
  work=$(mktemp -d /tmp/ravix-bench.XXXXXX)
  nginx_pid=""
  trap bench_cleanup EXIT
  mkdir -p "$work/www" "$work/nginx"
}

bench_cleanup() {
  if [ -n "${nginx_pid:-}" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

# bench_make_file NAME SIZE_MIB: random bytes in $work/www/NAME.
bench_make_file() {
  head -c "$(($2 * 1024 * 1024))" /dev/urandom >"$work/www/$1"
}

# bench_start_nginx: serves $work/www on 127.0.0.1:$port.
bench_start_nginx() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$work/nginx/nginx.conf" <<CONF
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
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  local _
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  echo "nginx did not start" >&2
  exit 1
}

# bench_timed SOURCE OUT COMMAND...: runs COMMAND on an empty $work/out and
# $work/data and sets wall (s), cpu (user + system s), rss_mib (peak) and
# result ("identical" or why not) from /usr/bin/time and a comparison of OUT
# with SOURCE.
bench_timed() {
  local source=$1 out=$2
  shift 2
  rm -rf "$work/out" "$work/data"
  mkdir -p "$work/out"
  sync
  local status=0
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || status=$?
  local user sys rss_kib
  read -r wall user sys rss_kib <"$work/time.txt"
  cpu=$(echo "$user + $sys" | bc)
  rss_mib=$(echo "scale=1; $rss_kib / 1024" | bc)
  result="identical"
  if [ "$status" -ne 0 ]; then
    result="exit $status ($(head -c 200 "$work/err.txt"))"
  elif ! cmp -s "$source" "$out"; then
    result="DIFFERENT ($(head -c 200 "$work/err.txt"))"
  fi
}

# bench_median VALUE...: the median (the mean of the middle two for an even count).
bench_median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) printf "%.2f", v[(NR + 1) / 2]; else printf "%.2f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
