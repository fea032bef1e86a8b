"""Pattern screen: patterns 1..100, each one stored operation.

Operation type 0 marks an unused pattern; 1 plays a media set, 2 places a SIP
call, 3 switches the contact output.
"""

from _settings_store import (SIP_ID, SWITCH, VOLUME_DB, WORD, ipv4, number,
                             numbered_screen, parse_ipv4, text)

PATTERNS = 100
_TARGET_TEXT = text(32, SIP_ID)


def call_target(v):
    # Empty, an IPv4 address (direct call) or a user id called via the account.
    return v == "" or parse_ipv4(v) is not None or _TARGET_TEXT(v)


address = ipv4(empty=True)

SCREEN = numbered_screen("Pattern", PATTERNS, [
    ("PATNAME", text(16), ""),
    ("PATOPTYPE", number(0, 3), 0),
    ("AUD_ATT", VOLUME_DB, 0),
    ("MEDTER", number(0, 2), 1),       # 1 internal, 2 external media
    ("MEDREP", WORD, 0),
    ("MEDSOR", text(25), ""),          # media set name
    ("MEDIPADDR", address, ""),
    ("MEDTARGET", WORD, 0),
    ("MEDDELAY", WORD, 0),
    ("MEDTARIP", address, ""),
    ("MEDSIPMODE", WORD, 0),
    ("1ST_CALLPRI", call_target, ""),
    ("2ND_CALLPRI", call_target, ""),
    ("3RD_CALLPRI", call_target, ""),
    ("PLAYCOUNT", WORD, 1),
    ("INTERVAL", WORD, 0),
    ("OFFSETVOLUME", VOLUME_DB, 0),
    ("COUT1_ENABLE", SWITCH, 0),
])


def ReadJson_Pattern(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_Pattern(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
