#!/usr/bin/env bash
# ravix-get against curl and aria2c -x5 -s5 on the same loopback nginx file, for
# each size given, several runs each; prints a Markdown table of the medians of
# wall time, CPU time (user + system) and peak memory. Every download is
# compared with the source, and a run that differs is named below the table.
#
#   bench/bench_ravix_get.sh [BUILD_DIR] [RUNS] [SIZE...]   (defaults: build, 5, 12K 256 1024)
#
# A SIZE is in MiB, or in KiB with a K after it.
set -euo pipefail

build=${1:-build}
runs=${2:-5}
shift $(($# < 2 ? $# : 2))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(12K 256 1024)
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
  # A size ending in K is in KiB, else in MiB.
  if [[ $size == *[kK] ]]; then
    label="${size%[kK]} KiB"
    name="file${size%[kK]}k.bin"
    head -c "$((${size%[kK]} * 1024))" /dev/urandom >"$work/www/$name"
  else
    label="$size MiB"
    name="file$size.bin"
    bench_make_file "$name" "$size"
  fi
  url="http://127.0.0.1:$port/$name"
  declare -A walls=() cpus=() rsss=()
  # The clients take turns in every round, so that a change in the machine's load
  # falls on all of them alike. ravix-get keeps its data folder from run to run,
  # as a user's stays, after a first run that is not counted.
  rm -rf "$work/ravix-data"
  "$get" --quiet --data-dir "$work/ravix-data" --dir "$work/warm" "$url" >/dev/null 2>&1 || true
  rm -rf "$work/warm"
  for ((i = 1; i <= runs; i++)); do
    for client in "${clients[@]}"; do
      case $client in
        ravix-get) bench_timed "$work/www/$name" "$work/out/$name" \
          "$get" --quiet --data-dir "$work/ravix-data" --dir "$work/out" "$url" ;;
        curl) bench_timed "$work/www/$name" "$work/out/$name" curl -s -o "$work/out/$name" "$url" ;;
        *) bench_timed "$work/www/$name" "$work/out/$name" aria2c -q -x5 -s5 --file-allocation=none \
          --allow-overwrite=true -d "$work/out" -o "$name" "$url" ;;
      esac
      [ "$result" = identical ] || problems+=("$client, $label, run $i: $result")
      walls[$client]+=" $wall" cpus[$client]+=" $cpu" rsss[$client]+=" $rss_mib"
    done
  done
  for client in "${clients[@]}"; do
    # shellcheck disable=SC2086  # the lists are words on purpose
    printf '| %s | %s | %s | %s | %s |\n' "$label" "$client" "$(bench_median ${walls[$client]})" \
      "$(bench_median ${cpus[$client]})" "$(bench_median ${rsss[$client]})"
  done
  unset walls cpus rsss
  rm -f "$work/www/$name"
done
echo
echo "Medians of $runs alternating runs each; loopback nginx on $(nproc) cores, load $(cut -d" " -f1-3 /proc/loadavg)."
if [ ${#problems[@]} -gt 0 ]; then
  printf 'Not identical: %s\n' "${problems[@]}"
  exit 1
fi
