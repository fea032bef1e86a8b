"""Multicast screen: reception switch, attention beep and ten channels.

Channels come up disabled so that a new unit plays nothing it was not set up
for; each already has its own group and port so enabling it is one switch.
SRC<n> lists the senders a channel accepts (addresses or networks); a file
without it, or an empty list, accepts any sender.
"""

from _settings_store import SWITCH, PORT, WORD, flat_screen, ipv4, net_list, one_of, text

# RTP payload types the player has a pipeline for.
CODEC = one_of(0, 8, 9, 10, 11)
GROUP = ipv4("multicast", empty=True)
_BEEP_NAME = text(256)
SENDERS = net_list(256)


def beep_selection(v):
    # The player's line reader looks the text ("Beep1") up in its sound table;
    # an integer written through the record interface is kept as well.
    if WORD(v):
        return True
    return _BEEP_NAME(v) and v.startswith("Beep") and v[4:].isdecimal() and v[4:].isascii()


SCREEN = flat_screen("Multicast", [
    ("ACT", SWITCH, 1),
    ("BEEPSEL", beep_selection, "Beep1"),
] + [
    field
    for n in range(1, 11)
    for field in (
        ("EN%d" % n, SWITCH, 0),
        ("IP%d" % n, GROUP, "239.0.1.%d" % n),
        ("PORT%d" % n, PORT, 5004 + 2 * (n - 1)),
        ("COD%d" % n, CODEC, 0),
        ("BEEP%d" % n, SWITCH, 0),
    )
] + [("SRC%d" % n, SENDERS, None) for n in range(1, 11)])


def ReadJson_Multicast(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_Multicast(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
