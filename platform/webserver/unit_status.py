"""The words for the status columns of the unit's system information, one table for every
program that shows them (the console's status page and the developers' "unit status").

Run as "unit_status.py PLAYING CALLING_STATE BROADCAST_STATE": the three words, a line each.
"""
import sys

PLAYING = {
    0: "idle", 1: "SIP call", 2: "receiving call audio", 3: "sending call audio",
    4: "multicast reception", 5: "multicast transmission", 6: "stream background music",
    7: "external background music", 8: "internal background music",
    9: "ONVIF monitoring (talking)", 10: "ONVIF monitoring (recording)",
}
REGISTRATION = {0: "unknown", 1: "not registered", 2: "registering", 3: "registered",
                4: "registration failed"}


def _word(table, value):
    try:
        return table.get(int(value), "state %s" % value)
    except (TypeError, ValueError):
        return "state %s" % value


def playing(kind):
    """What the unit plays, for the status column; "state N" for a value not known here."""
    return _word(PLAYING, kind)


def registration(state):
    """A SIP account's registration, for its status column; "state N" when not known here."""
    return _word(REGISTRATION, state)


def main(argv):
    if len(argv) != 3:
        print("usage: unit_status.py PLAYING CALLING_STATE BROADCAST_STATE", file=sys.stderr)
        return 2
    print(playing(argv[0]))
    print(registration(argv[1]))
    print(registration(argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
