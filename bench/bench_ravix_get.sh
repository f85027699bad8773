#!/usr/bin/env bash
# ravix-get against curl and aria2c -x5 -s5 on the same loopback nginx file, for
# each size given, several runs each; prints a Markdown table of the medians of
# wall time, CPU time (user + system) and peak memory. Every download is
# compared with the source, and a run that differs is named below the table.
#
#   bench/bench_ravix_get.sh [BUILD_DIR] [RUNS] [SIZE_MIB...]   (defaults: build, 5, 256 1024)
set -euo pipefail

build=${1:-build}
runs=${2:-5}
shift $(($# < 2 ? $# : 2))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256 1024)
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib/loopback.sh
. "$root/bench/lib/loopback.sh"
get="$root/$build/ravix-get"
[ -x "$get" ] || get="$build/ravix-get"
[ -x "$get" ] || { echo "no ravix-get at $get (build it first)" >&2; exit 1; }
bench_require nginx curl aria2c bc /usr/bin/time

bench_setup
bench_start_nginx
# ravix-get keeps its settings and history in the data folder, which every run
# starts without; it must not reach for a desktop's folders either.
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

clients=("ravix-get" "curl" "aria2c -x5 -s5")
problems=()
echo "| file | client | wall s | CPU s | peak RSS MiB |"
echo "|---|---|---:|---:|---:|"
for size in "${sizes[@]}"; do
  name="file$size.bin"
  bench_make_file "$name" "$size"
  url="http://127.0.0.1:$port/$name"
  for client in "${clients[@]}"; do
    walls=() cpus=() rsss=()
    for ((i = 1; i <= runs; i++)); do
      case $client in
        ravix-get) bench_timed "$work/www/$name" "$work/out/$name" \
          "$get" --quiet --data-dir "$work/data" --dir "$work/out" "$url" ;;
        curl) bench_timed "$work/www/$name" "$work/out/$name" curl -s -o "$work/out/$name" "$url" ;;
        *) bench_timed "$work/www/$name" "$work/out/$name" aria2c -q -x5 -s5 --file-allocation=none \
          --allow-overwrite=true -d "$work/out" -o "$name" "$url" ;;
      esac
      [ "$result" = identical ] || problems+=("$client, $size MiB, run $i: $result")
      walls+=("$wall") cpus+=("$cpu") rsss+=("$rss_mib")
    done
    printf '| %s MiB | %s | %s | %s | %s |\n' "$size" "$client" "$(bench_median "${walls[@]}")" \
      "$(bench_median "${cpus[@]}")" "$(bench_median "${rsss[@]}")"
  done
  rm -f "$work/www/$name"
done
echo
echo "Medians of $runs runs each; loopback nginx on $(nproc) cores."
if [ ${#problems[@]} -gt 0 ]; then
  printf 'Not identical: %s\n' "${problems[@]}"
  exit 1
fi
