#!/bin/sh
# Makes the Wine prefix that the Windows checks share, once: a new 64-bit
# prefix without the .NET and HTML add-ons (their installers would ask), and
# without Wine's crash dialog, so that a crashing program ends instead of
# waiting for a click.
# Usage: wine-prefix.sh PREFIX
set -eu
WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINEARCH
[ -f "$WINEPREFIX/.veltaro-ready" ] && exit 0
rm -rf "$WINEPREFIX"
# No display is needed to make the prefix.
unset DISPLAY
wineboot --init >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
wineserver -w
touch "$WINEPREFIX/.veltaro-ready"
echo "Wine prefix ready in $WINEPREFIX"
