#!/usr/bin/env bash
# Installs what is missing, builds Ravix twice (GCC, and clang with ASan/UBSan and the
# fuzz targets), checks formatting and clang-tidy, and runs the whole test suite in both.
#
# clang-tidy, the longest stage, starts first and runs niced beside everything else; once
# the GCC build is done, its tests and the ASan build and its tests run side by side: the
# tests spend much of their time waiting on servers and child processes, and the niced
# compilers and clang-tidy take the CPU they leave idle. Each stage prints its wall and CPU
# time as it ends, and a table of all of them follows at the end. The output of each stage
# goes to build-logs/STAGE.log, and its end is shown when the stage fails.
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc)
logs=$PWD/build-logs
rm -rf "$logs"
mkdir -p "$logs"
run_start=$(date +%s.%N)
stages=()

# timed NAME COMMAND...: runs COMMAND, output to build-logs/NAME.log, and leaves its wall
# and CPU seconds in NAME.time and its exit status in NAME.rc. Its own subshell, so that
# `times` counts this stage's processes only.
timed() (
    name=$1
    shift
    start=$(date +%s.%N)
    rc=0
    "$@" >"$logs/$name.log" 2>&1 || rc=$?
    # The second line of `times` is the CPU time of the finished children: "XmY.YYYs XmZ.ZZZs".
    # Redirected, not piped: a pipe would run `times` in a fresh subshell without children.
    times >"$logs/$name.times"
    cpu=$(sed -n 2p "$logs/$name.times" |
          awk '{ s = 0; for (i = 1; i <= 2; ++i) { split($i, p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
                 printf "%.0f", s }')
    wall=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", e - s }')
    echo "$wall $cpu" >"$logs/$name.time"
    echo "$rc" >"$logs/$name.rc"
    echo "stage $name: $wall s (cpu $cpu s)$([ "$rc" -eq 0 ] || echo " FAILED, exit $rc")"
    if [ "$rc" -ne 0 ]; then
        echo "---- build-logs/$name.log ends:"
        tail -n 3000 "$logs/$name.log"
        echo "----"
    else
        # The test runner's closing lines, so that the run's own output says what ran.
        grep -E 'tests passed|tests failed out of|Total Test time|files clean' "$logs/$name.log" || true
    fi
    exit "$rc"
)

summary() {
    local name wall cpu rc status failed=0 total
    total=$(awk -v s="$run_start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", e - s }')
    echo
    printf '%-15s %7s %9s  %s\n' stage wall cpu status
    for name in "${stages[@]}"; do
        if [ -f "$logs/$name.rc" ]; then
            read -r wall cpu <"$logs/$name.time"
            rc=$(cat "$logs/$name.rc")
            status=ok
            [ "$rc" -eq 0 ] || { status="FAILED, exit $rc"; failed=1; }
            printf '%-15s %5s s %7s s  %s\n' "$name" "$wall" "$cpu" "$status"
        else
            printf '%-15s %7s %9s  %s\n' "$name" - - "not run"
            failed=1
        fi
    done
    printf '%-15s %5s s\n' total "$total"
    return $failed
}

# A foreground stage: a failure ends the run.
stage() {
    stages+=("$1")
    timed "$@" || { summary || true; exit 1; }
}

# kill_tree PID: PID and everything it started.
kill_tree() {
    local child
    for child in $(pgrep -P "$1" || true); do
        kill_tree "$child"
    done
    kill "$1" 2>/dev/null || true
}
# A failed foreground stage ends the run: what runs in the background ends with it.
trap 'for job in $(jobs -p); do kill_tree "$job"; done' EXIT

stage install bash scripts/install-deps.sh
stage format bash scripts/check-format.sh

# Line tables are all the sanitizers' stack traces need. (-O1 was measured too: it takes
# 40-100 % more CPU to compile each file than -O0 here, more than it saves in the tests.)
configure_asan() {
    cmake -S . -B build-asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only \
          -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
          -DRAVIX_WERROR=ON -DRAVIX_SANITIZE=ON -DRAVIX_FUZZ=ON -DRAVIX_BENCH=OFF
}
stage configure-asan configure_asan
# clang-tidy needs only the compile commands of the configured ASan build.
tidy() {
    nice -n 10 bash scripts/run-tidy.sh build-asan
}
stages+=(tidy)
timed tidy tidy &
pids=($!)

# Full debug information doubles the CPU GCC spends on each file at -O2; -g1 keeps the line
# tables a backtrace needs, and -O2 keeps the warnings that depend on the optimiser. The test
# sources themselves build at -O0, which takes about 40 % less CPU per file; what they test
# is the -O2 build.
build_gcc() {
    cmake -S . -B build -G Ninja -DRAVIX_WERROR=ON "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DRAVIX_TEST_CXX_FLAGS=-O0 &&
        cmake --build build
}
stage build-gcc build_gcc

test_gcc() {
    ctest --test-dir build --output-on-failure -j "$jobs"
}
build_asan() {
    nice -n 5 cmake --build build-asan
}
test_asan() {
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build-asan --output-on-failure -j "$jobs"
}

stages+=(build-asan test-gcc test-asan)
timed test-gcc test_gcc &
pids+=($!)
{ timed build-asan build_asan && timed test-asan test_asan; } &
pids+=($!)
for pid in "${pids[@]}"; do
    wait "$pid" || true
done

summary
