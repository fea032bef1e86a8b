"""Test-only label module: GetAllLabels answers PUBLISHED, or raises if RAISE is set."""

PUBLISHED = {}
RAISE = False


def GetAllLabels():
    if RAISE:
        raise RuntimeError("labels fail on purpose")
    return PUBLISHED
