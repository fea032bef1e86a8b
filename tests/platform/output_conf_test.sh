#!/usr/bin/env bash
# The audio scripts' reader of the audio output file against the table of cases every reader
# of it runs, under the shells the unit may have (its /bin/sh, and busybox's when installed).
set -u
REPO=$(cd -- "$(dirname -- "$0")/../.." && pwd -P)
LIB=$REPO/platform/audio/output_conf.sh
CASES=$REPO/tests/data/output_conf_cases.tsv
WORK=$(mktemp -d /tmp/output-conf.XXXXXX)
trap 'rm -rf -- "$WORK"' EXIT
mkdir -p "$WORK/card" "$WORK/nocard"
: >"$WORK/card/pcmC0D0p"
# A capture device alone does not count.
: >"$WORK/nocard/pcmC0D0c"

shells=(sh)
command -v busybox >/dev/null 2>&1 && shells+=("busybox sh")
passed=0 failed=0 cases=0
for shell in "${shells[@]}"; do
    while IFS=$'\t' read -r name card text output device dir; do
        [[ -z $name || $name == '#'* ]] && continue
        cases=$((cases + 1))
        rm -f -- "$WORK/output.conf"
        [[ $text == "(none)" ]] || printf '%b' "$text" >"$WORK/output.conf"
        # shellcheck disable=SC2016 # expanded by the shell under test
        got=$($shell -c '. "$1"; OUTPUT_CONF=$2; OUTPUT_SND_DIR=$3
            quiet() { :; }
            output_conf_read quiet
            printf "%s|%s|%s" "$out_output" "$out_alsa_device" "$out_file_dir"' \
            _ "$LIB" "$WORK/output.conf" "$WORK/$card" 2>&1)
        want="$output|$device|$dir"
        if [[ $got == "$want" ]]; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
            echo "FAIL - $shell: $name: got '$got', want '$want'"
        fi
    done <"$CASES"
done
echo "$passed passed, $failed failed"
((cases > 0 && failed == 0))
