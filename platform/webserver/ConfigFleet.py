"""Fleet screen: the MQTT broker the unit reports to (address, port, account, TLS with a CA
file), the topic prefix, the status interval, the switch (factory off) and whether the unit takes
commands from the broker (factory off)."""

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
])


def ReadJson_Fleet(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_Fleet(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
