#!/usr/bin/env bash
# Builds the native tree (sanitized, with tests) and the two Windows modules.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Debug -DEXT2B_SANITIZE=ON >/dev/null
cmake --build build/native -j "$jobs"
for arch in i686 x86_64; do
    cmake -S . -B build/win-$arch -G Ninja -DCMAKE_BUILD_TYPE=Release -DEXT2B_TESTS=OFF \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-$arch.cmake >/dev/null
    cmake --build build/win-$arch -j "$jobs"
done
