"""Onvif screen: ONVIF audio switch, mode and account."""

from _settings_store import ASCII, SWITCH, WORD, flat_screen, text

SCREEN = flat_screen("Onvif", [
    ("ACT", SWITCH, 0),
    ("MODE", WORD, 0),
    ("USER", text(16, ASCII), ""),
    ("PASS", text(16, ASCII), ""),
])


def ReadJson_Onvif(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_Onvif(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
