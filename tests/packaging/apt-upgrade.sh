# The signed apt repository in the clean Debian root, as an owner meets it:
# the maker's keyring in /etc/apt/keyrings, the README's line for the
# repository (its address a `file:` one here), `apt-get update` and
# `apt-get install`; then a newer release published over it (the same package
# repacked with a higher Debian revision) comes with `apt-get upgrade`, and the
# earlier one stays in the repository. apt refuses the repository when its
# Packages changed after signing, and when another key signed it. A package of
# another architecture (the arm64 one) published beside it is what an apt of
# that architecture, given the same line, is offered: that package, to the byte.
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
    publish() {
        local name=$1 key=$2 earlier=$3; shift 3
        mkdir -p "$pub/$name"; cp "$@" "$pub/$name/"
        [ "$earlier" = - ] && earlier=
        VELTARO_SIGN_GNUPGHOME=$keys/$key VELTARO_APT_EARLIER=${earlier:+$pub/$earlier/apt} \
            "$ROOT/tools/release.sh" apt-repository "$pub/$name" >"$pub/$name.log" 2>&1 ||
            { cat "$pub/$name.log" >&2; fail "publishing $name"; }
    }
    # serve NAME [PLACE]: the repository of release NAME, published at
    # file:/srv/PLACE (default: NAME), all of it anew, as a mirror is.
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
    # README's line alone, the repository at file:/srv/NAME.
    root_apt() {
        local name=$1 cmd=$2; shift 2
        echo "${owners_line/https:\/\/ostravend.com\/apt/file:/srv/$name}" >"$r/etc/apt/sources.list.d/$name.list"
        # The root is thrown away: dpkg need not wait for the disk after each file.
        in_root "$cmd" -o Dir::Etc::SourceList="/etc/apt/sources.list.d/$name.list" -o Dir::Etc::SourceParts=/nonexistent \
            -o APT::Get::List-Cleanup=0 -o DPkg::Options::=--force-unsafe-io "$@"
    }
    installed() { in_root dpkg-query -W -f='${db:Status-Abbrev}${Version}' "$package" 2>/dev/null; }

    t=$SECONDS
    publish first maker - "$deb" $foreign
    mkdir -p "$r/srv"
    install -m 644 "$pub/first/apt/$APT_KEYRING" "$r$keyring"
    serve first
    out=$(root_apt first apt-get update 2>&1) || { echo "$out"; fail "apt-get update from the signed repository"; }
    ! grep -q '^[WE]:' <<<"$out" || { echo "$out"; fail "apt-get update from the signed repository warns"; }
    root_apt first apt-get install -y -qq --no-install-recommends "$package" >>"$WORK/apt.log" 2>&1 ||
        { cat "$WORK/apt.log"; fail "apt-get install $package from the repository"; }
    [ "$(installed)" = "ii $v1" ] || fail "after apt-get install from the repository, dpkg knows $package as '$(installed)'"
    echo "from the signed repository: apt-get update, apt-get install $package: $v1 installed ($((SECONDS - t)) s)"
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
    serve second first
    out=$(root_apt first apt-get update 2>&1) || { echo "$out"; fail "apt-get update after the newer release"; }
    root_apt first apt-get upgrade -y -qq >>"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log"; fail "apt-get upgrade"; }
    [ "$(installed)" = "ii $v2" ] || fail "after apt-get upgrade, dpkg knows $package as '$(installed)' (want $v2)"
    out=$(root_apt first apt-cache madison "$package")
    grep -q " $v1 " <<<"$out" && grep -q " $v2 " <<<"$out" ||
        { echo "$out"; fail "the repository of the newer release does not offer both $v1 and $v2"; }
    echo "the newer release published: apt-get update, apt-get upgrade: $v2 installed; $v1 still offered ($((SECONDS - t)) s)"

    # name | how the repository of the newer release is spoiled after signing | what apt says
    local name how says spoiled list
    while IFS='|' read -r name how says; do
        spoiled=$pub/$name/apt
        case "$name" in
            changed-packages)
                mkdir -p "$pub/$name"; cp -r "$pub/second/apt" "$spoiled"
                # An offer of a version that was never signed for.
                list=$spoiled/dists/$APT_SUITE/main/binary-$arch/Packages
                sed -i "s/^Version: $v2\$/Version: ${v1%-*}-99/" "$list"
                gzip -9n <"$list" >"$list.gz" ;;
            other-key) publish "$name" other first "$newer" ;;
        esac
        serve "$name"
        rc=0 t=$SECONDS
        out=$(root_apt "$name" apt-get update 2>&1) || rc=$?
        [ "$rc" = 100 ] || { echo "$out"; fail "$how: apt-get update ended with status $rc (want 100)"; }
        grep -Eq "$says" <<<"$out" || { echo "$out"; fail "$how: apt-get update does not say '$says'"; }
        ! ls "$r/var/lib/apt/lists" | grep -q "_srv_${name}_.*_Packages" ||
            fail "$how: apt kept the repository's package list"
        echo "refused ($how): apt-get update ends with status 100 ($((SECONDS - t)) s): $(grep -m1 '^E:' <<<"$out")"
    done <<'EOF'
changed-packages|Packages changed after signing|Hash Sum mismatch|File has unexpected size
other-key|signed by another key|NO_PUBKEY|is not signed
EOF
    test_gpg_done "$keys/maker"; test_gpg_done "$keys/other"
    echo "apt repository test: $((SECONDS - t0)) s"
}
