#!/usr/bin/env bash
# Builds and checks what an owner downloads: the Debian packages (amd64, and
# arm64 cross-built), the Windows .exe files (the window and the console
# program) and their checksums, all in dist/.
#   tools/release.sh all             the .deb of each architecture, their checks, the .exe files,
#                                    SHA256SUMS (VELTARO_ARM64=0: no arm64 .deb; VELTARO_WINDOWS=0: no .exe),
#                                    and with the maker's keys their signatures and the apt repository
#   tools/release.sh sign [DIR]      sign what DIR (default dist) holds as `all` does: the .exe
#                                    files, SHA256SUMS written again, SHA256SUMS.asc, DIR/apt
#   tools/release.sh clean [DIR]     remove what DIR (default dist) holds but the apt repository
#                                    (`all` starts with it)
#   tools/release.sh apt-repository DIR   only DIR/apt, from DIR's .deb files and the earlier ones
#   tools/release.sh deb [ARCH] [DIR]
#                                    build the .deb for ARCH (amd64, the default, or arm64) in
#                                    build-release/ (build-release-arm64/), copy it into DIR
#                                    (default dist) and check it
#   tools/release.sh repro [ARCH]    build the .deb for ARCH (default amd64) twice (another
#                                    folder, user and umask, no compiler cache) and require the
#                                    same bits (./dev test: amd64)
#   tools/release.sh install-test [DEB [SERVER [FOREIGN_DEB]]]
#                                    in a clean Debian 12 root, then a Debian 13 one
#                                    (VELTARO_DEBIAN13=0: not): install the .deb, update a
#                                    simulated instrument with it through the root's own
#                                    libusb (SERVER: the usbfs device server, default
#                                    build/bin/dfusim_usbfs), purge it again; then install it
#                                    from a signed apt repository (a throwaway key), upgrade
#                                    it from a newer one and take an extended key, and see
#                                    apt refuse spoiled and expired ones; a
#                                    FOREIGN_DEB (the arm64 one) is published beside DEB, and
#                                    an apt of its architecture must be offered exactly it
#   tools/release.sh keyring-deb KEYRING [DIR]
#                                    the package that installs the public keyring KEYRING as
#                                    apt's signed-by key (DIR, default dist), and its checks
#   tools/release.sh sign-test       sign the .exe files and .deb already built with throwaway
#                                    keys and check what owners check (tests/packaging/signing.sh)
# Each clean root is made with mmdebstrap once a week into a cache outside the
# checkout (${XDG_CACHE_HOME:-~/.cache}/veltaro, VELTARO_CACHE for another place).
# The signing keys are named by environment variables: see tools/publish.sh.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/common.sh"
. "$ROOT/tools/publish.sh"
DIST=$ROOT/dist
CACHE=${VELTARO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/veltaro}
VERSION=$(project_version)
FIRMWARE_VERSION=$(firmware_version)
# The machine's own architecture, and the one cross-built beside it.
NATIVE_ARCH=$(dpkg --print-architecture)
DEB_ARCHES=(amd64 arm64)
# The package's version, the Debian revision with it, as the changelog's
# newest entry gives it (a .deb's name carries no epoch).
DEB_VERSION=$(debian_version)
deb_name() { echo "veltaro-firmware-updater_${DEB_VERSION#*:}_$1.deb"; }
DEB_NAME=$(deb_name amd64)
EXE_NAME=VeltaroFirmwareUpdater-${VERSION}-x64.exe
CONSOLE_EXE_NAME=VeltaroFirmwareUpdaterConsole-${VERSION}-x64.exe
# Every build of one commit carries that commit's time, whoever builds it when.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct)}
export SOURCE_DATE_EPOCH

PACKAGES=(
    build-essential dpkg-dev debhelper cmake ninja-build pkg-config ccache juce-modules-source libusb-1.0-0-dev
    imagemagick lintian devscripts desktop-file-utils appstream mmdebstrap util-linux
    xvfb openbox xdotool x11-utils wmctrl tesseract-ocr tesseract-ocr-eng
    osslsigncode libengine-pkcs11-openssl gnupg apt-utils
)

fail() { echo "FAIL: $*" >&2; exit 1; }

# scratch: a new temporary folder, removed when the script ends. Each lies in
# one folder of this run's, made up front: scratch is mostly called in a
# command substitution, whose subshell cannot tell the script what to remove.
# The folders within are the caller's own (mktemp: 0700), and the second
# build of repro makes its own open to another user.
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/veltaro-release.XXXXXX")
chmod 755 "$SCRATCH"
scratch() { mktemp -d "$SCRATCH/XXXXXX"; }
trap 'openpgp_close; rm -rf "$SCRATCH"' EXIT

