# The signed apt repository in the clean Debian root, as an owner meets it:
# the maker's key fetched by hand where the keyring package puts it, the
# README's line for the repository (its address a web server's on 127.0.0.1
# here, so that apt fetches as from the maker's: a `file:` source reads the
# files in place, and Debian 13's apt then ignores the by-hash names),
# `apt-get update` (its indices fetched by hash) and `apt-get install`, which
# brings the keyring package, which then owns the key file; then a newer
# release published over it (the same package repacked with a higher Debian
# revision) comes with `apt-get upgrade`, and the earlier one stays in the
# repository. A mirror caught halfway through that upload (the new indices,
# the earlier Release) still serves the earlier release whole. The maker's key
# extended and released: `apt-get upgrade` installs the extended key, and
# `apt-get update` verifies with it. apt refuses the repository when its
# Packages changed after signing, when another key signed it, and when its
# Valid-Until has passed. A package of another architecture (the arm64 one)
# published beside it is what an apt of that architecture, given the same
# line, is offered: that package, to the byte.
#
# Sourced by tools/release.sh's install test, in the root's private mount
# namespace, after the package was installed from its file and purged: what it
# depends on is still installed, so apt needs no source but the repository's
# and the test goes without the network. Needs r (the root), WORK, ROOT,
# in_root and fail; the repositories are made on the host, by the release's
# own `tools/release.sh apt-repository`, with keys made here.

. "$ROOT/tests/packaging/release-keys.sh"

