#!/usr/bin/env bash
# What a new user meets in tools/unit and tools/run-unit: usage for a missing name or an
# unknown option, a list that says when nothing runs, a wait that says why it failed, exec
# into a folder only the sandbox has, status as labelled fields, a program's syslog lines read
# back, and a second run-unit of a running name refused before anything is built. Needs root,
# as the sandbox does.
set -u
REPO=$(cd -- "$(dirname -- "$0")/../.." && pwd -P)
UNIT=$REPO/tools/unit
APP=/home/root/QEL_R8KM/Application
WORK=$(mktemp -d /tmp/unit-usage.XXXXXX)
export UNIT_RUN_DIR=$WORK/run UNIT_IMAGE=$WORK/image
passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok   - $1"; }
bad() { failed=$((failed + 1)); echo "FAIL - $1"; printf '%s\n' "${2:-}" | head -n 20 | sed 's/^/       /'; }
# expect DESC STATUS PATTERN CMD...: CMD exits with STATUS and its output matches PATTERN.
expect() {
    local desc=$1 want=$2 pat=$3 out rc; shift 3
    out=$("$@" 2>&1); rc=$?
    if ((rc == want)) && grep -qE -- "$pat" <<<"$out"; then ok "$desc"; else bad "$desc" "status $rc: $out"; fi
}
R=""
cleanup() {
    [[ -n $R ]] && kill -TERM "$R" 2>/dev/null && wait "$R" 2>/dev/null
    rm -rf -- "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/image$APP" "$WORK/image/mnt/data" "$WORK/image/etc/qel" "$WORK/bin"

expect "list with nothing running says so" 0 "no sandbox is running" "$UNIT" list
[[ -z $("$UNIT" list 2>/dev/null) ]] && ok "and prints no entry" || bad "and prints no entry"
expect "exec without a name prints usage" 2 "exec needs a sandbox name.*|usage:" "$UNIT" exec
expect "exec with only -- prints usage" 2 "usage:" "$UNIT" exec -- true
expect "status without a name prints usage" 2 "usage:" "$UNIT" status
expect "wait for a name never started says so" 1 "no sandbox 'nosuch' is registered" \
    "$UNIT" wait nosuch 1
expect "wait wants whole seconds" 125 "SECONDS must be a whole number" "$UNIT" wait nosuch x

# A unit showing a multicast page on channel 3, with registered accounts.
csv='PA-Unit,7,talk@pbx,bcast@pbx,192.168.10.50,02-00-00-00-00-32,3,3,4,0,0,80,-6, ,3'
"$UNIT" run --name use -- sh -c "printf '%s' '$csv' >system_info.csv; exec sleep 60" &
R=$!
if "$UNIT" wait use 10; then
    expect "exec --cwd into a folder only the sandbox has" 0 "^$APP\$" \
        "$UNIT" exec --cwd "$APP" use -- pwd
    out=$("$UNIT" status use 2>&1)
    for want in "playing: +multicast reception" "multicast channel: +3" \
        "talk account: +talk@pbx \(registered\)" "broadcast account: +bcast@pbx \(registered\)" \
        "connected account: +none" "board: +none yet"; do
        grep -qE "$want" <<<"$out" && ok "status shows '$want'" || bad "status shows '$want'" "$out"
    done
    if command -v busybox >/dev/null; then
        "$UNIT" exec use -- logger -t usage_probe "line for the unit's syslog"
        expect "logs shows a program's syslog line" 0 "usage_probe: line for the unit's syslog" \
            "$UNIT" logs use usage_probe
    fi
    # Stand-ins that would show any set-up or build.
    for t in cmake apt-get; do printf '#!/bin/sh\ntouch %s/built\n' "$WORK" >"$WORK/bin/$t"; done
    chmod +x "$WORK/bin/"*
    expect "a second run-unit of a running name is refused" 1 "already running" \
        env -u UNIT_IMAGE PATH="$WORK/bin:$PATH" UNIT_NAME=use "$REPO/tools/run-unit"
    [[ ! -e $WORK/built ]] && ok "and refused before any set-up or build" ||
        bad "and refused before any set-up or build"
else
    bad "the sandbox became ready"
fi
kill -TERM "$R"; wait "$R" 2>/dev/null; R=""

# A command named relative to the caller's folder runs, in the sandbox's own folder.
# shellcheck disable=SC2016 # expanded by the probe, not here
printf '#!/bin/sh\necho "probe $* in $(pwd)"\n' >"$WORK/bin/probe"
chmod +x "$WORK/bin/probe"
for cmd in bin/probe ./bin/probe; do
    # shellcheck disable=SC2016 # expanded by the inner shell
    expect "run of '$cmd' relative to the caller's folder" 0 "^probe a b in $APP\$" \
        bash -c 'cd -- "$1" && shift && exec "$@"' _ "$WORK" "$UNIT" run --keep "$WORK" -- "$cmd" a b
done
expect "a command without a folder is still found on the sandbox's PATH" 0 "^$APP\$" \
    "$UNIT" run -- pwd

expect "run-unit refuses an unknown option with usage" 2 "unknown option '--bogus'.*|usage:" \
    env UNIT_NAME=bogus "$REPO/tools/run-unit" --bogus
[[ -z $("$UNIT" list 2>/dev/null) ]] && ok "and starts nothing" || bad "and starts nothing"
expect "run-unit --help prints usage" 0 "--demo" "$REPO/tools/run-unit" --help

echo "$passed passed, $failed failed"
((failed == 0))
