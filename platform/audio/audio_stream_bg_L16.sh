#!/bin/sh
# audio_stream_bg_L16.sh MEDIA ADDR PORT
#
# Sends MEDIA as L16 mono 44.1 kHz (payload type 11) RTP to ADDR:PORT in the background; the sender's process id is
# the last line of /tmp/pid_send.txt.
here=$(dirname -- "$0")
. "$here/audio_lib.sh"
. "$here/audio_send_lib.sh"
audio_send "$1" "$2" "$3" "audio/x-raw,format=S16BE,rate=44100,channels=1" rtpL16pay pt=11
