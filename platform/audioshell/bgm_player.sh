#!/bin/sh
# bgm_player.sh FILE OFFSET_DB PLAYCOUNT INTERVAL PATTERN SCHEDULE
#
# The background half of start_bgm.sh; not meant to be run by hand. Plays with GStreamer to
# the output chosen in /etc/qel/audio/output.conf and reports its end once.
here=$(dirname -- "$0")
. "$here/bgm_lib.sh"

file=$1
offset=$2
count=$3
interval=$4
pattern=$5
schedule=$6

stopped=0
child=
child_sig=TERM
work=
stop_child() {
    [ -n "$child" ] && kill -"$child_sig" "$child" 2>/dev/null
}
trap 'stopped=1; stop_child' TERM INT HUP

bgm_write_pidfile $$ "$(bgm_starttime $$)" "$pattern" "$schedule"

# The report takes the player's place: whoever receives it finds the player script gone, and
# stop_bgm.sh, which waits for this process, returns after it was posted. The exit status
# ($1) is then the report's; nothing waits for the player's own.
finish() {
    [ -n "$work" ] && rm -rf -- "$work"
    bgm_forget_pid $$
    exec "$BGM_STATUS_CMD" "$pattern" "$schedule"
}

# Waits for $child; a trapped signal interrupts wait, so wait again until it is reaped.
wait_child() {
    while :; do
        wait "$child"
        _rc=$?
        kill -0 "$child" 2>/dev/null || break
    done
    child=
    return "$_rc"
}

if [ ! -f "$file" ] || [ ! -r "$file" ]; then
    bgm_log "cannot read the media file"
    finish 1
fi
if ! bgm_is_uint "$count" || ! bgm_is_uint "$interval"; then
    bgm_log "bad play count or interval: $count $interval"
    finish 1
fi
# dB to the linear factor of the volume element (at most 10).
gain=$(awk -v db="$offset" 'BEGIN {
    if (db !~ /^[+-]?[0-9]+(\.[0-9]*)?$/) exit 1
    g = exp(db * log(10) / 20); if (g > 10) g = 10
    printf "%.6f", g }') || {
    bgm_log "bad volume offset: $offset"
    finish 1
}

bgm_read_conf
if [ "$bgm_output" = file ] && ! output_private_dir "$bgm_file_dir"; then
    bgm_log "$bgm_file_dir is not the unit's own folder"
    finish 1
fi

# The media reaches GStreamer through a link of a plain name, so that no character of its own
# name (spaces, quotes, '!', a leading '-') is ever parsed as part of the pipeline.
work=$(mktemp -d /tmp/bgm.XXXXXX) || finish 1
case $file in
/*) target=$file ;;
*) target=$(pwd)/$file ;;
esac
ln -s -- "$target" "$work/media" || finish 1

play_once() {
    case $bgm_output in
    alsa) set -- alsasink "device=\"$bgm_alsa_device\"" ;;
    # Paced by the clock like a sound card would take it.
    file) set -- identity sync=true ! wavenc ! filesink "location=$1" ;;
    *) set -- fakesink sync=true ;;
    esac
    # With -e an interrupt ends the pipeline with end-of-stream, so what was played is written
    # out properly.
    exec gst-launch-1.0 -q -e filesrc "location=$work/media" ! decodebin ! audioconvert ! \
        audioresample ! volume "volume=$gain" ! "$@"
}

rc=0
n=0
while [ $stopped -eq 0 ]; do
    n=$((n + 1))
    # One WAV file per play.
    out=$bgm_file_dir/bgm-$pattern-$schedule-$(date +%Y%m%d%H%M%S)-$$-$n.wav
    play_once "$out" </dev/null &
    child=$!
    child_sig=INT
    [ $stopped -eq 0 ] || stop_child
    wait_child
    rc=$?
    [ $stopped -eq 0 ] || break
    if [ $rc -ne 0 ]; then
        bgm_log "playback failed ($rc)"
        [ "$bgm_output" != file ] || rm -f -- "$out"
        break
    fi
    [ "$count" -eq 0 ] || [ $n -lt "$count" ] || break
    if [ "$interval" -gt 0 ]; then
        sleep "$interval" &
        child=$!
        child_sig=TERM
        [ $stopped -eq 0 ] || stop_child
        wait_child
    fi
done
[ $stopped -eq 0 ] || rc=0
finish $rc
