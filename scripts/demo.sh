#!/usr/bin/env bash
# The demo: builds the native module and test host, makes a sample whole-disk image
# (two ext2 partitions in slots 1 and 3, a non-Linux one in slot 2) and shows the host
# browsing it, copying out, copying in and making a folder. Nothing outside build/demo
# is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Debug -DEXT2B_SANITIZE=ON >/dev/null
cmake --build build/native -j "$(nproc)" --target fshost ext2bridge >/dev/null
export PATH=/usr/sbin:/sbin:$PATH

demo=build/demo
rm -rf "$demo" && mkdir -p "$demo"
tree="$demo/tree"
cp -r sample "$tree"
ln -s docs/about.txt "$tree/about-link"
ln -s src/lib "$tree/lib"
img="$demo/disk0.img"
truncate -s 20M "$img"
sfdisk -q "$img" <<LAYOUT
label: dos
unit: sectors
start=2048, size=16384, type=83
start=18432, size=4096, type=7
start=22528, size=16384, type=83
LAYOUT
mke2fs -q -F -t ext2 -b 1024 -E offset=$((2048 * 512)) -d "$tree" "$img" 8M
mke2fs -q -F -t ext2 -b 4096 -E offset=$((22528 * 512)) "$img" 8M

host() { echo "\$ fshost $*"; build/native/fshost --drive 0="$img" "$@"; echo; }
host root
host ls '\'
host find /hda1
host get /hda1/docs/about.txt "$demo/about.txt"
echo "copied out: $(cat "$demo/about.txt")"; echo
echo "ext2bridge demo file" > "$demo/note.txt"
host put "$demo/note.txt" /hda3/note.txt
host mkdir /hda3/photos
host ls /hda3
echo "\$ e2fsck -fn (partition 3 after the writes)"
e2fsck -fn "$img?offset=$((22528 * 512))" | tail -1
