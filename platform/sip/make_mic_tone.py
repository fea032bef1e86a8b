#!/usr/bin/env python3
"""make_mic_tone.py OUT.wav -- the stand-in microphone of the SIP calls in the sandbox:
two seconds of a 700 Hz tone, 8 kHz mono, 16 bits."""
import math
import struct
import sys
import wave

RATE = 8000
FREQ = 700.0
SECONDS = 2.0


def main():
    with wave.open(sys.argv[1], "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        n = int(RATE * SECONDS)
        w.writeframes(b"".join(
            struct.pack("<h", int(0.4 * 32767 * math.sin(2 * math.pi * FREQ * i / RATE)))
            for i in range(n)))


if __name__ == "__main__":
    main()
