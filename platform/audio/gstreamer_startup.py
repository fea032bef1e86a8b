#!/usr/bin/env python3
"""gstreamer_startup.py CH ADDR PORT CODEC GAIN

Starts the receive pipeline of multicast channel CH (1 ... 10) in the background: the RTP
stream of group ADDR, UDP port PORT on eth1, decoded for payload type CODEC, scaled by the
linear GAIN and played to the unit's audio output. Returns once the pipeline plays. A
pipeline this script started earlier for the same channel is replaced.
"""
import ipaddress
import math
import os
import re
import signal
import subprocess
import sys
import time

CONF = "/etc/qel/audio/output.conf"
RUN_DIR = "/run/qel_mcast"
IFACE = "eth1"
READY_TEXT = b"Setting pipeline to PLAYING"
READY_TIMEOUT_S = 10.0
STOP_TIMEOUT_S = 2.0

# Payload type -> RTP caps fields and the depayloader/decoder elements.
CODECS = {
    0: ("PCMU", 8000, 1, ["rtppcmudepay", "!", "mulawdec"]),
    8: ("PCMA", 8000, 1, ["rtppcmadepay", "!", "alawdec"]),
    9: ("G722", 8000, 1, ["rtpg722depay", "!", "avdec_g722"]),
    10: ("L16", 44100, 2, ["rtpL16depay"]),
    11: ("L16", 44100, 1, ["rtpL16depay"]),
    96: ("L16", 44100, 1, ["rtpL16depay"]),
}

_PLAIN_DEVICE = re.compile(r"^[A-Za-z0-9:,._=-]+$")
_PLAIN_DIR = re.compile(r"^/[A-Za-z0-9/._-]*$")


def log(text):
    print("gstreamer: " + text, file=sys.stderr)


def read_output_conf(path=CONF):
    """(output, alsa_device, file_dir) from the unit's audio configuration; parsed, never run."""
    conf = {"OUTPUT": "auto", "ALSA_DEVICE": "default", "FILE_DIR": "/tmp/qel_audio"}
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                key, sep, value = line.strip().partition("=")
                if sep and key in conf:
                    conf[key] = value
    except OSError:
        pass
    # Both end up inside a pipeline description: only plain characters pass.
    if not _PLAIN_DEVICE.match(conf["ALSA_DEVICE"]):
        conf["ALSA_DEVICE"] = "default"
    if not _PLAIN_DIR.match(conf["FILE_DIR"]) or ".." in conf["FILE_DIR"].split("/"):
        conf["FILE_DIR"] = "/tmp/qel_audio"
    output = conf["OUTPUT"]
    if output not in ("alsa", "file", "null"):
        output = "file"
        if os.path.isdir("/dev/snd") and any(
            n.startswith("pcmC") and n.endswith("p") for n in os.listdir("/dev/snd")
        ):
            output = "alsa"
    return output, conf["ALSA_DEVICE"], conf["FILE_DIR"]


def parse_args(argv):
    """Checked arguments, or None: every one reaches the pipeline description."""
    if len(argv) != 5:
        return None
    try:
        ch = int(argv[0], 10)
        if not re.fullmatch(r"\d{1,3}(\.\d{1,3}){3}", argv[1]):
            return None
        addr = str(ipaddress.IPv4Address(argv[1]))
        port = int(argv[2], 10)
        codec = int(argv[3], 10)
        gain = float(argv[4])
    except ValueError:
        return None
    if not 1 <= ch <= 10 or not 1 <= port <= 65535 or codec not in CODECS:
        return None
    if not math.isfinite(gain) or gain < 0:
        return None
    return ch, addr, port, codec, min(gain, 10.0)


def marker(ch):
    return "name=qelmcastch%d" % ch


