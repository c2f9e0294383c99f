# What the maker's keys add to a release in $DIST: the Authenticode
# signatures of the .exe files, the OpenPGP signature of SHA256SUMS, and the
# signed apt repository in $DIST/apt. Sourced by tools/release.sh (bash, with
# its fail, log and scratch); defines functions and nothing else.
#
# The keys are named by environment variables and never copied into $DIST or
# the checkout; each is read where it lies, or imported into a GnuPG home of
# this run's own that goes when the run ends:
#   VELTARO_SIGN_PKCS11_MODULE          the PKCS#11 module of the token (or HSM) that holds the
#                                       code-signing key
#   VELTARO_SIGN_PKCS11_KEY             the key's RFC 7512 URI (pkcs11:token=...;object=...)
#   VELTARO_SIGN_PKCS11_CERTS           a PEM file: the key's code-signing certificate and its chain
#   VELTARO_SIGN_PKCS11_PIN_FILE        a file holding the token's user PIN
#   VELTARO_SIGN_PKCS12                 or: the code-signing certificate and its key in a
#                                       PKCS#12 file (tests: no CA delivers a real key as a file)
#   VELTARO_SIGN_PKCS12_PASSWORD_FILE   a file holding its passphrase
#   VELTARO_SIGN_TIMESTAMP_URL          an RFC 3161 time-stamping authority: without it, no .exe
#                                       is signed
#   VELTARO_SIGN_TEST_WITHOUT_TIMESTAMP=1  a test's signature, without a time stamp: it stops
#                                       verifying when the certificate expires
#   VELTARO_SIGN_OPENPGP_KEY            a file holding the OpenPGP secret key (gpg --export-secret-keys)
#   VELTARO_SIGN_GNUPGHOME              or a GnuPG home that holds it
#   VELTARO_SIGN_OPENPGP_ID             which key, when the home holds more than one
#   VELTARO_SIGN_OPENPGP_PASSWORD_FILE  a file holding its passphrase, when it has one and
#                                       no agent is to ask for it
#   VELTARO_APT_EARLIER                 a folder holding earlier releases' .deb files, at any
#                                       depth (a copy of the published repository will do)
#   VELTARO_APT_VALID_DAYS              how long apt takes the repository's Release as current
#                                       (default 30): it must be signed again before then

MAKER=Ostravend
MAKER_URL=https://ostravend.com
APT_KEYRING=ostravend-archive-keyring.gpg
# The package that brings owners the key (and each extended or new one) as
# an ordinary upgrade; apt's signed-by names the file it installs.
KEYRING_PACKAGE=ostravend-archive-keyring
KEYRING_PATH=/usr/share/keyrings/$APT_KEYRING
APT_VALID_DAYS_DEFAULT=30
# The package's dependencies are those of the Debian release it is built on.
APT_SUITE=$(. /etc/os-release && echo "$VERSION_CODENAME")
APT_COMPONENT=main
# No digest apt no longer trusts; SHA-256 alone, as in Debian's own Release
# files, so that apt asks for the by-hash files under that name.
FTPARCHIVE=(apt-ftparchive -o APT::FTPArchive::MD5=false -o APT::FTPArchive::SHA1=false -o APT::FTPArchive::SHA512=false)

