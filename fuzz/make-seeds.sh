#!/usr/bin/env bash
# Builds the starting corpus of the ext2 fuzz targets into OUTDIR: small ext2 images made by
# mke2fs (1 KiB blocks mostly, 64-256 KiB, so the fuzzer runs fast) that between them hold
# every structure the engine reads: hashed and linear folders, fast and slow links, link
# chains and loops, holes, single-, double- and triple-indirect maps, 128- and 256-byte
# inodes, two block groups, 4 KiB blocks; and ext4 images: extent trees of depth 0, 1
# and 2, inline data, 64-bit descriptors, meta groups. Also a few sector-0 images for the
# table target.
set -euo pipefail
out=${1:?usage: make-seeds.sh OUTDIR}
export PATH=/usr/sbin:/sbin:$PATH
export E2FSPROGS_FAKE_TIME=1600000000
mkdir -p "$out/ext2" "$out/table"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree() { # tree DIR: the common population
    local t=$1
    mkdir -p "$t/a/b/c" "$t/empty" "$t/many"
    printf 'hello\n' >"$t/hello"
    : >"$t/zero"
    head -c 3000 /dev/zero | tr '\0' 'x' >"$t/a/three-k"
    head -c 20000 /dev/zero | tr '\0' 'y' >"$t/a/b/twenty-k"
    printf 'deep\n' >"$t/a/b/c/deep"
    printf 'hole-end' | dd of="$t/holes" bs=1 seek=9000 conv=notrunc status=none
    for i in $(seq 1 40); do : >"$t/many/entry-with-a-longer-name-$i"; done
    ln -s hello "$t/fast"
    ln -s a/b/c/../c/./deep/../../../b/twenty-k-and-some-more-text/../twenty-k-longer-than-sixty "$t/slow"
    ln -s l2 "$t/l1"; ln -s l3 "$t/l2"; ln -s hello "$t/l3"
    ln -s self "$t/self"
    ln -s nowhere "$t/dangling"
    ln -s /a/b "$t/absdir"
    ln -s ../.. "$t/a/b/up"
    ln "$t/hello" "$t/a/hard"
}

make() { # make NAME SIZE_KIB TREE MKE2FS_OPTIONS...
    local name=$1 size=$2 t=$3
    shift 3
    local img="$work/$name.img"
    rm -f "$img"
    truncate -s "${size}k" "$img"
    mke2fs -q -F -t "${fstype:-ext2}" -U 01234567-89ab-cdef-0123-456789abcdef -E hash_seed=01234567-89ab-cdef-0123-456789abcdef \
        "$@" -d "$t" "$img" "${size}k" >/dev/null
    cp "$img" "$out/ext2/$name"
}

tree "$work/t1"
make linear-1k 128 "$work/t1" -b 1024 -I 128 -N 96 -O ^dir_index,^resize_inode
make dirindex-1k 128 "$work/t1" -b 1024 -I 128 -N 96
e2fsck -fyD "$out/ext2/dirindex-1k" >/dev/null 2>&1 || true
make inode256-1k 128 "$work/t1" -b 1024 -I 256 -N 96 -O ^resize_inode
make groups-1k 320 "$work/t1" -b 1024 -I 128 -N 96 -g 256 -O ^resize_inode

# Sparse files reaching the double- and triple-indirect trees.
mkdir -p "$work/t2"
printf 'd' | dd of="$work/t2/double" bs=1 seek=$((300 * 1024)) conv=notrunc status=none
printf 't' | dd of="$work/t2/triple" bs=1 seek=$((70 * 1024 * 1024)) conv=notrunc status=none
printf 'small\n' >"$work/t2/small"
ln -s double "$work/t2/link"
make indirect-1k 128 "$work/t2" -b 1024 -I 128 -N 16 -O ^dir_index,^resize_inode

# A tiny volume and one with 4 KiB blocks.
mkdir -p "$work/t3/d"
printf 'x\n' >"$work/t3/d/x"
ln -s d/x "$work/t3/y"
make tiny-1k 64 "$work/t3" -b 1024 -I 128 -N 16 -O ^dir_index,^resize_inode
cp -a "$work/t2/small" "$work/t2/link" "$work/t1/fast" "$work/t1/slow" "$work/t1/l1" "$work/t1/l2" "$work/t1/l3" "$work/t3/"
cp "$work/t1/holes" "$work/t1/hello" "$work/t3/d/"
make blocks-4k 256 "$work/t3" -b 4096 -I 128 -N 32 -O ^resize_inode

# ext4: every file extent-mapped ("frag": twelve one-block extents, so a tree of depth 1),
# small files, folders and links inline, 64-bit descriptors, meta groups with 1 KiB blocks.
mkdir -p "$work/t4/d"
python3 - "$work/t4/frag" <<'PY'
import sys
with open(sys.argv[1], 'wb') as f:
    for i in range(12):
        f.seek(i * 2048)
        f.write(bytes([65 + i]) * 1024)
