#!/usr/bin/env bash
# The speed benchmark: the Release module through the test host next to dd and debugfs on
# the same bytes, in interleaved rounds within one run. Not part of the test command.
#
#   scripts/bench.sh [ROUNDS]     (default 5)
#
# Jobs (each checked before any timing: cmp of the bytes, e2fsck -fn of what was written,
# entry counts of the listings):
#   get-4k, get-1k   copy out a 256 MiB random file (4 KiB and 1 KiB blocks); dd: as many
#                    bytes from where the file lies in the image to a local file
#   put              copy in the same 256 MiB with its flush; dd: to the image with fsync
#   ls-linear,       list 10,000 entries with size, mode and time (a folder without and one
#   ls-indexed       with a hashed index); dd: the folder's blocks and the entries' records
#   batch-2000       2,000 files of 4 KiB copied in by one `fshost batch`; dd: 8 MiB with fsync
#   ls-small         mount and list a folder of 3 entries; dd: superblock, descriptors, one
#                    table block and one folder block
# and once, not in rounds: the 2,000 files copied in by 2,000 fshost processes, and the
# floor a flush per call sets: 2,000 writes of 4 KiB, each followed by fsync.
#
# Printed per job: the median over the rounds of fshost's time divided by dd's and by
# debugfs's in the same round, and the read and write calls the module made (counted by the
# POSIX stand-in, fshost --counts). Times are with a warm page cache: every tool reads and
# writes the images as cached files.
#
# Environment: EXT2B_RELEASE_DIR (default build/release), EXT2B_BENCH_DIR (build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=${1:-5}
release=${EXT2B_RELEASE_DIR:-build/release}
bench=${EXT2B_BENCH_DIR:-$root/build/bench}
export PATH=/usr/sbin:/sbin:$PATH
for tool in debugfs mke2fs e2fsck sfdisk dd python3 cmp; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEXT2B_SANITIZE=OFF -DEXT2B_TESTS=OFF >/dev/null
cmake --build "$release" -j "$(nproc)" --target fshost ext2bridge >/dev/null
fshost=$root/$release/fshost
[ -x "$fshost" ] || fshost=$release/fshost

mkdir -p "$bench"
src=$bench/src
out=$bench/out
mkdir -p "$src" "$out"
offset=1048576 # the partition starts at sector 2048

# A disk image with one partition of `kib` KiB holding an ext2 volume made by mke2fs -d.
make_image() {
    local image=$1 kib=$2 options=$3 tree=$4
    [ -f "$image" ] && return
    truncate -s $((offset + kib * 1024 + 1048576)) "$image.tmp"
    echo "start=2048, size=$((kib * 2)), type=83" | sfdisk -q --no-reread --no-tell-kernel "$image.tmp"
    # shellcheck disable=SC2086
    mke2fs -q -F -t ext2 $options -E offset=$offset ${tree:+-d "$tree"} "$image.tmp" "${kib}k"
    mv "$image.tmp" "$image"
}

if [ ! -f "$src/file" ]; then
    head -c $((256 << 20)) /dev/urandom >"$src/file.tmp"
    mv "$src/file.tmp" "$src/file"
fi
if [ ! -d "$src/files" ]; then
    mkdir -p "$src/files.tmp"
    for i in $(seq 1 2000); do head -c 4096 /dev/urandom >"$src/files.tmp/f$i"; done
    mv "$src/files.tmp" "$src/files"
fi
cat "$src"/files/f* >"$src/files.cat"
if [ ! -d "$src/bigtree" ]; then
    mkdir -p "$src/bigtree.tmp/big" "$src/bigtree.tmp/small"
    ln "$src/file" "$src/bigtree.tmp/file" 2>/dev/null || cp "$src/file" "$src/bigtree.tmp/file"
    (cd "$src/bigtree.tmp/big" && seq -f 'entry-%05g-of-the-folder' 1 10000 | xargs touch)
    for i in 1 2 3; do echo "$i" >"$src/bigtree.tmp/small/s$i"; done
    mv "$src/bigtree.tmp" "$src/bigtree"
fi

make_image "$bench/out-4096.img" $((300 * 1024)) "-b 4096" "$src/bigtree"
make_image "$bench/out-1024.img" $((300 * 1024)) "-b 1024" "$src/bigtree"
make_image "$bench/list-linear.img" $((300 * 1024)) "-b 4096 -O ^dir_index" "$src/bigtree"
if [ ! -f "$bench/list-indexed.img" ]; then
    make_image "$bench/list-indexed.img.new" $((300 * 1024)) "-b 4096 -O dir_index" "$src/bigtree"
    e2fsck -fyD "$bench/list-indexed.img.new?offset=$offset" >/dev/null 2>&1 || true
    mv "$bench/list-indexed.img.new" "$bench/list-indexed.img"
