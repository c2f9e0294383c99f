# What ./dev and the scripts in tools/ share: their headings, installing
# Debian packages, and the versions the build is made with. Sourced by bash
# scripts; defines functions and nothing else.

# log TEXT: a heading in bold.
log() { printf '\033[1m== %s\033[0m\n' "$*"; }

# missing_packages PACKAGE...: prints those of the Debian packages that are
# not installed, one a line. A name may carry an architecture (libusb-1.0-0-dev:arm64);
# one without is the machine's own.
missing_packages() {
    local p installed native
    native=$(dpkg --print-architecture)
    # One question to dpkg for them all: a loaded machine takes a while per question.
    # dpkg fails when it has never heard of one of them (never installed on
    # this machine): that one is missing, like the others it does not list.
    installed=$(dpkg-query -W -f='${Package} ${Architecture} ${db:Status-Abbrev}\n' "$@" 2>/dev/null |
        awk -v native="$native" '$3 == "ii" { print $1 ":" $2; if ($2 == native || $2 == "all") print $1 }') || true
    for p in "$@"; do
        grep -qxF "$p" <<<"$installed" || echo "$p"
    done
}

# apt_get ARG...: apt-get as root (through sudo when not root), without
# questions. Another apt or dpkg at work holds its locks: apt waits for the
# dpkg lock itself, and a run refused for the lists lock is tried again
# until the lock has been free for one try, for up to 15 minutes.
apt_get() {
    local sudo=() out end=$((SECONDS + 900))
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    while :; do
        out=$("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
            apt-get -o DPkg::Lock::Timeout=900 "$@" 2>&1) && { [ -z "$out" ] || printf '%s\n' "$out"; return 0; }
        if grep -q 'Could not get lock' <<<"$out" && [ "$SECONDS" -lt "$end" ]; then
            sleep 5
            continue
        fi
        printf '%s\n' "$out" >&2
        return 1
    done
}

# install_packages PACKAGE...: installs those of the Debian packages that are
# missing, without their recommendations.
install_packages() {
    local missing
    mapfile -t missing < <(missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

# project_version: the program's version, the one CMakeLists.txt gives its project.
project_version() {
    sed -n 's/^project(VeltaroFirmwareUpdater VERSION \([0-9.]*\).*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt"
}

# firmware_version: the version of the firmware image the program carries.
firmware_version() {
    sed -n 's/^set(VELTARO_FIRMWARE_VERSION \([0-9.]*\))$/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt"
}

# debian_version: the Debian package's version, revision included, as the
# newest entry of packaging/debian/changelog gives it.
debian_version() {
    sed -n '1s/^veltaro-firmware-updater (\([^)]*\)).*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../packaging/debian/changelog"
}
