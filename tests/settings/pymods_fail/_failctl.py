"""Test-only stand-ins for the settings modules, for answers the real ones never give.

Every ReadJson_/WriteJson_ function of the Config<Screen> modules here answers
RESULT.get(screen) (None unless a test set something else), after appending
NG.get(screen) to the NG list; a screen in RAISE raises instead.
"""

RESULT = {}
NG = {}
RAISE = set()


def reset():
    RESULT.clear()
    NG.clear()
    RAISE.clear()


def answer(screen, nglist):
    nglist.extend(NG.get(screen, ()))
    if screen in RAISE:
        raise RuntimeError("%s fails on purpose" % screen)
    return RESULT.get(screen)
