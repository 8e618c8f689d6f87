#!/usr/bin/env bash
# hako with its helpers (HAKO_THREADS unset) beside hako without them (HAKO_THREADS=1), in turn
# round by round: medians of wall and processor time for adding, extracting and testing random
# bytes, one large text, one small file and a folder of 10,000 small files. With the helpers a run
# should take at most the wall time of the run without them plus 5%, and at most 1.3 times its
# processor time unless the wall time falls by more. Usage: bench/never_slower.sh HAKO [ROUNDS]
set -euo pipefail
hako=$(realpath "$1")
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
TIMEFORMAT="%R %U %S"
mkdir in
head -c $((8 << 20)) /dev/urandom > in/random
{ find /usr/share/doc -type f ! -name '*.gz' -exec cat {} + 2>/dev/null || true; } |
  head -c $((16 << 20)) > in/text
cp /usr/share/common-licenses/GPL-3 in/small 2>/dev/null || head -c 30000 in/text > in/small
mkdir -p in/tiny
for d in $(seq 1 20); do
  mkdir in/tiny/d$d
  for f in $(seq 1 500); do head -c $(((d * 500 + f) * 37 % 513)) in/text > in/tiny/d$d/f$f; done
done

# Prints the median wall and processor seconds of `rounds` runs of each of the two settings.
measure() {
  local label=$1 prepare=$2 command=$3
  : > one.times
  : > all.times
  for _ in $(seq 1 "$rounds"); do
    for setting in one all; do
      eval "$prepare"
      if [ $setting = one ]; then export HAKO_THREADS=1; else unset HAKO_THREADS; fi
      { time sh -c "$command" >/dev/null 2>&1 || true; } 2>>$setting.times
      unset HAKO_THREADS
    done
  done
  median() { awk -v col="$2" '{ print col == 1 ? $1 : $2 + $3 }' "$1" | sort -n |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  printf "%-22s alone %6.3f s %6.3f cpu | helpers %6.3f s %6.3f cpu\n" "$label" \
    "$(median one.times 1)" "$(median one.times 2)" "$(median all.times 1)" "$(median all.times 2)"
}

for input in random text small; do
  measure "a $input" "rm -f A.LZH" "$hako a -n -m A.LZH in/$input"
  measure "x $input" "rm -rf out; mkdir out" "cd out && $hako x -n -m ../A.LZH"
  measure "t $input" ":" "$hako t -n A.LZH"
done
measure "a -r tiny folder" "rm -f T.LZH" "$hako a -r -n -m T.LZH 'in\\tiny\\'"
measure "x -x tiny folder" "rm -rf out; mkdir out" "cd out && $hako x -x -n -m ../T.LZH"
measure "t tiny folder" ":" "$hako t -n T.LZH"
