#!/usr/bin/env bash
# Times browsing and copying out against debugfs on the same image: a listing of one folder
# of 10,000 entries and the copy out of a 256 MiB file, each by the test host on the
# Release module (no sanitizers) and by debugfs. Not part of the test command.
#
#   scripts/bench-browse.sh [RUNS]      (default 5 runs of each; best and median shown)
#
# Environment:
#   EXT2B_RELEASE_DIR   the Release build folder (default build/release; made if missing)
#   EXT2B_BENCH_BLOCK   block size of the image (default 4096)
#
# The image and its source tree stay in build/bench and are reused while the block size is
# the same. Times are with a warm page cache: every tool reads the image as cached files,
# so the figures compare the work of the tools, not of the disk.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-5}
release=${EXT2B_RELEASE_DIR:-build/release}
block=${EXT2B_BENCH_BLOCK:-4096}
bench=$root/build/bench
export PATH=/usr/sbin:/sbin:$PATH

cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEXT2B_SANITIZE=OFF -DEXT2B_TESTS=OFF >/dev/null
cmake --build "$release" -j 6 --target fshost ext2bridge >/dev/null
fshost=$release/fshost

mkdir -p "$bench"
image=$bench/disk-$block.img
entries=10000
file_mib=256
start_sector=2048
part_kib=$(( (file_mib + 160) * 1024 ))
device="$image?offset=$((start_sector * 512))"
if [ ! -f "$image" ]; then
    tree=$bench/tree
    rm -rf "$tree"
    mkdir -p "$tree/big"
    # 10,000 names of 24 bytes: the folder spans many directory blocks.
    (cd "$tree/big" && seq -f 'entry-%05g-of-the-folder' 1 $entries | xargs touch)
    head -c $((file_mib << 20)) /dev/urandom >"$tree/file"
    truncate -s $(( (start_sector * 512) + part_kib * 1024 + 1048576 )) "$image.tmp"
    echo "start=$start_sector, size=$((part_kib * 2)), type=83" | sfdisk -q --no-reread --no-tell-kernel "$image.tmp"
    mke2fs -q -F -t ext2 -b "$block" -E offset=$((start_sector * 512)) -d "$tree" "$image.tmp" "${part_kib}k"
    rm -rf "$tree"
    mv "$image.tmp" "$image"
fi

# Seconds (with fractions) one command takes.
seconds() {
    local from to
    from=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    to=$(date +%s.%N)
    echo "$to - $from" | bc
}

# "best median" of $runs timings of a command; `prepare` runs before each, untimed.
timings() {
    local prepare=$1
    shift
    local all=()
    for _ in $(seq "$runs"); do
        eval "$prepare"
        all+=("$(seconds "$@")")
    done
    printf '%s\n' "${all[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f %.3f\n", v[1], v[int((NR + 1) / 2)] }'
}

out=$bench/out
mkdir -p "$out"

# The two tools must agree before their times mean anything.
listed=$("$fshost" --drive 0="$image" ls /hda1/big | grep -c -v $'^\.\.\t')
[ "$listed" = "$entries" ] || { echo "bench: fshost listed $listed entries, not $entries" >&2; exit 1; }
rm -f "$out/fshost" "$out/debugfs"
"$fshost" --drive 0="$image" get /hda1/file "$out/fshost" 2>/dev/null
debugfs -R "dump /file $out/debugfs" "$device" >/dev/null 2>&1
cmp -s "$out/fshost" "$out/debugfs" || { echo "bench: the two copies differ" >&2; exit 1; }

read -r ls_f_best ls_f_med < <(timings ":" "$fshost" --drive 0="$image" ls /hda1/big)
read -r ls_d_best ls_d_med < <(timings ":" debugfs -R "ls -l /big" "$device")
read -r get_f_best get_f_med < <(timings "rm -f '$out/fshost'" "$fshost" --drive 0="$image" get /hda1/file "$out/fshost")
read -r get_d_best get_d_med < <(timings "rm -f '$out/debugfs'" debugfs -R "dump /file $out/debugfs" "$device")
rm -f "$out/fshost" "$out/debugfs"

mibps() { echo "scale=0; $file_mib / $1" | bc; }
echo "ext2 image with $block-byte blocks; $runs runs each, warm cache; seconds as best / median"
printf '%-34s %-17s %-17s %s\n' "operation" "fshost (Release)" "debugfs" "fshost/debugfs (median)"
printf '%-34s %-17s %-17s %.2f\n' "ls of a folder of $entries entries" "$ls_f_best / $ls_f_med" "$ls_d_best / $ls_d_med" \
    "$(echo "$ls_f_med / $ls_d_med" | bc -l)"
printf '%-34s %-17s %-17s %.2f\n' "copy out of a $file_mib MiB file" "$get_f_best / $get_f_med" "$get_d_best / $get_d_med" \
    "$(echo "$get_f_med / $get_d_med" | bc -l)"
printf '%-34s %-17s %-17s\n' "  throughput (MiB/s, median)" "$(mibps "$get_f_med")" "$(mibps "$get_d_med")"