# apt_repository_test DEB [FOREIGN_DEB]
apt_repository_test() {
    local deb=$1 foreign=${2:-} keys=$WORK/keys pub=$WORK/publish package v1 v2 arch out rc t0=$SECONDS
    read -r package v1 arch < <(dpkg-deb --show --showformat='${Package} ${Version} ${Architecture}\n' "$deb")
    v2=${v1%-*}-$(( ${v1##*-} + 1 ))
    mkdir -p "$keys" "$pub"
    local t=$SECONDS
    test_openpgp_key "$keys/maker" Ostravend >/dev/null || fail "making the test's OpenPGP key"
    test_openpgp_key "$keys/other" "Not Ostravend" >/dev/null || fail "making the other OpenPGP key"
    echo "the test's OpenPGP keys made ($((SECONDS - t)) s)"

    # publish NAME KEY [EARLIER] DEB...: the release NAME, made of the DEBs and
    # signed with KEY's GnuPG home; its repository keeps the packages of the
    # repository EARLIER (none: "-").
    # VALID_DAYS: the repository's validity, when not the release's default.
    publish() {
        local name=$1 key=$2 earlier=$3; shift 3
        mkdir -p "$pub/$name"; [ $# -eq 0 ] || cp "$@" "$pub/$name/"
        [ "$earlier" = - ] && earlier=
        VELTARO_SIGN_GNUPGHOME=$keys/$key VELTARO_APT_EARLIER=${earlier:+$pub/$earlier/apt} VELTARO_APT_VALID_DAYS=${VALID_DAYS:-} \
            "$ROOT/tools/release.sh" apt-repository "$pub/$name" >"$pub/$name.log" 2>&1 ||
            { cat "$pub/$name.log" >&2; fail "publishing $name"; }
    }
    # serve NAME [PLACE]: the repository of release NAME, published at
    # http://127.0.0.1:PORT/PLACE (default: NAME), all of it anew, as a
    # mirror is.
    serve() { rm -rf "$r/srv/${2:-$1}"; cp -r "$pub/$1/apt" "$r/srv/${2:-$1}"; }
    # The owners' line for the repository, as the README gives it, with the
    # keyring it names and the key's address there.
    local owners_line keyring
    owners_line=$(grep -o 'deb \[signed-by=[^]]*\] https://ostravend\.com/apt [a-z]* main' "$ROOT/README.md" | head -n 1)
    keyring=$(sed -n 's/^deb \[signed-by=\([^] ]*\)\].*/\1/p' <<<"$owners_line")
    [ "$(cut -d' ' -f4 <<<"$owners_line")" = "$APT_SUITE" ] && [ "$(basename "$keyring")" = "$APT_KEYRING" ] ||
        fail "the README's line for the repository, '$owners_line', does not name the suite $APT_SUITE and the keyring $APT_KEYRING"
    grep -qF "wget -qO $keyring https://ostravend.com/apt/$APT_KEYRING" "$ROOT/README.md" ||
        fail "the README does not fetch the key into $keyring"
    # root_apt NAME COMMAND ARG...: apt-get (or apt-cache) in the root with the
    # README's line alone, the repository at http://127.0.0.1:PORT/NAME.
    root_apt() {
        local name=$1 cmd=$2; shift 2
        echo "${owners_line/https:\/\/ostravend.com\/apt/$web/$name}" >"$r/etc/apt/sources.list.d/$name.list"
        # The root is thrown away: dpkg need not wait for the disk after each file.
        in_root "$cmd" -o Dir::Etc::SourceList="/etc/apt/sources.list.d/$name.list" -o Dir::Etc::SourceParts=/nonexistent \
            -o APT::Get::List-Cleanup=0 -o DPkg::Options::=--force-unsafe-io "$@"
    }
    installed() { in_root dpkg-query -W -f='${db:Status-Abbrev}${Version}' "${1:-$package}" 2>/dev/null; }
    # keyring_of NAME: the keyring package that release NAME published.
    keyring_of() { find "$pub/$1/apt/pool" -name "${KEYRING_PACKAGE}_*_all.deb" | sort | tail -n 1; }
    # fetched_by_hash OUTPUT: apt fetched every index from the repository by
    # hash (the Worker debug lines of OUTPUT), none by name.
    fetched_by_hash() {
        local uris
        uris=$(grep -o 'URI%20Acquire%0aURI:%20http:[^%]*' <<<"$1" | sed 's/.*URI:%20//' | grep -v '/InRelease$')
        [ -n "$uris" ] && ! grep -qv '/by-hash/SHA256/[0-9a-f]\{64\}$' <<<"$uris" ||
            { echo "$uris"; return 1; }
    }

    t=$SECONDS
    publish first maker - "$deb" $foreign
    mkdir -p "$r/srv"
    # The web server: the root's /srv on a free port of 127.0.0.1, which the
    # root shares with the host; it goes with the test.
    local web port
    python3 -c '
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()' "$r/srv" >"$WORK/web.port" 2>"$WORK/web.log" &
    WEB_PID=$!
    for _ in $(seq 50); do [ -s "$WORK/web.port" ] && break; sleep 0.1; done
    port=$(cat "$WORK/web.port"); [ -n "$port" ] || { cat "$WORK/web.log"; fail "the test's web server did not start"; }
    web=http://127.0.0.1:$port
    [ "$keyring" = "$KEYRING_PATH" ] || fail "the README's line names $keyring, not the keyring package's $KEYRING_PATH"
    # The owner's one step by hand: the key, where the package will put it.
    install -m 644 "$pub/first/apt/$APT_KEYRING" "$r$keyring"
    serve first
    out=$(root_apt first apt-get update -o Debug::pkgAcquire::Worker=1 2>&1) || { echo "$out"; fail "apt-get update from the signed repository"; }
    ! grep -q '^[WE]:\|^Ign:' <<<"$out" || { grep -v '^ \(->\|<-\)' <<<"$out"; fail "apt-get update from the signed repository warns or ignores a file"; }
    fetched_by_hash "$out" || fail "apt-get update fetched the indices above, not each by hash"
    root_apt first apt-get install -y -qq --no-install-recommends "$package" >>"$WORK/apt.log" 2>&1 ||
        { cat "$WORK/apt.log"; fail "apt-get install $package from the repository"; }
    [ "$(installed)" = "ii $v1" ] || fail "after apt-get install from the repository, dpkg knows $package as '$(installed)'"
    # The key file the owner fetched is the package's now, and the same key.
    local kv1
    kv1=$(dpkg-deb -f "$(keyring_of first)" Version)
    [ "$(installed "$KEYRING_PACKAGE")" = "ii $kv1" ] ||
        fail "installing $package brought $KEYRING_PACKAGE as '$(installed "$KEYRING_PACKAGE")' (want $kv1)"
    [ "$(in_root dpkg-query -S "$keyring" 2>/dev/null)" = "$KEYRING_PACKAGE: $keyring" ] ||
        fail "$keyring belongs to '$(in_root dpkg-query -S "$keyring" 2>&1)', not to $KEYRING_PACKAGE"
    cmp -s "$r$keyring" "$pub/first/apt/$APT_KEYRING" || fail "$keyring is not the repository's key"
    echo "from the signed repository: apt-get update (indices by hash), apt-get install $package: $v1 installed, with $KEYRING_PACKAGE $kv1, which owns $keyring ($((SECONDS - t)) s)"
    # The README's line for unattended-upgrades names the origin apt knows
    # the repository by.
    local pattern origin
    pattern=$(grep -o 'Unattended-Upgrade::Origins-Pattern { "origin=[^"]*"; };' "$ROOT/README.md" | head -n 1)
    origin=$(root_apt first apt-cache policy | sed -n 's/^ *release .*\bo=\([^,]*\),.*/\1/p' | sort -u)
    [ -n "$pattern" ] && [ "$pattern" = "Unattended-Upgrade::Origins-Pattern { \"origin=$origin\"; };" ] ||
        fail "the README's line for unattended-upgrades, '$pattern', does not name the repository's origin '$origin'"
    t=$SECONDS

    # A system of the other architecture: the same line, apt of that
    # architecture alone (its own package lists), offered that package.
    if [ -n "$foreign" ]; then
        local farch offer want
        farch=$(dpkg-deb -f "$foreign" Architecture)
        mkdir -p "$r/tmp/lists-$farch/partial"
        foreign_apt() {
            root_apt first "$1" -o APT::Architecture="$farch" -o APT::Architectures::="$farch" \
                -o Dir::State::Lists="/tmp/lists-$farch" "${@:2}"
        }
        out=$(foreign_apt apt-get update 2>&1) || { echo "$out"; fail "apt-get update as an $farch system"; }
        out=$(foreign_apt apt-cache show --no-all-versions "$package" 2>&1) || true
        offer=$(for field in Architecture Version SHA256; do sed -n "s/^$field: //p" <<<"$out"; done | tr '\n' ' ')
        want="$farch $v1 $(sha256sum <"$foreign" | cut -d' ' -f1) "
        [ "$offer" = "$want" ] ||
            fail "an $farch system is offered '$offer' (architecture, version, SHA256), not its package: '$want'"
        echo "an $farch system with the same line is offered $package $v1 for $farch, the package's own bytes ($((SECONDS - t)) s)"
        t=$SECONDS
    fi

    # The newer release: the same files with a higher Debian revision.
    local x=$WORK/repack newer
    newer=$WORK/${package}_${v2}_$arch.deb
    rm -rf "$x"; dpkg-deb -R "$deb" "$x"
    sed -i "s/^Version: .*/Version: $v2/" "$x/DEBIAN/control"
    dpkg-deb -Zgzip -z1 --root-owner-group -b "$x" "$newer" >/dev/null || fail "repacking $package as $v2"
    publish second maker first "$newer"
    # A mirror halfway through the upload: the new pool and indices, the
    # earlier Release still. apt reads the earlier Release and fetches its
    # indices by hash, which the new upload still holds.
    serve second midway
    cp "$pub/first/apt/dists/$APT_SUITE/"{InRelease,Release,Release.gpg} "$r/srv/midway/dists/$APT_SUITE/"
    out=$(root_apt midway apt-get update 2>&1) || { echo "$out"; fail "apt-get update from a mirror halfway through the upload"; }
    ! grep -q '^[WE]:\|^Ign:' <<<"$out" || { echo "$out"; fail "apt-get update from a mirror halfway through the upload warns or ignores a file"; }
    out=$(root_apt midway apt-cache madison "$package")
    grep -q " $v1 " <<<"$out" && ! grep -q " $v2 " <<<"$out" ||
        { echo "$out"; fail "a mirror halfway through the upload does not offer exactly the earlier release"; }
    echo "a mirror halfway through the upload (new indices, earlier Release): apt-get update takes the earlier release whole, by hash ($((SECONDS - t)) s)"
    t=$SECONDS
    serve second first
    out=$(root_apt first apt-get update 2>&1) || { echo "$out"; fail "apt-get update after the newer release"; }
    root_apt first apt-get upgrade -y -qq >>"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log"; fail "apt-get upgrade"; }
    [ "$(installed)" = "ii $v2" ] || fail "after apt-get upgrade, dpkg knows $package as '$(installed)' (want $v2)"
    out=$(root_apt first apt-cache madison "$package")
    grep -q " $v1 " <<<"$out" && grep -q " $v2 " <<<"$out" ||
        { echo "$out"; fail "the repository of the newer release does not offer both $v1 and $v2"; }
    echo "the newer release published: apt-get update, apt-get upgrade: $v2 installed; $v1 still offered ($((SECONDS - t)) s)"
    t=$SECONDS

    # The maker extends the key before it expires and releases again: the
    # owner's next upgrade installs the extended key, and apt verifies with it.
    local fpr expires_before expires_after kv2
    fpr=$(gpg --homedir "$keys/maker" --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
    key_expires() { gpg --batch --no-options --homedir "$keys/show" --with-colons --show-keys "$1" 2>/dev/null | awk -F: '$1 == "pub" { print $7; exit }'; }
    mkdir -p "$keys/show"; chmod 700 "$keys/show"
    expires_before=$(key_expires "$r$keyring")
    sleep 1 # the extension's signature must be of a later second than the key's
    gpg --homedir "$keys/maker" --batch --quiet --quick-set-expire "$fpr" 1y 2>/dev/null || fail "extending the test's key"
    publish extended maker second
    serve extended first
    out=$(root_apt first apt-get update 2>&1) || { echo "$out"; fail "apt-get update after the key was extended"; }
    root_apt first apt-get upgrade -y -qq >>"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log"; fail "apt-get upgrade after the key was extended"; }
    kv2=$(dpkg-deb -f "$(keyring_of extended)" Version)
    dpkg --compare-versions "$kv2" gt "$kv1" || fail "the extended key's $KEYRING_PACKAGE is $kv2, not newer than $kv1"
    [ "$(installed "$KEYRING_PACKAGE")" = "ii $kv2" ] ||
        fail "after apt-get upgrade, dpkg knows $KEYRING_PACKAGE as '$(installed "$KEYRING_PACKAGE")' (want $kv2)"
    expires_after=$(key_expires "$r$keyring")
    [ -n "$expires_before" ] && [ "$expires_after" -gt $((expires_before + 300 * 86400)) ] ||
        fail "after apt-get upgrade, $keyring expires at '$expires_after', not a year after '$expires_before'"
    out=$(root_apt first apt-get update 2>&1) || { echo "$out"; fail "apt-get update with the extended key"; }
    ! grep -q '^[WE]:' <<<"$out" || { echo "$out"; fail "apt-get update with the extended key warns"; }
    echo "the key extended and released: apt-get upgrade installed $KEYRING_PACKAGE $kv2 (the key now expires $(date -u -d "@$expires_after" +%F), not $(date -u -d "@$expires_before" +%F)); apt-get update verifies ($((SECONDS - t)) s)"

    # name | how the repository of the newer release is spoiled after signing | what apt says
    local name how says spoiled list
    while IFS='|' read -r name how says; do
        spoiled=$pub/$name/apt
        case "$name" in
            changed-packages)
                # The newest repository: Debian 13's apt (sqv) takes a
                # signature only from a time the key's newest self-signature
                # covers, which the extension moved on.
                mkdir -p "$pub/$name"; cp -r "$pub/extended/apt" "$spoiled"
                # An offer of a version that was never signed for.
                list=$spoiled/dists/$APT_SUITE/main/binary-$arch/Packages
                cp "$list" "$WORK/signed-Packages"; cp "$list.gz" "$WORK/signed-Packages.gz"
                sed -i "s/^Version: $v2\$/Version: ${v1%-*}-99/" "$list"
                gzip -9n <"$list" >"$list.gz"
                # and under the names by hash, which apt reads.
                for f in "$(dirname "$list")"/by-hash/SHA256/*; do
                    if cmp -s "$f" "$WORK/signed-Packages"; then cp "$list" "$f"
                    elif cmp -s "$f" "$WORK/signed-Packages.gz"; then cp "$list.gz" "$f"; fi
                done ;;
            other-key) publish "$name" other - "$newer" ;;
            expired)
                # Valid for a second, then read two seconds later.
                VALID_DAYS=0.00002 publish "$name" maker extended
                sleep 2 ;;
        esac
        serve "$name"
        rc=0 t=$SECONDS
        out=$(root_apt "$name" apt-get update 2>&1) || rc=$?
        [ "$rc" = 100 ] || { echo "$out"; fail "$how: apt-get update ended with status $rc (want 100)"; }
        grep -Eq "$says" <<<"$out" || { echo "$out"; fail "$how: apt-get update does not say '$says'"; }
        ! ls "$r/var/lib/apt/lists" | grep -q "_${name}_dists_.*_Packages" ||
            fail "$how: apt kept the repository's package list"
        echo "refused ($how): apt-get update ends with status 100 ($((SECONDS - t)) s): $(grep -m1 '^E:' <<<"$out")"
    done <<'EOF'
changed-packages|Packages changed after signing|Hash Sum mismatch|File has unexpected size
other-key|signed by another key|NO_PUBKEY|is not signed
expired|its Valid-Until passed (a mirror no longer signed again)|is (no longer valid|expired)
EOF
    test_gpg_done "$keys/maker"; test_gpg_done "$keys/other"; test_gpg_done "$keys/show"
    kill "$WEB_PID" 2>/dev/null; wait "$WEB_PID" 2>/dev/null || true
    echo "apt repository test: $((SECONDS - t0)) s"
}
