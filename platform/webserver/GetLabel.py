"""Labels under which every settings value is stored and exchanged.

The daemons fetch this table once at start-up (GetAllLabels) and address every
value by its label text; the settings modules build their schemas from the
same table, so a label is defined in one place only.
"""

_MULTICAST_KEYS = ["ACT", "BEEPSEL"] + [
    key + str(n) for n in range(1, 11) for key in ("EN", "IP", "PORT", "COD", "BEEP")
] + ["SRC%d" % n for n in range(1, 11)]

_AUDIO_KEYS = [
    "SP_MUTE", "SP_MAVOL", "SP_MAOFFSET", "SP_BUFTIME", "MIC_GAIN", "MIC_MUTE",
    "MIC_ECOCAN", "MIC_AGC", "AU_NOCAN", "AU_TABACK",
] + ["INPUT_VOL_MULTICAST%d" % n for n in range(1, 11)] + ["INPUT_VOL_ONVIF", "INPUT_VOL_SIP"]

_SIP_KEYS = [
    "ACT", "SERIP", "SERPORT", "SERIP_ALT", "SERPORT_ALT", "NO", "PASS", "CALLNO",
    "USERID", "CALLPASS", "AUTHID", "AUTHID_EN", "DISPLAYNAME", "REGISTEREXPIRY",
    "EXPROXY", "PROXYIP", "PROXYPORT", "EXREG", "REGIP", "REGPORT", "G711UON",
    "PRIG711U", "G711AON", "PRIG711A", "G722ON", "PRIG722", "G729ON", "PRIG729",
    "1644KON", "PRI1644", "CALPICK", "CALTONE", "RETONESOR", "RETONETIME",
    "RINGTIME", "TALKTIME", "TRTONE", "TRTONESOR", "DTMFACT", "DTMFTYPE",
    "DTMFPAY", "RTPTIMEOUT", "CALLERS",
]

# (screen, prefix, keys, labels that do not follow prefix + key in lower case)
_TABLE = (
    ("Schedule", "sch_", [
        "EVEACT", "EVENAME", "EVETERM", "SDATE", "EDATE", "EVEPERIOD", "EVEMON",
        "EVETUE", "EVEWED", "EVETHU", "EVEFRI", "EVESAT", "EVESUN", "EVESTIME",
        "EVEETIME", "PATTERN"], {}),
    ("Event", "eve_", ["CTLIN", "CTLIN2", "PA", "TALK", "ONVIF", "REALTIME"],
     {"ONVIF": "eve_outonvif"}),
    ("Media", "med_", ["SETNAME", "SETSEL"], {}),
    ("Pattern", "pat_", [
        "PATNAME", "PATOPTYPE", "AUD_ATT", "MEDTER", "MEDREP", "MEDSOR", "MEDIPADDR",
        "MEDTARGET", "MEDDELAY", "MEDTARIP", "MEDSIPMODE", "1ST_CALLPRI",
        "2ND_CALLPRI", "3RD_CALLPRI", "PLAYCOUNT", "INTERVAL", "OFFSETVOLUME",
        "COUT1_ENABLE"],
     {"PLAYCOUNT": "pat_medplaycount", "INTERVAL": "pat_medinterval",
      "OFFSETVOLUME": "pat_medoffst", "COUT1_ENABLE": "pat_medcout"}),
    ("Network", "net_", ["NAME", "ID", "IPADDR", "SUBNET", "DEFGATE"], {}),
    ("Priority", "pri_", ["TYPE"], {}),
    ("Audio", "", _AUDIO_KEYS, {}),
    ("SIP", "", _SIP_KEYS, {"REGISTEREXPIRY": "register_expiry"}),
    ("Onvif", "au_onvif", ["ACT", "MODE", "USER", "PASS"], {}),
    ("Multicast", "mul_", _MULTICAST_KEYS, {}),
    ("GPIO", "gpi_", [
        "INACT1", "INSIG1", "INSIG2", "INTRI", "INTRI2", "INDUR", "INDUR2",
        "OUTACT1", "OUTSIG1", "OUTTRI", "OUTDUR"], {}),
    ("User", "", ["USE_NAMEIN", "USE_OLDPASS", "ADM_NAMEIN", "ADM_OLDPASS"], {}),
    ("FaultDetection", "fau_", [
        "MICACT", "MICNOT", "MICADDR", "AMPACT", "AMPNOT", "AMPADDR", "MEMACT",
        "MEMNOT", "MEMADDR"], {}),
    ("Others", "oth_", ["TTYP", "TZONE", "TSET", "NTPURL", "LANG"], {}),
    ("Fleet", "flt_", ["ACT", "HOST", "PORT", "USER", "PASS", "TLS", "CAFILE", "PREFIX",
                       "INTERVAL", "CMD", "ZONES"], {}),
)

_LABELS = {
    screen: {key: odd.get(key, prefix + key.lower()) for key in keys}
    for screen, prefix, keys, odd in _TABLE
}


def default_labels(screen):
    """Key -> label of one screen, for the settings modules (do not modify)."""
    return _LABELS[screen]


def GetAllLabels():
    # A fresh copy: the caller owns what it gets back.
    return {screen: dict(labels) for screen, labels in _LABELS.items()}
