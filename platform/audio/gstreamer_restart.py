#!/usr/bin/env python3
"""gstreamer_restart.py CH ADDR PORT CODEC GAIN

Replaces the receive pipeline of channel CH only, with the given arguments; the other
channels' pipelines keep running. Same arguments as gstreamer_startup.py.
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gstreamer_startup  # noqa: E402

if __name__ == "__main__":
    sys.exit(gstreamer_startup.main(sys.argv[1:], "restart"))
