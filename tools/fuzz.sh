#!/usr/bin/env bash
# The libFuzzer targets in tests/fuzz, built with clang, ASan and UBSan in build-fuzz/.
#   tools/fuzz.sh build            configure (once) and build every target
#   tools/fuzz.sh run [seconds]    fuzz every target for that long (default 60 s each),
#                                  seeded from tests/fuzz/corpus/<target>; new inputs go to
#                                  build-fuzz/corpus/<target>, crashes to build-fuzz/artifacts/
#   tools/fuzz.sh smoke [seconds]  every input of the kept corpus, then a few seconds of
#                                  fuzzing per target (default 5): a fixed crash that comes
#                                  back fails here
#   tools/fuzz.sh repro <target> <input>   run one input (e.g. a crash) through a target
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
. tools/common.sh
export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1

BUILD=build-fuzz
TARGETS=(layout status engine)
CORPUS=tests/fuzz/corpus

# halt_on_error: the first report is the finding. Leaks count as findings too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Per target: the longest input worth trying, and the time one input may take.
max_len() { case "$1" in layout) echo 512 ;; status) echo 16 ;; engine) echo 4096 ;; esac; }

build() {
    command -v clang++-14 >/dev/null || { echo "clang-14 is missing: ./dev deps" >&2; exit 1; }
    local launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    if [ ! -f "$BUILD/build.ninja" ]; then
        CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DVELTARO_SANITIZE=fuzzer "${launcher[@]}" >/dev/null
    fi
    log "building fuzz targets in $BUILD"
    cmake --build "$BUILD" -j "$(nproc)" --target "${TARGETS[@]/#/fuzz_}"
}

# fuzz <target> <seconds> <corpus dir to grow>
fuzz() {
    local target=$1 seconds=$2 grow=$3
    mkdir -p "$grow" "$BUILD/artifacts"
    "$BUILD/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$target-" \
        "$grow" "$CORPUS/$target"
}

cmd=${1:-help}; shift || true
case "$cmd" in
    build) build ;;
    run)
        seconds=${1:-60}
        build
        for t in "${TARGETS[@]}"; do
            log "fuzzing $t for $seconds s"
            fuzz "$t" "$seconds" "$BUILD/corpus/$t"
        done
        log "no crash in ${#TARGETS[@]} targets x $seconds s" ;;
    smoke)
        seconds=${1:-5}
        build
        start=$(date +%s)
        for t in "${TARGETS[@]}"; do
            # The kept corpus is read, never written: new inputs go to a scratch folder.
            scratch=$(mktemp -d)
            log "smoke: $t ($(ls "$CORPUS/$t" | wc -l) kept inputs, then $seconds s)"
            status=0
            fuzz "$t" "$seconds" "$scratch" >"$scratch.log" 2>&1 || status=$?
            if [ "$status" -eq 0 ]; then
                grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$scratch.log" || true
            else
                tail -n 60 "$scratch.log"
            fi
            rm -rf "$scratch" "$scratch.log"
            [ "$status" -eq 0 ] || { echo "fuzz target $t failed (artifacts in $BUILD/artifacts)" >&2; exit 1; }
        done
        log "fuzz smoke passed in $(( $(date +%s) - start )) s" ;;
    repro)
        build >/dev/null
        exec "$BUILD/fuzz/fuzz_$1" "$2" ;;
    *) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; [ "$cmd" = help ] ;;
esac
