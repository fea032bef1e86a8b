"""Event screen: which pattern each contact input starts, and which sources
drive the contact output."""

from _settings_store import PATTERN_NO, WORD, flat_screen, number

# 2 switches the contact output on while that kind of source plays.
CONTACT_MODE = number(0, 2)

SCREEN = flat_screen("Event", [
    ("CTLIN", PATTERN_NO, 0),
    ("CTLIN2", PATTERN_NO, 0),
    ("PA", CONTACT_MODE, 0),
    ("TALK", CONTACT_MODE, 0),
    ("ONVIF", CONTACT_MODE, 0),
    ("REALTIME", WORD, 0),
])


def ReadJson_Event(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_Event(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