fi
make_image "$bench/empty.pristine" $((600 * 1024)) "-b 4096 -N 4096" ""
empty=$bench/empty.img

dev() { echo "$1?offset=$offset"; }
fresh_empty() { cp --sparse=always "$bench/empty.pristine" "$empty"; }
# Byte offset in the image of the first block of `path` in `image`.
first_byte() {
    local image=$1 path=$2 bs block
    bs=$(debugfs -R stats "$(dev "$image")" 2>/dev/null | awk '/^Block size:/ { print $3 }')
    block=$(debugfs -R "bmap $path 0" "$(dev "$image")" 2>/dev/null | tail -1)
    echo $((offset + block * bs))
}
# The bytes a listing needs: the folder's blocks and one record per entry.
list_bytes() {
    local image=$1 size isize
    size=$(debugfs -R "stat /big" "$(dev "$image")" 2>/dev/null | awk '/Size: / { for (i = 1; i < NF; i++) if ($i == "Size:") print $(i + 1) }' | head -1)
    isize=$(debugfs -R stats "$(dev "$image")" 2>/dev/null | awk '/^Inode size:/ { print $3 }')
    echo $((size + 10000 * isize))
}
fail() { echo "bench: $*" >&2; exit 1; }
fsck_clean() { e2fsck -fn "$(dev "$1")" >/dev/null 2>&1 || fail "e2fsck -fn finds errors in $1 after $2"; }

file_at_4k=$(first_byte "$bench/out-4096.img" /file)
file_at_1k=$(first_byte "$bench/out-1024.img" /file)
list_linear_bytes=$(list_bytes "$bench/list-linear.img")
list_indexed_bytes=$(list_bytes "$bench/list-indexed.img")
batch_script=$bench/batch.txt
debugfs_batch=$bench/batch.debugfs
: >"$batch_script"
: >"$debugfs_batch"
for i in $(seq 1 2000); do
    echo "put '$src/files/f$i' /hda1/many/f$i" >>"$batch_script"
    echo "write $src/files/f$i /many/f$i" >>"$debugfs_batch"
done
mkdir_then_batch() { { echo "mkdir /hda1/many"; cat "$batch_script"; } | "$fshost" --drive 0="$empty" batch >/dev/null 2>&1; }
debugfs_mkdir_then_batch() { { echo "mkdir /many"; cat "$debugfs_batch"; } >"$bench/batch.debugfs.all"
    debugfs -w -f "$bench/batch.debugfs.all" "$(dev "$empty")" >/dev/null 2>&1 && sync "$empty"; }

# --- the jobs: NAME, then the three commands (fshost, debugfs, dd) as shell functions ---
job_names=(get-4k get-1k put ls-linear ls-indexed batch-2000 ls-small)
prepare() { # untimed, before every timed command of the job
    case $1 in
    get-*) rm -f "$out/f" "$out/d" "$out/dd" ;;
    put | batch-2000) fresh_empty ;;
    esac
}
run_tool() { # job tool
    case $1/$2 in
    get-4k/fshost) "$fshost" --drive 0="$bench/out-4096.img" get /hda1/file "$out/f" ;;
    get-4k/debugfs) debugfs -R "dump /file $out/d" "$(dev "$bench/out-4096.img")" ;;
    get-4k/dd) dd if="$bench/out-4096.img" of="$out/dd" bs=1M iflag=skip_bytes,count_bytes skip="$file_at_4k" count=$((256 << 20)) ;;
    get-1k/fshost) "$fshost" --drive 0="$bench/out-1024.img" get /hda1/file "$out/f" ;;
    get-1k/debugfs) debugfs -R "dump /file $out/d" "$(dev "$bench/out-1024.img")" ;;
    get-1k/dd) dd if="$bench/out-1024.img" of="$out/dd" bs=1M iflag=skip_bytes,count_bytes skip="$file_at_1k" count=$((256 << 20)) ;;
    put/fshost) "$fshost" --drive 0="$empty" put "$src/file" /hda1/new ;;
    put/debugfs) debugfs -w -R "write $src/file /new" "$(dev "$empty")" && sync "$empty" ;;
    put/dd) dd if="$src/file" of="$empty" bs=1M oflag=seek_bytes seek=$((offset + (64 << 20))) conv=notrunc,fsync ;;
    ls-linear/fshost) "$fshost" --drive 0="$bench/list-linear.img" ls /hda1/big ;;
    ls-linear/debugfs) debugfs -R "ls -l /big" "$(dev "$bench/list-linear.img")" ;;
    ls-linear/dd) dd if="$bench/list-linear.img" of=/dev/null bs=64K iflag=count_bytes count="$list_linear_bytes" ;;
    ls-indexed/fshost) "$fshost" --drive 0="$bench/list-indexed.img" ls /hda1/big ;;
    ls-indexed/debugfs) debugfs -R "ls -l /big" "$(dev "$bench/list-indexed.img")" ;;
    ls-indexed/dd) dd if="$bench/list-indexed.img" of=/dev/null bs=64K iflag=count_bytes count="$list_indexed_bytes" ;;
    batch-2000/fshost) mkdir_then_batch ;;
    batch-2000/debugfs) debugfs_mkdir_then_batch ;;
    batch-2000/dd) dd if="$src/files.cat" of="$empty" bs=4K oflag=seek_bytes seek=$((offset + (64 << 20))) conv=notrunc,fsync ;;
    ls-small/fshost) "$fshost" --drive 0="$bench/out-4096.img" ls /hda1/small ;;
    ls-small/debugfs) debugfs -R "ls -l /small" "$(dev "$bench/out-4096.img")" ;;
    ls-small/dd) dd if="$bench/out-4096.img" of=/dev/null bs=4K iflag=skip_bytes skip=$offset count=4 ;;
    esac
}