# copy_tree DIR: the checkout's files as they are now (committed or not, but
# not what git ignores) in DIR/src, with the packaging in DIR/src/debian.
copy_tree() {
    rm -rf "$1"; mkdir -p "$1/src"
    (cd "$ROOT" && git ls-files -z --cached --others --exclude-standard |
        tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$1/src"
    cp -r "$ROOT/packaging/debian" "$1/src/debian"
}

# release_dir ARCH: where the package for ARCH is built.
release_dir() { [ "$1" = amd64 ] && echo "$ROOT/build-release" || echo "$ROOT/build-release-$1"; }

# build_deb ARCH DIR [USER]: builds the package for ARCH in DIR (as USER when
# given, which then owns DIR) and prints the .deb's path. The build's log is
# DIR/build.log. Another architecture than the machine's is cross-built
# (dpkg-buildpackage -a: the cross compiler, and dpkg-shlibdeps reading the
# target's multiarch libraries for the package's Depends).
build_deb() {
    local arch=$1 dir=$2 user=${3:-} env name
    name=$(deb_name "$arch")
    local build=(dpkg-buildpackage -b --no-sign)
    [ "$arch" = "$NATIVE_ARCH" ] || build+=(-a "$arch")
    copy_tree "$dir"
    env=(PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$dir" SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH"
         DEB_BUILD_OPTIONS="parallel=$(nproc)" LC_ALL=C.UTF-8)
    if [ -n "$user" ]; then
        chown -R "$user" "$dir"
        env+=(USER="$user" LOGNAME="$user" CCACHE_DISABLE=1)
        (cd "$dir/src" && setpriv --reuid="$user" --regid="$(id -gn "$user")" --clear-groups \
            env -i "${env[@]}" "${build[@]}") >"$dir/build.log" 2>&1
    else
        env+=(USER="$(id -un)" LOGNAME="$(id -un)" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
              VELTARO_CCACHE="${VELTARO_CCACHE:-1}")
        [ -n "${CCACHE_DISABLE:-}" ] && env+=(CCACHE_DISABLE=1)
        (cd "$dir/src" && env -i "${env[@]}" "${build[@]}") >"$dir/build.log" 2>&1
    fi || { tail -n 40 "$dir/build.log" >&2; fail "building the package failed; log in $dir/build.log"; }
    [ -f "$dir/$name" ] || fail "no $name in $dir"
    echo "$dir/$name"
}

# check_deb DEB: what a package for owners must hold, and what Debian's
# checkers say of it; the program is built for the package's architecture,
# and what it depends on is that architecture's (no cross-building package).
check_deb() {
    local deb=$1 x arch machine depends
    x=$(scratch)
    arch=$(dpkg-deb -f "$deb" Architecture)
    case "$arch" in
        amd64) machine=x86-64 ;;
        arm64) machine='ARM aarch64' ;;
        *) fail "$deb is for $arch, which the release does not build" ;;
    esac
    dpkg-deb -x "$deb" "$x"
    local app=com.ostravend.VeltaroFirmwareUpdater
    for f in usr/bin/veltaro-firmware-updater usr/lib/udev/rules.d/70-veltaro-firmware-updater.rules \
             usr/share/applications/$app.desktop usr/share/metainfo/$app.metainfo.xml \
             usr/share/icons/hicolor/128x128/apps/veltaro-firmware-updater.png \
             usr/share/doc/veltaro-firmware-updater/copyright usr/share/doc/veltaro-firmware-updater/changelog.Debian.gz \
             usr/share/man/man1/veltaro-firmware-updater.1.gz; do
        [ -e "$x/$f" ] || fail "the package lacks /$f"
    done
    grep -q 'ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", TAG+="uaccess", GROUP="plugdev", MODE="0660"' \
        "$x/usr/lib/udev/rules.d/70-veltaro-firmware-updater.rules" ||
        fail "the udev rule does not grant 0483:df11 to the desktop's user and the group plugdev"
    depends=$(dpkg-deb -f "$deb" Depends)
    grep -q 'libusb-1.0-0' <<<"$depends" || fail "Depends lacks libusb: $depends"
    grep -q 'libstdc++6' <<<"$depends" || fail "Depends lacks the C++ runtime: $depends"
    grep -q "\b$KEYRING_PACKAGE\b" <<<"$depends" || fail "Depends lacks the maker's keyring package $KEYRING_PACKAGE: $depends"
    ! grep -q -- '-cross\b' <<<"$depends" || fail "Depends names a cross-building package: $depends"
    file "$x/usr/bin/veltaro-firmware-updater" | grep -q "ELF 64-bit LSB pie executable, $machine," ||
        fail "the program is not a $arch program: $(file -b "$x/usr/bin/veltaro-firmware-updater")"
    file "$x/usr/bin/veltaro-firmware-updater" | grep -q 'not stripped' && fail "the program is not stripped"
    ! grep -qaF "$ROOT" "$x/usr/bin/veltaro-firmware-updater" || fail "the program holds the build path $ROOT"
    log "checking the package: desktop entry, metainfo, hardening, lintian"
    desktop-file-validate "$x/usr/share/applications/$app.desktop" || fail "desktop-file-validate"
    appstreamcli validate --no-net --pedantic "$x/usr/share/metainfo/$app.metainfo.xml" || fail "appstreamcli validate"
    # Debian 12's hardening=+all: PIE, stack protector, fortified functions,
    # full RELRO with immediate binding. Control-flow protection is not part
    # of it there. (Its look for stack clash protection reads x86 code only:
    # for arm64 it says "unknown", which it does not count as a failure.)
    hardening-check --nocfprotection "$x/usr/bin/veltaro-firmware-updater" || fail "hardening-check"
    lintian --fail-on error,warning --info --display-info "$deb" || fail "lintian reports errors or warnings"
    echo "lintian: no errors, no warnings"
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes; Depends: $(dpkg-deb -f "$deb" Depends)"
}

