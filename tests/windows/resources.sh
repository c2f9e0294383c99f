#!/bin/sh
# The .exe carries exactly one version block and one manifest and no icon;
# the version block reads back field by field as it must, and the manifest
# runs the program as the invoking user with common controls version 6.
# Usage: resources.sh EXE
set -eu
EXE=$1
HERE=$(dirname "$0")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/veltaro-resources.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Type 16 is a version block, 24 a manifest; icons would be 3 and 14.
wrestool -l "$EXE" | sed 's/ \[.*//' >"$WORK/list"
printf '%s\n' '--type=16 --name=1 --language=1033' '--type=24 --name=1 --language=1033' >"$WORK/want"
diff -u "$WORK/want" "$WORK/list" || fail "resources are not exactly one version block and one manifest"

wrestool -x --raw --type=16 "$EXE" >"$WORK/version.bin"
python3 "$HERE/version_info.py" "$WORK/version.bin" >"$WORK/version.txt"
diff -u "$HERE/expected-version-block.txt" "$WORK/version.txt" || fail "version block differs"

wrestool -x --raw --type=24 "$EXE" >"$WORK/manifest.xml"
python3 - "$WORK/manifest.xml" >"$WORK/manifest.txt" <<'PY'
import sys
import xml.etree.ElementTree as ET
ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3"}
root = ET.parse(sys.argv[1]).getroot()
for level in root.iterfind(".//v3:requestedExecutionLevel", ns):
    print("execution level", level.get("level"), "uiAccess", level.get("uiAccess"))
for ident in root.iterfind("v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", ns):
    print("depends on", *(ident.get(k) for k in ("type", "name", "version", "processorArchitecture", "publicKeyToken", "language")))
PY
cat >"$WORK/manifest-want.txt" <<'TXT'
execution level asInvoker uiAccess false
depends on win32 Microsoft.Windows.Common-Controls 6.0.0.0 * 6595b64144ccf1df *
TXT
diff -u "$WORK/manifest-want.txt" "$WORK/manifest.txt" || fail "manifest differs"
echo PASS
