"""Onvif screen: ONVIF audio switch, mode and account."""

from _settings_store import ASCII, SWITCH, WORD, flat_screen, text

# The servers' account files put a ":" after the user name.
_USER_CHARS = ASCII - {":"}

SCREEN = flat_screen("Onvif", [
    ("ACT", SWITCH, 0),
    ("MODE", WORD, 0),
    ("USER", text(16, _USER_CHARS), ""),
    ("PASS", text(16, ASCII), ""),
])


def ReadJson_Onvif(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_Onvif(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
