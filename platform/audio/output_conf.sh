# shellcheck shell=sh
# The unit's audio output settings, read the same way by every audio and BGM script;
# sourced, never run.

OUTPUT_CONF=/etc/qel/audio/output.conf
# Where a playback device shows when OUTPUT leaves the choice to the unit.
OUTPUT_SND_DIR=/dev/snd

# output_trim TEXT: TEXT without the spaces, tabs and carriage returns around it, in _oc_t.
_output_blank=$(printf ' \t\r')
# shellcheck disable=SC2295 # the blanks are a bracket expression of the pattern
output_trim() {
    _oc_t=$1
    _oc_t=${_oc_t#"${_oc_t%%[!$_output_blank]*}"}
    _oc_t=${_oc_t%"${_oc_t##*[!$_output_blank]}"}
}

# output_conf_read LOG_FUNCTION: sets out_output (alsa, file or null), out_alsa_device and
# out_file_dir from OUTPUT_CONF. The file is parsed, never sourced: KEY=VALUE split at the
# first "=", blanks around both dropped, "#" lines skipped, the last line of a key counting.
# A value that cannot be used is replaced by its default and reported through LOG_FUNCTION.
# shellcheck disable=SC2034 # read by the scripts that source this file
output_conf_read() {
    out_output=auto
    out_alsa_device=default
    out_file_dir=/tmp/qel_audio
    if [ -r "$OUTPUT_CONF" ]; then
        while IFS= read -r _oc_line || [ -n "$_oc_line" ]; do
            output_trim "$_oc_line"
            case $_oc_t in
            '#'*) continue ;;
            *=*) ;;
            *) continue ;;
            esac
            _oc_v=${_oc_t#*=}
            output_trim "${_oc_t%%=*}"
            _oc_k=$_oc_t
            output_trim "$_oc_v"
            case $_oc_k in
            OUTPUT) out_output=$_oc_t ;;
            ALSA_DEVICE) out_alsa_device=$_oc_t ;;
            FILE_DIR) out_file_dir=$_oc_t ;;
            esac
        done <"$OUTPUT_CONF"
    fi
    # Both end up inside a pipeline description: only plain characters are let through,
    # and the directory is absolute and cannot climb out of itself with "..".
    case $out_alsa_device in
    '' | *[!A-Za-z0-9:,._=-]*)
        "$1" "unusable ALSA_DEVICE, using default"
        out_alsa_device=default
        ;;
    esac
    case $out_file_dir in
    '' | [!/]* | *[!A-Za-z0-9/._-]* | */../* | */..)
        "$1" "unusable FILE_DIR, using /tmp/qel_audio"
        out_file_dir=/tmp/qel_audio
        ;;
    esac
    case $out_output in
    alsa | file | null) ;;
    *)
        [ "$out_output" = auto ] || "$1" "unknown OUTPUT '$out_output', using auto"
        out_output='file'
        for _d in "$OUTPUT_SND_DIR"/pcmC*D*p; do
            [ -e "$_d" ] && out_output=alsa && break
        done
        ;;
    esac
}

# output_private_dir DIR: makes DIR the unit's own folder (0700); fails when a link stands in
# its place or another account owns it, since whoever planted it could lead a capture anywhere.
output_private_dir() {
    mkdir -m 700 -- "$1" 2>/dev/null || true
    if [ ! -d "$1" ] || [ -L "$1" ] || [ ! -O "$1" ]; then
        return 1
    fi
    chmod 700 -- "$1"
}
