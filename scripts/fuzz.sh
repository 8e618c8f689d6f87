#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) in
# build/fuzz and runs each for a short fixed time, starting from its seed corpus.
#   FUZZ_SECONDS   seconds per target (default 20)
#   FUZZ_TARGETS   names to run (default: every folder under tests/fuzz/corpus)
# New inputs found are kept in build/fuzz/corpus/<target>, never in the source tree; a crash
# leaves its input in build/fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
build=build/fuzz
if [ -z "${FUZZ_TARGETS:-}" ]; then
  FUZZ_TARGETS=$(cd tests/fuzz/corpus && ls -d -- */ | tr -d /)
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHAKO_FUZZ=ON -DHAKO_SANITIZE=ON -DHAKO_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
targets=()
for t in $FUZZ_TARGETS; do targets+=("fuzz_$t"); done
cmake --build "$build" --target "${targets[@]}"

mkdir -p "$build/crashes"
status=0
for t in $FUZZ_TARGETS; do
  mkdir -p "$build/corpus/$t"
  echo "== fuzz_$t for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/fuzzers/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/crashes/$t-" \
      "$build/corpus/$t" "tests/fuzz/corpus/$t"; then
    echo "fuzz_$t FAILED; its input is in $build/crashes/" >&2
    status=1
  fi
done
exit $status
