"""Fleet screen: the MQTT broker the unit reports to (address, port, account, TLS with a CA
file), the topic prefix, the status interval, the switch (factory off), whether the unit takes
commands from the broker (factory off) and the zones it takes them for as well (factory none)."""

from _settings_store import ASCII, ASCII_NO_SPACE, HOST, SWITCH, flat_screen, number, text

# A prefix is a plain topic path: no wildcards, no empty levels at either end.
_TOPIC = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_/")


def _prefix(v):
    ok = text(65, _TOPIC, 1)(v)
    return ok and not v.startswith("/") and not v.endswith("/") and "//" not in v


_prefix.control = {"kind": "text", "maxlength": 64}


def _ca_file(v):
    # An absolute path or nothing: the reporter opens it, the unit's folder is not implied.
    return text(257, ASCII_NO_SPACE)(v) and (v == "" or v.startswith("/"))


_ca_file.control = {"kind": "text", "maxlength": 256}

# A zone name is one topic level of <prefix>/zone/<name>/command: nothing that would widen it
# (+ #), split it (/) or garble it; the reporter applies the same rule again.
ZONES_MAX = 8
ZONE_NAME_MAX = 32
_ZONE_NAME = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_")


def _zones(v):
    if not text(264, _ZONE_NAME | {",", " "})(v):
        return False
    if v.strip(" ") == "":
        return v == ""
    names = [n.strip(" ") for n in v.split(",")]
    return (len(names) <= ZONES_MAX and len(set(names)) == len(names)
            and all(1 <= len(n) <= ZONE_NAME_MAX and " " not in n for n in names))


_zones.control = {"kind": "text", "maxlength": 263}

SCREEN = flat_screen("Fleet", [
    ("ACT", SWITCH, 0),
    ("HOST", text(257, HOST), ""),
    ("PORT", number(1, 0xFFFF), 1883),
    ("USER", text(65, ASCII), ""),
    ("PASS", text(65, ASCII), ""),
    ("TLS", SWITCH, 0),
    ("CAFILE", _ca_file, ""),
    ("PREFIX", _prefix, "building"),
    ("INTERVAL", number(1, 3600), 60),
    ("CMD", SWITCH, 0),
    ("ZONES", _zones, ""),
])


def ReadJson_Fleet(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_Fleet(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