PY
cp -a "$work/t1/hello" "$work/t1/fast" "$work/t1/slow" "$work/t1/holes" "$work/t1/a" "$work/t4/"
printf 'inside\n' >"$work/t4/d/x"
head -c 100 /dev/zero | tr '\0' 'i' >"$work/t4/d/beyond-i_block"
fstype=ext4 make ext4-extents-1k 256 "$work/t4" -b 1024 -I 256 -N 32 -O ^has_journal,^resize_inode,^metadata_csum
fstype=ext4 make ext4-inline-1k 192 "$work/t4" -b 1024 -I 256 -N 32 -O ^has_journal,^resize_inode,inline_data
fstype=ext4 make ext4-64bit-4k 320 "$work/t3" -b 4096 -I 256 -N 32 -O ^has_journal,^resize_inode,64bit
fstype=ext4 make ext4-metabg-1k 320 "$work/t3" -b 1024 -I 128 -N 32 -g 256 -O ^has_journal,^resize_inode,meta_bg,^flex_bg
# A tree of depth 2 needs more than 336 extents from mke2fs, more than one corpus input holds: this one
# is the depth-1 image with an index node put between the root and the leaf.
img="$out/ext2/ext4-extents-depth2-1k"
cp "$out/ext2/ext4-extents-1k" "$img"
leaf=$(debugfs -R "ex /frag" "$img" 2>/dev/null | awk '$1 == "0/" && $2 == "1" {print $8; exit}')
node=$(debugfs -R "ffb 1 1" "$img" 2>/dev/null | awk '{print $NF}')
sectors=$(debugfs -R "stat /frag" "$img" 2>/dev/null | sed -n 's/.*Blockcount: \([0-9]*\).*/\1/p')
python3 - "$img" "$node" "$leaf" <<'PY'
import struct, sys
img, node, leaf = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(img, 'r+b') as f:
    f.seek(node * 1024)
    f.write(struct.pack('<HHHHI', 0xF30A, 1, 84, 1, 0) + struct.pack('<IIHH', 0, leaf, 0, 0))
PY
printf 'setb %s\nsif /frag block[1] 0x20004\nsif /frag block[4] %s\nsif /frag blocks %s\n' \
    "$node" "$node" "$((sectors + 2))" | debugfs -w -f - "$img" >/dev/null 2>&1

# Sizes at the edge of what a position can carry: a file of exactly 2^63 bytes and one of
# 2^64 - 1 (seek arithmetic), on a copy of the tiny volume.
cp "$out/ext2/tiny-1k" "$out/ext2/huge-sizes-1k"
debugfs -w -R "sif /d/x size 0x8000000000000000" "$out/ext2/huge-sizes-1k" >/dev/null 2>&1
debugfs -w -R "sif /small size 0xFFFFFFFFFFFFFFFF" "$out/ext2/huge-sizes-1k" >/dev/null 2>&1

# Sector 0 images: no signature, one Linux partition, four mixed entries. Whole small
# disks: a GPT (sgdisk) and an MBR with a chain of logical partitions (sfdisk).
head -c 512 /dev/zero >"$out/table/empty"
python3 - "$out/table" <<'PY'
import struct, sys, os
d = sys.argv[1]
def mbr(entries):
    b = bytearray(512)
    for i, (t, start, count) in enumerate(entries):
        struct.pack_into('<B3sB3sII', b, 446 + 16 * i, 0x80 if i == 0 else 0, b'\0\0\0', t, b'\0\0\0', start, count)
    b[510:512] = b'\x55\xaa'
    return bytes(b)
open(os.path.join(d, 'one'), 'wb').write(mbr([(0x83, 2048, 16384)]))
open(os.path.join(d, 'four'), 'wb').write(mbr([(0x83, 2048, 4096), (0x07, 6144, 4096), (0x05, 0xFFFFFFFF, 0xFFFFFFFF), (0x83, 0, 0)]))
PY
truncate -s 128k "$work/gpt.img"
sgdisk -a 1 -n 1:40:99 -t 1:ef00 -n 2:100:179 -t 2:8300 -n 3:180:199 -t 3:0700 -n 4:200:219 -t 4:8302 \
    "$work/gpt.img" >/dev/null
cp "$work/gpt.img" "$out/table/gpt"
truncate -s 128k "$work/logical.img"
printf 'label: dos\np1 : start=8, size=40, type=83\np2 : start=48, size=200, type=5\np5 : start=50, size=30, type=83\np6 : start=90, size=30, type=82\np7 : start=130, size=30, type=83\n' |
    sfdisk -q --no-reread --no-tell-kernel "$work/logical.img"
cp "$work/logical.img" "$out/table/logical"