# check_keyring_deb DEB: the keyring package installs one keyring, the one
# apt's signed-by names, and Debian's checker has nothing to say of it.
check_keyring_deb() {
    local deb=$1 files
    files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$')
    [ "$(grep -c '/usr/share/keyrings/' <<<"$files")" = 1 ] && grep -qx ".$KEYRING_PATH" <<<"$files" ||
        fail "$(basename "$deb") does not install exactly $KEYRING_PATH: $(tr '\n' ' ' <<<"$files")"
    lintian --fail-on error,warning --info --display-info "$deb" || fail "lintian reports errors or warnings for $(basename "$deb")"
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes; lintian: no errors, no warnings"
}

# keyring_deb_checked KEYRING DIR: keyring_deb, then its checks.
keyring_deb_checked() {
    local deb
    deb=$(keyring_deb "$1" "$2") || exit 1
    check_keyring_deb "$deb"
}

# arch_packages ARCH: what building for ARCH needs beyond PACKAGES.
arch_packages() {
    [ "$1" = "$NATIVE_ARCH" ] && return 0
    [ "$1" = arm64 ] || fail "no cross build for $1"
    "$ROOT/tools/build-arm64.sh" deps
}

deb() {
    local arch=$NATIVE_ARCH
    case "${1:-}" in amd64|arm64) arch=$1; shift ;; esac
    local out=${1:-$DIST} deb dir
    arch_packages "$arch"
    dir=$(release_dir "$arch")
    log "building the Debian package for $arch in ${dir#"$ROOT"/}/"
    deb=$(build_deb "$arch" "$dir")
    mkdir -p "$out"
    cp "$deb" "$out/"
    check_deb "$out/$(basename "$deb")"
}

# The second build differs in every way that must not matter: the folder, the
# user (when root can switch to another), the umask, and no compiler cache.
repro() {
    local arch=${1:-$NATIVE_ARCH} first second dir user= name release
    name=$(deb_name "$arch")
    arch_packages "$arch"
    release=$(release_dir "$arch")
    log "building the Debian package for $arch in ${release#"$ROOT"/}/"
    first=$(build_deb "$arch" "$release")
    dir=$(scratch)
    chmod 755 "$dir"
    if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then user=nobody; fi
    log "building it again in $dir as ${user:-$(id -un)}, umask 077, without the compiler cache"
    second=$( umask 077; CCACHE_DISABLE=1 build_deb "$arch" "$dir/b" $user )
    if cmp "$first" "$second"; then
        echo "reproducible: both builds of $name are the same ($(sha256sum <"$first" | cut -c1-16))"
    else
        local a=$dir/x1 b=$dir/x2
        dpkg-deb -R "$first" "$a"; dpkg-deb -R "$second" "$b"
        diff -r "$a" "$b" >&2 || true
        cmp -l "$a/usr/bin/veltaro-firmware-updater" "$b/usr/bin/veltaro-firmware-updater" 2>/dev/null | head -n 5 >&2 || true
        fail "the two builds of $name differ"
    fi
    check_deb "$first"
    repro_keyring
}