# code_signing: true when a code-signing key is given, in a PKCS#11 token or
# a PKCS#12 file, with CODE_SIGNER (the osslsigncode options that name the
# key, its certificates and its PIN or passphrase file) and CODE_KEY (which
# key, in words). A half-given key, both kinds, or a key without a
# time-stamping address is an error, not an unsigned release.
CODE_SIGNER=() CODE_KEY=
code_signing() {
    local p12=${VELTARO_SIGN_PKCS12:-} pass=${VELTARO_SIGN_PKCS12_PASSWORD_FILE:-}
    local module=${VELTARO_SIGN_PKCS11_MODULE:-} key=${VELTARO_SIGN_PKCS11_KEY:-}
    local certs=${VELTARO_SIGN_PKCS11_CERTS:-} pin=${VELTARO_SIGN_PKCS11_PIN_FILE:-}
    CODE_SIGNER=() CODE_KEY=
    if [ -z "$p12$pass$module$key$certs$pin" ]; then
        [ -z "${VELTARO_SIGN_TIMESTAMP_URL:-}" ] ||
            fail "VELTARO_SIGN_TIMESTAMP_URL is given without a code-signing key (VELTARO_SIGN_PKCS11_KEY or VELTARO_SIGN_PKCS12)"
        return 1
    fi
    [ -z "$p12$pass" ] || [ -z "$module$key$certs$pin" ] ||
        fail "give the code-signing key in a token (VELTARO_SIGN_PKCS11_*) or in a PKCS#12 file (VELTARO_SIGN_PKCS12), not both"
    if [ -n "$module$key$certs$pin" ]; then
        [ -n "$module" ] && [ -n "$key" ] && [ -n "$certs" ] && [ -n "$pin" ] ||
            fail "VELTARO_SIGN_PKCS11_MODULE, VELTARO_SIGN_PKCS11_KEY, VELTARO_SIGN_PKCS11_CERTS and VELTARO_SIGN_PKCS11_PIN_FILE go together: give all four, or none"
        [ -r "$module" ] || fail "cannot read the PKCS#11 module $module (VELTARO_SIGN_PKCS11_MODULE)"
        [[ "$key" == pkcs11:* ]] || fail "VELTARO_SIGN_PKCS11_KEY is not a pkcs11: URI (RFC 7512): $key"
        # A PIN in the URI would stand on osslsigncode's command line.
        [[ ";${key#pkcs11:}" != *[\;?]pin-value=* ]] ||
            fail "VELTARO_SIGN_PKCS11_KEY holds the PIN (pin-value): give it in VELTARO_SIGN_PKCS11_PIN_FILE"
        [ -r "$certs" ] || fail "cannot read the certificates $certs (VELTARO_SIGN_PKCS11_CERTS)"
        [ -r "$pin" ] || fail "cannot read the PIN file $pin (VELTARO_SIGN_PKCS11_PIN_FILE)"
        CODE_SIGNER=(-pkcs11module "$module" -certs "$certs" -key "$key" -readpass "$pin")
        CODE_KEY="the key $key in the token"
    else
        [ -n "$p12" ] && [ -n "$pass" ] ||
            fail "VELTARO_SIGN_PKCS12 and VELTARO_SIGN_PKCS12_PASSWORD_FILE go together: give both, or neither for an unsigned release"
        [ -r "$p12" ] || fail "cannot read the certificate $p12 (VELTARO_SIGN_PKCS12)"
        [ -r "$pass" ] || fail "cannot read the passphrase file $pass (VELTARO_SIGN_PKCS12_PASSWORD_FILE)"
        CODE_SIGNER=(-pkcs12 "$p12" -readpass "$pass")
        CODE_KEY="the key in $(basename "$p12")"
    fi
    # Without a time stamp the signature stops verifying the day the
    # certificate expires, and owners are told not to run such a file.
    if [ -z "${VELTARO_SIGN_TIMESTAMP_URL:-}" ]; then
        [ "${VELTARO_SIGN_TEST_WITHOUT_TIMESTAMP:-}" = 1 ] ||
            fail "no time-stamping authority (VELTARO_SIGN_TIMESTAMP_URL): a signature without a time stamp stops verifying when the certificate expires (a test's signature: VELTARO_SIGN_TEST_WITHOUT_TIMESTAMP=1)"
    fi
}

