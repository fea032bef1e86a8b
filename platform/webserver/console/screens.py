"""The settings screens as the console shows them: which labels a page holds, their captions,
and reading and saving them through the settings modules (ReadJson_/WriteJson_<Screen>)."""

import importlib
import threading

import GetLabel

# Screen -> (title, [(key, caption)]) for the flat screens.
_MULTICAST = [("ACT", "Multicast reception"), ("BEEPSEL", "Attention beep sound")] + [
    (key + str(n), "Channel %d %s" % (n, caption))
    for n in range(1, 11)
    for key, caption in (("EN", "enabled"), ("IP", "group address"), ("PORT", "UDP port"),
                         ("COD", "codec (RTP payload type)"), ("BEEP", "beep before audio"))
]

_AUDIO = [
    ("SP_MUTE", "Speaker mute"), ("SP_MAVOL", "Speaker maximum volume"),
    ("SP_MAOFFSET", "Speaker volume offset (dB)"), ("SP_BUFTIME", "Playback buffer (ms)"),
    ("MIC_GAIN", "Microphone gain"), ("MIC_MUTE", "Microphone mute"),
    ("MIC_ECOCAN", "Echo cancelling"), ("MIC_AGC", "Automatic gain control"),
    ("AU_NOCAN", "Noise cancelling"), ("AU_TABACK", "Talk-back"),
] + [("INPUT_VOL_MULTICAST%d" % n, "Input volume, multicast channel %d (dB)" % n)
     for n in range(1, 11)] + [("INPUT_VOL_ONVIF", "Input volume, ONVIF (dB)"),
                               ("INPUT_VOL_SIP", "Input volume, SIP (dB)")]

_SIP = [
    ("ACT", "SIP enabled"), ("SERIP", "SIP server"), ("SERPORT", "SIP server port"),
    ("SERIP_ALT", "Alternative server address"), ("SERPORT_ALT", "Alternative server port"),
    ("NO", "Broadcast account number"), ("PASS", "Broadcast account password"),
    ("CALLNO", "Talk account number"), ("USERID", "Talk account user ID"),
    ("CALLPASS", "Talk account password"), ("AUTHID", "Authentication ID"),
    ("AUTHID_EN", "Use the authentication ID"), ("DISPLAYNAME", "Display name"),
    ("REGISTEREXPIRY", "Registration expiry (s)"), ("EXPROXY", "Outbound proxy"),
    ("PROXYIP", "Proxy address"), ("PROXYPORT", "Proxy port"), ("EXREG", "Separate registrar"),
    ("REGIP", "Registrar address"), ("REGPORT", "Registrar port"),
    ("G711UON", "G.711 u-law"), ("PRIG711U", "G.711 u-law rank"),
    ("G711AON", "G.711 A-law"), ("PRIG711A", "G.711 A-law rank"),
    ("G722ON", "G.722"), ("PRIG722", "G.722 rank"), ("G729ON", "G.729"),
    ("PRIG729", "G.729 rank"), ("1644KON", "L16 44.1 kHz"), ("PRI1644", "L16 rank"),
    ("CALPICK", "Call pick-up"), ("CALTONE", "Call tone"), ("RETONESOR", "Ring-back tone source"),
    ("RETONETIME", "Ring-back tone time"), ("RINGTIME", "Ringing time (s)"),
    ("TALKTIME", "Longest call (s, 0 no limit)"), ("TRTONE", "Transfer tone"),
    ("TRTONESOR", "Transfer tone source"), ("DTMFACT", "DTMF"), ("DTMFTYPE", "DTMF kind"),
    ("DTMFPAY", "DTMF payload type"), ("RTPTIMEOUT", "RTP time-out (s)"),
]

