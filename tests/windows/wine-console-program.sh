#!/bin/bash
# The console program users download, under Wine with no display at all:
# --version names the program's and the firmware's versions, --help (and /?)
# the console program's own usage, every option and the exit statuses of
# a refusal and an interruption, and wrong arguments end with
# exit status 2, a hint at --help on stderr and nothing on stdout.
# Needs VELTARO_APP (the console program: the build's, or a signed copy).
set -u
. "$(dirname "$0")/wine-console-lib.sh"

run_console "$VELTARO_APP" "" --version
expect_status 0 "--version"
[ "$OUT" = "Veltaro Firmware Updater $VERSION (firmware $FIRMWARE)" ] || { show; fail "--version says '$OUT'"; }
run_console "$VELTARO_APP" "" --help
expect_status 0 "--help"
for word in --plain --spoken --log --yes --wait --version /? 5 130; do
    grep -qF -- "$word" <<<"$OUT" || { show; fail "--help does not name $word"; }
done
grep -qF "Without options it opens its window" <<<"$OUT" && { show; fail "--help describes the window program"; }
run_console "$VELTARO_APP" "" "/?"
expect_status 0 "/?"
grep -qF -- "--yes" <<<"$OUT" || { show; fail "/? does not print the help"; }
run_console "$VELTARO_APP" "" --wait soon
expect_status 2 "--wait soon"
has_line "Try 'VeltaroFirmwareUpdaterConsole --help'." stderr || { show; fail "wrong arguments: no hint on stderr"; }
[ -z "$OUT" ] || { show; fail "wrong arguments wrote on stdout"; }
echo "the program: --version, its own --help and /?, wrong arguments (exit 2)"
echo PASS
