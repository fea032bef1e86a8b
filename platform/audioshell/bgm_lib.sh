# shellcheck shell=sh
# Shared by the background-music scripts; sourced, never run, from the folder the scripts
# were started from ($here).

# shellcheck disable=SC2154 # set by the sourcing script
. "$here/output_conf.sh"

# shellcheck disable=SC2034 # used by the scripts that source this file
BGM_APP_DIR=/home/root/QEL_R8KM/Application
# shellcheck disable=SC2034
BGM_STATUS_CMD=$BGM_APP_DIR/bgm_status_cmd
BGM_PID_FILE=/tmp/bgm_player.pid

bgm_log() {
    if command -v logger >/dev/null 2>&1; then
        logger -t bgm -- "$*" 2>/dev/null || echo "bgm: $*" >&2
    else
        echo "bgm: $*" >&2
    fi
}

# A decimal number of at most nine digits (no sign).
bgm_is_uint() {
    case $1 in '' | *[!0-9]*) return 1 ;; esac
    [ ${#1} -le 9 ]
}

# Start time of a process (field 22 of its stat), so that a recycled pid is not taken for ours.
bgm_starttime() {
    _s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    _s=${_s##*) }
    # shellcheck disable=SC2086
    set -- $_s
    [ $# -ge 20 ] || return 1
    echo "${20}"
}

# True while PID runs (a child that has ended but was not reaped yet does not count).
bgm_alive() {
    _s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    _s=${_s##*) }
    [ "${_s%% *}" != Z ]
}

# True while PID is still the process that started at START, whatever it runs now.
bgm_still_runs() {
    bgm_is_uint "$1" && bgm_is_uint "$2" && bgm_alive "$1" || return 1
    [ "$(bgm_starttime "$1")" = "$2" ]
}

# True while PID is still the player that started at START.
bgm_is_ours() {
    bgm_is_uint "$1" && bgm_is_uint "$2" || return 1
    [ "$(bgm_starttime "$1")" = "$2" ] || return 1
    case $(tr '\000' ' ' <"/proc/$1/cmdline" 2>/dev/null) in
    *bgm_player.sh*) return 0 ;;
    esac
    return 1
}

# Reads the pid file into bgm_pid bgm_start bgm_pattern bgm_schedule; false if there is no
# usable one.
bgm_read_pidfile() {
    [ -f "$BGM_PID_FILE" ] && [ ! -L "$BGM_PID_FILE" ] || return 1
    read -r bgm_pid bgm_start bgm_pattern bgm_schedule _rest <"$BGM_PID_FILE" || return 1
    bgm_is_uint "$bgm_pid" && bgm_is_uint "$bgm_start" &&
        bgm_is_uint "$bgm_pattern" && bgm_is_uint "$bgm_schedule"
}

# Replaces the pid file in one step; a link planted at its name is replaced, not followed.
bgm_write_pidfile() {
    _t=$(mktemp /tmp/bgm_player.pid.XXXXXX) || return 1
    if ! { echo "$1 $2 $3 $4" >"$_t" && mv -f -- "$_t" "$BGM_PID_FILE"; }; then
        rm -f -- "$_t"
        return 1
    fi
}

# Removes the pid file if it still names PID.
bgm_forget_pid() {
    if bgm_read_pidfile && [ "$bgm_pid" = "$1" ]; then
        rm -f -- "$BGM_PID_FILE"
    fi
}

# The arbiter runs start_bgm.sh in the background, so a stop can overtake a start that has not
# registered its player yet: wait (at most 2 s) until no start other than our caller is under
# way. The bracket keeps grep from finding its own command line.
bgm_wait_for_starts() {
    _i=0
    while [ $_i -lt 100 ]; do
        _busy=
        # shellcheck disable=SC2013 # /proc paths have no spaces
        for _f in $(grep -ls 'audioshell/start_bg[m][.]sh' /proc/[0-9]*/cmdline 2>/dev/null); do
            [ "$_f" = "/proc/$PPID/cmdline" ] || _busy=1
        done
        [ -n "$_busy" ] || return 0
        sleep 0.02
        _i=$((_i + 1))
    done
    return 0
}

# Sets bgm_output (alsa, file or null), bgm_alsa_device and bgm_file_dir from the unit's
# audio configuration.
# shellcheck disable=SC2034 # read by the scripts that source this file
bgm_read_conf() {
    output_conf_read bgm_log
    bgm_output=$out_output
    bgm_alsa_device=$out_alsa_device
    bgm_file_dir=$out_file_dir
}
