#!/bin/sh
# audio_stream_bg_G722.sh MEDIA ADDR PORT
#
# Sends MEDIA as G.722 (payload type 9) RTP to ADDR:PORT in the background; the sender's process id is
# the last line of /tmp/pid_send.txt.
here=$(dirname -- "$0")
. "$here/audio_lib.sh"
. "$here/audio_send_lib.sh"
audio_send "$1" "$2" "$3" "audio/x-raw,rate=16000,channels=1" avenc_g722 ! rtpg722pay
