# Shared by play_wav.sh and the transmission scripts; sourced, never run.

AUDIO_CONF=/etc/qel/audio/output.conf

audio_log() {
    if command -v logger >/dev/null 2>&1; then
        logger -t audioshell -- "$*" 2>/dev/null || echo "audioshell: $*" >&2
    else
        echo "audioshell: $*" >&2
    fi
}

# Sets audio_output (alsa, file or null), audio_alsa_device and audio_file_dir from the
# unit's audio configuration. The file is parsed, never sourced.
audio_read_conf() {
    audio_output=auto
    audio_alsa_device=default
    audio_file_dir=/tmp/qel_audio
    if [ -r "$AUDIO_CONF" ]; then
        while IFS='=' read -r _k _v || [ -n "$_k" ]; do
            case $_k in
            OUTPUT) audio_output=$_v ;;
            ALSA_DEVICE) audio_alsa_device=$_v ;;
            FILE_DIR) audio_file_dir=$_v ;;
            esac
        done <"$AUDIO_CONF"
    fi
    # Both end up inside a pipeline description: only plain characters are let through.
    case $audio_alsa_device in
    '' | *[!A-Za-z0-9:,._=-]*) audio_alsa_device=default ;;
    esac
    case $audio_file_dir in
    /*[!A-Za-z0-9/._-]* | [!/]* | '' | *..*) audio_file_dir=/tmp/qel_audio ;;
    esac
    case $audio_output in
    alsa | file | null) ;;
    *)
        audio_output='file'
        for _d in /dev/snd/pcmC*D*p; do
            [ -e "$_d" ] && audio_output=alsa && break
        done
        ;;
    esac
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
