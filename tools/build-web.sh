#!/usr/bin/env bash
# The web page: the engine built for WebAssembly with Debian's emscripten (a
# cross build from the same CMakeLists.txt), and the page's static files put
# together in build-web/site.
#   tools/build-web.sh build    the module and the site
#   tools/build-web.sh serve    the same, then serves the site on 127.0.0.1 (./dev web)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/common.sh"
WEB_BUILD=${VELTARO_WEB_BUILD:-$ROOT/build-web}
WEB_PACKAGES=(emscripten zlib1g-dev juce-modules-source cmake ninja-build patch openssl)

build_module() {
    install_packages "${WEB_PACKAGES[@]}"
    # emscripten's JavaScript optimiser takes its modules from Debian's node path.
    export NODE_PATH=/usr/share/nodejs
    if [ ! -f "$WEB_BUILD/build.ninja" ]; then
        emcmake cmake -S "$ROOT" -B "$WEB_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    fi
    cmake --build "$WEB_BUILD" -j "$(nproc)"
}

# sri FILE: the Subresource Integrity value of the file.
sri() { echo "sha384-$(openssl dgst -sha384 -binary "$1" | openssl base64 -A)"; }

# The site: the page's files and the module, the version line and the
# integrity hashes filled in. Every file is written with the same time, so
# that two builds are the same to the bit, packed or not.
build_site() {
    build_module
    local site=$WEB_BUILD/site src=$ROOT/web/site
    rm -rf "$site"; mkdir -p "$site"
    cp "$src/updater.css" "$src/updater.js" "$ROOT/resources/logo.png" "$WEB_BUILD/module/engine.js" \
        "$WEB_BUILD/module/engine.wasm" "$site/"
    sed -e "s|@FIRMWARE_VERSION@|$(firmware_version)|" -e "s|@SRI_CSS@|$(sri "$site/updater.css")|" \
        -e "s|@SRI_JS@|$(sri "$site/updater.js")|" "$src/index.html" >"$site/index.html"
    chmod 644 "$site"/*
    touch -d "@${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct)}" "$site" "$site"/*
    log "the page is in ${site#"$ROOT"/}"
}

case "${1:-build}" in
    build) build_site ;;
    serve)
        build_site
        log "serving the page (Ctrl+C ends it); open the address below in a Chromium-based browser"
        exec /usr/bin/python3 "$ROOT/tools/web-server.py" "$WEB_BUILD/site" "${VELTARO_WEB_PORT:-8765}" ;;
    *) echo "usage: $0 build|serve" >&2; exit 2 ;;
esac
