#!/usr/bin/env bash
# One file from one ravix-get to another over the peer protocol on loopback, as users
# run it: `ravix-get --share FILE` on one data folder, and `ravix-get` of the file's
# ravix:// link on another, both finding each other through a loopback ravixd. Each round
# times the fetching command from its start to its exit (finding the seeder and the
# whole-file check included) on a new data folder, beside the loopback UDP limit measured
# just before (datagrams of 1,060 bytes with send()), and compares the file with the source.
#
#   bench/bench_p2p_ravix_get.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]     (defaults: build, 256, 3)
set -euo pipefail
build=${1:-build}
size_mib=${2:-256}
rounds=${3:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib/loopback.sh
. "$root/bench/lib/loopback.sh"
get="$build/ravix-get"
ravixd="$build/ravixd"
driver="$build/bench/ravix_p2p_transfer"
[ -x "$get" ] && [ -x "$ravixd" ] || { echo "no ravix-get or ravixd in $build (build first)" >&2; exit 1; }
cmake --build "$build" --target ravix_p2p_transfer >/dev/null
bench_require sha1sum bc python3 /usr/bin/time

bench_setup
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; bench_cleanup' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
bench_make_file file.bin "$size_mib"
source_file="$work/www/file.bin"
size=$(stat -c %s "$source_file")
sha=$(sha1sum "$source_file" | cut -d' ' -f1)
link="ravix://|file|file.bin|$size|$sha|/"

free_port() { # KIND: tcp or udp
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}
web_port=$(free_port tcp)
udp_port=$(free_port udp)
cat >"$work/ravixd.json" <<JSON
{"web": {"host": "127.0.0.1", "port": $web_port, "isp": "loopback"},
 "store": {"path": "$work/ravixd.db"}, "udp": {"host": "127.0.0.1", "port": $udp_port},
 "accounts": [], "upload_servers": [], "pick_codes": []}
JSON
"$ravixd" --config "$work/ravixd.json" 2>"$work/ravixd.log" &
pids+=($!)

# The seeder hashes the file before it announces it, which is not timed.
"$get" --data-dir "$work/seed-data" --dir "$work/seed-down" --service "127.0.0.1:$udp_port" \
  --share "$source_file" >"$work/seed.log" 2>&1 &
pids+=($!)
for _ in $(seq 6000); do
  grep -q ": announced, " "$work/seed.log" && break
  kill -0 "${pids[-1]}" 2>/dev/null || { echo "the seeder stopped: $(tail -c 300 "$work/seed.log")" >&2; exit 1; }
  sleep 0.1
done
grep -q ": announced, " "$work/seed.log" || { echo "the seeder never announced the file" >&2; exit 1; }

printf '%-6s %10s %12s %10s %10s %s\n' round "udp MB/s" "ravix MB/s" "wall s" "cpu s" result
for round in $(seq "$rounds"); do
  limit=$("$driver" udp-limit 2 | awk '{print $5}')
  rm -rf "$work/fetch-data" "$work/fetch-down"
  status=0
  /usr/bin/time -f '%e %U %S' -o "$work/time.txt" "$get" --quiet --data-dir "$work/fetch-data" \
    --dir "$work/fetch-down" --service "127.0.0.1:$udp_port" "$link" >/dev/null 2>"$work/fetch.err" || status=$?
  read -r wall user sys <"$work/time.txt"
  result=identical
  if [ "$status" -ne 0 ]; then
    result="exit $status ($(head -c 300 "$work/fetch.err"))"
  elif [ "$(sha1sum "$work/fetch-down/file.bin" | cut -d' ' -f1)" != "$sha" ]; then
    result=DIFFERENT
  fi
  printf '%-6s %10s %12.1f %10.2f %10.2f %s\n' "$round" "$limit" "$(echo "$size / $wall / 1000000" | bc -l)" \
    "$wall" "$(echo "$user + $sys" | bc)" "$result"
done
echo "(ravix MB/s: the file's size over the fetching command's whole run, on $(nproc) cores)"
