#!/usr/bin/env bash
# Builds the optimised tree and runs every benchmark: the coders next to zlib, the decoder of the
# later methods next to gzip -d, listing, extraction against the bare decoder, adding and updating
# next to gzip, and real files of this machine next to gzip, tar, zip and unzip, and a folder of
# very many files, empty and small, and hako with its helpers beside hako without them. Not part
# of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target hako bench_codec lh5_bench list_bench extract_bench update_bench real_bench
for bench in bench_codec lh5_bench list_bench extract_bench update_bench real_bench; do
  echo "== $bench"
  build/release/bench/$bench
done
echo "== many_files"
bench/many_files.sh build/release/hako
echo "== small_files"
bench/small_files.sh build/release/hako
echo "== never_slower"
bench/never_slower.sh build/release/hako
