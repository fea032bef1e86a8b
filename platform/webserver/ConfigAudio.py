"""Audio screen: speaker, microphone and per-source input volumes (dB)."""

from _settings_store import SWITCH, VOLUME_DB, WORD, flat_screen, number

SCREEN = flat_screen("Audio", [
    ("SP_MUTE", SWITCH, 0),
    # The amplifier level is SP_MAVOL - 121 + SP_MAOFFSET dB; below -60 it mutes.
    ("SP_MAVOL", number(0, 121), 101),
    ("SP_MAOFFSET", number(-60, 60), 0),
    ("SP_BUFTIME", WORD, 200),
    ("MIC_GAIN", WORD, 0),
    ("MIC_MUTE", SWITCH, 0),
    ("MIC_ECOCAN", SWITCH, 1),
    ("MIC_AGC", SWITCH, 0),
    ("AU_NOCAN", SWITCH, 0),
    ("AU_TABACK", SWITCH, 0),
] + [("INPUT_VOL_MULTICAST%d" % n, VOLUME_DB, 0) for n in range(1, 11)] + [
    ("INPUT_VOL_ONVIF", VOLUME_DB, 0),
    ("INPUT_VOL_SIP", VOLUME_DB, 0),
])


def ReadJson_Audio(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_Audio(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
