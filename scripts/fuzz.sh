#!/usr/bin/env bash
# The long fuzz run: builds the fuzz tree (clang, libFuzzer, ASan, UBSan) in build/fuzz and
# runs every target for SECONDS (default 600) at the same time, each on its own corpus in
# build/fuzz/corpus/TARGET (kept between runs, started from the mke2fs seeds). A crash,
# leak, timeout or out-of-memory input lands in build/fuzz/artifacts/TARGET/; copy it to
# fuzz/regressions/TARGET/ to make it a fixture that the test run replays.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=build/fuzz
if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEXT2B_FUZZ=ON \
        -DEXT2B_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j 6 --target fuzz_partition_table fuzz_ext2_read fuzz_ext2_write fuzz_seeds

declare -A seeds=([fuzz_partition_table]=table [fuzz_ext2_read]=ext2 [fuzz_ext2_write]=ext2)
pids=()
for target in fuzz_partition_table fuzz_ext2_read fuzz_ext2_write; do
    corpus=$build/corpus/$target
    artifacts=$build/artifacts/$target
    mkdir -p "$corpus" "$artifacts"
    "$build/fuzz/$target" "$corpus" "$build/fuzz/seeds/${seeds[$target]}" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -malloc_limit_mb=32 -max_len=327680 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" >"$build/$target.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || status=1
done
for target in fuzz_partition_table fuzz_ext2_read fuzz_ext2_write; do
    executions=$(grep -o 'number_of_executed_units: [0-9]*' "$build/$target.log" | tail -1 | cut -d' ' -f2)
    found=$(find "$build/artifacts/$target" -type f | wc -l)
    echo "$target: ${executions:-?} executions in $seconds s, $found saved inputs in $build/artifacts/$target"
done
[ "$status" -eq 0 ] || echo "a target stopped on a fault: see $build/*.log"
exit "$status"
