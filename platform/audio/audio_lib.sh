# shellcheck shell=sh
# Shared by play_wav.sh and the transmission scripts; sourced, never run, from the folder
# the scripts were started from ($here).

# shellcheck disable=SC2154 # set by the sourcing script
. "$here/output_conf.sh"

audio_log() {
    if command -v logger >/dev/null 2>&1; then
        logger -t audioshell -- "$*" 2>/dev/null || echo "audioshell: $*" >&2
    else
        echo "audioshell: $*" >&2
    fi
}

# Sets audio_output (alsa, file or null), audio_alsa_device and audio_file_dir from the
# unit's audio configuration.
# shellcheck disable=SC2034 # read by the scripts that source this file
audio_read_conf() {
    output_conf_read audio_log
    audio_output=$out_output
    audio_alsa_device=$out_alsa_device
    audio_file_dir=$out_file_dir
}

# A plain dotted IPv4 address.
audio_is_ipv4() {
    case $1 in
    *[!0-9.]* | .* | *. | *..*) return 1 ;;
    esac
    _ifs=$IFS
    IFS=.
    # shellcheck disable=SC2086
    set -- $1
    IFS=$_ifs
    [ $# -eq 4 ] || return 1
    for _o in "$@"; do
        [ ${#_o} -le 3 ] && [ "$_o" -le 255 ] || return 1
    done
}

# A decimal port 1 ... 65535.
audio_is_port() {
    case $1 in '' | *[!0-9]*) return 1 ;; esac
    [ ${#1} -le 5 ] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ]
}

# audio_link_media PREFIX FILE: makes a private directory /tmp/PREFIX.XXXXXX holding a link
# "media" to FILE, so that no character of the file's own name (spaces, quotes, '!', a
# leading '-') is parsed as part of a pipeline. Sets audio_work and audio_media.
audio_link_media() {
    audio_work=$(mktemp -d "/tmp/$1.XXXXXX") || return 1
    case $2 in
    /*) _t=$2 ;;
    *) _t=$(pwd)/$2 ;;
    esac
    audio_media=$audio_work/media
    ln -s -- "$_t" "$audio_media"
}
