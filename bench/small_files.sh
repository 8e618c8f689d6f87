#!/usr/bin/env bash
# A folder of 100,000 files of at most 512 bytes (100 folders of 1,000): median seconds of
# `hako x -x` and `tar xzf` run in turn, of `hako a -r` and `tar czf` run in turn, of `hako t` and
# `unzip -t` of a zip of the folder run in turn, and the system calls per restored file beside its
# writes (when strace is there).
# Usage: [CPUS=0-3] [RUNS=5] bench/small_files.sh HAKO [OTHER_HAKO]
set -euo pipefail
hakos=()
for h in "$@"; do hakos+=("$(realpath "$h")"); done
runs=${RUNS:-5}
pin=()
[[ -n ${CPUS:-} ]] && pin=(taskset -c "$CPUS")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - <<'PY'
import os, random
random.seed(1)
letters = "abcdefghijklmnopqrstuvwxyz      \n"
for d in range(100):
    os.makedirs(f"small/d{d}")
    for f in range(1000):
        text = "".join(random.choice(letters) for _ in range(random.randint(0, 512)))
        with open(f"small/d{d}/f{f}.txt", "w") as out:
            out.write(text)
PY
"${hakos[0]}" a -r -n -m small.lzh 'small\' >/dev/null
tar czf small.tgz small
extract() {
  rm -rf out && mkdir out && cd out
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  cd ..
  echo $(((end - start) / 1000000))
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
declare -A took
for _ in $(seq "$runs"); do
  for i in "${!hakos[@]}"; do
    took[$i]+="$(extract "${pin[@]}" "${hakos[$i]}" x -x -n -m ../small.lzh) "
  done
  took[tar]+="$(extract "${pin[@]}" tar xzf ../small.tgz) "
done
tar_ms=$(echo "${took[tar]}" | median)
echo "100,000 files; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tar xzf: $tar_ms ms"
for i in "${!hakos[@]}"; do
  ms=$(echo "${took[$i]}" | median)
  echo "${hakos[$i]} x -x: $ms ms, $(awk -v t="$tar_ms" -v h="$ms" 'BEGIN {printf "%.2f", t / h}') x tar (target 1.5)"
done
pack() {
  rm -f PACKED.LZH packed.tgz
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
declare -A packed
for _ in $(seq "$runs"); do
  for i in "${!hakos[@]}"; do
    packed[$i]+="$(pack "${pin[@]}" "${hakos[$i]}" a -r -n -m packed.lzh 'small\') "
  done
  packed[tar]+="$(pack "${pin[@]}" tar czf packed.tgz small) "
done
tar_pack_ms=$(echo "${packed[tar]}" | median)
echo "tar czf: $tar_pack_ms ms"
for i in "${!hakos[@]}"; do
  ms=$(echo "${packed[$i]}" | median)
  echo "${hakos[$i]} a -r: $ms ms, $(awk -v t="$tar_pack_ms" -v h="$ms" 'BEGIN {printf "%.2f", t / h}') x tar (target 2)"
done
zip -r -q small.zip small
declare -A tested
for _ in $(seq "$runs"); do
  for i in "${!hakos[@]}"; do
    tested[$i]+="$(extract "${pin[@]}" "${hakos[$i]}" t -n ../small.lzh) "
  done
  tested[unzip]+="$(extract "${pin[@]}" unzip -t -q ../small.zip) "
done
unzip_ms=$(echo "${tested[unzip]}" | median)
echo "unzip -t: $unzip_ms ms"
for i in "${!hakos[@]}"; do
  ms=$(echo "${tested[$i]}" | median)
  echo "${hakos[$i]} t: $ms ms, $(awk -v u="$unzip_ms" -v h="$ms" 'BEGIN {printf "%.2f", u / h}') x unzip -t (target 2)"
done
if command -v strace >/dev/null; then
  rm -rf out && mkdir out && cd out
  strace -f -c -o ../calls "${hakos[0]}" x -x -n -m ../small.lzh >/dev/null
  cd ..
  awk '$NF ~ /^(openat|newfstatat|statx|linkat|renameat2?|utimensat|fchmod|close|fstat|unlinkat)$/ {n += $4}
       END {printf "calls per file beside its writes: %.2f (target 5)\n", n / 100000}' calls
fi
