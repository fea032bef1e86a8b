"""Priority screen: the priority number of every source slot (lower wins).

Slots: 1 SIP, 2 ONVIF, 3..12 multicast channels 1..10, 12 + n pattern n;
113 ranks below everything. Factory ranking is slot k -> k.
"""

from _settings_store import number, numbered_screen

SLOTS = 113

SCREEN = numbered_screen("Priority", SLOTS, [
    ("TYPE", number(1, 113), lambda k: k),
])


def ReadJson_Priority(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_Priority(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