def pipeline(ch, addr, port, codec, gain, output):
    name, rate, channels, decode = CODECS[codec]
    caps = "application/x-rtp,media=audio,clock-rate=%d,encoding-name=%s,channels=%d,payload=%d" % (
        rate, name, channels, codec)
    out_kind, device, file_dir = output
    if out_kind == "alsa":
        sink = ["alsasink", "device=" + device]
    elif out_kind == "file":
        # One capture per channel, what a loudspeaker would have played; unbuffered, so
        # what was heard is on disk at once.
        sink = ["audioconvert", "!", "audio/x-raw,format=S16LE", "!", "wavenc", "!",
                "filesink", "buffer-mode=unbuffered",
                "location=%s/mcast-ch%d.wav" % (file_dir, ch)]
    else:
        sink = ["fakesink", "sync=true"]
    return (["gst-launch-1.0", "-e", "udpsrc", marker(ch), "address=" + addr, "port=%d" % port,
             "multicast-iface=" + IFACE, "auto-multicast=true", "caps=" + caps, "!",
             "rtpjitterbuffer", "latency=100", "!"] + decode +
            ["!", "audioconvert", "!", "audioresample", "!", "volume", "volume=%f" % gain, "!"]
            + sink)


def proc_start_time(pid):
    """Start time (field 22) and state of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read().decode(errors="replace")
    except OSError:
        return None
    fields = stat[stat.rfind(")") + 2:].split()
    if len(fields) < 20:
        return None
    return fields[19], fields[0]


def running_as(pid, start, ch):
    """True while pid is still the pipeline of channel ch that started at `start`."""
    st = proc_start_time(pid)
    if st is None or st[0] != start or st[1] in ("Z", "X"):
        return False
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return False
    return marker(ch).encode() in args


def pid_file(ch):
    return os.path.join(RUN_DIR, "ch%d.pid" % ch)


def stop_channel(ch):
    """Ends the pipeline this script started for channel ch, if it still runs."""
    try:
        with open(pid_file(ch), encoding="ascii") as f:
            pid_text, start = f.read().split()[:2]
        pid = int(pid_text)
    except (OSError, ValueError):
        return
    if pid > 1 and running_as(pid, start, ch):
        # An interrupt ends it with end-of-stream, so the capture is closed properly.
        for sig, wait_s in ((signal.SIGINT, STOP_TIMEOUT_S), (signal.SIGKILL, 1.0)):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                break
            deadline = time.monotonic() + wait_s
            while time.monotonic() < deadline and running_as(pid, start, ch):
                time.sleep(0.02)
            if not running_as(pid, start, ch):
                break
    try:
        os.unlink(pid_file(ch))
    except OSError:
        pass


def start_channel(args):
    ch, addr, port, codec, gain = args
    output = read_output_conf()
    os.makedirs(RUN_DIR, mode=0o700, exist_ok=True)
    if output[0] == "file":
        os.makedirs(output[2], exist_ok=True)
    stop_channel(ch)
    log_path = os.path.join(RUN_DIR, "ch%d.log" % ch)
    with open(log_path, "wb") as log_file:
        child = subprocess.Popen(pipeline(ch, addr, port, codec, gain, output),
                                 stdin=subprocess.DEVNULL, stdout=log_file,
                                 stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.monotonic() + READY_TIMEOUT_S
    while True:
        if child.poll() is not None:
            log("channel %d pipeline ended at start (%d)" % (ch, child.returncode))
            return 1
        with open(log_path, "rb") as f:
            if READY_TEXT in f.read():
                break
        if time.monotonic() > deadline:
            log("channel %d pipeline did not start" % ch)
            child.kill()
            child.wait()
            return 1
        time.sleep(0.02)
    st = proc_start_time(child.pid)
    tmp = pid_file(ch) + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write("%d %s\n" % (child.pid, st[0] if st else "0"))
    os.replace(tmp, pid_file(ch))
    return 0


def main(argv, what="startup"):
    args = parse_args(argv)
    if args is None:
        log("%s: refused arguments %r" % (what, argv))
        return 2
    return start_channel(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