# sign_exe EXE: signs EXE in place, time-stamped. A file signed before is
# signed again from its unsigned bits. The passphrase or PIN goes to
# osslsigncode as the name of its file (-readpass), never as a word on a
# command line. Its PKCS#11 session with a token ends with it.
sign_exe() {
    local exe=$1 t ts=() stamp
    t=$(scratch)
    osslsigncode remove-signature -in "$exe" -out "$t/unsigned.exe" >"$t/log" 2>&1 || cp "$exe" "$t/unsigned.exe"
    if [ -n "${VELTARO_SIGN_TIMESTAMP_URL:-}" ]; then
        ts=(-ts "$VELTARO_SIGN_TIMESTAMP_URL") stamp="time-stamped by $VELTARO_SIGN_TIMESTAMP_URL"
    else
        stamp="NOT time-stamped: a test's signature (VELTARO_SIGN_TEST_WITHOUT_TIMESTAMP), which stops verifying when its certificate expires"
    fi
    osslsigncode sign "${CODE_SIGNER[@]}" \
        -h sha256 -comm -n "Veltaro Firmware Updater" -i "$MAKER_URL" "${ts[@]}" \
        -in "$t/unsigned.exe" -out "$t/signed.exe" </dev/null >"$t/log" 2>&1 ||
        { cat "$t/log" >&2; fail "signing $(basename "$exe") failed"; }
    # The signature is all that was added: without it the file is the
    # reproducible build, to the bit. osslsigncode pads to 8 bytes and
    # rewrites the PE checksum; the linker's output is a whole number of
    # 512-byte blocks and carries the right checksum, so both stay as they were.
    osslsigncode remove-signature -in "$t/signed.exe" -out "$t/removed.exe" >>"$t/log" 2>&1 &&
        cmp -s "$t/unsigned.exe" "$t/removed.exe" ||
        { cat "$t/log" >&2; fail "$(basename "$exe") without its signature is not the unsigned build"; }
    cat "$t/signed.exe" >"$exe"
    echo "signed $(basename "$exe") (Authenticode, SHA-256, $CODE_KEY, $stamp)"
}

# sign_exes: the release's .exe files (EXE_NAME, CONSOLE_EXE_NAME), and no
# other: an earlier release's file is never signed again.
sign_exes() {
    local exe
    for exe in "$EXE_NAME" "$CONSOLE_EXE_NAME"; do
        [ ! -f "$DIST/$exe" ] || sign_exe "$DIST/$exe"
    done
}