# --- checks before timing -------------------------------------------------------------
echo "checking results before timing ..." >&2
for job in get-4k get-1k; do
    prepare "$job"
    for tool in fshost debugfs dd; do run_tool "$job" "$tool" >/dev/null 2>&1 || fail "$job: $tool failed"; done
    for copy in f d; do cmp -s "$out/$copy" "$src/file" || fail "$job: the $copy copy differs from the source"; done
    # dd moves as many bytes from where the file lies (with its few indirect blocks).
    [ "$(stat -c %s "$out/dd")" = $((256 << 20)) ] || fail "$job: dd moved a different amount"
done
prepare put
run_tool put fshost >/dev/null 2>&1 || fail "put: fshost failed"
fsck_clean "$empty" "fshost put"
debugfs -R "dump /new $out/f" "$(dev "$empty")" >/dev/null 2>&1
cmp -s "$out/f" "$src/file" || fail "put: the copied file differs"
prepare put
run_tool put debugfs >/dev/null 2>&1 || fail "put: debugfs failed"
for job in ls-linear ls-indexed; do
    n=$(run_tool "$job" fshost 2>/dev/null | grep -c '^entry-') || true
    [ "$n" = 10000 ] || fail "$job: fshost listed $n entries, not 10000"
    n=$(run_tool "$job" debugfs 2>/dev/null | grep -c ' entry-') || true
    [ "$n" = 10000 ] || fail "$job: debugfs listed $n entries, not 10000"
done
prepare batch-2000
run_tool batch-2000 fshost || fail "batch-2000: fshost failed"
fsck_clean "$empty" "fshost batch"
n=$(debugfs -R "ls /many" "$(dev "$empty")" 2>/dev/null | tr -s ' ' '\n' | grep -c '^f[0-9]') || true
[ "$n" = 2000 ] || fail "batch-2000: $n files arrived, not 2000"
debugfs -R "dump /many/f1234 $out/f" "$(dev "$empty")" >/dev/null 2>&1
cmp -s "$out/f" "$src/files/f1234" || fail "batch-2000: a copied file differs"
n=$(run_tool ls-small fshost 2>/dev/null | grep -c '^s[0-9]') || true
[ "$n" = 3 ] || fail "ls-small: fshost listed $n entries, not 3"

# --- the module's drive calls per job (counted once, untimed) -----------------------------
declare -A calls
plain_fshost=$fshost
printf '#!/bin/sh\nexec "%s" --counts "$@"\n' "$plain_fshost" >"$bench/fshost-counts"
chmod +x "$bench/fshost-counts"
for job in "${job_names[@]}"; do
    prepare "$job"
    case $job in
    batch-2000) line=$({ echo "mkdir /hda1/many"; cat "$batch_script"; } | "$fshost" --counts --drive 0="$empty" batch 2>&1 >/dev/null | grep '^drive calls') ;;
    *)
        fshost=$bench/fshost-counts
        line=$(run_tool "$job" fshost 2>&1 >/dev/null | grep '^drive calls') || true
        fshost=$plain_fshost
        ;;
    esac
    calls[$job]=${line#drive calls: }
done

# --- interleaved rounds -------------------------------------------------------------------
seconds() { # job tool
    local from to
    prepare "$1"
    from=$(date +%s%N)
    run_tool "$1" "$2" >/dev/null 2>&1 || true
    to=$(date +%s%N)
    echo "$1 $2 $(( (to - from) / 1000 ))"
}
times=$bench/times.txt
: >"$times"
for round in $(seq 1 "$rounds"); do
    echo "round $round of $rounds ..." >&2
    for job in "${job_names[@]}"; do
        # The tools take turns going first, so no tool always meets a cache the other left.
        case $((round % 3)) in
        0) order="fshost debugfs dd" ;;
        1) order="debugfs dd fshost" ;;
        2) order="dd fshost debugfs" ;;
        esac
        for tool in $order; do seconds "$job" "$tool" | sed "s/^/$round /" >>"$times"; done
    done
