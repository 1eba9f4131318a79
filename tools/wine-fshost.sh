#!/usr/bin/env bash
# Runs the Windows test host, fshost.exe with ext2bridge.dll beside it, under wine with the
# command line of the native fshost:
#
#   tools/wine-fshost.sh [--module FILE] [--drive N=FILE]... COMMAND ARGS...
#
# FILE of --module, --drive and --shot is a Unix path; a --shot FILE ending in .png is
# taken as BMP by fshost.exe and converted with ImageMagick afterwards.
#
# Each `--drive N=FILE` becomes the link dosdevices/physicaldriveN -> FILE in a private
# WINEPREFIX, so the module opens \\.\PhysicalDriveN through the real CreateFileA and reads
# and writes the image's sectors. A drive that is not given does not open or cannot be read
# (wine answers \\.\PhysicalDrive0 itself with a device whose reads fail), so the module
# skips it. Local paths of get and put are given in wine's form: Z:\ is the Unix root, so
# /tmp/x is Z:\tmp\x.
#
# The prefix is made once (wineboot) and a wineserver is kept running for a minute after
# the last command, so a series of calls costs one wine process start each. The drive
# links are the prefix's: a call that needs other links (or a display) has the prefix to
# itself while it sets them (flock), and calls that find the links they need run side by
# side (a shared flock), as two windows of a file manager on one disk do; they share one
# wineserver, so named kernel objects are shared between them as on one Windows machine.
#
# The prefix's desktop process (explorer.exe) takes its X display from the call that
# starts it and outlives that call for a moment; a window of a later call goes to that
# desktop. So a call without a display never starts it (it needs no window), and a call
# with a display first stops the prefix's processes when the desktop may be another
# display's. Dialog calls on a shared prefix then open their window whatever ran before.
#
# Environment:
#   EXT2B_WIN_DIR       folder with fshost.exe and ext2bridge.dll (default: build/win-i686)
#   EXT2B_WINEPREFIX    the prefix (default: build/wineprefix-<i686|x86_64>)
#   EXT2B_WINE_DISPLAY  X display for the properties dialog; without it DISPLAY is unset,
#                       and a command with --dialog or --shot runs under xvfb-run
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
win_dir=${EXT2B_WIN_DIR:-$source_dir/build/win-i686}
exe=$win_dir/fshost.exe
if [ ! -f "$exe" ]; then
    echo "wine-fshost: no $exe (build the Windows tree with scripts/build.sh)" >&2
    exit 127
fi

# The PE machine field tells the two builds apart: 0x14c is i386, 0x8664 is x86-64.
pe_offset=$(od -An -tu4 -j60 -N4 "$exe" | tr -d ' ')
machine=$(od -An -tx2 -j$((pe_offset + 4)) -N2 "$exe" | tr -d ' ')
case $machine in
    014c) arch=i686 ;;
    8664) arch=x86_64 ;;
    *) echo "wine-fshost: $exe is no i386 or x86-64 program (machine $machine)" >&2; exit 127 ;;
esac

export WINEPREFIX=${EXT2B_WINEPREFIX:-$source_dir/build/wineprefix-$arch}
export WINEDEBUG=-all
# No Mono, Gecko or menu entries: the host needs none of them and their installers would wait.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
# For the calls that must not start the desktop process (see above).
headless_overrides="$WINEDLLOVERRIDES;explorer.exe=d"

# Windows form of a Unix path: Z: is /.
windows_path() {
    local p
    p=$(realpath -m -- "$1")
    printf 'Z:%s' "${p//\//\\}"
}

drives=()
args=()
needs_display=0
shot=
shot_bmp=
while [ $# -gt 0 ]; do
    case $1 in
        --drive)
            [ $# -ge 2 ] || { echo "wine-fshost: --drive needs N=FILE" >&2; exit 2; }
            drives+=("$2"); shift 2 ;;
        --drive=*)
            drives+=("${1#--drive=}"); shift ;;
        --module)
            [ $# -ge 2 ] || { echo "wine-fshost: --module needs FILE" >&2; exit 2; }
            args+=(--module "$(windows_path "$2")"); shift 2 ;;
        --shot)
            [ $# -ge 2 ] || { echo "wine-fshost: --shot needs FILE" >&2; exit 2; }
            shot=$2; needs_display=1
            case $shot in *.png) shot_bmp=$shot.bmp ;; *) shot_bmp=$shot ;; esac
            args+=(--shot "$(windows_path "$shot_bmp")"); shift 2 ;;
        --dialog)
            needs_display=1; args+=("$1"); shift ;;
        *)
            args+=("$1"); shift ;;
    esac
done