# openpgp_open: GPG (the gpg command with the maker's key chosen) and
# OPENPGP_KEY (its fingerprint); false when no key is given. A key file is
# imported into a private GnuPG home in a temporary folder.
OPENPGP_TEMP_HOME= OPENPGP_HOME= OPENPGP_AGENT_WAS_RUNNING= OPENPGP_GRIPS=() OPENPGP_KEY= GPG=()
openpgp_open() {
    local file=${VELTARO_SIGN_OPENPGP_KEY:-} home=${VELTARO_SIGN_GNUPGHOME:-} pass=${VELTARO_SIGN_OPENPGP_PASSWORD_FILE:-} keys=()
    [ -n "$file$home" ] || return 1
    [ -z "$file" ] || [ -z "$home" ] || fail "give VELTARO_SIGN_OPENPGP_KEY or VELTARO_SIGN_GNUPGHOME, not both"
    GPG=(gpg --batch --quiet)
    if [ -n "$pass" ]; then
        [ -r "$pass" ] || fail "cannot read the passphrase file $pass (VELTARO_SIGN_OPENPGP_PASSWORD_FILE)"
        GPG+=(--pinentry-mode loopback --passphrase-file "$pass")
    fi
    if [ -n "$file" ]; then
        [ -r "$file" ] || fail "cannot read the OpenPGP key $file (VELTARO_SIGN_OPENPGP_KEY)"
        home=$(scratch); chmod 700 "$home"; OPENPGP_TEMP_HOME=$home
        "${GPG[@]}" --homedir "$home" --import "$file" 2>"$home/import.log" ||
            { cat "$home/import.log" >&2; fail "gpg cannot import $file (VELTARO_SIGN_OPENPGP_KEY)"; }
    else
        [ -d "$home" ] || fail "no GnuPG home at $home (VELTARO_SIGN_GNUPGHOME)"
        # Whether the maker's agent runs is seen before gpg starts one.
        OPENPGP_HOME=$home OPENPGP_AGENT_WAS_RUNNING=
        ! gpg_agent_runs "$home" || OPENPGP_AGENT_WAS_RUNNING=1
    fi
    GPG+=(--homedir "$home")
    mapfile -t keys < <("${GPG[@]}" --with-colons --list-secret-keys ${VELTARO_SIGN_OPENPGP_ID:+-- "$VELTARO_SIGN_OPENPGP_ID"} 2>/dev/null |
        awk -F: '$1 == "sec" { want = 1; next } want && $1 == "fpr" { print $10; want = 0 }')
    [ ${#keys[@]} -gt 0 ] || fail "no OpenPGP secret key${VELTARO_SIGN_OPENPGP_ID:+ '$VELTARO_SIGN_OPENPGP_ID'} in ${file:-$home}"
    [ ${#keys[@]} -eq 1 ] || fail "${file:-$home} holds ${#keys[@]} secret keys: name the maker's with VELTARO_SIGN_OPENPGP_ID"
    OPENPGP_KEY=${keys[0]}
    # The key and its subkeys, as the agent knows them: what openpgp_close
    # makes it forget.
    mapfile -t OPENPGP_GRIPS < <("${GPG[@]}" --with-colons --with-keygrip --list-secret-keys -- "$OPENPGP_KEY" 2>/dev/null |
        awk -F: '$1 == "grp" { print $10 }')
    GPG+=(--local-user "$OPENPGP_KEY" --digest-algo SHA512)
}

# gpg_agent_runs HOME: true when an agent serves the GnuPG home HOME.
gpg_agent_runs() {
    gpg-connect-agent --homedir "$1" --no-autostart 'getinfo pid' /bye 2>/dev/null | grep -q '^D [0-9]'
}

# openpgp_close: the maker's key locked again, whichever way it was given.
# The private GnuPG home's agent goes with it. In the maker's own home, the
# agent forgets the key's passphrase, whether it came from the passphrase
# file or from its pinentry, and before or during the release: an agent
# caches it (for ten minutes, by default) for anything running as the maker.
# An agent that the release started ends; the maker's own is left running.
openpgp_close() {
    if [ -n "$OPENPGP_TEMP_HOME" ]; then
        gpgconf --homedir "$OPENPGP_TEMP_HOME" --kill gpg-agent 2>/dev/null || true
        rm -rf "$OPENPGP_TEMP_HOME"
    elif [ -n "$OPENPGP_HOME" ]; then
        local grip
        for grip in "${OPENPGP_GRIPS[@]}"; do
            gpg-connect-agent --homedir "$OPENPGP_HOME" --no-autostart "clear_passphrase --mode=normal $grip" /bye >/dev/null 2>&1 || true
        done
        [ -n "$OPENPGP_AGENT_WAS_RUNNING" ] || gpgconf --homedir "$OPENPGP_HOME" --kill gpg-agent 2>/dev/null || true
    fi
    OPENPGP_TEMP_HOME= OPENPGP_HOME= OPENPGP_AGENT_WAS_RUNNING= OPENPGP_GRIPS=()
}

# export_keyring FILE: the maker's public key alone, as the binary keyring
# that apt's signed-by and gpgv read.
export_keyring() {
    "${GPG[@]}" --export --export-options export-minimal "$OPENPGP_KEY" >"$1"
    [ -s "$1" ] || fail "gpg exported no public key for $OPENPGP_KEY"
}

# check_signature KEYRING SIGNATURE [FILE]: gpgv accepts it with that key alone.
check_signature() {
    local t; t=$(scratch)
    gpgv --homedir "$t" --keyring "$1" "${@:2}" 2>"$t/log" ||
        { cat "$t/log" >&2; fail "$(basename "$2") does not verify with the maker's key"; }
}

# sign_sums: SHA256SUMS.asc, a detached armored signature of SHA256SUMS.
sign_sums() {
    local t; t=$(scratch)
    rm -f "$DIST/SHA256SUMS.asc"
    "${GPG[@]}" --armor --detach-sign --output "$DIST/SHA256SUMS.asc" "$DIST/SHA256SUMS" ||
        fail "gpg could not sign SHA256SUMS"
    export_keyring "$t/keyring.gpg"
    check_signature "$t/keyring.gpg" "$DIST/SHA256SUMS.asc" "$DIST/SHA256SUMS"
    echo "signed SHA256SUMS: SHA256SUMS.asc (OpenPGP key $OPENPGP_KEY)"
}

# pool_add POOL DEB: DEB under its canonical name in POOL. The same
# package in the same version and for the same architecture may come twice
# only with the same bits: owners who have one of them must never be served
# another under its name.
declare -A POOL_ORIGIN=()
pool_add() {
    local pool=$1 deb=$2 package version arch prefix target
    read -r package version arch < <(dpkg-deb --show --showformat='${Package} ${Version} ${Architecture}\n' "$deb") ||
        fail "$deb is not a Debian package"
    case "$package" in lib?*) prefix=${package:0:4} ;; *) prefix=${package:0:1} ;; esac
    target=$pool/$APT_COMPONENT/$prefix/$package/${package}_${version#*:}_${arch}.deb
    if [ -e "$target" ]; then
        cmp -s "$deb" "$target" && return 0
        fail "$deb is another $package $version ($arch) than ${POOL_ORIGIN[$target]}: a changed package needs a new version (packaging/debian/changelog), or remove the one that was never published"
    fi
    mkdir -p "$(dirname "$target")"
    cp "$deb" "$target"
    POOL_ORIGIN[$target]=$deb
}

# keyring_gpg HOME ARG...: gpg on a keyring file alone, in a GnuPG home of
# its own that knows no key.
keyring_gpg() {
    local home=$1; shift
    mkdir -p "$home"; chmod 700 "$home"
    gpg --batch --no-options --homedir "$home" "$@" 2>/dev/null
}

# keyring_version KEYRING HOME: the package's version, the time of the newest
# signature in KEYRING (UTC, to the second): an extended key carries a new
# self-signature and an added key its own, so either gives a higher version,
# and the same keyring always the same one.
keyring_version() {
    local newest
    newest=$(keyring_gpg "$2" --list-packets "$1" |
        sed -n 's/.*\bcreated \([0-9][0-9]*\).*/\1/p' | sort -n | tail -n 1)
    [ -n "$newest" ] || fail "$1 holds no signed OpenPGP key"
    echo "$newest"
}

# keyring_deb KEYRING DIR: DIR/ostravend-archive-keyring_VERSION_all.deb, the
# package that installs KEYRING as $KEYRING_PATH; prints its path. Its bits
# follow from KEYRING alone (times, owners, modes, order and compression
# fixed), so the same key always gives the same package.
keyring_deb() {
    local keyring=$1 out=$2 t x epoch version date doc deb expiry
    t=$(scratch); x=$t/root; doc=$x/usr/share/doc/$KEYRING_PACKAGE
    epoch=$(keyring_version "$keyring" "$t/gpg")
    version=$(date -u -d "@$epoch" +%Y.%m.%d.%H%M%S)
    date=$(LC_ALL=C date -u -d "@$epoch" -R)
    expiry=$(keyring_gpg "$t/gpg" --with-colons --show-keys "$keyring" |
        awk -F: '$1 == "pub" { print ($7 == "" ? "never" : strftime("%Y-%m-%d", $7, 1)) }' | sort -u | tr '\n' ' ')
    mkdir -p "$x/DEBIAN" "$x$(dirname "$KEYRING_PATH")" "$doc"
    cp "$keyring" "$x$KEYRING_PATH"
    cat >"$doc/copyright" <<EOT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: $KEYRING_PACKAGE
Source: $MAKER_URL/apt/

Files: *
Copyright: $MAKER
License: public-domain
 The public OpenPGP key of $MAKER's apt repository: a public key, free to
 copy and use without restriction.
EOT
    printf '%s (%s) stable; urgency=medium\n\n  * The archive key of %s'"'"'s apt repository (expires: %s).\n\n -- %s <support@ostravend.com>  %s\n' \
        "$KEYRING_PACKAGE" "$version" "$MAKER" "${expiry% }" "$MAKER" "$date" | gzip -9n >"$doc/changelog.gz"
    local size
    size=$(find "$x" -path "$x/DEBIAN" -prune -o -type f -printf '%s\n' | awk '{ k += int(($1 + 1023) / 1024) } END { print k + 0 }')
    cat >"$x/DEBIAN/control" <<EOT
Package: $KEYRING_PACKAGE
Version: $version
Architecture: all
Maintainer: $MAKER <support@ostravend.com>
Installed-Size: $size
Multi-Arch: foreign
Section: misc
Priority: optional
Description: OpenPGP key of $MAKER's apt repository
 The key with which $MAKER signs its apt repository (the Veltaro Firmware
 Updater and the Veltaro's firmware), installed as
 $KEYRING_PATH,
 which the repository's line in the sources names (signed-by). A new or
 extended key comes with this package's next version.
EOT
    (cd "$x" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$x/DEBIAN/md5sums"
    find "$x" -type d -exec chmod 0755 {} +
    find "$x" -type f -exec chmod 0644 {} +
    find "$x" -exec touch -h -d "@$epoch" {} +
    deb=$out/${KEYRING_PACKAGE}_${version}_all.deb
    mkdir -p "$out"
    SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz -z9 --build "$x" "$deb" >"$t/log" 2>&1 ||
        { cat "$t/log" >&2; fail "dpkg-deb could not build $KEYRING_PACKAGE"; }
    echo "$deb"
}

# keyring_package: the keyring package of the maker's key in $DIST, in place
# of an earlier one there.
keyring_package() {
    local t deb
    t=$(scratch)
    export_keyring "$t/$APT_KEYRING"
    find "$DIST" -maxdepth 1 -name "${KEYRING_PACKAGE}_*_all.deb" -delete
    # fail in a command substitution ends only its subshell.
    deb=$(keyring_deb "$t/$APT_KEYRING" "$DIST") || exit 1
    echo "keyring package: $(basename "$deb") ($KEYRING_PATH)"
}

# release_indices SUITE-DIR: each index that SUITE-DIR/Release lists, as
# "SHA256 PATH", PATH below SUITE-DIR.
release_indices() {
    [ -f "$1/Release" ] || return 0
    awk '/^SHA256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3 { print $1, $3 }' "$1/Release"
}

# by_hash FROM-SUITE TO-SUITE: each index FROM-SUITE's Release lists, also as
# by-hash/SHA256/HASH beside it in TO-SUITE, when FROM-SUITE holds it with
# that hash. apt that read a Release then asks for exactly those bits, so an
# upload of the next release, file by file, never gives it a Packages of
# another Release ("Mirror sync in progress?").
by_hash() {
    local hash path dir
    while read -r hash path; do
        [ -f "$1/$path" ] && [ "$(sha256sum <"$1/$path" | cut -d' ' -f1)" = "$hash" ] || continue
        dir=$2/$(dirname "$path")/by-hash/SHA256
        mkdir -p "$dir"
        [ -e "$dir/$hash" ] || cp "$1/$path" "$dir/$hash"
    done < <(release_indices "$1")
}

# valid_seconds: VELTARO_APT_VALID_DAYS (a positive number of days, default
# $APT_VALID_DAYS_DEFAULT) in whole seconds, at least one.
valid_seconds() {
    local days=${VELTARO_APT_VALID_DAYS:-$APT_VALID_DAYS_DEFAULT}
    awk -v d="$days" 'BEGIN { if (d !~ /^[0-9]+(\.[0-9]+)?$/ || d * 86400 < 1) exit 1; printf "%d\n", d * 86400 }' ||
        fail "VELTARO_APT_VALID_DAYS must be a positive number of days, not '$days'"
}

# key_expiry_note: a line when the maker's key expires within twice the
# validity: owners must have the extended key (the keyring package) before.
key_expiry_note() {
    local expires now valid
    expires=$("${GPG[@]}" --with-colons --list-keys "$OPENPGP_KEY" 2>/dev/null | awk -F: '$1 == "pub" { print $7; exit }')
    [ -n "$expires" ] || { echo "the key $OPENPGP_KEY never expires"; return 0; }
    now=$(date +%s)
    valid=$(valid_seconds) || exit 1
    [ $((expires - now)) -gt $((2 * valid)) ] && return 0
    echo "NOTE: the key $OPENPGP_KEY expires on $(date -u -d "@$expires" +%F): extend it (gpg --quick-set-expire) and release again, so that owners' apt receives it in time"
}

# apt_repository: $DIST/apt made again from this release's packages, those
# already in its pool and those under $VELTARO_APT_EARLIER: the pool, for each
# architecture among them dists/SUITE/main/binary-ARCH/Packages(.gz), the
# Release file signed twice (InRelease, Release.gpg) and valid for
# VELTARO_APT_VALID_DAYS, its indices also by hash (and the earlier
# repository's, for the owners who read its Release while this one is being
# uploaded), and beside them the maker's public key. The maker's keyring
# package joins this release's packages.
apt_repository() {
    local t repo=$DIST/apt new debs=() deb archs=() arch dir suite valid earlier=()
    t=$(scratch); new=$t/apt
    valid=$(valid_seconds) || exit 1
    keyring_package
    if [ -n "${VELTARO_APT_EARLIER:-}" ]; then
        [ -d "$VELTARO_APT_EARLIER" ] || fail "no folder at $VELTARO_APT_EARLIER (VELTARO_APT_EARLIER)"
        mapfile -t debs < <(find "$(readlink -f "$VELTARO_APT_EARLIER")" -name '*.deb' -type f | sort)
    fi
    [ -d "$repo/pool" ] && mapfile -t -O ${#debs[@]} debs < <(find "$repo/pool" -name '*.deb' -type f | sort)
    mapfile -t -O ${#debs[@]} debs < <(find "$DIST" -maxdepth 1 -name '*.deb' -type f | sort)
    mkdir -p "$new/pool"
    for deb in "${debs[@]}"; do pool_add "$new/pool" "$deb"; done
    mapfile -t archs < <(find "$new/pool" -name '*.deb' | sed 's/.*_\([^_]*\)\.deb$/\1/' | grep -vx all | sort -u)
    [ ${#archs[@]} -gt 0 ] || fail "no package for the apt repository in $DIST"
    suite=$new/dists/$APT_SUITE
    [ -f "$repo/dists/$APT_SUITE/Release" ] && earlier+=("$repo/dists/$APT_SUITE")
    [ -n "${VELTARO_APT_EARLIER:-}" ] &&
        mapfile -t -O ${#earlier[@]} earlier < <(find "$(readlink -f "$VELTARO_APT_EARLIER")" -path "*/dists/$APT_SUITE/Release" -printf '%h\n' | sort)
    for arch in "${archs[@]}"; do
        dir=$suite/$APT_COMPONENT/binary-$arch
        mkdir -p "$dir"
        (cd "$new" && "${FTPARCHIVE[@]}" --arch "$arch" packages pool) >"$dir/Packages" 2>"$t/ftparchive.log" ||
            { cat "$t/ftparchive.log" >&2; fail "apt-ftparchive packages"; }
        gzip -9n <"$dir/Packages" >"$dir/Packages.gz"
    done
    # Date is now, and Valid-Until that much later.
    (cd "$suite" && "${FTPARCHIVE[@]}" \
        -o APT::FTPArchive::Release::ValidTime="$valid" \
        -o APT::FTPArchive::Release::Acquire-By-Hash=yes \
        -o APT::FTPArchive::Release::Origin="$MAKER" \
        -o APT::FTPArchive::Release::Label="Veltaro Firmware Updater" \
        -o APT::FTPArchive::Release::Suite="$APT_SUITE" \
        -o APT::FTPArchive::Release::Codename="$APT_SUITE" \
        -o APT::FTPArchive::Release::Architectures="${archs[*]}" \
        -o APT::FTPArchive::Release::Components="$APT_COMPONENT" \
        -o APT::FTPArchive::Release::Description="$MAKER's Veltaro Firmware Updater, with the Veltaro's newest firmware" \
        release .) >"$t/Release" || fail "apt-ftparchive release"
    mv "$t/Release" "$suite/Release"
    for dir in "${earlier[@]}" "$suite"; do by_hash "$dir" "$suite"; done
    "${GPG[@]}" --clearsign --output "$suite/InRelease" "$suite/Release" || fail "gpg could not sign InRelease"
    "${GPG[@]}" --armor --detach-sign --output "$suite/Release.gpg" "$suite/Release" || fail "gpg could not sign Release.gpg"
    export_keyring "$new/$APT_KEYRING"
    check_signature "$new/$APT_KEYRING" "$suite/InRelease"
    check_signature "$new/$APT_KEYRING" "$suite/Release.gpg" "$suite/Release"
    rm -rf "$repo"
    cp -r "$new" "$repo"
    echo "apt repository in ${repo#"$ROOT"/}: suite $APT_SUITE, component $APT_COMPONENT, ${archs[*]}; signed by $OPENPGP_KEY, public key in $APT_KEYRING; valid until $(sed -n 's/^Valid-Until: //p' "$repo/dists/$APT_SUITE/Release"); its packages:"
    find "$repo/pool" -name '*.deb' -printf '  %f\n' | sort
    key_expiry_note
}

# signing_material: SIGN_CODE and SIGN_OPENPGP (1 or empty) for what is
# given, the OpenPGP key made ready; one line says what stays unsigned.
SIGN_CODE= SIGN_OPENPGP=
signing_material() {
    local exes missing= unsigned=
    SIGN_CODE= SIGN_OPENPGP=
    code_signing && SIGN_CODE=1
    openpgp_open && SIGN_OPENPGP=1
    exes=$(find "$DIST" -maxdepth 1 -name '*.exe' | head -n 1)
    if [ -z "$SIGN_CODE" ] && [ -n "$exes" ]; then
        missing="no code-signing key (VELTARO_SIGN_PKCS11_KEY or VELTARO_SIGN_PKCS12)" unsigned="the .exe files"
    fi
    if [ -z "$SIGN_OPENPGP" ]; then
        missing="${missing:+$missing and }no OpenPGP key (VELTARO_SIGN_OPENPGP_KEY or VELTARO_SIGN_GNUPGHOME)"
        unsigned="${unsigned:+$unsigned and }SHA256SUMS"
    fi
    [ -n "$missing" ] || return 0
    local line verb=carry
    [ "$unsigned" = SHA256SUMS ] && verb=carries
    line="unsigned: $missing, so $unsigned $verb no signature"
    if [ -z "$SIGN_OPENPGP" ]; then
        line="$line and no apt repository is made"
        [ ! -d "$DIST/apt" ] || line="$line (${DIST#"$ROOT"/}/apt is an earlier release's)"
    fi
    echo "$line"
}
