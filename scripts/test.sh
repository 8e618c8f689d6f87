#!/usr/bin/env bash
# Builds from nothing and runs every test: the formatting check, the normal build with warnings
# as errors, the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, then a short
# run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
jobs=$(nproc)

scripts/check_format.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHAKO_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 600

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHAKO_SANITIZE=ON -DHAKO_BENCH=OFF \
  -DHAKO_WERROR=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize -j "$jobs" --output-on-failure --timeout 900

scripts/fuzz.sh
