#!/bin/sh
# start_bgm.sh FILE OFFSET_DB PLAYCOUNT INTERVAL PATTERN SCHEDULE
#
# Plays FILE PLAYCOUNT times (0: until stopped), INTERVAL seconds apart, with the volume
# offset in dB, to the unit's audio output; returns at once. Every start ends with exactly one
# "bgm_status_cmd PATTERN SCHEDULE": when the plays ran out, when stop_bgm.sh stopped it, or
# when it could not play.
here=$(dirname -- "$0")
. "$here/bgm_lib.sh"

if [ $# -ne 6 ] || ! bgm_is_uint "$5" || ! bgm_is_uint "$6"; then
    echo "usage: start_bgm.sh FILE OFFSET_DB PLAYCOUNT INTERVAL PATTERN SCHEDULE" >&2
    exit 2
fi

# One player at a time: one still running has ended now, and reports so.
sh "$here/stop_bgm.sh"

# The player outlives its caller: it keeps none of the caller's output open and logs to syslog.
if command -v setsid >/dev/null 2>&1; then
    # Its own process group, so that stop_bgm.sh can end the player and its pipeline together.
    setsid sh "$here/bgm_player.sh" "$@" </dev/null >/dev/null 2>&1 &
else
    sh "$here/bgm_player.sh" "$@" </dev/null >/dev/null 2>&1 &
fi
player=$!

# Return once the player has registered (the stop above removed any older registration), so
# that a stop right after this start finds it.
i=0
while [ $i -lt 100 ]; do
    bgm_read_pidfile && break
    bgm_alive "$player" || break
    sleep 0.02
    i=$((i + 1))
done
exit 0
