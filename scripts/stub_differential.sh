#!/usr/bin/env bash
# The long differential run of the stubs: every input of the long corpus (skewed and uniform
# byte distributions, text-like, binary-like and real files, up to 1 MB each) is packed by hako,
# unpacked by stub A and stub B on the emulated DOS and compared byte for byte with hako's own
# decoding. Not part of the test suite; JOBS shards run side by side (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-4}
# A build of its own, so that work in the usual build folders cannot swap hako under the run.
cmake -S . -B build/differential -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/differential -j "$jobs" --target hako sfx_test >/dev/null
# Each shard's log stays in the build folder for a look at a failure.
logs=build/differential/logs
rm -rf "$logs" && mkdir -p "$logs"
start=$(date +%s)
for ((i = 0; i < jobs; i++)); do
  HAKO_STUB_CORPUS=long GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i \
    build/differential/tests/sfx/sfx_test --gtest_filter='Corpus/StubDecoding.*' >"$logs/$i.log" 2>&1 &
done
status=0
for ((i = 0; i < jobs; i++)); do wait -n || status=1; done
cat "$logs"/*.log | grep -E '^\[  FAILED  \]|differs|Failure' | sort -u || true
passed=$(cat "$logs"/*.log | grep -c '^\[       OK \]' || true)
failed=$( (grep -h '^\[  FAILED  \] Corpus' "$logs"/*.log || true) | sort -u | wc -l)
echo "stub differential: $passed inputs passed, $failed failed, $(($(date +%s) - start)) s"
exit $status