# repro_keyring: the keyring package of one throwaway key, made twice (another
# folder and umask, a second later), the same bits; then its checks.
repro_keyring() {
    local t home one two
    t=$(scratch)
    . "$ROOT/tests/packaging/release-keys.sh"
    home=$t/gnupg
    test_openpgp_key "$home" "$MAKER" >/dev/null || fail "making a throwaway OpenPGP key"
    gpg --homedir "$home" --batch --export --export-options export-minimal >"$t/$APT_KEYRING"
    test_gpg_done "$home"
    log "building the keyring package twice from one throwaway key"
    one=$(keyring_deb "$t/$APT_KEYRING" "$t/one") || exit 1
    sleep 1
    two=$( umask 077; cd / && keyring_deb "$t/$APT_KEYRING" "$t/two" ) || exit 1
    cmp "$one" "$two" || fail "the two builds of $(basename "$one") differ"
    echo "reproducible: both builds of $(basename "$one") are the same ($(sha256sum <"$one" | cut -c1-16))"
    check_keyring_deb "$one"
}

exe() {
    log "building the Windows programs"
    "$ROOT/tools/build-windows.sh" build
    local bin=${VELTARO_WINDOWS_BUILD:-$ROOT/build-windows}/bin
    mkdir -p "$DIST"
    cp "$bin/VeltaroFirmwareUpdater.exe" "$DIST/$EXE_NAME"
    cp "$bin/VeltaroFirmwareUpdaterConsole.exe" "$DIST/$CONSOLE_EXE_NAME"
    check_exe "$DIST/$EXE_NAME"
    check_exe "$DIST/$CONSOLE_EXE_NAME"
}

# check_exe EXE: ASLR (with 64-bit entropy) and DEP in the PE header, no link
# time stamp, no path of the build machine.
check_exe() {
    local exe=$1 header flags
    header=$(x86_64-w64-mingw32-objdump -p "$exe")
    flags=$(sed -n '/^DllCharacteristics/,/^[A-Z]/p' <<<"$header")
    for f in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
        grep -q "$f" <<<"$flags" || fail "$exe lacks $f in its PE header"
    done
    # A zero time stamp reads as the first second of 1970.
    grep -q '^Time/Date.* 1970$' <<<"$header" || fail "$exe carries a link time stamp: $(grep '^Time/Date' <<<"$header")"
    local where
    for where in "$ROOT" "$CACHE" "$HOME"; do
        ! grep -qaF "$where" "$exe" || fail "$exe holds the build machine's path $where"
    done
    echo "$(basename "$exe"): $(stat -c %s "$exe") bytes; DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT, no time stamp, no build path"
}

# web [BUILD-DIR]: the web page's site (tools/build-web.sh) into dist/web/.
web() {
    log "building the web page"
    VELTARO_WEB_BUILD=${1:-$ROOT/build-release-web} "$ROOT/tools/build-web.sh" build
    rm -rf "$DIST/web"; mkdir -p "$DIST"
    cp -a "${1:-$ROOT/build-release-web}/site" "$DIST/web"
}

# web_repro: the site built twice, the second time elsewhere from a fresh
# folder under another umask; both the same to the bit, file times included.
# The first is the browser tests' build (build-web), made when missing.
web_repro() {
    local first=$ROOT/build-web dir
    [ -f "$first/site/index.html" ] || VELTARO_WEB_BUILD=$first "$ROOT/tools/build-web.sh" build
    dir=$(scratch)
    log "building the web page again in $dir, umask 077"
    ( umask 077; VELTARO_WEB_BUILD=$dir/b "$ROOT/tools/build-web.sh" build )
    diff -r "$first/site" "$dir/b/site" >&2 || fail "the two builds of the web page differ"
    [ "$(cd "$first/site" && stat -c '%n %s %a %Y' ./*)" = "$(cd "$dir/b/site" && stat -c '%n %s %a %Y' ./*)" ] ||
        fail "the two builds of the web page differ in their files' sizes, modes or times"
    echo "reproducible: both builds of the web page are the same ($(cd "$first/site" && cat ./* | sha256sum | cut -c1-16))"
}

