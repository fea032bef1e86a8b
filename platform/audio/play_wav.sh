#!/bin/sh
# play_wav.sh FILE VOLUME
#
# Plays FILE once at the linear VOLUME to the output chosen in /etc/qel/audio/output.conf
# and returns when it has played.
here=$(dirname -- "$0")
. "$here/audio_lib.sh"

file=$1
volume=$2
if [ ! -f "$file" ] || [ ! -r "$file" ]; then
    audio_log "play_wav: cannot read the sound file"
    exit 1
fi
gain=$(awk -v v="$volume" 'BEGIN {
    if (v !~ /^[+]?[0-9]+(\.[0-9]*)?$/) exit 1
    if (v > 10) v = 10
    printf "%.6f", v }') || {
    audio_log "play_wav: bad volume: $volume"
    exit 1
}

audio_read_conf
case $audio_output in
alsa) set -- alsasink "device=$audio_alsa_device" ;;
file)
    output_private_dir "$audio_file_dir" || exit 1
    # Written in real time, as a sound card would take it.
    set -- identity sync=true ! wavenc ! filesink \
        "location=$audio_file_dir/beep-$(date +%Y%m%d%H%M%S)-$$.wav"
    ;;
*) set -- fakesink sync=true ;;
esac

audio_link_media qel_beep "$file" || exit 1
gst-launch-1.0 -q filesrc "location=$audio_media" ! decodebin ! audioconvert ! audioresample ! \
    volume "volume=$gain" ! audioconvert ! "$@" </dev/null
rc=$?
rm -rf -- "$audio_work"
exit $rc
