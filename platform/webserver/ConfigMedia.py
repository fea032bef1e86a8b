"""Media screen: named media sets of up to 100 file selections each.

A selection that was never set has no entry at all (it is left out of a read),
because the daemons take every text they get as a file to play.
"""

import GetLabel
from _settings_store import Screen, text

SETS = 20
SELECTIONS = 100

_labels = GetLabel.default_labels("Media")
_NAME = text(25)
_FILE = text(256)


def _fields():
    for k in range(1, SETS + 1):
        yield _labels["SETNAME"] + str(k), _NAME, ""
        for j in range(1, SELECTIONS + 1):
            yield "%s%d_%d" % (_labels["SETSEL"], k, j), _FILE, None


SCREEN = Screen("Media", _fields())


def ReadJson_Media(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_Media(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
