#!/bin/sh
# The packaging, the manual page and the README name the versions the build
# is made with: the program's own in the Debian changelog's newest entry, the
# metainfo's newest release, the manual page's header and the download names;
# the firmware's wherever they say which firmware the program carries. A
# version bumped in CMakeLists.txt and forgotten in one of them fails here.
# Needs VELTARO_SOURCE, VELTARO_VERSION and VELTARO_FIRMWARE_VERSION.
set -u
: "${VELTARO_SOURCE:?}" "${VELTARO_VERSION:?}" "${VELTARO_FIRMWARE_VERSION:?}"
cd "$VELTARO_SOURCE" || exit 1
failed=0

# same WHAT WANT GOT...: every GOT is WANT, and there is at least one.
same() {
    what=$1 want=$2; shift 2
    [ $# -gt 0 ] || { echo "FAIL: $what: not found"; failed=1; return; }
    for got in "$@"; do
        [ "$got" = "$want" ] || { echo "FAIL: $what: $got, want $want"; failed=1; return; }
    done
    echo "$what: $want"
}

v=$VELTARO_VERSION fw=$VELTARO_FIRMWARE_VERSION
# The Debian revision is the changelog's own: a package made again of the
# same program raises it alone, and the .deb's name carries it (no epoch).
deb=$(sed -n '1s/^veltaro-firmware-updater (\([^)]*\)).*/\1/p' packaging/debian/changelog)
deb=${deb#*:}
same "Debian changelog, newest entry's program version" "$v" \
    $(printf '%s\n' "$deb" | sed -n 's/^\(.*\)-[0-9A-Za-z.+~]*$/\1/p')
same "Debian changelog, firmware carried" "$fw" \
    $(sed -n '1,/^ --/s/.*Veltaro firmware \([0-9][0-9.]*[0-9]\).*/\1/p' packaging/debian/changelog)
meta=packaging/com.ostravend.VeltaroFirmwareUpdater.metainfo.xml
same "metainfo, newest release" "$v" \
    $(grep -m1 '<release ' "$meta" | sed -n 's/.*version="\([^"]*\)".*/\1/p')
same "metainfo, firmware carried" "$fw" \
    $(grep -o 'firmware[^<]* [0-9][0-9.]*[0-9]' "$meta" | grep -o '[0-9][0-9.]*[0-9]$')
# The owner who installs a new version learns from its notes (the software
# centre's, the package's changelog) that the instrument still needs updating.
tells="run the Veltaro Firmware Updater with the Veltaro in its boot loader"
newest_release=$(sed -n '/<release /,/<\/release>/p' "$meta" | sed '/<\/release>/q' | tr -s ' \n' ' ')
newest_entry=$(sed -n '1,/^ --/p' packaging/debian/changelog | tr -s ' \n' ' ')
for notes in "metainfo, newest release" "Debian changelog, newest entry"; do
    case "$notes" in metainfo*) text=$newest_release ;; *) text=$newest_entry ;; esac
    case "$text" in
        *"$tells"*) echo "$notes: tells the owner to $tells" ;;
        *) echo "FAIL: $notes: does not tell the owner to $tells"; failed=1 ;;
    esac
done
same "manual page header" "$v" \
    $(sed -n '1s/^\.TH [^"]*"[^"]*" "\([^"]*\)".*/\1/p' packaging/veltaro-firmware-updater.1)
same "manual page, firmware carried" "$fw" \
    $(grep -o '(version [0-9][0-9.]*[0-9])' packaging/veltaro-firmware-updater.1 | grep -o '[0-9][0-9.]*[0-9]')
same "Debian package description, firmware carried" "$fw" \
    $(grep -o '(version [0-9][0-9.]*[0-9])' packaging/debian/control | grep -o '[0-9][0-9.]*[0-9]')
same "README download names of the .exe files" "$v" \
    $(grep -o 'VeltaroFirmwareUpdater\(Console\)\{0,1\}-[0-9][0-9.]*[0-9]-x64\.exe' README.md |
        sed 's/^VeltaroFirmwareUpdater\(Console\)\{0,1\}-\(.*\)-x64\.exe$/\2/')
same "README download names of the .deb files" "$deb" \
    $(grep -o 'veltaro-firmware-updater_[0-9][0-9.]*[0-9]-[0-9A-Za-z.+~]*_\(amd64\|arm64\)\.deb' README.md |
        sed 's/^veltaro-firmware-updater_\(.*\)_\(amd64\|arm64\)\.deb$/\1/')
[ "$failed" = 0 ] && echo PASS
exit "$failed"
