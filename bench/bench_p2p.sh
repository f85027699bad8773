#!/usr/bin/env bash
# One file from one client to another over the peer protocol on loopback: the
# seeder and the fetcher are two processes (bench/p2p_transfer.cpp), the
# fetcher finding the seeder through a peer list. Prints, per round, the
# loopback UDP limit measured just before (datagrams of 1,060 bytes with
# send()), the transfer's throughput, the CPU seconds per GiB of each side, and
# whether the fetched file is identical (SHA-1). The machine's other load makes
# single figures noisy: compare each round with its own UDP limit.
#
#   bench/bench_p2p.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]     (defaults: build, 1024, 3)
set -euo pipefail

build=${1:-build}
size_mib=${2:-1024}
rounds=${3:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib/loopback.sh
. "$root/bench/lib/loopback.sh"
driver="$build/bench/ravix_p2p_transfer"
cmake --build "$build" --target ravix_p2p_transfer >/dev/null
bench_require sha1sum bc

# Datagrams the system dropped for a full receive buffer (all of the
# machine's UDP sockets: other programs may add some).
udp_rcvbuf_errors() {
  awk '/^Udp:/ { if (!n) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; n = 1 } else print $c }' /proc/net/snmp
}

bench_setup
seeder=""
trap '[ -n "$seeder" ] && kill "$seeder" 2>/dev/null; bench_cleanup' EXIT
bench_make_file file.bin "$size_mib"
source_file="$work/www/file.bin"
size=$(stat -c %s "$source_file")
sha=$(sha1sum "$source_file" | cut -d' ' -f1)
gib=$(echo "scale=6; $size / 1073741824" | bc)

printf '%-6s %14s %12s %12s %14s %14s %s\n' round "udp MB/s" "p2p MB/s" "p2p s" "seed cpu s/GiB" "fetch cpu s/GiB" result
for round in $(seq "$rounds"); do
  limit=$("$driver" udp-limit 2 | awk '{print $5}')
  rm -rf "$work/fetch"
  mkdir -p "$work/fetch"
  coproc SEED { exec "$driver" seed "$source_file" "$sha" 2>"$work/seed.err"; }
  seeder=$SEED_PID
  read -r _ port <&"${SEED[0]}"
  status=0
  lost_before=$(udp_rcvbuf_errors)
  "$driver" fetch "$port" "$sha" "$size" "$work/fetch" >"$work/fetch.out" 2>"$work/fetch.err" || status=$?
  exec {SEED[1]}>&- # the seeder stops when its input closes
  read -r _ seed_cpu <&"${SEED[0]}"
  wait "$seeder" || true
  seeder=""
  result=identical
  if [ "$status" -ne 0 ]; then
    result="failed: $(head -c 300 "$work/fetch.err")"
    printf '%-6s %14s %12s %12s %14s %14s %s\n' "$round" "$limit" - - - - "$result"
    continue
  fi
  read -r _ transfer _ _ _ fetch_cpu _ _ _ drops <"$work/fetch.out"
  lost=$(($(udp_rcvbuf_errors) - lost_before))
  [ "$(sha1sum "$work/fetch/fetched.bin" | cut -d' ' -f1)" = "$sha" ] || result=DIFFERENT
  printf '%-6s %14s %12.1f %12.2f %14.2f %14.2f %s (%s queue drops, %s full-buffer drops)\n' "$round" "$limit" \
    "$(echo "$size / $transfer / 1000000" | bc -l)" "$transfer" \
    "$(echo "$seed_cpu / $gib" | bc -l)" "$(echo "$fetch_cpu / $gib" | bc -l)" "$result" "$drops" "$lost"
done
echo "(p2p s: first request to last piece; the fetcher's CPU includes its whole-file SHA-1 check)"
