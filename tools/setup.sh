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
    # audio: background music and the media file checks
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good ffmpeg
    # background music on a unit with a sound card
    gstreamer1.0-alsa
    # multicast player: G.722 codec and the firewall that switches channels
    gstreamer1.0-libav iptables
    # SIP agent: the SIP stack, and the peers of its tests (registrar, scripted calls, phone)
    liblinphone-dev kamailio sip-tester baresip-core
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
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
