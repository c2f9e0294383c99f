#!/usr/bin/env bash
# Cross-builds the Windows x64 programs on Debian, and checks them under Wine.
#   tools/build-windows.sh          build build-windows/bin/VeltaroFirmwareUpdater.exe (the window)
#                                   and VeltaroFirmwareUpdaterConsole.exe (the terminal mode)
#   tools/build-windows.sh test     build them and their test builds, then run the Windows checks
#   tools/build-windows.sh deps     only build the target's libraries
#   tools/build-windows.sh prepare  only fetch: the packages (the checks' too) and the libraries' sources
#   tools/build-windows.sh repro    build the programs again in another folder, without
#                                   the compiler cache, and compare each .exe with its twin
# VELTARO_WINDOWS_BUILD names another build folder (default: build-windows).
#
# Everything comes from Debian: the mingw-w64 compilers, JUCE's modules, zlib
# (libz-mingw-w64-dev), and libusb-1.0, libpng and libjpeg-turbo built for the
# target from Debian's source packages. Those libraries depend on nothing in
# the checkout, so they are built once into a cache outside it
# (${XDG_CACHE_HOME:-~/.cache}/veltaro/windows-deps/KEY, VELTARO_CACHE for
# another place), keyed by the recipe, the toolchain and the Debian release:
# a fresh clone reuses them.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/common.sh"
BUILD=${VELTARO_WINDOWS_BUILD:-$ROOT/build-windows}
CACHE=${VELTARO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/veltaro}
HOST=x86_64-w64-mingw32
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
# The release carries no time of the build machine: the last commit's time
# stands in wherever a compiler asks for one.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH
JOBS=$(( $(nproc) < 2 ? $(nproc) : 2 ))
# What users download, each a name of a target and of its .exe.
PROGRAMS=(VeltaroFirmwareUpdater VeltaroFirmwareUpdaterConsole)

PACKAGES=(
    cmake ninja-build pkg-config dpkg-dev make bzip2 xz-utils juce-modules-source
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    mingw-w64-x86-64-dev libz-mingw-w64-dev
)
TEST_PACKAGES=(wine wine64 icoutils python3 xvfb openbox xdotool x11-utils wmctrl imagemagick tesseract-ocr tesseract-ocr-eng)

# Source packages built for the target, in build order.
SOURCES=(libusb-1.0 libpng1.6 libjpeg-turbo)

# apt with a private source list, so that fetching source packages changes
# nothing in the machine's apt configuration.
private_apt() {
    local dir=$DEPS/apt cmd=$1; shift
    "$cmd" -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" \
        -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)" "$@"
}

fetch_sources() {
    local dir=$DEPS/apt
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$DEPS/src"
    if [ ! -f "$dir/sources.list" ]; then
        local suite
        suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
        printf 'deb-src http://deb.debian.org/debian %s main\ndeb-src http://deb.debian.org/debian-security %s-security main\n' \
            "$suite" "$suite" >"$dir/sources.list"
        private_apt apt-get update -qq
    fi
}

# source_dir PACKAGE: unpacks the newest version of PACKAGE that the mirror
# serves (with Debian's patches applied) and prints its folder.
source_dir() {
    local pkg=$1 version
    local existing
    mkdir -p "$DEPS/src"
    existing=$(find "$DEPS/src" -maxdepth 1 -type d -name "${pkg}-*" | head -n 1)
    [ -n "$existing" ] && { echo "$existing"; return 0; }
    fetch_sources
    for version in $(private_apt apt-cache showsrc "$pkg" | awk '/^Version:/{print $2}' | sort -rV | uniq); do
        if (cd "$DEPS/src" && private_apt apt-get source -qq "$pkg=$version" >&2); then
            find "$DEPS/src" -maxdepth 1 -type d -name "${pkg}-*" | head -n 1
            return 0
        fi
        echo "source of $pkg $version not served, trying an older one" >&2
    done
    echo "no source package for $pkg" >&2
    return 1
}

autotools_build() {
    local src=$1; shift
    local out=$DEPS/build/$(basename "$src")
    rm -rf "$out"; mkdir -p "$out"
    (cd "$out" && "$src/configure" --host=$HOST --prefix="$PREFIX" --enable-static --disable-shared \
        CC=$HOST-gcc-posix CFLAGS="-O2 $DEPS_MAP" CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" "$@" >configure.log \
        && make -j"$JOBS" >make.log && make install >install.log) ||
        { echo "building $(basename "$src") failed; logs in $out" >&2; return 1; }
}

build_dependency() {
    local pkg=$1 src
    src=$(source_dir "$pkg")
    case "$pkg" in
        libusb-1.0) autotools_build "$src" ;;
        libpng1.6) autotools_build "$src" ;;
        libjpeg-turbo)
            local out=$DEPS/build/$(basename "$src")
            rm -rf "$out"
            # JUCE only decodes pictures here: plain C code, no SIMD (and no nasm).
            cmake -S "$src" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
                -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_C_FLAGS="$DEPS_MAP" \
                -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF \
                -DCMAKE_INSTALL_LIBDIR="$PREFIX/lib" -Wno-dev >"$DEPS/build/libjpeg-configure.log"
            cmake --build "$out" -j "$JOBS" >"$out/build.log" && cmake --install "$out" >"$out/install.log"
            # As in Debian's libjpeg62-turbo-dev: JUCE's loader asks for the internals.
            install -m 644 "$src/jpegint.h" "$PREFIX/include/" ;;
    esac
}

