# shellcheck shell=sh
# The body of the transmission scripts; sourced after audio_lib.sh, never run.
#   audio_send MEDIA ADDR PORT RAWCAPS ENCODER...
# starts a sender of MEDIA to ADDR:PORT in the background and writes its process id as the
# last line of /tmp/pid_send.txt.
# shellcheck disable=SC2154 # audio_media is set by audio_link_media of audio_lib.sh
SEND_PID_FILE=/tmp/pid_send.txt

audio_send() {
    _media=$1 _addr=$2 _port=$3 _caps=$4
    shift 4
    if [ ! -f "$_media" ] || [ ! -r "$_media" ]; then
        audio_log "send: cannot read the media file"
        return 1
    fi
    audio_is_ipv4 "$_addr" || { audio_log "send: bad address"; return 1; }
    audio_is_port "$_port" || { audio_log "send: bad port"; return 1; }
    # Links of senders started before are no longer needed: they opened their files.
    for _d in /tmp/qel_send.*; do
        [ -d "$_d" ] && [ ! -L "$_d" ] && [ -O "$_d" ] && rm -rf -- "$_d"
    done
    audio_link_media qel_send "$_media" || return 1
    gst-launch-1.0 -q filesrc "location=$audio_media" ! decodebin ! audioconvert ! \
        audioresample ! "$_caps" ! "$@" ! udpsink "host=$_addr" "port=$_port" \
        </dev/null >/dev/null 2>&1 &
    _pid=$!
    # Replaced in one step; a link planted at the name is replaced, not followed.
    _t=$(mktemp /tmp/pid_send.txt.XXXXXX) || return 1
    if ! { echo "$_pid" >"$_t" && mv -f -- "$_t" "$SEND_PID_FILE"; }; then
        rm -f -- "$_t"
        return 1
    fi
}
