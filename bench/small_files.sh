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
# Milliseconds of one run of the command, in a fresh folder out/ or, for `here`, in this one with
# no archive packed before.
timed() {
  local where=$1
  shift
  rm -rf out PACKED.LZH packed.tgz && mkdir out
  [[ $where == here ]] || cd out
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  [[ $where == here ]] || cd ..
  echo $(((end - start) / 1000000))
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# Runs each hako with ARGS and then the peer's command, in turn, round by round, in WHERE (see
# timed), and prints the medians and hako's speed over the peer's beside the target.
# Usage: compare WHERE LABEL TARGET "ARGS" PEER-COMMAND...
compare() {
  local where=$1 label=$2 target=$3 args=$4
  shift 4
  declare -A took
  for _ in $(seq "$runs"); do
    for i in "${!hakos[@]}"; do
      # shellcheck disable=SC2086
      took[$i]+="$(timed "$where" "${pin[@]}" "${hakos[$i]}" $args) "
    done
    took[peer]+="$(timed "$where" "${pin[@]}" "$@") "
  done
  local peer_ms ms
  peer_ms=$(echo "${took[peer]}" | median)
  echo "$*: $peer_ms ms"
  for i in "${!hakos[@]}"; do
    ms=$(echo "${took[$i]}" | median)
    echo "${hakos[$i]} $label: $ms ms, $(awk -v p="$peer_ms" -v h="$ms" 'BEGIN {printf "%.2f", p / h}') x (target $target)"
  done
}
echo "100,000 files; load average $(cut -d' ' -f1-3 /proc/loadavg)"
compare out "x -x" 1.5 "x -x -n -m ../small.lzh" tar xzf ../small.tgz
compare here "a -r" 2 "a -r -n -m packed.lzh small\\" tar czf packed.tgz small
zip -r -q small.zip small
compare out t 2 "t -n ../small.lzh" unzip -t -q ../small.zip
if command -v strace >/dev/null; then
  rm -rf out && mkdir out && cd out
  strace -f -c -o ../calls "${hakos[0]}" x -x -n -m ../small.lzh >/dev/null
  cd ..
  awk '$NF ~ /^(openat|newfstatat|statx|linkat|renameat2?|utimensat|fchmod|close|fstat|unlinkat)$/ {n += $4}
       END {printf "calls per file beside its writes: %.2f (target 5)\n", n / 100000}' calls
fi
