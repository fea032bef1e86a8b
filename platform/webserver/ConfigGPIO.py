"""GPIO screen: contact inputs 1 and 2 and the contact output."""

from _settings_store import SWITCH, WORD, flat_screen, one_of

SIGNAL = one_of(1, 2)    # inputs: 1 level, 2 edge; output: 1 level, 2 pulse
TRIGGER = one_of(1, 2)   # 1 active high, 2 active low

SCREEN = flat_screen("GPIO", [
    ("INACT1", SWITCH, 1),
    ("INSIG1", SIGNAL, 2),
    ("INTRI", TRIGGER, 1),
    ("INDUR", WORD, 0),
    ("INSIG2", SIGNAL, 2),
    ("INTRI2", TRIGGER, 1),
    ("INDUR2", WORD, 0),
    ("OUTACT1", SWITCH, 1),
    ("OUTSIG1", SIGNAL, 1),
    ("OUTTRI", TRIGGER, 1),
    ("OUTDUR", WORD, 0),
])


def ReadJson_GPIO(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_GPIO(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
