#!/usr/bin/env bash
# Builds hako, then shows its main job on example files: an archive made, listed, tested and
# extracted into a fresh folder, and the extracted files compared with the originals.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
hako="$PWD/build/release/hako"
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
# Names are kept upper-cased, as a DOS file system shows them.
mkdir -p "$demo/files/DOCS"
cp README.md "$demo/files/README.TXT"
cp src/driver/command_line.cpp "$demo/files/DOCS/CMDLINE.CPP"
head -c 20000 /dev/urandom > "$demo/files/RANDOM.BIN"
cd "$demo/files"
"$hako" a -r ../example.lzh
"$hako" l ../example.lzh
"$hako" t ../example.lzh
mkdir ../out
"$hako" e -x -m ../example.lzh ../out/
diff -r "$demo/files" "$demo/out" && echo "Extracted files are identical to the originals."