done

# 2,000 processes, once: each copy in is one host call in a process of its own.
echo "2,000 fshost processes, once ..." >&2
fresh_empty
"$fshost" --drive 0="$empty" mkdir /hda1/many >/dev/null 2>&1
from=$(date +%s%N)
for i in $(seq 1 2000); do "$fshost" --drive 0="$empty" put "$src/files/f$i" "/hda1/many/f$i" >/dev/null 2>&1; done
to=$(date +%s%N)
fsck_clean "$empty" "2,000 fshost processes"
processes_us=$(( (to - from) / 1000 ))
fresh_empty
from=$(date +%s%N)
run_tool batch-2000 dd >/dev/null 2>&1
to=$(date +%s%N)
processes_dd_us=$(( (to - from) / 1000 ))

# The floor a flush per file sets (the module flushes the drive at the end of every call
# that wrote): the same 2,000 blocks written to the image one by one, each followed by
# fsync, by one process. Once, after the rounds.
echo "2,000 writes with a flush each, once ..." >&2
fresh_empty
floor_us=$(python3 - "$empty" "$src/files.cat" $((offset + (64 << 20))) <<'EOF'
import os, sys, time
image, data, at = sys.argv[1], open(sys.argv[2], "rb").read(), int(sys.argv[3])
fd = os.open(image, os.O_RDWR)
start = time.monotonic_ns()
for i in range(0, len(data), 4096):
    os.pwrite(fd, data[i:i + 4096], at + i)
    os.fsync(fd)
print((time.monotonic_ns() - start) // 1000)
os.close(fd)
EOF
)

# --- the table ------------------------------------------------------------------------------
{
    for job in "${job_names[@]}"; do echo "calls $job ${calls[$job]}"; done
    echo "processes $processes_us $processes_dd_us"
    echo "floor $floor_us"
} >>"$times"
python3 - "$times" "$(nproc)" "$rounds" <<'EOF'
import statistics, sys
path, cores, rounds = sys.argv[1], sys.argv[2], sys.argv[3]
t, calls, processes, floor = {}, {}, None, None
for line in open(path):
    w = line.split()
    if w[0] == "calls":
        calls[w[1]] = " ".join(w[2:])
    elif w[0] == "processes":
        processes = (int(w[1]), int(w[2]))
    elif w[0] == "floor":
        floor = int(w[1])
    else:
        t.setdefault((w[1], w[2]), {})[int(w[0])] = int(w[3])
jobs = ["get-4k", "get-1k", "put", "ls-linear", "ls-indexed", "batch-2000", "ls-small"]
targets = {"get-4k": "<= 1.3", "get-1k": "<= 1.3", "put": "<= 1.5", "ls-linear": "<= 5", "ls-indexed": "<= 5",
           "batch-2000": "<= 5", "ls-small": "~ 1.5"}
print(f"ext2bridge benchmark: {rounds} interleaved rounds, {cores} cores, warm page cache")
print(f"{'job':<12} {'fshost s':>9} {'dd s':>8} {'debugfs s':>10} {'x dd':>7} {'x debugfs':>10} {'target x dd':>12}  module's drive calls")
for job in jobs:
    f, d, g = t[(job, "fshost")], t[(job, "dd")], t[(job, "debugfs")]
    rs = sorted(f)
    to_dd = statistics.median(f[r] / max(d[r], 1) for r in rs)
    to_debugfs = statistics.median(f[r] / max(g[r], 1) for r in rs)
    med = lambda m: statistics.median(m.values()) / 1e6
    print(f"{job:<12} {med(f):>9.3f} {med(d):>8.3f} {med(g):>10.3f} {to_dd:>7.2f} {to_debugfs:>10.2f} {targets[job]:>12}  {calls.get(job, '?')}")
if processes:
    print(f"batch-2000 by 2,000 processes (once): {processes[0] / 1e6:.2f} s, {processes[0] / max(processes[1], 1):.1f} x dd")
if floor:
    batch = statistics.median(t[("batch-2000", "fshost")].values())
    print(f"2,000 x (4 KiB write + fsync) by one process (once): {floor / 1e6:.3f} s; "
          f"batch-2000 is {batch / max(floor, 1):.2f} x that floor")
EOF
