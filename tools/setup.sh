#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and non-interactive.
set -euo pipefail

packages=(
    # build
    cmake make g++ clang libclang-rt-14-dev pkg-config
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    # embedded interpreter for the settings modules
    python3 python3-dev libpython3-dev
    # live capture in the port sniffer
    libpcap-dev
    # capture baseline of the sniffer benchmark
    tcpdump
    # the unit sandbox
    util-linux iproute2 procps
    # the README's examples: ping from the sandbox's peer
    iputils-ping
    # audio: background music and the media file checks
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good ffmpeg
    # background music on a unit with a sound card
    gstreamer1.0-alsa
    # multicast player: G.722 codec and the firewall that switches channels
    gstreamer1.0-libav iptables
    # the channels' pipeline host: GStreamer from Python
    python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0
    # the sandbox's syslog receiver on /dev/log (busybox syslogd)
    busybox
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
    echo "setup: all packages present"
    exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

# Another apt or dpkg (an unattended upgrade, a second set-up) may hold apt's locks: wait for
# it, up to SETUP_APT_LOCK_WAIT seconds (default 600) in all, then give up saying why.
lock_wait=${SETUP_APT_LOCK_WAIT:-600}
lock_poll=${SETUP_APT_LOCK_POLL:-5}
deadline=$((SECONDS + lock_wait))
log=$(mktemp)
trap 'rm -f -- "$log"' EXIT
apt_get() {
    local rc left
    while :; do
        left=$((deadline - SECONDS))
        ((left > 0)) || left=1
        rc=0
        "${sudo_cmd[@]}" apt-get -o "DPkg::Lock::Timeout=$left" "$@" 2>&1 | tee "$log" || rc=${PIPESTATUS[0]}
        ((rc == 0)) && return 0
        if ! grep -qE 'Could not get lock|Unable to acquire|Unable to lock|is another process using it' "$log"; then
            return "$rc"
        fi
        if ((SECONDS >= deadline)); then
            echo "setup: gave up after ${lock_wait} s: another apt or dpkg process still holds the lock" >&2
            return "$rc"
        fi
        echo "setup: another apt or dpkg process holds the lock; waiting (up to ${lock_wait} s in all)" >&2
        sleep "$lock_poll"
    done
}
apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
