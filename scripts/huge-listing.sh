#!/usr/bin/env bash
# A folder of a million entries, listed whole through the test host: not part of the test
# command (the ctest suite lists folders of up to 100,000). Prints how many entries the
# listing gave, the time it took and the test host's peak memory.
#
#   scripts/huge-listing.sh [ENTRIES]     (default 1000000)
#
# The folder's blocks are written as a file's data (one 16-byte record per name, each
# naming lost+found), which debugfs then makes a folder: mke2fs -d would take many minutes
# to insert as many names. Environment: EXT2B_FSHOST (default build/native/fshost),
# EXT2B_BENCH_DIR (build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${1:-1000000}
fshost=${EXT2B_FSHOST:-build/native/fshost}
work=${EXT2B_BENCH_DIR:-build/bench}/huge-listing
export PATH=/usr/sbin:/sbin:$PATH
for tool in debugfs mke2fs sfdisk python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "huge-listing: $tool is missing" >&2; exit 1; }
done
[ -x "$fshost" ] || { echo "huge-listing: no $fshost (scripts/build.sh makes it)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/tree"
python3 - "$work/tree/blob" "$entries" <<'EOF'
import sys
path, count = sys.argv[1], int(sys.argv[2])
block, record = 4096, 16
per = block // record
out = bytearray()
for i in range(count):
    length = record
    if (i + 1) % per == 0 or i == count - 1:
        length = block - (i % per) * record
    name = b"e%07d" % (i + 1)
    r = bytearray(record)
    r[0:4] = (11).to_bytes(4, "little")
    r[4:6] = length.to_bytes(2, "little")
    r[6] = len(name)
    r[7] = 2
    r[8:8 + len(name)] = name[:8]
    out += r
out += bytes(-len(out) % block)
open(path, "wb").write(out)
EOF
image=$work/disk.img
size_mib=$(( entries * 16 / 1048576 + 64 ))
truncate -s "$(( size_mib + 2 ))M" "$image"
echo 'start=2048, type=83' | sfdisk -q "$image"
offset=$(( 2048 * 512 ))
mke2fs -q -F -t ext2 -b 4096 -E offset=$offset -d "$work/tree" "$image" "$(( size_mib * 256 ))"
debugfs -w -R "sif /blob mode 040755" "$image?offset=$offset" 2>/dev/null || true
printf '%s\n' "link /blob /huge" "unlink /blob" | debugfs -w -f - "$image?offset=$offset" >/dev/null 2>&1
/usr/bin/time -f '%e s, peak %M KiB' -o "$work/time" "$fshost" --drive "0=$image" ls '\hda1\huge' >"$work/listing"
listed=$(grep -c . "$work/listing" || true)
echo "entries in the folder: $entries, listed: $listed, $(cat "$work/time")"
[ "$listed" -eq "$entries" ]