sums() {
    local arch f files=()
    for arch in "${DEB_ARCHES[@]}"; do
        f=$(deb_name "$arch")
        [ -f "$DIST/$f" ] && files+=("$f")
    done
    for f in "$DIST/${KEYRING_PACKAGE}"_*_all.deb; do
        [ -f "$f" ] && files+=("$(basename "$f")")
    done
    for f in "$EXE_NAME" "$CONSOLE_EXE_NAME"; do
        [ -f "$DIST/$f" ] && files+=("$f")
    done
    if [ -d "$DIST/web" ]; then
        for f in "$DIST"/web/*; do files+=("web/$(basename "$f")"); done
    fi
    (cd "$DIST" && sha256sum "${files[@]}" >SHA256SUMS)
    cat "$DIST/SHA256SUMS"
}

# clean: $DIST without what an earlier release left there, but the apt
# repository: its pool holds the packages that owners keep receiving.
clean() {
    [ -d "$DIST" ] || return 0
    find "$DIST" -mindepth 1 -maxdepth 1 ! -name apt -exec rm -rf {} +
}

# sign_release: the signatures the given keys make (tools/publish.sh), with
# SHA256SUMS written over the signed .exe files. A signature of an earlier
# SHA256SUMS never stays beside a new one. A program of another release
# beside this one's is refused: it would be signed again, or published
# unlisted in SHA256SUMS.
sign_release() {
    local earlier
    earlier=$(find "$DIST" -maxdepth 1 -name 'VeltaroFirmwareUpdater*.exe' ! -name "$EXE_NAME" ! -name "$CONSOLE_EXE_NAME" -printf '%f ')
    [ -z "$earlier" ] || fail "${DIST#"$ROOT"/} holds another release's ${earlier% }: remove it (tools/release.sh clean ${DIST#"$ROOT"/} keeps only the apt repository) and build or copy this release's files again"
    signing_material
    [ -z "$SIGN_CODE" ] || sign_exes
    rm -f "$DIST/SHA256SUMS.asc"
    [ -z "$SIGN_OPENPGP" ] || keyring_package
    sums
    [ -z "$SIGN_OPENPGP" ] || { sign_sums; apt_repository; openpgp_close; }
}

# ------------------------------------------------------------- the clean Debian roots
# Debian 12 (bookworm), which the package is built on, and Debian 13 (trixie),
# the current stable release, which takes the same package from the same line.
# root_suites: those the install test runs in (VELTARO_DEBIAN13=0: Debian 12 alone).
root_suites() { echo bookworm; [ "${VELTARO_DEBIAN13:-1}" = 0 ] || echo trixie; }
suite_number() { case "$1" in bookworm) echo 12 ;; trixie) echo 13 ;; *) fail "no clean root for $1" ;; esac; }
# The host's apt sources, so that the root comes from the same mirror.
host_sources() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -s "$f" ] && grep -q '^[^#]' "$f" && echo "$f"
    done
}

# root_cache SUITE: where SUITE's clean root and downloaded packages are kept.
root_cache() { echo "$CACHE/debian-$(suite_number "$1")"; }

# clean_root SUITE: a tar of a minimal Debian of SUITE (apt and what it needs,
# nothing else), made again when older than a week or when what it is made
# from changes. Debian 12 comes from the host's sources, another release
# from the same mirror (VELTARO_DEBIAN_MIRROR for another).
clean_root() {
    local suite=$1 key tar sources cache
    cache=$(root_cache "$suite")
    if [ "$suite" = bookworm ]; then
        mapfile -t sources < <(host_sources)
        key=$( { echo "$suite" apt; mmdebstrap --version; cat "${sources[@]}"; } | sha256sum | cut -c1-16)
    else
        sources=("deb ${VELTARO_DEBIAN_MIRROR:-http://deb.debian.org/debian} $suite main")
        key=$( { echo "$suite" apt; mmdebstrap --version; printf '%s\n' "${sources[@]}"; } | sha256sum | cut -c1-16)
    fi
    tar=$cache/root-$key.tar
    mkdir -p "$cache"
    exec 7>"$cache/lock"; flock 7
    if [ ! -f "$tar" ] || [ -n "$(find "$tar" -mtime +6)" ]; then
        log "making a clean Debian $(suite_number "$suite") root with mmdebstrap (cached in $cache)" >&2
        # The package lists are kept: a week-old root then only fetches what changed.
        mmdebstrap --quiet --variant=apt --mode=root --format=tar --skip=cleanup/apt/lists \
            "$suite" "$tar.new" "${sources[@]}" >&2
        mv "$tar.new" "$tar"
        find "$cache" -name 'root-*.tar' ! -path "$tar" -delete
    fi
    exec 7>&-
    echo "$tar"
}

# pkg_preload: umockdev's preload library on this machine.
pkg_preload() { ls /usr/lib/*/libumockdev-preload.so.0 2>/dev/null | head -n 1; }

