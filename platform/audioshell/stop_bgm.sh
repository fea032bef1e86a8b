#!/bin/sh
# stop_bgm.sh: stops the background music started by start_bgm.sh, if it still plays, and
# returns once its end has been reported.
here=$(dirname -- "$0")
. "$here/bgm_lib.sh"

bgm_wait_for_starts
bgm_read_pidfile || exit 0
if ! bgm_is_ours "$bgm_pid" "$bgm_start"; then
    # Left by a player that is gone: the pid may belong to someone else by now.
    rm -f -- "$BGM_PID_FILE"
    exit 0
fi

kill -TERM "$bgm_pid" 2>/dev/null
# Until the process is gone: the player's end report runs in its place.
i=0
while bgm_still_runs "$bgm_pid" "$bgm_start" && [ $i -lt 250 ]; do
    sleep 0.02
    i=$((i + 1))
done

if bgm_is_ours "$bgm_pid" "$bgm_start"; then
    # It did not end within 5 s: end it with its pipeline and report in its place.
    bgm_log "player $bgm_pid did not stop, killing it"
    kill -KILL "-$bgm_pid" 2>/dev/null || kill -KILL "$bgm_pid" 2>/dev/null
    rm -f -- "$BGM_PID_FILE"
    "$BGM_STATUS_CMD" "$bgm_pattern" "$bgm_schedule"
fi
exit 0