FLAT = {
    "Audio": ("Audio", _AUDIO),
    "Event": ("Events", [("CTLIN", "Pattern of contact input 1"),
                         ("CTLIN2", "Pattern of contact input 2"),
                         ("PA", "Contact output during paging (0 off, 1 pulse, 2 while on)"),
                         ("TALK", "Contact output during calls"),
                         ("ONVIF", "Contact output during ONVIF audio"),
                         ("REALTIME", "Real-time event")]),
    "GPIO": ("Contact inputs and output", [
        ("INACT1", "Input 1 enabled"), ("INSIG1", "Input 1 signal"), ("INTRI", "Input 1 trigger"),
        ("INDUR", "Input 1 duration"), ("INSIG2", "Input 2 signal"),
        ("INTRI2", "Input 2 trigger"), ("INDUR2", "Input 2 duration"),
        ("OUTACT1", "Output enabled"), ("OUTSIG1", "Output signal"),
        ("OUTTRI", "Output trigger"), ("OUTDUR", "Output duration")]),
    "Multicast": ("Multicast", _MULTICAST),
    "Network": ("Network", [("NAME", "Unit name"), ("ID", "Unit ID"), ("IPADDR", "IP address"),
                            ("SUBNET", "Subnet mask"), ("DEFGATE", "Default gateway")]),
    "Onvif": ("ONVIF", [("ACT", "ONVIF audio"), ("MODE", "Mode"), ("USER", "User name"),
                        ("PASS", "Password")]),
    "Others": ("Others", [("TTYP", "Time setting"), ("TZONE", "Time zone"),
                          ("TSET", "Time"), ("NTPURL", "NTP server"), ("LANG", "Language")]),
    "SIP": ("SIP", _SIP),
    "Fleet": ("Fleet reporting", [
        ("ACT", "Report to the broker"), ("HOST", "Broker address"), ("PORT", "Broker port"),
        ("USER", "Client user name"), ("PASS", "Client password"), ("TLS", "TLS"),
        ("CAFILE", "CA file (absolute path)"), ("PREFIX", "Topic prefix"),
        ("INTERVAL", "Status at least every (s)"), ("CMD", "Take commands from the broker"),
        ("ZONES", "Zones for group commands (up to 8, comma-separated)")]),
    "User": ("Users", [("USE_NAMEIN", "User login name"), ("ADM_NAMEIN", "Administrator login name")]),
}

# Numbered screens: one item at a time.
_PATTERN = [
    ("PATNAME", "Name"), ("PATOPTYPE", "Operation (0 unused, 1 media, 2 SIP call, 3 contact output)"),
    ("AUD_ATT", "Attenuation (dB)"), ("MEDTER", "Media (1 internal, 2 external)"),
    ("MEDREP", "Repeat"), ("MEDSOR", "Media set"), ("MEDIPADDR", "Media address"),
    ("MEDTARGET", "Media target"), ("MEDDELAY", "Delay"), ("MEDTARIP", "Target address"),
    ("MEDSIPMODE", "SIP mode"), ("1ST_CALLPRI", "First call target"),
    ("2ND_CALLPRI", "Second call target"), ("3RD_CALLPRI", "Third call target"),
    ("PLAYCOUNT", "Play count"), ("INTERVAL", "Interval"), ("OFFSETVOLUME", "Volume offset (dB)"),
    ("COUT1_ENABLE", "Contact output"),
]
NUMBERED = {
    "Pattern": ("Patterns", 100, "Pattern"),
    "Media": ("Media sets", 20, "Media set"),
    "Priority": ("Priorities", None, None),
}
ORDER = ["Audio", "Event", "GPIO", "Media", "Multicast", "Network", "Onvif", "Others",
         "Pattern", "Priority", "SIP", "User", "Fleet"]
TITLES = {name: (FLAT.get(name) or NUMBERED.get(name))[0] for name in ORDER}

# Values never sent back to the browser; an empty field keeps the stored one.
SECRET_KEYS = {"SIP": {"PASS", "CALLPASS"}, "Onvif": {"PASS"}, "Fleet": {"PASS"}}
# Screens no running program takes on a notice: the unit's identity and addresses are the
# daemons' start arguments, and the arbiter reads the priorities only at start.
RESTART_SCREENS = {"Network", "Priority"}

