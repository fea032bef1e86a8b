"""Others screen: time source, time zone, NTP server and UI language."""

from _settings_store import ASCII, ASCII_NO_SPACE, WORD, flat_screen, text

SCREEN = flat_screen("Others", [
    ("TTYP", WORD, 0),
    ("TZONE", WORD, 0),
    ("TSET", text(9, ASCII), ""),
    ("NTPURL", text(257, ASCII_NO_SPACE), ""),
    ("LANG", WORD, 0),
])


def ReadJson_Others(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_Others(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
