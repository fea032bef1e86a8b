"""The unit's small KEY=VALUE files, read one way by every Python program of the unit.

"output.conf" (the audio output) and the RTSP agent's "Rtsp.conf". Both are parsed, never run:
a line is KEY=VALUE split at its first "="; spaces, tabs and a carriage return around the key
and the value do not count; blank lines, "#" lines and lines without "=" are skipped; unknown
keys are ignored. In output.conf the last line of a key counts and a value that cannot be used
is the default; in Rtsp.conf, which only the agent writes, the last usable line counts.
"""
import os
import re

OUTPUT_CONF = "/etc/qel/audio/output.conf"
OUTPUT_DEFAULTS = {"OUTPUT": "auto", "ALSA_DEVICE": "default", "FILE_DIR": "/tmp/qel_audio"}

_PLAIN_DEVICE = re.compile(r"[A-Za-z0-9:,._=-]+")
_PLAIN_DIR = re.compile(r"/[A-Za-z0-9/._-]*")
_BLANK = " \t\r\n"


def read_pairs(path, keys, encoding="utf-8"):
    """[(key, value)] of the lines that set one of the keys, in file order; [] when the file
    cannot be read."""
    found = []
    try:
        # Lines end at "\n" only: a carriage return elsewhere is part of the value.
        with open(path, encoding=encoding, errors="replace", newline="\n") as f:
            for line in f:
                line = line.strip(_BLANK)
                if not line or line.startswith("#"):
                    continue
                key, sep, value = line.partition("=")
                key = key.strip(_BLANK)
                if sep and key in keys:
                    found.append((key, value.strip(_BLANK)))
    except OSError:
        pass
    return found


def plain_device(value):
    """An ALSA device name that can stand inside a pipeline description."""
    return bool(_PLAIN_DEVICE.fullmatch(value))


def plain_dir(value):
    """An absolute folder of plain characters that cannot climb out of itself with ".."."""
    return bool(_PLAIN_DIR.fullmatch(value)) and ".." not in value.split("/")


def has_playback(snd_dir="/dev/snd"):
    try:
        return any(n.startswith("pcmC") and n.endswith("p") for n in os.listdir(snd_dir))
    except OSError:
        return False


def read_output_conf(path=OUTPUT_CONF, snd_dir="/dev/snd"):
    """(output, alsa device, file dir); an OUTPUT other than alsa, file or null is settled by
    whether a playback device exists."""
    conf = dict(OUTPUT_DEFAULTS)
    conf.update(dict(read_pairs(path, OUTPUT_DEFAULTS)))
    if not plain_device(conf["ALSA_DEVICE"]):
        conf["ALSA_DEVICE"] = OUTPUT_DEFAULTS["ALSA_DEVICE"]
    if not plain_dir(conf["FILE_DIR"]):
        conf["FILE_DIR"] = OUTPUT_DEFAULTS["FILE_DIR"]
    output = conf["OUTPUT"]
    if output not in ("alsa", "file", "null"):
        output = "alsa" if has_playback(snd_dir) else "file"
    return output, conf["ALSA_DEVICE"], conf["FILE_DIR"]


def read_rtsp_conf(path):
    """(port, payload type) of the RTSP agent's file; a missing or odd value is the server's
    default, 554 and 0."""
    port, codec = 554, 0
    for key, value in read_pairs(path, ("PORT", "CODEC"), encoding="ascii"):
        if not value.isdigit() or len(value) > 5:
            continue
        if key == "PORT" and 1 <= int(value) <= 65535:
            port = int(value)
        elif key == "CODEC" and int(value) <= 127:
            codec = int(value)
    return port, codec
