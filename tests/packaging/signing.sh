#!/usr/bin/env bash
# A release signed as the maker signs it, checked as owners check it. The
# release is what the earlier stages built (the .deb in build-release/, the
# .exe files in build-windows/bin/: nothing is built here), put together in a
# folder of the test's own and signed by `tools/release.sh sign` with
# throwaway keys made here, and a time-stamping authority on 127.0.0.1. The
# code-signing key is made inside a PKCS#11 token (SoftHSM) and never leaves it.
#   - Each signed .exe verifies (osslsigncode) against the test's authority,
#     names the maker as its signer and carries the time stamp of the address
#     given, so that it still verifies once the certificate has expired; one
#     byte changed, it fails; without its signature it is the unsigned build
#     to the bit; the checks of the .exe users download (its resources,
#     imports and PE header; the window and the console program under Wine)
#     pass on it.
#   - Without a time-stamping address the release refuses to sign, unless told
#     that the signature is a test's; such a signature stops verifying when
#     the certificate expires.
#   - SHA256SUMS holds the signed files' sums; `gpg --verify` of
#     SHA256SUMS.asc passes with the maker's public key, fails for a changed
#     SHA256SUMS and with another key.
#   - The apt repository holds every .deb of the release, each architecture
#     (amd64 and arm64 here) in its own folder; a changed package under a
#     version already in its pool is refused.
#   - No key, passphrase or temporary GnuPG home is left in the release or
#     elsewhere, and no passphrase or PIN stands on a command line. When the
#     release ends, even by failing, the maker's keys are locked again: the
#     maker's GnuPG agent holds no passphrase (one the release started has
#     ended), and nothing signs without the PIN or passphrase.
#   - Without keys the release is the unsigned build and says so in one line;
#     half-given keys are an error; a program of another release beside this
#     one's is refused, and `tools/release.sh clean` leaves only the apt
#     repository of an earlier release.
#   - A raised Debian revision (in a copy of the tree) names the .deb files the
#     release lists, and the version test wants it in the README.
# VELTARO_WINDOWS=0: the .exe checks are left out.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/tools/common.sh"
. "$ROOT/tests/packaging/release-keys.sh"
VERSION=$(project_version)
WINDOWS=${VELTARO_WINDOWS_BUILD:-$ROOT/build-windows}
DEB_VERSION=$(debian_version); DEB_VERSION=${DEB_VERSION#*:}
DEB=$ROOT/build-release/veltaro-firmware-updater_${DEB_VERSION}_amd64.deb
EXES=(VeltaroFirmwareUpdater VeltaroFirmwareUpdaterConsole)
release_name() { echo "$1-$VERSION-x64.exe"; }

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$DEB" ] || fail "no $DEB: build it first (tools/release.sh deb or repro)"
with_exe=1
[ "${VELTARO_WINDOWS:-1}" != 0 ] || with_exe=
if [ -n "$with_exe" ]; then
    for p in "${EXES[@]}"; do
        [ -f "$WINDOWS/bin/$p.exe" ] || fail "no $WINDOWS/bin/$p.exe: build it first (tools/build-windows.sh build)"
    done
fi

T=$(mktemp -d "${TMPDIR:-/tmp}/veltaro-signing.XXXXXX")
TSA_PID=
cleanup() {
    [ -z "$TSA_PID" ] || kill "$TSA_PID" 2>/dev/null || true
    local h
    for h in "$T"/gpg/*; do [ -d "$h" ] && test_gpg_done "$h"; done
    rm -rf "$T"
}
trap cleanup EXIT
# The release's own temporary folders lie here, to be looked at when it ends.
mkdir -p "$T/tmp"
export TMPDIR=$T/tmp
t0=$SECONDS

# ------------------------------------------------------------ the keys and the authorities
test_code_signing "$T/keys"
printf 'openpgp-passphrase %s\n' "$RANDOM" >"$T/keys/openpgp.pass"
MAKER=$(test_openpgp_key "$T/gpg/maker" Ostravend "$T/keys/openpgp.pass")
gpg --homedir "$T/gpg/maker" --batch --pinentry-mode loopback --passphrase-file "$T/keys/openpgp.pass" \
    --armor --export-secret-keys "$MAKER" >"$T/keys/openpgp.asc"
test_gpg_done "$T/gpg/maker"
OTHER=$(test_openpgp_key "$T/gpg/other" "Not Ostravend")
test_pkcs11_token "$T/keys" "$T/token"
export SOFTHSM2_CONF=$T/token/softhsm2.conf
MODULE=$(test_pkcs11_module) KEY_URI="pkcs11:token=Ostravend;object=codesign;type=private"
# Made inside the token, the key can never leave it.
pkcs11-tool --module "$MODULE" --token-label Ostravend --login --pin "$(cat "$T/token/token.pin")" --list-objects --type privkey 2>/dev/null |
    grep -q '^ *Access: *sensitive, always sensitive, never extractable, local$' || fail "the token's key is not one made inside it that never leaves it"
gpg --homedir "$T/gpg/other" --batch --export "$OTHER" >"$T/keys/other.gpg"

python3 "$ROOT/tests/packaging/timestamp-server.py" "$T/keys" "$T/tsa.log" >"$T/tsa.port" 2>"$T/tsa.err" &
TSA_PID=$!
for _ in $(seq 100); do [ -s "$T/tsa.port" ] && break; sleep 0.05; done
[ -s "$T/tsa.port" ] || { cat "$T/tsa.err" >&2; fail "the time-stamping authority did not start"; }
TSA_URL=http://127.0.0.1:$(cat "$T/tsa.port")/timestamps

# Every command line of osslsigncode and gpg that the release runs is noted.
mkdir -p "$T/shims"
for tool in osslsigncode gpg; do
    real=$(command -v "$tool")
    printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>%q\nexec %q "$@"\n' "$T/command-lines.txt" "$real" >"$T/shims/$tool"
    chmod +x "$T/shims/$tool"
done

# The arm64 package: the amd64 one repacked under that architecture (the
# repository looks at the control fields only).
dpkg-deb -R "$DEB" "$T/arm64"
sed -i 's/^Architecture: .*/Architecture: arm64/' "$T/arm64/DEBIAN/control"
ARM64_DEB=$T/veltaro-firmware-updater_${DEB_VERSION}_arm64.deb
dpkg-deb -Znone --root-owner-group -b "$T/arm64" "$ARM64_DEB" >/dev/null
echo "keys, token, authorities and the arm64 package made in $((SECONDS - t0)) s"

# release NAME: a folder NAME with the release's files as tools/release.sh
# puts them into dist/ before it signs: the .deb files and the unsigned .exe files.
release() {
    local d=$T/$1 p
    mkdir -p "$d"
    cp "$DEB" "$ARM64_DEB" "$d/"
    if [ -n "$with_exe" ]; then
        for p in "${EXES[@]}"; do cp "$WINDOWS/bin/$p.exe" "$d/$(release_name "$p")"; done
    fi
    echo "$d"
}
# sign DIR VARIABLE=VALUE...: tools/release.sh sign over DIR with only those
# of the signing variables set; its output in $OUT, its exit status in $STATUS.
sign() {
    local d=$1; shift
    STATUS=0
    OUT=$(env $(env | sed -n 's/^\(VELTARO_SIGN_[A-Z0-9_]*\|VELTARO_APT_EARLIER\)=.*/-u \1/p') "$@" \
        PATH="$T/shims:$PATH" "$ROOT/tools/release.sh" sign "$d" 2>&1) || STATUS=$?
}
CODE=(VELTARO_SIGN_PKCS12="$T/keys/signing.p12" VELTARO_SIGN_PKCS12_PASSWORD_FILE="$T/keys/signing.pass")
TOKEN=(VELTARO_SIGN_PKCS11_MODULE="$MODULE" VELTARO_SIGN_PKCS11_KEY="$KEY_URI"
       VELTARO_SIGN_PKCS11_CERTS="$T/token/certs.pem" VELTARO_SIGN_PKCS11_PIN_FILE="$T/token/token.pin")
OPENPGP=(VELTARO_SIGN_OPENPGP_KEY="$T/keys/openpgp.asc" VELTARO_SIGN_OPENPGP_PASSWORD_FILE="$T/keys/openpgp.pass")
MAKER_HOME=(VELTARO_SIGN_GNUPGHOME="$T/gpg/maker" VELTARO_SIGN_OPENPGP_PASSWORD_FILE="$T/keys/openpgp.pass")
# A day after the code-signing certificate (and the authority) expired.
LATER=$(( $(date +%s) + 3 * 86400 ))
# verify_exe EXE [-time T]: osslsigncode's verification against the test's
# authority, its output in $V, true when it passes.
verify_exe() {
    local exe=$1; shift
    V=$(osslsigncode verify -CAfile "$T/keys/ca.pem" -TSA-CAfile "$T/keys/ca.pem" "$@" -in "$exe" 2>&1)
}
# locked WHEN: nothing signs without the passphrase or PIN: not the maker's
# GnuPG home through its agent, not osslsigncode with the token's key.
locked() {
    echo data >"$T/data"; rm -f "$T/data.sig" "$T/locked.exe"
    if gpg --homedir "$T/gpg/maker" --batch --pinentry-mode error --local-user "$MAKER" --detach-sign \
        --output "$T/data.sig" "$T/data" >"$T/locked.log" 2>&1; then
        fail "$1: the maker's GnuPG home signs without the passphrase"
    fi
    [ -z "$with_exe" ] || ! osslsigncode sign -pkcs11module "$MODULE" -certs "$T/token/certs.pem" -key "$KEY_URI" \
        -in "$WINDOWS/bin/${EXES[0]}.exe" -out "$T/locked.exe" </dev/null >"$T/locked.log" 2>&1 ||
        fail "$1: the token's key signs without the PIN"
}
# cached: the keys of the maker's home whose passphrase its agent holds.
cached() {
    gpg --homedir "$T/gpg/maker" --with-colons --with-keygrip --list-secret-keys 2>/dev/null | awk -F: '$1 == "grp" { print $10 }' |
        while read -r grip; do
            gpg-connect-agent --homedir "$T/gpg/maker" --no-autostart "keyinfo $grip" /bye 2>/dev/null |
                awk -v g="$grip" '$1 == "S" && $2 == "KEYINFO" && $7 == "1" { print g }'
        done
}
agent_runs() { gpg-connect-agent --homedir "$T/gpg/maker" --no-autostart 'getinfo pid' /bye 2>/dev/null | grep -q '^D [0-9]'; }

# ------------------------------------------------------------ without keys
d=$(release unsigned)
sign "$d"
[ "$STATUS" = 0 ] || { echo "$OUT"; fail "the release without keys failed"; }
lines=$(grep -c '^unsigned: ' <<<"$OUT" || true)
[ "$lines" = 1 ] || { echo "$OUT"; fail "the release without keys says so in $lines lines (want 1)"; }
line=$(grep '^unsigned: ' <<<"$OUT")
for word in VELTARO_SIGN_PKCS11_KEY VELTARO_SIGN_PKCS12 VELTARO_SIGN_OPENPGP_KEY VELTARO_SIGN_GNUPGHOME SHA256SUMS "apt repository"; do
    [ -n "$with_exe" ] || [[ "$word" != VELTARO_SIGN_PKCS1[12]* ]] || continue
    grep -qF "$word" <<<"$line" || fail "the line of an unsigned release does not name $word: $line"
done
if [ -n "$with_exe" ]; then
    for p in "${EXES[@]}"; do
        cmp "$WINDOWS/bin/$p.exe" "$d/$(release_name "$p")" || fail "without keys, $(release_name "$p") is not the build's"
    done
fi
[ ! -e "$d/SHA256SUMS.asc" ] && [ ! -e "$d/apt" ] || fail "without keys the release holds SHA256SUMS.asc or apt/"
(cd "$d" && sha256sum --check --quiet SHA256SUMS) || fail "SHA256SUMS of the unsigned release"
echo "without keys: unsigned, in one line: $line"

# ------------------------------------------------------------ half-given keys
# variables | what the release must say
while IFS='|' read -r vars says; do
    # A passphrase or PIN that is not the key's, or a time-stamping authority
    # that does not answer, shows when a file is signed.
    [ -n "$with_exe" ] || [[ "$says" != signing* ]] || continue
    d=$(release half)
    eval "given=($vars)"
    sign "$d" "${given[@]}"
    [ "$STATUS" != 0 ] || { echo "$OUT"; fail "$vars: the release went on"; }
    grep -qF -- "$says" <<<"$OUT" || { echo "$OUT"; fail "$vars: the release does not say '$says'"; }
    echo "refused: $vars: $(grep -m1 '^FAIL' <<<"$OUT")"
    rm -rf "$d"
done <<EOF
VELTARO_SIGN_PKCS12=$T/keys/signing.p12|give both, or neither
VELTARO_SIGN_TIMESTAMP_URL=$TSA_URL|without a code-signing key
VELTARO_SIGN_OPENPGP_KEY=$T/keys/openpgp.asc VELTARO_SIGN_GNUPGHOME=$T/gpg/maker|not both
VELTARO_SIGN_PKCS12=$T/keys/signing.p12 VELTARO_SIGN_PKCS12_PASSWORD_FILE=$T/keys/openpgp.pass VELTARO_SIGN_TIMESTAMP_URL=$TSA_URL|signing $(release_name VeltaroFirmwareUpdater) failed
${CODE[*]}|no time-stamping authority (VELTARO_SIGN_TIMESTAMP_URL)
${CODE[*]} VELTARO_SIGN_TEST_WITHOUT_TIMESTAMP=yes|no time-stamping authority (VELTARO_SIGN_TIMESTAMP_URL)
VELTARO_SIGN_PKCS11_MODULE=$MODULE VELTARO_SIGN_PKCS11_KEY='$KEY_URI' VELTARO_SIGN_TIMESTAMP_URL=$TSA_URL|give all four, or none
${CODE[*]} VELTARO_SIGN_PKCS11_MODULE=$MODULE VELTARO_SIGN_TIMESTAMP_URL=$TSA_URL|in a PKCS#12 file (VELTARO_SIGN_PKCS12), not both
VELTARO_SIGN_PKCS11_MODULE=$MODULE VELTARO_SIGN_PKCS11_KEY='$KEY_URI?pin-value=$(cat "$T/token/token.pin")' VELTARO_SIGN_PKCS11_CERTS=$T/token/certs.pem VELTARO_SIGN_PKCS11_PIN_FILE=$T/token/token.pin VELTARO_SIGN_TIMESTAMP_URL=$TSA_URL|holds the PIN (pin-value)
VELTARO_SIGN_PKCS11_MODULE=$MODULE VELTARO_SIGN_PKCS11_KEY='$KEY_URI' VELTARO_SIGN_PKCS11_CERTS=$T/token/certs.pem VELTARO_SIGN_PKCS11_PIN_FILE=$T/keys/signing.pass VELTARO_SIGN_TIMESTAMP_URL=$TSA_URL|signing $(release_name VeltaroFirmwareUpdater) failed
VELTARO_SIGN_PKCS11_MODULE=$MODULE VELTARO_SIGN_PKCS11_KEY='$KEY_URI' VELTARO_SIGN_PKCS11_CERTS=$T/token/certs.pem VELTARO_SIGN_PKCS11_PIN_FILE=$T/token/token.pin VELTARO_SIGN_TIMESTAMP_URL=http://127.0.0.1:1/timestamps|signing $(release_name VeltaroFirmwareUpdater) failed
EOF

# ------------------------------------------------------------ signed
# As the maker signs: the code-signing key in the token.
d=$(release signed)
: >"$T/command-lines.txt"
sign "$d" "${TOKEN[@]}" "${OPENPGP[@]}" VELTARO_SIGN_TIMESTAMP_URL="$TSA_URL"
[ "$STATUS" = 0 ] || { echo "$OUT"; fail "the signed release failed"; }
! grep -q '^unsigned: ' <<<"$OUT" || { echo "$OUT"; fail "the signed release says it is unsigned"; }
echo "$OUT" | sed 's/^/  | /'
[ -z "$(ls -A "$T/tmp")" ] || fail "the release left temporary files behind: $(ls -A "$T/tmp")"

if [ -n "$with_exe" ]; then
    [ "$(grep -c "^/timestamps application/timestamp-query$" "$T/tsa.log")" = "${#EXES[@]}" ] ||
        fail "the time-stamping authority was asked $(wc -l <"$T/tsa.log") times at $TSA_URL (want ${#EXES[@]})"
    for p in "${EXES[@]}"; do
        exe=$d/$(release_name "$p") unsigned=$WINDOWS/bin/$p.exe
        v=$(osslsigncode verify -CAfile "$T/keys/ca.pem" -TSA-CAfile "$T/keys/ca.pem" -in "$exe" 2>&1) ||
            { echo "$v"; fail "$(basename "$exe") does not verify against the test's authority"; }
        # The signer is the first certificate named after "Signer's certificate".
        signer=$(sed -n "/^Signer's certificate/,\$s/^[[:space:]]*Subject: //p" <<<"$v" | head -n 1)
        [ "$signer" = /O=Ostravend/CN=Ostravend ] || { echo "$v"; fail "$(basename "$exe") names '$signer' as its signer"; }
        grep -q 'Timestamp Server Signature verification: ok' <<<"$v" ||
            { echo "$v"; fail "$(basename "$exe") carries no time stamp that verifies"; }
        echo "$(basename "$exe"): verifies, signer $signer, $(grep -m1 -i 'timestamp time\|timestamped:' <<<"$v" | sed 's/^[[:space:]]*//')"
        verify_exe "$exe" -time "$LATER" ||
            { echo "$V"; fail "$(basename "$exe") no longer verifies once its certificate has expired, time stamp and all"; }
        echo "  a day after the certificate expired: still verifies, by its time stamp"

        # the offset of the byte that is changed | where it lies
        text=$((16#$(x86_64-w64-mingw32-objdump -h "$unsigned" | awk '$2 == ".text" { print $6 }')))
        rsrc=$((16#$(x86_64-w64-mingw32-objdump -h "$unsigned" | awk '$2 == ".rsrc" { print $6 }')))
        while read -r offset where; do
            cp "$exe" "$T/changed.exe"
            byte=$(od -An -tu1 -j "$offset" -N1 "$T/changed.exe" | tr -d ' ')
            printf "\\$(printf %03o $(( byte ^ 1 )))" | dd of="$T/changed.exe" bs=1 seek="$offset" conv=notrunc status=none
            ! cmp -s "$exe" "$T/changed.exe" || fail "changing a byte changed nothing"
            if osslsigncode verify -CAfile "$T/keys/ca.pem" -TSA-CAfile "$T/keys/ca.pem" -in "$T/changed.exe" >"$T/verify.log" 2>&1; then
                fail "$(basename "$exe") with byte $offset ($where) changed still verifies"
            fi
            # What Windows checks: the file's digest against the signed one (the
            # PE checksum, which osslsigncode also reports, Windows ignores).
            grep -q '^Calculated message digest.*MISMATCH' "$T/verify.log" ||
                { cat "$T/verify.log"; fail "$(basename "$exe") with byte $offset ($where) changed: no mismatch of the signed digest"; }
            echo "  byte $offset ($where) changed: verification fails, the digest differs from the signed one"
        done <<EOF
$text the code
$rsrc the version block and manifest
$(( $(stat -c %s "$unsigned") - 1 )) the last byte before the signature
EOF
        rm -f "$T/removed.exe"
        osslsigncode remove-signature -in "$exe" -out "$T/removed.exe" >/dev/null 2>&1 || fail "remove-signature of $(basename "$exe")"
        cmp "$unsigned" "$T/removed.exe" || fail "$(basename "$exe") without its signature is not the unsigned build"
        echo "  without its signature: the unsigned build, to the bit ($(stat -c %s "$unsigned") bytes)"
    done

    log "the checks of the .exe users download, on the signed ones"
    gui=$d/$(release_name VeltaroFirmwareUpdater) console=$d/$(release_name VeltaroFirmwareUpdaterConsole)
    sh "$ROOT/tests/windows/resources.sh" "$gui" >/dev/null && sh "$ROOT/tests/windows/resources.sh" "$console" >/dev/null ||
        fail "the signed .exe files' resources"
    sh "$ROOT/tests/windows/imports.sh" "$gui" gui >/dev/null && sh "$ROOT/tests/windows/imports.sh" "$console" console >/dev/null ||
        fail "the signed .exe files' imports"
    bash "$ROOT/tools/release.sh" check-exe "$gui" && bash "$ROOT/tools/release.sh" check-exe "$console"
    prefix=$WINDOWS/wineprefix
    sh "$ROOT/tests/windows/wine-prefix.sh" "$prefix"
    for check in "wine-window.sh $gui" "wine-console-program.sh $console"; do
        set -- $check
        t1=$SECONDS
        env WINEPREFIX="$prefix" VELTARO_SOURCE="$ROOT" VELTARO_APP="$2" bash "$ROOT/tests/windows/$1" >"$T/wine.log" 2>&1 ||
            { cat "$T/wine.log"; fail "$1 on the signed $(basename "$2")"; }
        echo "$1 on the signed $(basename "$2"): $(grep -v '^PASS$' "$T/wine.log" | tail -n 1) ($((SECONDS - t1)) s)"
    done
fi

# ------------------------------------------------------------ SHA256SUMS and its signature
(cd "$d" && sha256sum --check --quiet SHA256SUMS) || fail "SHA256SUMS does not hold the signed release's sums"
if [ -n "$with_exe" ]; then
    for p in "${EXES[@]}"; do
        grep -q "^$(sha256sum <"$d/$(release_name "$p")" | cut -d' ' -f1)  $(release_name "$p")\$" "$d/SHA256SUMS" ||
            fail "SHA256SUMS lacks the sum of the signed $(release_name "$p")"
    done
fi
keyring=$d/apt/ostravend-archive-keyring.gpg
# owner_verify NAME KEYRING SUMS: as an owner does, with a GnuPG home that
# holds the one key; output in $OUT, exit status in $STATUS.
owner_verify() {
    local home=$T/owners/$1
    mkdir -p "$home"; chmod 700 "$home"
    gpg --homedir "$home" --batch --quiet --import "$2" 2>/dev/null
    STATUS=0
    OUT=$(LC_ALL=C gpg --homedir "$home" --verify "$d/SHA256SUMS.asc" "$3" 2>&1) || STATUS=$?
}
cp "$d/SHA256SUMS" "$T/changed-SHA256SUMS"
[ "$(head -c 1 "$d/SHA256SUMS")" = 0 ] && digit=1 || digit=0
sed -i "1s/^./$digit/" "$T/changed-SHA256SUMS"
! cmp -s "$d/SHA256SUMS" "$T/changed-SHA256SUMS" || fail "changing SHA256SUMS changed nothing"
# name | keyring | checksums | exit status | what gpg says
while IFS='|' read -r name ring sums want says; do
    owner_verify "$name" "$ring" "$sums"
    [ "$STATUS" = "$want" ] || { echo "$OUT"; fail "gpg --verify ($name): exit status $STATUS (want $want)"; }
    grep -q "$says" <<<"$OUT" || { echo "$OUT"; fail "gpg --verify ($name) does not say '$says'"; }
    echo "gpg --verify SHA256SUMS.asc ($name): exit status $STATUS, $(grep -m1 "$says" <<<"$OUT" | sed 's/^gpg: //')"
done <<EOF
the maker's key|$keyring|$d/SHA256SUMS|0|Good signature from "Ostravend <
a changed SHA256SUMS|$keyring|$T/changed-SHA256SUMS|1|BAD signature from "Ostravend <
another key|$T/keys/other.gpg|$d/SHA256SUMS|2|No public key
EOF

# ------------------------------------------------------------ the apt repository
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
release_file=$d/apt/dists/$suite/Release
[ "$(sed -n 's/^Architectures: //p' "$release_file")" = "amd64 arm64" ] ||
    fail "the repository's Release names the architectures '$(sed -n 's/^Architectures: //p' "$release_file")' (want amd64 arm64)"
# The keyring package (the maker's key, for every architecture) comes with the release.
keyring_deb=$(cd "$d" && ls ostravend-archive-keyring_*_all.deb 2>/dev/null)
[ -n "$keyring_deb" ] || fail "the signed release holds no keyring package"
for arch in amd64 arm64; do
    packages=$d/apt/dists/$suite/main/binary-$arch/Packages
    [ "$(grep '^Filename: ' "$packages" | sort)" = "Filename: pool/main/o/ostravend-archive-keyring/$keyring_deb
Filename: pool/main/v/veltaro-firmware-updater/veltaro-firmware-updater_${DEB_VERSION}_$arch.deb" ] ||
        { cat "$packages"; fail "binary-$arch/Packages does not list exactly the $arch package and the keyring package"; }
    cmp -s <(gzip -dc "$packages.gz") "$packages" || fail "binary-$arch/Packages.gz is not Packages"
    for f in Packages Packages.gz; do
        grep -q " $(sha256sum <"$d/apt/dists/$suite/main/binary-$arch/$f" | cut -d' ' -f1) .* main/binary-$arch/$f\$" "$release_file" ||
            fail "Release lacks the SHA256 of main/binary-$arch/$f"
    done
done
gpgv --homedir "$T/owners" --keyring "$keyring" "$d/apt/dists/$suite/InRelease" 2>/dev/null || fail "InRelease does not verify with the maker's key"
gpgv --homedir "$T/owners" --keyring "$keyring" "$d/apt/dists/$suite/Release.gpg" "$release_file" 2>/dev/null || fail "Release.gpg does not verify"
echo "apt repository: Architectures amd64 arm64, each binary-ARCH/Packages lists its package; InRelease and Release.gpg verify"

# ------------------------------------------------------------ nothing secret left behind
expected="SHA256SUMS SHA256SUMS.asc apt/dists/$suite/InRelease apt/dists/$suite/Release apt/dists/$suite/Release.gpg
$(for arch in amd64 arm64; do echo "apt/dists/$suite/main/binary-$arch/Packages apt/dists/$suite/main/binary-$arch/Packages.gz
apt/pool/main/v/veltaro-firmware-updater/veltaro-firmware-updater_${DEB_VERSION}_$arch.deb veltaro-firmware-updater_${DEB_VERSION}_$arch.deb
$(for f in Packages Packages.gz; do echo "apt/dists/$suite/main/binary-$arch/by-hash/SHA256/$(sha256sum <"$d/apt/dists/$suite/main/binary-$arch/$f" | cut -d' ' -f1)"; done)"; done)
apt/ostravend-archive-keyring.gpg $keyring_deb apt/pool/main/o/ostravend-archive-keyring/$keyring_deb"
[ -z "$with_exe" ] || expected="$expected $(for p in "${EXES[@]}"; do release_name "$p"; done)"
diff <(tr ' ' '\n' <<<"$expected" | grep . | sort) <(cd "$d" && find . -type f | sed 's|^\./||' | sort) >&2 ||
    fail "the signed release holds other files than it should"
! grep -rlaE 'PRIVATE KEY|BEGIN PGP PRIVATE' "$d" || fail "the release holds a private key"
gpg --list-packets "$keyring" 2>/dev/null | grep -q '^:public key packet:' || fail "no public key in $keyring"
! gpg --list-packets "$keyring" 2>/dev/null | grep -q 'secret' || fail "$keyring holds a secret key"
[ "$(gpg --homedir "$T/owners/the maker's key" --batch --with-colons --list-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')" = "$MAKER" ] ||
    fail "the repository's keyring is not the maker's key $MAKER"
for pass in "$T/token/token.pin" "$T/keys/openpgp.pass"; do
    ! grep -qF "$(cat "$pass")" "$T/command-lines.txt" || fail "a passphrase stood on the command line of osslsigncode or gpg"
    ! grep -rqaF "$(cat "$pass")" "$d" || fail "a passphrase is in the release"
done
[ -z "$with_exe" ] || grep -q -- '-readpass' "$T/command-lines.txt" || fail "osslsigncode was not given its PIN as a file"
locked "after the release signed with the token"
echo "nothing secret: the release holds only its files and the public key; no passphrase on a command line; no temporary GnuPG home left"

# ------------------------------------------------------------ signed again
# A second run over the signed release signs the unsigned bits again, keeps
# the pool, and refuses a changed package under a version it already holds.
# It signs as a test's signature, without a time stamp (the PKCS#12 file), and
# with the maker's GnuPG home, whose agent the maker runs: the agent stays,
# without the passphrase.
gpg-connect-agent --homedir "$T/gpg/maker" /bye >/dev/null 2>&1
agent_runs || fail "the maker's agent did not start"
sign "$d" "${CODE[@]}" "${MAKER_HOME[@]}" VELTARO_SIGN_TEST_WITHOUT_TIMESTAMP=1
[ "$STATUS" = 0 ] || { echo "$OUT"; fail "signing the signed release again failed"; }
if [ -n "$with_exe" ]; then
    grep -q "^signed $(release_name "${EXES[0]}") (.*NOT time-stamped: a test's signature" <<<"$OUT" ||
        { echo "$OUT"; fail "a signature without a time stamp is not called a test's"; }
    for p in "${EXES[@]}"; do
        rm -f "$T/removed.exe"
        osslsigncode remove-signature -in "$d/$(release_name "$p")" -out "$T/removed.exe" >/dev/null 2>&1 &&
            cmp -s "$WINDOWS/bin/$p.exe" "$T/removed.exe" || fail "signed twice, $(release_name "$p") is not the build under one signature"
        # Why the release refuses it: once the certificate has expired, it fails.
        verify_exe "$d/$(release_name "$p")" || { echo "$V"; fail "the test's signature of $(release_name "$p") does not verify"; }
        ! grep -q 'Timestamp Server Signature' <<<"$V" || fail "the test's signature of $(release_name "$p") carries a time stamp"
        ! verify_exe "$d/$(release_name "$p")" -time "$LATER" || fail "$(release_name "$p") without a time stamp verifies after its certificate expired"
        grep -q 'certificate has expired' <<<"$V" || { echo "$V"; fail "$(release_name "$p") without a time stamp fails for another reason than the expiry"; }
    done
    echo "a test's signature without a time stamp: verifies now, fails once the certificate has expired"
fi
(cd "$d" && sha256sum --check --quiet SHA256SUMS) || fail "SHA256SUMS after signing again"
for pass in "$T/keys/signing.pass" "$T/keys/openpgp.pass"; do
    ! grep -qF "$(cat "$pass")" "$T/command-lines.txt" || fail "a passphrase stood on the command line of osslsigncode or gpg"
done
agent_runs || fail "the release ended the maker's own agent"
[ -z "$(cached)" ] || fail "after the release the maker's agent holds the passphrase of $(cached)"
locked "after the release signed with the maker's GnuPG home"
echo "the maker's GnuPG home: its agent still runs and holds no passphrase; nothing signs without it"
test_gpg_done "$T/gpg/maker"
# Failing half way, after it signed SHA256SUMS, the release still locks the key:
# the agent it started for the maker's home ends.
printf 'changed\n' >>"$T/arm64/usr/share/doc/veltaro-firmware-updater/copyright"
dpkg-deb -Znone --root-owner-group -b "$T/arm64" "$d/$(basename "$ARM64_DEB")" >/dev/null
sign "$d" "${MAKER_HOME[@]}"
[ "$STATUS" != 0 ] && grep -q 'a changed package needs a new version' <<<"$OUT" ||
    { echo "$OUT"; fail "a changed package under a version the pool holds was published"; }
! agent_runs || fail "the agent that the failed release started for the maker's home still runs"
locked "after a failed release"
echo "signed again: one signature over the same bits, the same pool; a changed package of the same version refused, the key locked again"
sign "$d"
[ "$STATUS" = 0 ] || { echo "$OUT"; fail "the release without keys over a signed one failed"; }
[ ! -e "$d/SHA256SUMS.asc" ] || fail "without keys, the signature of the earlier SHA256SUMS stays beside the new one"
grep -q "^unsigned: .*/apt is an earlier release's" <<<"$OUT" || { echo "$OUT"; fail "without keys, the line does not say that apt/ is an earlier release's"; }
echo "without keys over a signed release: no SHA256SUMS.asc of the earlier SHA256SUMS left; apt/ named as an earlier release's"

# ------------------------------------------------------------ an earlier release's files
# Beside this release's files, a program of the one before: never signed again.
earlier=VeltaroFirmwareUpdater-2.0.2-x64.exe
printf 'MZ an earlier release\n' >"$d/$earlier"
cp "$d/$(release_name VeltaroFirmwareUpdater)" "$T/before.exe" 2>/dev/null || true
sign "$d" "${TOKEN[@]}" "${OPENPGP[@]}" VELTARO_SIGN_TIMESTAMP_URL="$TSA_URL"
[ "$STATUS" != 0 ] && grep -qF "holds another release's $earlier" <<<"$OUT" ||
    { echo "$OUT"; fail "the release signed beside an earlier release's $earlier"; }
[ "$(cat "$d/$earlier")" = "MZ an earlier release" ] || fail "the refused release changed $earlier"
[ -z "$with_exe" ] || cmp -s "$T/before.exe" "$d/$(release_name VeltaroFirmwareUpdater)" || fail "the refused release signed this release's files"
echo "refused: $(grep -m1 '^FAIL' <<<"$OUT")"
# tools/release.sh clean: only the apt repository stays, whole.
(cd "$d" && find apt -type f -exec sha256sum {} + | sort -k2) >"$T/apt-before.txt"
"$ROOT/tools/release.sh" clean "$d"
[ "$(ls -A "$d")" = apt ] || fail "after tools/release.sh clean the folder holds $(ls -A "$d" | tr '\n' ' ')"
(cd "$d" && find apt -type f -exec sha256sum {} + | sort -k2) | diff "$T/apt-before.txt" - >&2 ||
    fail "tools/release.sh clean changed the apt repository"
echo "tools/release.sh clean: the earlier release's files gone, its apt repository whole ($(grep -c '/pool/' "$T/apt-before.txt") packages in the pool)"

# ------------------------------------------------------------ a raised Debian revision
# The same program packaged again (2.0.3-2): in a copy of the tree, the
# changelog's newest entry raised; the release names the .deb after it, and
# the version test wants the README to as well.
tree=$T/tree
mkdir -p "$tree/tests/packaging"
cp -r "$ROOT/tools" "$ROOT/packaging" "$ROOT/CMakeLists.txt" "$ROOT/README.md" "$tree/"
cp "$ROOT/tests/packaging/test-versions.sh" "$tree/tests/packaging/"
raised=${DEB_VERSION%-*}-$(( ${DEB_VERSION##*-} + 1 ))
{ printf 'veltaro-firmware-updater (%s) bookworm; urgency=medium\n\n  * Packaged again, carrying the Veltaro firmware %s.\n  * The Veltaro gets it only when you run the Veltaro Firmware Updater with\n    the Veltaro in its boot loader.\n\n -- Ostravend <support@ostravend.com>  %s\n\n' \
      "$raised" "$(firmware_version)" "$(date -R)"; cat "$ROOT/packaging/debian/changelog"; } >"$tree/packaging/debian/changelog"
d=$T/raised; mkdir -p "$d"
dpkg-deb -R "$DEB" "$T/raised-deb"
sed -i "s/^Version: .*/Version: $raised/" "$T/raised-deb/DEBIAN/control"
dpkg-deb -Znone --root-owner-group -b "$T/raised-deb" "$d/veltaro-firmware-updater_${raised}_amd64.deb" >/dev/null
OUT=$(env $(env | sed -n 's/^\(VELTARO_SIGN_[A-Z0-9_]*\|VELTARO_APT_EARLIER\)=.*/-u \1/p') SOURCE_DATE_EPOCH=0 \
    "$tree/tools/release.sh" sign "$d" 2>&1) || { echo "$OUT"; fail "the release of revision $raised failed"; }
grep -q "  veltaro-firmware-updater_${raised}_amd64.deb\$" "$d/SHA256SUMS" ||
    { cat "$d/SHA256SUMS"; fail "SHA256SUMS of revision $raised does not list its .deb"; }
versions() { VELTARO_SOURCE=$tree VELTARO_VERSION=$VERSION VELTARO_FIRMWARE_VERSION=$(firmware_version) sh "$tree/tests/packaging/test-versions.sh"; }
OUT=$(versions) && fail "the version test passes with a README naming the .deb files of revision $DEB_VERSION"
grep -qF "FAIL: README download names of the .deb files: $DEB_VERSION, want $raised" <<<"$OUT" ||
    { echo "$OUT"; fail "the version test does not want revision $raised in the README"; }
sed -i "s/veltaro-firmware-updater_${DEB_VERSION}_/veltaro-firmware-updater_${raised}_/g" "$tree/README.md"
OUT=$(versions) || { echo "$OUT"; fail "the version test fails for revision $raised"; }
echo "revision $raised: SHA256SUMS lists veltaro-firmware-updater_${raised}_amd64.deb; the version test wants it in the README, then passes"
echo "signing test: $((SECONDS - t0)) s"
echo PASS
