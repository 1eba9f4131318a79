#!/usr/bin/env bash
# Installs what building, the demo and the tests need on a Debian machine: the native
# toolchain and GoogleTest, e2fsprogs, sfdisk and sgdisk for the disk images, mingw-w64 for the
# Windows module, wine (with the i386 architecture) to run it, Xvfb for the dialog, user-mode
# Linux (the kernel as the tests' ext4 oracle), Python (its Unicode database makes the
# casefold tables at build time), and the locales whose code pages (1252, 932,
# 936, 949, 950, 1251, 1253, 1254) the wine tests run under.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev e2fsprogs fdisk gdisk mingw-w64 wine wine32 wine64 xvfb xdotool
          imagemagick clang libclang-rt-14-dev fonts-wine xauth bc locales user-mode-linux python3)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $sudo dpkg --add-architecture i386
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
for locale in de_DE ja_JP zh_CN ko_KR zh_TW ru_RU el_GR tr_TR; do
    locale -a 2>/dev/null | grep -qix "$locale.utf-\?8" || $sudo localedef -i "$locale" -f UTF-8 "$locale.UTF-8"
done
