#!/usr/bin/env bash
# Cross-builds the program for 64-bit ARM Linux (Debian's arm64: Raspberry Pi
# OS 64-bit, Debian 12 on ARM boards) and checks it here under emulation.
#   tools/build-arm64.sh deps      what cross-building the .deb takes: arm64 among dpkg's
#                                  architectures, the cross compiler, the :arm64 libraries
#                                  the program links
#   tools/build-arm64.sh prepare   deps, and what the checks run on (qemu-user-static,
#                                  GoogleTest and the X client libraries for arm64, the X server)
#   tools/build-arm64.sh build     the test build in build-arm64: the engine and USB tests
#                                  and the drop-in libusb, for arm64
#   tools/build-arm64.sh test      build; the arm64 .deb (tools/release.sh deb arm64, built in
#                                  build-release-arm64/, checked as the amd64 one); then
#                                  under qemu: the engine and USB tests on the simulated bus,
#                                  a whole update in the terminal mode and one in the window,
#                                  both by the packaged program on the arm64 drop-in libusb
# VELTARO_ARM64_BUILD names another test build folder (default: build-arm64).
#
# Everything comes from Debian: crossbuild-essential-arm64, the :arm64
# development packages (multiarch, beside the machine's own), JUCE's modules
# from the machine's own package (its headers serve every processor, its
# juceaide runs here), and qemu-user-static, which runs the arm64 programs
# directly with the arm64 loader and libraries; no binfmt handler is needed.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/common.sh"
BUILD=${VELTARO_ARM64_BUILD:-$ROOT/build-arm64}
TOOLCHAIN=$ROOT/cmake/aarch64-linux-gnu.cmake
QEMU=/usr/bin/qemu-aarch64-static
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT} CCACHE_NOHASHDIR=1

# The cross compiler, pkg-config for the target, and the target's side of
# what the program links: libusb, FreeType, libpng and libjpeg (JUCE's image
# decoders), the C++ runtime. dpkg-shlibdeps reads these for the Depends.
PACKAGES=(
    crossbuild-essential-arm64 pkg-config:arm64 libusb-1.0-0-dev:arm64 libfreetype-dev:arm64
    libpng-dev:arm64 libjpeg-dev:arm64 libstdc++6:arm64
)
# What the checks add: the emulator, GoogleTest built for arm64, the X client
# libraries that JUCE opens at run time (the package's Depends name them),
# and the X server, window manager and screen reading of the window test.
TEST_PACKAGES=(
    qemu-user-static libgtest-dev:arm64
    libx11-6:arm64 libxext6:arm64 libxinerama1:arm64 libxrandr2:arm64 libxrender1:arm64 libxcursor1:arm64
    xvfb openbox xdotool x11-utils imagemagick tesseract-ocr tesseract-ocr-eng
)

# add_architecture: arm64 among dpkg's architectures, so that apt installs
# the target's packages beside the machine's (the next update fetches their lists).
add_architecture() {
    dpkg --print-foreign-architectures | grep -qx arm64 && return 0
    log "adding arm64 to dpkg's architectures"
    local sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" dpkg --add-architecture arm64
}

deps() { add_architecture; install_packages "${PACKAGES[@]}" "$@"; }

# The test build: the engine and USB tests (their own sources at -O0, JUCE's
# core at -O1, as in the sanitizer builds: under an emulator what counts is
# that the code runs on the processor) and the simulator, at -O2 without
# debug information, which nothing reads here.
configure() {
    [ -f "$BUILD/build.ninja" ] && return 0
    local launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
        -DVELTARO_QUICK_JUCE=ON -DVELTARO_QUICK_TESTS=ON "${launcher[@]}" >/dev/null
}

build() {
    deps "${TEST_PACKAGES[@]}"
    configure
    log "building the arm64 tests and the drop-in libusb in ${BUILD#"$ROOT"/}"
    cmake --build "$BUILD" -j "$(nproc)" --target engine_tests dfusim_dropin
}

# package_program DEB: the package's files in $BUILD/package, and beside them
# $BUILD/package/run, which runs its program under the emulator: the program
# the whole-program tests start (their VELTARO_APP).
package_program() {
    rm -rf "$BUILD/package"
    dpkg-deb -x "$1" "$BUILD/package"
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$QEMU" "$BUILD/package/usr/bin/veltaro-firmware-updater" >"$BUILD/package/run"
    chmod +x "$BUILD/package/run"
}

run_tests() {
    local t0 deb
    log "the engine and USB tests under qemu"
    t0=$SECONDS
    ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --output-junit "$BUILD/ctest-junit.xml"
    echo "engine and USB tests under qemu: $((SECONDS - t0)) s"

    deb=$(debian_version)
    deb=$BUILD/deb/veltaro-firmware-updater_${deb#*:}_arm64.deb
    package_program "$deb"
    export VELTARO_APP=$BUILD/package/run VELTARO_SOURCE=$ROOT VELTARO_DROPIN=$BUILD/dropin
    log "the packaged arm64 program under qemu: the terminal mode"
    t0=$SECONDS
    sh "$ROOT/tests/term/terminal-smoke.sh"
    echo "terminal mode under qemu: $((SECONDS - t0)) s"
    log "the packaged arm64 program under qemu: a whole update in the window"
    t0=$SECONDS
    sh "$ROOT/tests/e2e/window-update.sh"
    echo "window under qemu: $((SECONDS - t0)) s"
}

cmd=${1:-build}
case "$cmd" in
    deps) deps ;;
    prepare) deps "${TEST_PACKAGES[@]}" ;;
    build) build ;;
    test)
        build
        "$ROOT/tools/release.sh" deb arm64 "$BUILD/deb"
        run_tests ;;
    *) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 1 ;;
esac
