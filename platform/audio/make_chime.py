#!/usr/bin/env python3
"""make_chime.py OUT.wav -- writes the unit's attention chime: four rising notes."""
import math
import struct
import sys
import wave

RATE = 16000
NOTES_HZ = (523.25, 659.25, 783.99, 1046.50)
NOTE_S = 0.15


def samples():
    n = int(RATE * NOTE_S)
    for f in NOTES_HZ:
        for i in range(n):
            # A short attack and a decay per note, so the notes do not click.
            env = min(1.0, i / (0.005 * RATE)) * math.exp(-3.0 * i / n)
            yield int(0.5 * 32767 * env * math.sin(2 * math.pi * f * i / RATE))


def main(path):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", s) for s in samples()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
