#!/usr/bin/env python3
"""Write every Config_<Screen>.json with its factory defaults into OUTDIR.

Used by the build to stage the device's settings directory.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

MODULES = (
    "ConfigAudio", "ConfigEvent", "ConfigGPIO", "ConfigMedia", "ConfigMulticast",
    "ConfigNetwork", "ConfigOnvif", "ConfigOthers", "ConfigPattern",
    "ConfigPriority", "ConfigSIP", "ConfigUser", "ConfigFleet",
)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: %s OUTDIR\n" % os.path.basename(argv[0]))
        return 2
    outdir = argv[1]
    failed = [name for name in MODULES if not __import__(name).SCREEN.write_factory(outdir)]
    for name in failed:
        sys.stderr.write("cannot write %s settings into %s\n" % (name, outdir))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
