#!/usr/bin/env python3
"""gstreamer_startup.py CH ADDR PORT CODEC GAIN

Starts the receive pipeline of multicast channel CH (1 ... 10) in the background: the RTP
stream of group ADDR, UDP port PORT on eth1, decoded for payload type CODEC, scaled by the
linear GAIN and played to the unit's audio output. Returns once the pipeline plays. The
pipelines of all channels run in one host process (gstreamer_host), started by the first
request; the pipeline of the same channel started earlier is replaced.
"""
import ipaddress
import math
import os
import re
import sys

# The unit's file readers are installed with the web server's modules.
WEB_DIR = os.environ.get("QEL_WEB_DIR", "/home/root/QEL_R8KM/Webserver")
if WEB_DIR not in sys.path:
    sys.path.append(WEB_DIR)
from unit_conf import read_output_conf  # noqa: E402
RUN_DIR = "/run/qel_mcast"
HOST_SOCKET = RUN_DIR + "/host.sock"
# GStreamer's plugin registry, written when the image is built.
REGISTRY = "/etc/qel/audio/gst-registry.bin"
IFACE = "eth1"
READY_TIMEOUT_S = 10.0

# Payload type -> RTP caps fields and the depayloader/decoder elements.
CODECS = {
    0: ("PCMU", 8000, 1, ["rtppcmudepay", "!", "mulawdec"]),
    8: ("PCMA", 8000, 1, ["rtppcmadepay", "!", "alawdec"]),
    9: ("G722", 8000, 1, ["rtpg722depay", "!", "avdec_g722"]),
    10: ("L16", 44100, 2, ["rtpL16depay"]),
    11: ("L16", 44100, 1, ["rtpL16depay"]),
    96: ("L16", 44100, 1, ["rtpL16depay"]),
}


def log(text):
    print("gstreamer: " + text, file=sys.stderr)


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


def capture_path(file_dir, ch):
    return "%s/mcast-ch%d.wav" % (file_dir, ch)


def private_dir(path):
    """Makes `path` the unit's own folder (0700) or says why it is not: None when it is, else
    the reason. A folder that another account owns, or a link in its place, is refused:
    whoever planted it could lead a capture anywhere."""
    import stat
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    except OSError as e:
        return "cannot be made: %s" % e.strerror
    try:
        st = os.lstat(path)
    except OSError as e:
        return "cannot be read: %s" % e.strerror
    if stat.S_ISLNK(st.st_mode) or not stat.S_ISDIR(st.st_mode):
        return "is not a folder"
    if st.st_uid != os.geteuid():
        return "belongs to another account"
    if st.st_mode & 0o077:
        os.chmod(path, 0o700, follow_symlinks=False)
    return None


def open_capture(path):
    """A new capture file, never through a link planted in its place; the descriptor, or
    None."""
    try:
        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                       0o600)
    except OSError:
        return None


def pipeline(ch, addr, port, codec, gain, output, capture_fd=None):
    name, rate, channels, decode = CODECS[codec]
    caps = "application/x-rtp,media=audio,clock-rate=%d,encoding-name=%s,channels=%d,payload=%d" % (
        rate, name, channels, codec)
    out_kind, device, file_dir = output
    if out_kind == "alsa":
        sink = ["alsasink", "device=" + device]
    elif out_kind == "file":
        # One capture per channel, what a loudspeaker would have played; unbuffered, so
        # what was heard is on disk at once.
        # Written through a descriptor opened without following links (open_capture).
        target = (["fdsink", "fd=%d" % capture_fd] if capture_fd is not None else
                  ["filesink", "buffer-mode=unbuffered", "location=%s" % capture_path(file_dir, ch)])
        sink = ["audioconvert", "!", "audio/x-raw,format=S16LE", "!", "wavenc", "!"] + target
    else:
        sink = ["fakesink", "sync=true"]
    # Packets stamped by the kernel as they came, not when the source's thread got a core:
    # units hearing one page then schedule its first sample alike.
    return (["gst-launch-1.0", "-e", "udpsrc", marker(ch), "address=" + addr, "port=%d" % port,
             "multicast-iface=" + IFACE, "auto-multicast=true", "socket-timestamp=realtime",
             "caps=" + caps, "!",
             "rtpjitterbuffer", "latency=100", "!"] + decode +
            ["!", "audioconvert", "!", "audioresample", "!", "volume", "volume=%f" % gain, "!"]
            + sink)


# ELF machine numbers of the architectures os.uname() names.
ELF_MACHINES = {"x86_64": 62, "aarch64": 183, "armv7l": 40, "armv8l": 40, "armv6l": 40,
                "i686": 3, "i386": 3}


def runs_natively(program):
    """Whether `program` is an ELF program of this machine's architecture (an unknown
    architecture counts as its own)."""
    try:
        with open(program, "rb") as f:
            head = f.read(20)
    except OSError:
        return False
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return False
    want = ELF_MACHINES.get(os.uname().machine)
    return want is None or int.from_bytes(head[18:20], "little") == want


def host_command():
    """The pipeline host's command: the unit's own program; or, for a device image run under
    emulation (no GStreamer plugins of the image's architecture here), the interpreted host
    that such an image carries beside it, on this machine's GStreamer."""
    here = os.path.dirname(os.path.abspath(__file__))
    program = os.path.join(here, "gstreamer_host")
    script = os.path.join(here, "gstreamer_host.py")
    if os.path.exists(script) and not runs_natively(program):
        return [sys.executable, script]
    return [program]


def request(text):
    """Sends one request to the pipeline host, starting the host first if none serves; the
    host's answer, or None."""
    import fcntl
    import socket
    import subprocess

    def ask():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        try:
            s.settimeout(READY_TIMEOUT_S)
            s.connect(HOST_SOCKET)
            s.sendall(text.encode("ascii"))
            return s.recv(64).decode("ascii", "replace").strip()
        finally:
            s.close()

    try:
        return ask()
    except (FileNotFoundError, ConnectionRefusedError):
        pass
    except OSError as e:
        log("pipeline host: %s" % e)
        return None
    os.makedirs(RUN_DIR, mode=0o700, exist_ok=True)
    # Starters running side by side start one host between them.
    with open(os.path.join(RUN_DIR, "host.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            return ask()
        except (FileNotFoundError, ConnectionRefusedError):
            pass
        command = host_command()
        with open(os.path.join(RUN_DIR, "host.log"), "ab") as log_file:
            try:
                child = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=log_file,
                                         start_new_session=True)
            except OSError as e:
                log("pipeline host %s did not start: %s" % (command[-1], e.strerror))
                return None
        ready = child.stdout.readline()
        child.stdout.close()
        if ready.strip() != b"ready":
            log("pipeline host did not start")
            return None
    try:
        return ask()
    except OSError as e:
        log("pipeline host: %s" % e)
        return None


def start_channel(args):
    ch, addr, port, codec, gain = args
    out_kind, device, file_dir = read_output_conf()
    answer = request("start %d %s %d %d %f %s %s %s" % (ch, addr, port, codec, gain, out_kind,
                                                       device, file_dir))
    if answer != "ok":
        log("channel %d pipeline did not start" % ch)
        return 1
    return 0


def main(argv, what="startup"):
    args = parse_args(argv)
    if args is None:
        log("%s: refused arguments %r" % (what, argv))
        return 2
    return start_channel(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