# Names of the values of enumerations, by screen key.
_CONTACT_MODE = {0: "off", 1: "pulse", 2: "while on"}
CHOICES = {
    "COD": {0: "PCMU", 8: "PCMA", 9: "G.722", 10: "L16 44.1 kHz stereo", 11: "L16 44.1 kHz mono"},
    "PATOPTYPE": {0: "unused", 1: "play a media set", 2: "SIP call", 3: "contact output"},
    "MEDTER": {0: "none", 1: "internal", 2: "external"},
    "INSIG1": {1: "level", 2: "edge"}, "INSIG2": {1: "level", 2: "edge"},
    "OUTSIG1": {1: "level", 2: "pulse"},
    "INTRI": {1: "active high", 2: "active low"}, "INTRI2": {1: "active high", 2: "active low"},
    "OUTTRI": {1: "active high", 2: "active low"},
    "PA": _CONTACT_MODE, "TALK": _CONTACT_MODE, "ONVIF": _CONTACT_MODE,
}

_lock = threading.Lock()


def control(screen, label, key):
    """What input a field takes: {"kind": "switch" | "choice" | "number" | "ipv4" | "text",
    ...}, from the check the settings module applies to it (which stays the judge)."""
    field = _module(screen).SCREEN.fields.get(label)
    c = dict(getattr(field[0], "control", None) or {}) if field else {}
    kind = c.get("kind")
    # Per-channel keys carry the channel's number ("COD3").
    names = CHOICES.get(key) or CHOICES.get(key.rstrip("0123456789"))
    if names and kind in ("number", "choice"):
        values = c.get("values") or [v for v in sorted(names) if c["min"] <= v <= c["max"]]
        return {"kind": "choice", "options": [(v, names.get(v, str(v))) for v in values]}
    if kind == "number" and c["min"] == 0 and c["max"] == 1:
        return {"kind": "switch"}
    if kind == "choice":
        return {"kind": "choice", "options": [(v, str(v)) for v in c["values"]]}
    return c or {"kind": "text"}


def _labels(screen):
    # Labels as the settings modules publish them, so the console stores what daemons read.
    return GetLabel.GetAllLabels()[screen]


UNSET_PRIORITY = 113


def priority_caption(k):
    if k == 1:
        return "SIP"
    if k == 2:
        return "ONVIF"
    if 3 <= k <= 12:
        return "Multicast channel %d" % (k - 2)
    if k <= 112:
        return "Pattern %d" % (k - 12)
    return "Unset"


def fields(screen, item=None):
    """[(label, caption, key)] of one page."""
    labels = _labels(screen)
    if screen in FLAT:
        return [(labels[key], caption, key) for key, caption in FLAT[screen][1]]
    if screen == "Pattern":
        return [(labels[key] + str(item), caption, key) for key, caption in _PATTERN]
    if screen == "Media":
        out = [(labels["SETNAME"] + str(item), "Set name", "SETNAME")]
        out += [("%s%d_%d" % (labels["SETSEL"], item, j), "File %d" % j, "SETSEL")
                for j in range(1, 101)]
        return out
    if screen == "Priority":
        return [(labels["TYPE"] + str(k), priority_caption(k), "TYPE") for k in range(1, 113)]
    raise KeyError(screen)


def _module(screen):
    return importlib.import_module("Config" + screen)


def read(screen, labels):
    """(values, ng list) through ReadJson_<Screen>, or (None, []) when the read failed."""
    ng = []
    with _lock:
        result = getattr(_module(screen), "ReadJson_" + screen)(tuple(labels), ng)
    if not isinstance(result, dict):
        return None, ng
    return result, [x for x in ng if isinstance(x, str)]


def write(screen, values):
    """(ok, ng list) through WriteJson_<Screen>; only accepted values are stored."""
    ng = []
    with _lock:
        result = getattr(_module(screen), "WriteJson_" + screen)(dict(values), tuple(values), ng)
    return isinstance(result, dict), [x for x in ng if isinstance(x, str)]
