#!/usr/bin/env bash
# Installs what building, the demo and the tests need on a Debian machine: the native
# toolchain and GoogleTest, e2fsprogs and sfdisk for the disk images, mingw-w64 for the
# Windows module, wine (with the i386 architecture) to run it, and Xvfb for the dialog.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev e2fsprogs fdisk mingw-w64 wine wine32 wine64 xvfb xdotool
          imagemagick clang libclang-rt-14-dev fonts-wine xauth bc)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
