#!/usr/bin/env bash
# Installs what is missing and builds hako into build/release (the binary: build/release/hako).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target hako