# The drive links this call needs, checked before anything is locked.
wanted=
for mapping in "${drives[@]}"; do
    n=${mapping%%=*}
    file=${mapping#*=}
    if ! [[ $n =~ ^[0-9]+$ ]] || [ "$n" = "$mapping" ] || [ -z "$file" ]; then
        echo "wine-fshost: --drive wants N=FILE, not '$mapping'" >&2
        exit 2
    fi
    if [ ! -e "$file" ]; then
        echo "wine-fshost: no such drive image: $file" >&2
        exit 2
    fi
    wanted+="$n=$(realpath -- "$file")"$'\n'
done

# Which display the running calls' desktop belongs to: EXT2B_WINE_DISPLAY, or one of its
# own for a call under xvfb-run, whose server goes with the call.
if [ -n "${EXT2B_WINE_DISPLAY:-}" ]; then
    display=$EXT2B_WINE_DISPLAY
elif [ "$needs_display" = 1 ]; then
    display=xvfb-run:$$
else
    display=
fi
desktop_file=$WINEPREFIX/.desktop-display
devices=$WINEPREFIX/dosdevices
drives_file=$WINEPREFIX/.drive-links

# Whether the prefix is made and holds exactly the links this call needs.
prefix_ready() {
    [ -f "$WINEPREFIX/system.reg" ] && [ -f "$WINEPREFIX/.unmanaged" ] &&
        [ -f "$drives_file" ] && [ "$(cat "$drives_file")" = "${wanted%$'\n'}" ]
}

# Sets the prefix up for this call; run while it holds the prefix alone.
set_up_prefix() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        env -u DISPLAY WINEDLLOVERRIDES="$headless_overrides" wineboot -i >/dev/null 2>&1 9>&- || true
        wineserver -w 9>&-
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            echo "wine-fshost: wineboot did not make $WINEPREFIX" >&2
            exit 127
        fi
    fi
    # There is no window manager (Xvfb): wine draws captions and frames itself and does not
    # wait for a manager to map or unmap a window (which costs two seconds per dialog).
    if [ ! -f "$WINEPREFIX/.unmanaged" ]; then
        for value in Decorated Managed; do
            env -u DISPLAY WINEDLLOVERRIDES="$headless_overrides" \
                wine reg add 'HKCU\Software\Wine\X11 Driver' /v $value /t REG_SZ /d N /f \
                >/dev/null 2>&1 9>&- || exit 127
        done
        touch "$WINEPREFIX/.unmanaged"
    fi
    if [ -n "$display" ] && [ "$(cat "$desktop_file" 2>/dev/null)" != "$display" ]; then
        # No other call runs now: stop the prefix's processes (the desktop of another
        # display among them) and wait for the server to go.
        wineserver -k >/dev/null 2>&1 9>&- || true
        wineserver -w >/dev/null 2>&1 9>&- || true
        printf '%s\n' "$display" >"$desktop_file"
    fi
    rm -f "$drives_file"
    find "$devices" -maxdepth 1 -name 'physicaldrive*' -exec rm -f {} +
    for mapping in "${drives[@]}"; do
        ln -s "$(realpath -- "${mapping#*=}")" "$devices/physicaldrive${mapping%%=*}"
    done
    printf '%s' "${wanted%$'\n'}" >"$drives_file"
}

mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
if [ -n "$display" ]; then
    flock 9
    set_up_prefix
else
    # Shared while the links are the ones needed; else alone to set them, then shared
    # (flock does not change a lock in one step, so the links are checked again). A call
    # never waits to be alone while others run: one of them may have just set the links
    # this call needs, and may itself wait for this call (two hosts talking to each other).
    while :; do
        flock -s 9
        prefix_ready && break
        flock -u 9
        if flock -n 9; then set_up_prefix; else sleep 0.05; fi
    done
fi
# Keep one server warm between the calls of a test run (it leaves 60 s after the last one).
wineserver -p60 >/dev/null 2>&1 9>&- || true

# The wine processes must not inherit the lock: its server and services outlive this call.
run=(wine "$exe" "${args[@]}")
if [ -n "${EXT2B_WINE_DISPLAY:-}" ]; then
    export DISPLAY=$EXT2B_WINE_DISPLAY
else
    unset DISPLAY
    if [ "$needs_display" = 1 ]; then
        run=(xvfb-run -a -s "-screen 0 1024x768x24 -noreset" "${run[@]}")
    else
        export WINEDLLOVERRIDES=$headless_overrides
    fi
fi
status=0
"${run[@]}" 9>&- || status=$?
if [ -n "$shot" ] && [ "$shot" != "$shot_bmp" ] && [ -f "$shot_bmp" ]; then
    convert "$shot_bmp" "$shot" && rm -f "$shot_bmp"
fi
exit "$status"