# What the target's libraries are built from: the recipe, the toolchain file,
# the cross tools' versions and the Debian release whose sources are used.
deps_key() {
    {
        declare -f build_dependency autotools_build
        echo "${SOURCES[*]}"
        cat "$TOOLCHAIN"
        dpkg-query -W gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev cmake
        . /etc/os-release && echo "$VERSION_CODENAME"
    } | sha256sum | cut -c1-16
}

set_deps() {
    DEPS=$CACHE/windows-deps/$(deps_key)
    PREFIX=$DEPS/prefix
    # Library sources are compiled here once and for every checkout: their
    # paths stay out of the program.
    DEPS_MAP="-ffile-prefix-map=$DEPS=deps"
}

dependencies() {
    set_deps
    mkdir -p "$DEPS/stamps" "$PREFIX"
    # One build of the libraries at a time; a second run waits and reuses it.
    exec 8>"$DEPS/lock"
    flock 8
    for pkg in "${SOURCES[@]}"; do
        [ -e "$DEPS/stamps/$pkg" ] && continue
        log "building $pkg for $HOST into $DEPS"
        local t0=$SECONDS
        build_dependency "$pkg"
        : >"$DEPS/stamps/$pkg"
        echo "$pkg: $((SECONDS - t0)) s"
    done
    exec 8>&-
    # Keys of older toolchains or recipes are of no further use.
    find "$CACHE/windows-deps" -mindepth 1 -maxdepth 1 -type d ! -path "$DEPS" -mtime +30 -exec rm -rf {} + 2>/dev/null || true
    touch "$DEPS"
}

configure() {
    # A build folder made before the libraries moved to the cache points at
    # the old place: configure it again.
    if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -qx "VELTARO_WINDOWS_DEPS:[A-Z]*=$PREFIX" "$BUILD/CMakeCache.txt"; then
        rm -rf "$BUILD/CMakeCache.txt" "$BUILD/CMakeFiles" "$BUILD/build.ninja" "$BUILD/deps"
    fi
    # A new commit brings a new SOURCE_DATE_EPOCH: configure again, so that
    # the one source that carries a date is compiled again.
    [ -f "$BUILD/build.ninja" ] &&
        grep -qx "VELTARO_SOURCE_DATE_EPOCH:STRING=$SOURCE_DATE_EPOCH" "$BUILD/CMakeCache.txt" && return 0
    local juce_dir launcher=()
    juce_dir=$(dirname "$(dpkg -L juce-modules-source | grep -m1 '/JUCEConfig.cmake$')")
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVELTARO_WINDOWS_DEPS="$PREFIX" \
        -DJUCE_DIR="$juce_dir" -DVELTARO_SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" "${launcher[@]}" >/dev/null
}

build() {
    install_packages "${PACKAGES[@]}"
    dependencies
    configure
    log "building the Windows programs in $BUILD"
    cmake --build "$BUILD" -j "$JOBS" --target "$@"
}

cmd=${1:-build}
case "$cmd" in
    deps) install_packages "${PACKAGES[@]}"; dependencies ;;
    prepare)
        install_packages "${PACKAGES[@]}" "${TEST_PACKAGES[@]}"
        set_deps
        for pkg in "${SOURCES[@]}"; do source_dir "$pkg" >/dev/null; done ;;
    build)
        build "${PROGRAMS[@]}"
        for program in "${PROGRAMS[@]}"; do
            exe=$BUILD/bin/$program.exe
            echo "$exe: $(stat -c %s "$exe") bytes"
        done ;;
    test)
        install_packages "${TEST_PACKAGES[@]}"
        build all VeltaroFirmwareUpdaterSim VeltaroFirmwareUpdaterConsoleSim
        log "testing the Windows programs"
        ctest --test-dir "$BUILD" --output-on-failure --output-junit "$BUILD/ctest-junit.xml" ;;
    repro)
        # The same programs from a second folder, every object compiled anew:
        # each .exe must be the same to the bit as its twin.
        build "${PROGRAMS[@]}"
        second_build=${BUILD}-again
        VELTARO_WINDOWS_BUILD=$second_build CCACHE_DISABLE=1 "$0" build >/dev/null
        differ=0
        for program in "${PROGRAMS[@]}"; do
            first=$BUILD/bin/$program.exe second=$second_build/bin/$program.exe
            if cmp "$first" "$second"; then
                echo "reproducible: $first and $second are the same ($(sha256sum <"$first" | cut -c1-16))"
            else
                echo "FAIL: $program.exe differs between $BUILD and $second_build" >&2; differ=1
            fi
        done
        exit $differ ;;
    *) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 1 ;;
esac
