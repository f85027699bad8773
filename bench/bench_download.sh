#!/usr/bin/env bash
# Downloads one file from loopback nginx with the engine's download driver
# (1 and 5 workers), curl and aria2c -x5 -s5, in one run, and prints wall time,
# CPU time (user + system) and peak memory of each, from /usr/bin/time.
# Every result is compared with the source.
#
#   bench/bench_download.sh [BUILD_DIR] [SIZE_MIB]     (defaults: build, 1024)
set -euo pipefail

build=${1:-build}
size_mib=${2:-1024}
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib/loopback.sh
. "$root/bench/lib/loopback.sh"
driver="$root/$build/tests/ravix_download_driver"
[ -x "$driver" ] || driver="$build/tests/ravix_download_driver"
[ -x "$driver" ] || { echo "no driver at $driver (build the tests first)" >&2; exit 1; }
bench_require nginx curl aria2c bc /usr/bin/time

bench_setup
bench_make_file file.bin "$size_mib"
bench_start_nginx
url="http://127.0.0.1:$port/file.bin"

printf '%-22s %10s %10s %12s %s\n' "client" "wall s" "cpu s" "peak MiB" "result"
run() {
  local name=$1
  shift
  bench_timed "$work/www/file.bin" "$work/out/file.bin" "$@"
  printf '%-22s %10.2f %10.2f %12s %s\n' "$name" "$wall" "$cpu" "$rss_mib" "$result"
}

run "ravix 1 worker" "$driver" "$work/data" "$url" "$work/out" --workers 1
run "ravix 5 workers" "$driver" "$work/data" "$url" "$work/out" --workers 5
run "curl" curl -s -o "$work/out/file.bin" "$url"
run "aria2c -x5 -s5" aria2c -q -x5 -s5 --file-allocation=none \
  --allow-overwrite=true -d "$work/out" -o file.bin "$url"
