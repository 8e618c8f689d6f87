#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking hako need (zip and unzip
# are peers of the benchmarks only), when any is missing.
set -euo pipefail
packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev googletest clang libclang-rt-14-dev
          nasm dosbox libunicorn-dev zlib1g-dev gzip clang-format zip unzip)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