install_test() {
    local deb=${1:-$DIST/$DEB_NAME} server=${2:-$ROOT/build/bin/dfusim_usbfs} foreign=${3:-}
    deb=$(readlink -f "$deb"); server=$(readlink -f "$server")
    [ -z "$foreign" ] || { foreign=$(readlink -f "$foreign"); [ -f "$foreign" ] || fail "no package at $3"; }
    [ -f "$deb" ] || fail "no package at $deb: run tools/release.sh deb first"
    [ -x "$server" ] || fail "no usbfs device server at $server: build the dfusim_usbfs target"
    [ "$(id -u)" -eq 0 ] || fail "the clean-system test needs root (chroot and mounts)"
    # Mounts made for the root vanish with this private mount namespace, even
    # when the test is killed. One root after the other (VELTARO_DEBIAN13=0:
    # Debian 12 alone).
    local suite suites
    mapfile -t suites < <(root_suites)
    for suite in "${suites[@]}"; do
        unshare --mount --propagation private "$0" install-test-inside "$suite" "$deb" "$server" $foreign ||
            fail "the install test in the clean Debian $(suite_number "$suite") root"
    done
}

teardown_root() {
    local m
    [ -z "${WEB_PID:-}" ] || kill "$WEB_PID" 2>/dev/null
    for m in "$r/var/cache/apt/archives" "$r/dev" "$r/proc" "$r$WORK"; do umount -l "$m" 2>/dev/null; done
    if grep -q " $r[/ ]" /proc/self/mounts; then
        echo "mounts remain under $r; it is left in place" >&2
        WORK=; stop_x
    else
        cleanup_x
    fi
}

