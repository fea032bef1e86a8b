#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and non-interactive.
#   tools/setup.sh         the native build, tests and sandbox
#   tools/setup.sh --arm   also the armhf cross build and running its programs under qemu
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
    # CI gates: shell scripts and C++ formatting
    shellcheck clang-format
    # web console: its browser tests, and the host's way in to the sandbox's HTTPS port;
    # openssl makes the console's certificate at the first start
    chromium socat openssl
    # SIP agent: the SIP stack, and the peers of its tests (registrar, scripted calls, phone)
    liblinphone-dev kamailio sip-tester baresip-core
    # RTSP/ONVIF audio: streamd on gst-rtsp-server through python3-gi, nvtd restarted with
    # killall, the tests' back-channel client built against GStreamer; the channels' pipeline
    # host, built against GStreamer's core
    python3-gi gir1.2-gst-rtsp-server-1.0 psmisc libgstreamer1.0-dev
    libgstreamer-plugins-base1.0-dev
    # nvtd's request parsing and logins under generated requests
    python3-hypothesis
    # the fleet benchmark's floor: GStreamer from Python
    gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0
    # the sandbox's syslog receiver on /dev/log (busybox syslogd)
    busybox
    # the fleet reporter's MQTT client, and the broker and clients of its tests
    libmosquitto-dev mosquitto mosquitto-clients
    # the certificates of the reporter's TLS test
    openssl
    # tools/fleet's network faults: loss and partitions (nftables), delay and jitter (this
    # kernel has no netem: a vde hub and wirefilter between two taps)
    nftables vde-switch vde-wirefilter
)

# The armhf cross build: Debian's cross compilers and qemu-user to run the target's programs.
# qemu-user-static registers qemu-arm with binfmt_misc (qemu-user-binfmt would conflict).
arm_host_packages=(
    g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf
    qemu-user qemu-user-static binfmt-support
)
# Libraries of the target the build links, installed as :armhf. A daemon that links a new
# library adds its -dev package here as well as to the list above.
arm_target_packages=(
    # arm-linux-gnueabihf-pkg-config, which the toolchain asks for the target's libraries
    pkgconf
    libpython3-dev libpython3.11-stdlib
    libpcap-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libmosquitto-dev
    # the channels' pipeline host: GStreamer's core, its base classes and network metadata
    libgstreamer1.0-dev
)

arm=0
case ${1:-} in
    "") ;;
    --arm) arm=1 ;;
    *)
        echo "usage: tools/setup.sh [--arm]" >&2
        exit 2
        ;;
esac

# The console's browser tests drive Debian's chromium with playwright-core from npm (no
# browser download); the ONVIF tests use npm's ONVIF client library. Machines without
# Node.js get Debian's.
command -v npm >/dev/null || packages+=(nodejs npm)
tests_dir=$(cd "$(dirname "$0")/../tests" && pwd)
npm_deps() {
    local dir stamp
    for dir in "$tests_dir/web_console" "$tests_dir/onvif"; do
        stamp=$dir/node_modules/.package-lock.json
        if [[ ! -f $stamp || $dir/package-lock.json -nt $stamp ]]; then
            (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
        fi
    done
}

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
want=("${packages[@]}")
if ((arm)); then
    if [[ $(dpkg --print-architecture) != amd64 && $(dpkg --print-architecture) != arm64 ]]; then
        echo "setup: the armhf cross build needs an amd64 or arm64 Debian host, not $(dpkg --print-architecture)" >&2
        exit 1
    fi
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        echo "setup: adding the armhf architecture to dpkg"
        "${sudo_cmd[@]}" dpkg --add-architecture armhf
        need_update=1
    fi
    want+=("${arm_host_packages[@]}")
    for p in "${arm_target_packages[@]}"; do want+=("$p:armhf"); done
fi

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)) && [[ -z ${need_update:-} ]]; then
    echo "setup: all packages present"
else
    apt_get update -q
    # --no-remove: an :armhf package that cannot sit beside the host's (not Multi-Arch: same)
    # would otherwise replace the host's and break the native build.
    if ((${#missing[@]})) &&
        ! apt_get install -y -q --no-install-recommends --no-remove "${missing[@]}"; then
        echo "setup: could not install: ${missing[*]}" >&2
        if ((arm)); then
            echo "setup: an :armhf package must be in Debian's armhf archive and co-installable" \
                "with the host's (Multi-Arch: same)" >&2
        fi
        exit 1
    fi
fi
npm_deps
# The account the console, nvtd and streamd drop to once their ports are bound, and the group
# that may post to the daemons' inboxes (the sandbox makes both in its own /etc when absent).
if ! getent group qelpost >/dev/null; then
    "${sudo_cmd[@]}" groupadd --system qelpost
fi
if ! getent passwd qelweb >/dev/null; then
    "${sudo_cmd[@]}" useradd --system --user-group --no-create-home --no-log-init \
        --home-dir /nonexistent --shell /usr/sbin/nologin qelweb
fi
((arm)) || exit 0

# Let the kernel run ARM programs through qemu, so the sandbox can exec them directly.
binfmt=/proc/sys/fs/binfmt_misc
if [[ ! -e $binfmt/status ]]; then
    if ! "${sudo_cmd[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null; then
        echo "setup: cannot mount binfmt_misc on $binfmt (a container without the privilege?);" >&2
        echo "setup: ARM programs cannot run here: mount it on the host, then run this again" >&2
        exit 1
    fi
fi
if [[ ! -e $binfmt/qemu-arm ]]; then
    "${sudo_cmd[@]}" update-binfmts --import qemu-arm >/dev/null 2>&1 || true
fi
"${sudo_cmd[@]}" update-binfmts --enable qemu-arm >/dev/null 2>&1 || true
if ! grep -qx enabled "$binfmt/qemu-arm" 2>/dev/null; then
    echo "setup: qemu-arm is not enabled in binfmt_misc; ARM programs cannot run directly" >&2
    exit 1
fi
echo "setup: armhf cross build ready; qemu-arm runs ARM programs"
