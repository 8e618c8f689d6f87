#!/usr/bin/env bash
# Two updates of one archive at once, by real processes, many rounds in both orders (A + A,
# A + A through one work directory, M + A), and the kill at every file-changing call: the long
# run of what the test suite tries a few times. ROUNDS per order (default 50, so 100 a pairing).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-50}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target hako commands_safe_rewrite_test hako_fault_preload
HAKO_STRESS_ROUNDS=$rounds build/release/tests/commands/commands_safe_rewrite_test \
  --gtest_filter='Concurrent.*:Kills.*' | grep -E '^(race|kills)|OK|FAILED|PASSED'
