"""The unit's KEY=VALUE files read by the one Python reader: the audio output file against the
table of cases every reader of it runs, and the RTSP agent's file.

Run: /usr/bin/python3 -m unittest discover -s platform/webserver/tests
"""

import os
import sys
import tempfile
import unittest

WEB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, WEB_DIR)
CASES = os.path.join(WEB_DIR, "..", "..", "tests", "data", "output_conf_cases.tsv")

import unit_conf  # noqa: E402

_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\"}


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in _ESCAPES:
            out.append(_ESCAPES[text[i + 1]])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def output_cases():
    with open(CASES, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                yield line.split("\t")


class OutputConfTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.snd = {k: os.path.join(self.tmp.name, k) for k in ("card", "nocard")}
        for d in self.snd.values():
            os.mkdir(d)
        # A capture device alone does not count.
        open(os.path.join(self.snd["nocard"], "pcmC0D0c"), "w").close()
        open(os.path.join(self.snd["card"], "pcmC0D0p"), "w").close()

    def test_the_shared_cases(self):
        cases = list(output_cases())
        self.assertTrue(cases)
        for name, card, text, output, device, file_dir in cases:
            with self.subTest(name):
                path = os.path.join(self.tmp.name, "output.conf")
                if os.path.exists(path):
                    os.unlink(path)
                if text != "(none)":
                    with open(path, "w", encoding="utf-8", newline="") as f:
                        f.write(unescape(text))
                self.assertEqual(unit_conf.read_output_conf(path, self.snd[card]),
                                 (output, device, file_dir))

    def test_each_program_reads_it_through_this_module(self):
        # gstreamer_host checks the values it is sent with the same rule, in its own copy.
        for value, ok in (("/tmp/a..b", True), ("/tmp/../etc", False), ("/tmp/..", False),
                          ("tmp", False), ("/", True)):
            self.assertEqual(unit_conf.plain_dir(value), ok, value)
        for value, ok in (("hw:0,0", True), ("", False), ("a b", False), ("$(id)", False)):
            self.assertEqual(unit_conf.plain_device(value), ok, value)


class RtspConfTest(unittest.TestCase):
    def test_port_and_payload_type(self):
        cases = [
            (None, (554, 0)),
            ("PORT=8554\nCODEC=96\n", (8554, 96)),
            ("PORT=8554\r\nCODEC=8\r\n", (8554, 8)),
            (" PORT = 10554 \n", (10554, 0)),
            ("PORT=0\nCODEC=128\n", (554, 0)),
            ("PORT=65536\n", (554, 0)),
            ("PORT=123456\n", (554, 0)),
            ("PORT=-1\nCODEC=x\n", (554, 0)),
            # Only the agent writes the file: the last usable line counts.
            ("PORT=8554\nPORT=abc\nCODEC=9\nCODEC=\n", (8554, 9)),
            ("#PORT=1\nPORT\nport=2\n", (554, 0)),
            ("PORT=\u00b2\n", (554, 0)),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "Rtsp.conf")
            for text, want in cases:
                with self.subTest(text):
                    if os.path.exists(path):
                        os.unlink(path)
                    if text is not None:
                        with open(path, "w", encoding="utf-8", newline="") as f:
                            f.write(text)
                    self.assertEqual(unit_conf.read_rtsp_conf(path), want)


if __name__ == "__main__":
    unittest.main()
