#!/bin/sh
# The .exe is a 64-bit Windows program of the given kind (default: gui) that
# imports system DLLs only: the C++ runtime, threads, zlib, libpng, libjpeg
# and libusb are all linked in. A console program also imports none of the
# DLLs that draw windows: it holds no GUI module.
# Usage: imports.sh EXE [gui|console]
set -eu
EXE=$1 KIND=${2:-gui}
fail() { echo "FAIL: $*" >&2; exit 1; }
OBJDUMP=x86_64-w64-mingw32-objdump

$OBJDUMP -f "$EXE" | grep -q 'file format pei-x86-64' || fail "not a PE32+ x86-64 file"
case $KIND in
    gui) subsystem=00000002 ;;
    console) subsystem=00000003 ;;
    *) fail "unknown kind '$KIND'" ;;
esac
$OBJDUMP -p "$EXE" | grep -q "^Subsystem[[:space:]]*$subsystem" || fail "not a Windows $KIND program"

# What every Windows since 7 has in System32 (the C runtime msvcrt.dll among them).
SYSTEM="advapi32 comctl32 comdlg32 crypt32 dwmapi dxgi gdi32 imm32 kernel32 msvcrt ole32 oleaut32
rpcrt4 setupapi shell32 shlwapi user32 version winhttp wininet winmm ws2_32 wsock32"
imports=$($OBJDUMP -p "$EXE" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sed 's/\.dll$//' | sort -u)
[ -n "$imports" ] || fail "no imports found"
bad=
for dll in $imports; do
    case " $(echo $SYSTEM) " in *" $dll "*) ;; *) bad="$bad $dll.dll" ;; esac
done
[ -z "$bad" ] || fail "imports DLLs that are not part of Windows:$bad"
if [ "$KIND" = console ]; then
    for dll in $imports; do
        case " comctl32 comdlg32 dwmapi dxgi gdi32 imm32 " in *" $dll "*) bad="$bad $dll.dll" ;; esac
    done
    [ -z "$bad" ] || fail "a console program that imports window DLLs:$bad"
fi
echo "imports:" $imports
echo PASS
