#!/usr/bin/env bash
# tools/stage-image while a sandbox runs over the image: the running sandbox keeps its files
# through any number of rebuilds, and the images it no longer uses are removed once it ends.
# The install step is a stand-in that writes a numbered marker; needs root, as the sandbox does.
set -u
REPO=$(cd -- "$(dirname -- "$0")/../.." && pwd -P)
UNIT=$REPO/tools/unit
WORK=$(mktemp -d /tmp/stage-test.XXXXXX)
export UNIT_RUN_DIR=$WORK/run
passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok   - $1"; }
bad() { failed=$((failed + 1)); echo "FAIL - $1"; printf '%s\n' "${2:-}" | sed 's/^/       /'; }
same() { if [[ $2 == "$3" ]]; then ok "$1"; else bad "$1" "expected: $2"$'\n'"got:      $3"; fi; }
R=""
cleanup() {
    [[ -n $R ]] && kill -TERM "$R" 2>/dev/null && wait "$R" 2>/dev/null
    rm -rf -- "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/build" "$WORK/run"
cat >"$WORK/cmake" <<'X'
#!/bin/sh
# cmake --install BUILD, as the image needs it: a marker in /etc/qel and the application dir.
n=$(cat "$2/generation" 2>/dev/null || echo 0)
echo $((n + 1)) >"$2/generation"
mkdir -p "$DESTDIR/etc/qel" "$DESTDIR/home/root/QEL_R8KM/Application" "$DESTDIR/mnt/data"
echo "build $((n + 1))" >"$DESTDIR/etc/qel/marker"
X
chmod +x "$WORK/cmake"
stage() { CMAKE_COMMAND=$WORK/cmake "$REPO/tools/stage-image" "$WORK/build" >/dev/null; }

# An image staged the old way, as a plain directory, is replaced by the link.
mkdir -p "$WORK/build/image/etc/qel"
stage
same "the image is a link to the staged build" "image-0" "$(readlink "$WORK/build/image")"
same "the staged build is complete" "build 1" "$(cat "$WORK/build/image/etc/qel/marker")"

"$UNIT" run --name stg --image "$WORK/build/image" -- sleep 60 &
R=$!
"$UNIT" wait stg 10 || bad "the sandbox became ready"
stage
stage
same "a running sandbox keeps its image through rebuilds" "build 1" \
    "$("$UNIT" exec stg -- cat /etc/qel/marker)"
same "the link names the newest build" "build 3" "$(cat "$WORK/build/image/etc/qel/marker")"
[[ -d $WORK/build/image-0 ]] && ok "the image in use is kept" || bad "the image in use is kept"
[[ ! -e $WORK/build/image-1 ]] && ok "an image nobody uses is removed" ||
    bad "an image nobody uses is removed" "$(ls "$WORK/build")"
"$UNIT" run --name stg2 --image "$WORK/build/image" -- cat /etc/qel/marker >"$WORK/second" 2>&1
same "a new sandbox gets the newest image" "build 3" "$(cat "$WORK/second")"

kill -TERM "$R"; wait "$R" 2>/dev/null; R=""
stage
same "once the sandbox ended, only the newest image is left" "image image-3" \
    "$(cd "$WORK/build" && printf '%s\n' image* | sort | tr '\n' ' ' | sed 's/ $//')"

echo "$passed passed, $failed failed"
((failed == 0))
