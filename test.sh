#!/usr/bin/env bash
# Installs what is missing, builds Ravix twice (GCC, and clang with ASan/UBSan and the
# fuzz targets), checks formatting and clang-tidy, and runs the whole test suite in both.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh
bash scripts/check-format.sh

cmake -S . -B build -G Ninja -DRAVIX_WERROR=ON
cmake --build build

cmake -S . -B build-asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=Debug -DRAVIX_WERROR=ON -DRAVIX_SANITIZE=ON -DRAVIX_FUZZ=ON -DRAVIX_BENCH=OFF
cmake --build build-asan

bash scripts/run-tidy.sh build-asan

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
