#!/usr/bin/env bash
# Writes on damaged volumes, image by image. Takes a folder of ext2/3/4 images (raw, or
# gzip-compressed as image.gz; searched recursively), wraps each as a disk with one
# partition, and for every image the module takes writes on runs one fixed sequence
# through fshost: mkdir, four puts, an rm and an mv. Afterwards every file the sequence
# does not name must read back (debugfs rdump) as before, and e2fsck -fn must report no
# problem of a kind it did not report before (bitmap and count differences, the trace of
# a refused free, excepted). One line per image, then the totals.
#   scripts/damaged-images.sh IMAGES [BUILD]    BUILD: the native tree (build/native)
set -uo pipefail
cd "$(dirname "$0")/.."
images=${1:?usage: scripts/damaged-images.sh IMAGES [BUILD]}
build=${2:-build/native}
fshost="$build/fshost"
module="$build/libext2bridge.so"
[ -x "$fshost" ] && [ -f "$module" ] || { echo "build $build first (scripts/build.sh)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 5000 /dev/urandom >"$work/a"
head -c 40000 /dev/urandom >"$work/b"
head -c 300000 /dev/urandom >"$work/c"
printf 'd' >"$work/d"

# e2fsck's complaints, each reduced to its kind: numbers and quoted names taken out.
kinds() {
    timeout 30 e2fsck -fn "$1" 2>&1 | grep -v -E '^(Pass |e2fsck |[^:]*: [0-9]+/[0-9]+ files)|^$|^ |WARNING|was not cleanly' |
        sed -E "s/'[^']*'/'X'/g; s/\([^)]*\)/(X)/g; s/[0-9]+/N/g; s/  +/ /g; s/ (Fix|Clear|Relocate|Salvage|Connect|Recreate|Optimize|Abort)[^?]*\? no$//" |
        sort -u
}
# Kinds a refused free or a leak explains.
leak='^(Free (blocks|inodes) count wrong|Directories count wrong|Block bitmap differences|Inode bitmap differences|Padding at end of)'

total=0 writable=0 refused=0 changedImages=0 newKindImages=0 failedSteps=0
while IFS= read -r -d '' file; do
    name=${file#"$images"/}
    name=${name%/image.gz}
    total=$((total + 1))
    dir="$work/one"
    rm -rf "$dir" && mkdir -p "$dir"
    case "$file" in
    *.gz) gunzip -c "$file" >"$dir/fs.img" 2>/dev/null || { echo "$name: not gzip"; continue; } ;;
    *) cp "$file" "$dir/fs.img" ;;
    esac
    bytes=$(stat -c %s "$dir/fs.img")
    mib=$(((bytes + 1048575) / 1048576 + 2))
    truncate -s "${mib}M" "$dir/disk.img"
    printf 'start=2048, type=83\n' | sfdisk -q "$dir/disk.img" >/dev/null 2>&1
    dd if="$dir/fs.img" of="$dir/disk.img" bs=1M seek=1 conv=notrunc,sparse status=none
    part="$dir/disk.img?offset=1048576"
    kinds "$part" >"$dir/kinds.before"
    mkdir "$dir/before" "$dir/after"
    timeout 30 debugfs -R "rdump / $dir/before" "$part" >/dev/null 2>&1

    host() { timeout 60 "$fshost" --module "$module" --drive 0="$dir/disk.img" "$@" >/dev/null 2>&1; }
    if ! host mkdir '\hda1\campaign'; then
        refused=$((refused + 1))
        echo "$name: refused (read-only or damaged root)"
        continue
    fi
    writable=$((writable + 1))
    fails=0
    host put "$work/a" '\hda1\campaign\a' || fails=$((fails + 1))
    host put "$work/b" '\hda1\campaign\b' || fails=$((fails + 1))
    host put "$work/c" '\hda1\c' || fails=$((fails + 1))
    host put "$work/d" '\hda1\campaign\d' || fails=$((fails + 1))
    host rm '\hda1\c' || fails=$((fails + 1))
    host mv '\hda1\campaign\b' '\hda1\campaign\b2' || fails=$((fails + 1))
    failedSteps=$((failedSteps + fails))

    timeout 30 debugfs -R "rdump / $dir/after" "$part" >/dev/null 2>&1
    changed=$(diff -rq --no-dereference -x campaign -x c "$dir/before" "$dir/after" 2>&1 | grep -c . || true)
    kinds "$part" >"$dir/kinds.after"
    fresh=$(comm -13 "$dir/kinds.before" "$dir/kinds.after" | grep -v -E "$leak" || true)
    newKinds=$(printf '%s' "$fresh" | grep -c . || true)
    [ "$changed" -gt 0 ] && changedImages=$((changedImages + 1))
    [ "$newKinds" -gt 0 ] && newKindImages=$((newKindImages + 1))
    echo "$name: writable, $fails of 6 steps refused, $changed unnamed files changed, $newKinds new e2fsck kinds"
    if [ "$changed" -gt 0 ]; then
        diff -rq --no-dereference -x campaign -x c "$dir/before" "$dir/after" 2>&1 | head -5 | sed 's/^/    /'
    fi
    if [ "$newKinds" -gt 0 ]; then
        printf '%s\n' "$fresh" | head -5 | sed 's/^/    new: /'
    fi
done < <(find "$images" -type f \( -name 'image.gz' -o -name '*.img' \) -print0 | sort -z)

echo "images $total, writable $writable, refused $refused, steps refused $failedSteps," \
    "images with changed files $changedImages, images with new e2fsck kinds $newKindImages"
[ "$changedImages" -eq 0 ] && [ "$newKindImages" -eq 0 ]
