"""SIP screen: server account, talk account, codecs, tones and time-outs."""

from _settings_store import (HOST, PORT, SIP_ID, SIP_PASSWORD, SWITCH, UINT, WORD,
                             flat_screen, ipv4, net_list, number, text)

OPTIONAL_IP = ipv4(empty=True)
CODEC_RANK = number(0, 5)          # place of the codec in the offer
SIP_TEXT = text(32, SIP_ID)
PASSWORD = text(32, SIP_PASSWORD)

SCREEN = flat_screen("SIP", [
    ("ACT", SWITCH, 0),
    ("SERIP", text(254, HOST), ""),
    ("SERPORT", PORT, 5060),
    ("SERIP_ALT", OPTIONAL_IP, ""),
    ("SERPORT_ALT", PORT, 5060),
    ("NO", WORD, 0),
    ("PASS", PASSWORD, ""),
    ("CALLNO", WORD, 0),
    ("USERID", SIP_TEXT, ""),
    ("CALLPASS", PASSWORD, ""),
    ("AUTHID", SIP_TEXT, ""),
    ("AUTHID_EN", SWITCH, 0),
    ("DISPLAYNAME", SIP_TEXT, ""),
    ("REGISTEREXPIRY", WORD, 3600),
    ("EXPROXY", SWITCH, 0),
    ("PROXYIP", OPTIONAL_IP, ""),
    ("PROXYPORT", PORT, 5060),
    ("EXREG", SWITCH, 0),
    ("REGIP", OPTIONAL_IP, ""),
    ("REGPORT", PORT, 5060),
    ("G711UON", SWITCH, 1),
    ("PRIG711U", CODEC_RANK, 1),
    ("G711AON", SWITCH, 1),
    ("PRIG711A", CODEC_RANK, 2),
    ("G722ON", SWITCH, 1),
    ("PRIG722", CODEC_RANK, 3),
    ("G729ON", SWITCH, 0),
    ("PRIG729", CODEC_RANK, 4),
    ("1644KON", SWITCH, 0),
    ("PRI1644", CODEC_RANK, 5),
    ("CALPICK", SWITCH, 0),
    ("CALTONE", SWITCH, 0),
    ("RETONESOR", WORD, 0),
    ("RETONETIME", WORD, 0),
    ("RINGTIME", WORD, 30),
    # Seconds; 0: no limit. Finite from the factory, so that no caller holds the one call
    # slot for ever.
    ("TALKTIME", UINT, 900),
    ("TRTONE", SWITCH, 0),
    ("TRTONESOR", WORD, 0),
    ("DTMFACT", SWITCH, 0),
    ("DTMFTYPE", WORD, 0),
    ("DTMFPAY", number(96, 127), 101),  # dynamic payload type of DTMF events
    ("RTPTIMEOUT", WORD, 30),
    # Addresses and networks whose direct calls (to the unit's address) are answered; absent
    # or empty: none. "0.0.0.0/0" takes calls from anyone.
    ("CALLERS", net_list(256), None),
])


def ReadJson_SIP(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_SIP(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
