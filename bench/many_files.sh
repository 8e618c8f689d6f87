#!/usr/bin/env bash
# A folder of very many empty files (FOLDERS folders of FILES each, 100 x 2,000 by default):
# seconds and peak resident memory of adding it on every processor and on one, restoring it,
# testing and listing the archive. Usage: [ONE_CPU=n] bench/many_files.sh HAKO [FOLDERS FILES]
set -euo pipefail
hako=$(realpath "$1")
folders=${2:-100}
files=${3:-2000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
for d in $(seq 1 "$folders"); do
  mkdir -p "t/d$d"
  (cd "t/d$d" && seq 1 "$files" | sed 's/^/file_/' | xargs touch)
done
run() {
  local label=$1
  shift
  /usr/bin/time -f "$label: %e s, %M KB peak" "$@" >/dev/null 2>"$work/time" || true
  tail -1 "$work/time"
}
echo "$((folders * files)) files"
run "a, every processor" "$hako" a -r arc 't\'
rm -f ARC.LZH
run "a, one processor" taskset -c "${ONE_CPU:-0}" "$hako" a -r arc 't\'
run "x -x" "$hako" x -x -m arc 'out\'
run "t" "$hako" t arc
run "l" "$hako" l arc