# In a private mount namespace: unpack the clean root, install the package
# with apt, run an update against the simulated instrument under the host's
# Xvfb, purge the package and look for anything left of it.
install_test_inside() {
    local suite=$1 deb=$2 server=$3 foreign=${4:-} tar t0=$SECONDS cache
    tar=$(clean_root "$suite")
    cache=$(root_cache "$suite")
    export VELTARO_APP=in-root VELTARO_SOURCE=$ROOT
    . "$ROOT/tests/e2e/lib.sh"
    use_work
    VELTARO_APP=$WORK/in-root VELTARO_USBFS=$server
    r=$WORK/root
    # The root's mounts go before its folder does: removing a bound /dev or
    # the package cache would reach through into the host's.
    # Only this shell tears down: bash may run an EXIT trap in the helpers'
    # subshells (the exit watchdog) too.
    local main=$BASHPID
    trap '[ "$BASHPID" = '"$main"' ] && { teardown_root; rm -rf "$SCRATCH"; }' EXIT
    mkdir -p "$r"
    tar -xf "$tar" -C "$r"
    echo "clean Debian $(suite_number "$suite") ($suite) root ready in $((SECONDS - t0)) s"
    # The test's folder is seen at the same path inside: the scenario, the
    # transcript and the flash dump lie there, named alike on both sides.
    mkdir -p "$r$WORK" "$r/var/cache/apt/archives" "$cache/archives/partial"
    mount --bind "$WORK" "$r$WORK"
    mount -t proc proc "$r/proc"
    mount --bind /dev "$r/dev"
    # Downloaded packages are kept between runs.
    mount --bind "$cache/archives" "$r/var/cache/apt/archives"
    cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
    cp "$deb" "$WORK/"
    # The server runs here, outside the root; its testbed and umockdev's
    # preload lie in the test's folder, which the root sees at the same path.
    mkdir -p "$WORK/preload" "$WORK/tmp"; cp -L "$(pkg_preload)" "$WORK/preload/"
    export TMPDIR=$WORK/tmp
    in_root() { chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"; }

    find_veltaro() {
        find "$r" -xdev \( -path "$r$WORK" -o -path "$r/proc" -o -path "$r/dev" -o -path "$r/var/cache/apt/archives" \) -prune \
            -o \( -iname '*veltaro*' -o -iname '*ostravend*' \) -print
    }
    [ -z "$(find_veltaro)" ] || fail "the clean root already holds files of the package"
    in_root dpkg-query -W -f='${Package}\n' | sort >"$WORK/before.txt"

    # The package by itself, as the README gives it: with the keyring package
    # it depends on (here of a throwaway key).
    local keyring_pkg
    . "$ROOT/tests/packaging/release-keys.sh"
    test_openpgp_key "$WORK/keyring-home" "$MAKER" >/dev/null || fail "making a throwaway OpenPGP key"
    gpg --homedir "$WORK/keyring-home" --batch --export --export-options export-minimal >"$WORK/$APT_KEYRING"
    test_gpg_done "$WORK/keyring-home"
    keyring_pkg=$(keyring_deb "$WORK/$APT_KEYRING" "$WORK") || exit 1

    log "installing $(basename "$deb") and $(basename "$keyring_pkg") into the clean Debian $(suite_number "$suite") root with apt"
    local t1=$SECONDS
    in_root apt-get -qq update >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log"; fail "apt-get update in the root"; }
    in_root apt-get install -y -qq --no-install-recommends "$keyring_pkg" "$WORK/$(basename "$deb")" >>"$WORK/apt.log" 2>&1 ||
        { cat "$WORK/apt.log"; fail "apt-get install of the package"; }
    in_root dpkg-query -W -f='${Package}\n' | sort >"$WORK/after.txt"
    echo "installed in $((SECONDS - t1)) s with $(comm -13 "$WORK/before.txt" "$WORK/after.txt" | grep -vc '^veltaro-firmware-updater$') packages it depends on:"
    comm -13 "$WORK/before.txt" "$WORK/after.txt" | tr '\n' ' '; echo
    # Only what the package declares came in: no compiler, no development files.
    local extra
    extra=$(comm -13 "$WORK/before.txt" "$WORK/after.txt" | grep -E -- '-dev$|^(gcc|g\+\+|cpp|binutils|juce|cmake|make)' || true)
    [ -z "$extra" ] || fail "installing the package brought in build tools or development files: $extra"
    [ -x "$r/usr/bin/veltaro-firmware-updater" ] || fail "no /usr/bin/veltaro-firmware-updater after install"
    # The udev rule where udev reads the system's rules, as written.
    cmp -s "$r/usr/lib/udev/rules.d/70-veltaro-firmware-updater.rules" "$ROOT/packaging/70-veltaro-firmware-updater.rules" ||
        fail "the install did not place the udev rule packaging/70-veltaro-firmware-updater.rules in /usr/lib/udev/rules.d/"

    log "updating a simulated instrument with the installed program"
    # The program runs in the root on the root's own libusb, nothing on
    # LD_LIBRARY_PATH; the simulated instrument is a USB device in the
    # server's testbed. The X server, the window manager and the clicks are
    # the host's (X clients reach its abstract socket from inside a chroot).
    # The program's log of the update is the user's, like any file in a home
    # folder, and no purge removes it; it goes to the test's folder, so that
    # the search for what is left after the purge sees the package's own files.
    cat >"$VELTARO_APP" <<EOF
#!/bin/sh
exec chroot "$r" env -i PATH=/usr/bin:/bin HOME=/root LC_ALL=C.UTF-8 DISPLAY="\$DISPLAY" XDG_STATE_HOME="$WORK/state" \
    UMOCKDEV_DIR="\$UMOCKDEV_DIR" LD_PRELOAD="$WORK/preload/libumockdev-preload.so.0" \
    /usr/bin/veltaro-firmware-updater "\$@"
EOF
    chmod +x "$VELTARO_APP"
    # The shared helpers are written for plain sh: a search that finds no
    # window yet is no error there.
    set +euo pipefail
    # The window's run costs most of the test: Debian 13's root takes it
    # with VELTARO_DEBIAN13=window only (the terminal's run below it always).
    if [ "$suite" = bookworm ] || [ "${VELTARO_DEBIAN13:-1}" = window ]; then
        start_x openbox
        start_app "device veltaro"
        local w d text
        w=$(wait_window "Veltaro Firmware Updater" 20) || { app_log; fail "the installed program opened no window"; }
        wait_status "$w" "^Veltaro detected" 20 || { app_log; fail "no instrument detected; status line reads '$STATUS'"; }
        start_update "$w" || fail "the click did not start the update; status line reads '$STATUS'"
        d=$(wait_window "Update Complete" 120) || { app_log; tail -n 5 "$TRACE" >&2; fail "no 'Update Complete' dialog"; }
        wait_dialog_text "$d" "successfully updated to version ${FIRMWARE_VERSION//./\\.}" 10 || fail "dialog text is '$DIALOG_TEXT'"
        dismiss_dialog "$d"
        wait_exit "$APP_PID" 10
        [ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after OK"; }
        flash_holds_image || fail "the simulated flash does not hold exactly the image"
        tail -n 1 "$WORK/state/veltaro-firmware-updater/last-update.log" 2>/dev/null | grep -q "outcome: Update Complete" ||
            fail "the installed program left no log of the update in \$XDG_STATE_HOME"
        stop_x
        echo "the installed program updated the simulated instrument, logged it and ended with exit code 0"
    else
        echo "the window's run is Debian 12's (VELTARO_DEBIAN13=window: here too)"
    fi

    log "updating it again from the terminal, with no display"
    # No X server from here on: the terminal mode must need none, nor the
    # libraries of one beyond what the package brings.
    . "$ROOT/tests/e2e/terminal-lib.sh"
    rm -rf "$WORK/state"
    run_terminal 120 "device veltaro" --terminal --yes --plain
    [ "$EXIT_CODE" = 0 ] || fail "the installed program's terminal mode ended with exit status '$EXIT_CODE'"
    tail -n 3 "$OUT" | head -n 2 | tr '\n' ' ' | grep -q "^Update Complete Veltaro firmware successfully updated to version ${FIRMWARE_VERSION//./\\.}\. $" ||
        fail "the terminal mode's outcome reads: $(tail -n 3 "$OUT")"
    flash_holds_image || fail "after the terminal mode the simulated flash does not hold exactly the image"
    tail -n 1 "$WORK/state/veltaro-firmware-updater/last-update.log" 2>/dev/null | grep -q "outcome: Update Complete" ||
        fail "the installed program's terminal mode left no log of the update in \$XDG_STATE_HOME"
    echo "the installed program's terminal mode updated it again without a display, logged it and ended with exit status 0"

    log "purging the package and the keyring package"
    in_root dpkg-query -L veltaro-firmware-updater "$KEYRING_PACKAGE" >"$WORK/files.txt"
    in_root apt-get purge -y -qq veltaro-firmware-updater "$KEYRING_PACKAGE" >>"$WORK/apt.log" 2>&1 ||
        { cat "$WORK/apt.log"; fail "apt-get purge"; }
    local f left=
    while read -r f; do
        [ "$f" = /. ] && continue
        [ -e "$r$f" ] || [ -L "$r$f" ] || continue
        # A folder that another package also holds stays, rightly.
        [ -d "$r$f" ] && in_root dpkg-query -S "$f" >/dev/null 2>&1 && continue
        left="$left $f"
    done <"$WORK/files.txt"
    left="$left $(find_veltaro | sed "s|^$r||" | tr '\n' ' ')"
    [ -z "${left// /}" ] || fail "after purge these remain:$left"
    echo "purged: no file of the package is left"

    log "installing it from the signed apt repository, and upgrading it from a newer release"
    . "$ROOT/tests/packaging/apt-upgrade.sh"
    apt_repository_test "$deb" $foreign
    echo "install test in Debian $(suite_number "$suite"): $((SECONDS - t0)) s"
}

cmd=${1:-all}; shift || true
case "$cmd" in
    all)
        install_packages "${PACKAGES[@]}"
        clean
        deb amd64
        [ "${VELTARO_ARM64:-1}" = 0 ] || deb arm64
        [ "${VELTARO_WINDOWS:-1}" = 0 ] || exe
        [ "${VELTARO_WEB:-1}" = 0 ] || web
        sign_release ;;
    sign)
        install_packages "${PACKAGES[@]}"
        [ $# -eq 0 ] || DIST=$(readlink -f "$1")
        sign_release ;;
    apt-repository)
        install_packages "${PACKAGES[@]}"
        DIST=$(readlink -f "$1")
        openpgp_open || fail "the apt repository needs the maker's OpenPGP key (VELTARO_SIGN_OPENPGP_KEY or VELTARO_SIGN_GNUPGHOME)"
        apt_repository; openpgp_close ;;
    clean) [ $# -eq 0 ] || DIST=$(readlink -f "$1"); clean ;;
    sign-test) install_packages "${PACKAGES[@]}" python3 softhsm2 opensc; bash "$ROOT/tests/packaging/signing.sh" ;;
    deb) install_packages "${PACKAGES[@]}"; deb "$@" ;;
    repro) install_packages "${PACKAGES[@]}"; repro "$@" ;;
    web) web "$@" ;;
    web-repro) web_repro ;;
    install-test) install_packages "${PACKAGES[@]}" python3; install_test "$@" ;;
    install-test-inside) install_test_inside "$@" ;;
    clean-root) install_packages "${PACKAGES[@]}"; for suite in ${*:-$(root_suites)}; do clean_root "$suite"; done ;;
    check-exe) check_exe "$@" ;;
    keyring-deb) install_packages "${PACKAGES[@]}"; keyring_deb_checked "$(readlink -f "$1")" "$(readlink -f "${2:-$DIST}")" ;;
    *) sed -n '2,/^set -euo/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; exit 1 ;;
esac
