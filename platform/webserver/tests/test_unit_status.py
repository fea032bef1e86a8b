"""The status columns' words, as the console's status page and "unit status" both show them.

Run: /usr/bin/python3 -m unittest discover -s platform/webserver/tests
"""

import os
import subprocess
import sys
import unittest

WEB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, WEB_DIR)

import unit_status  # noqa: E402


class StatusWordsTest(unittest.TestCase):
    def test_words_of_each_column(self):
        cases = [
            (unit_status.playing, 0, "idle"),
            (unit_status.playing, "4", "multicast reception"),
            (unit_status.playing, 5, "multicast transmission"),
            (unit_status.playing, 10, "ONVIF monitoring (recording)"),
            (unit_status.playing, 11, "state 11"),
            (unit_status.playing, "x", "state x"),
            (unit_status.registration, 1, "not registered"),
            (unit_status.registration, "3", "registered"),
            (unit_status.registration, 4, "registration failed"),
            (unit_status.registration, 9, "state 9"),
            (unit_status.registration, "", "state "),
        ]
        for decode, value, want in cases:
            with self.subTest(decode=decode.__name__, value=value):
                self.assertEqual(decode(value), want)

    def test_the_command_line_gives_the_same_words(self):
        # What tools/unit runs for its status lines.
        out = subprocess.run([sys.executable, os.path.join(WEB_DIR, "unit_status.py"), "4", "3",
                              "2"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(out.splitlines(), [unit_status.playing(4), unit_status.registration(3),
                                            unit_status.registration(2)])
        bad = subprocess.run([sys.executable, os.path.join(WEB_DIR, "unit_status.py"), "4"],
                             capture_output=True, text=True)
        self.assertEqual(bad.returncode, 2)


if __name__ == "__main__":
    unittest.main()
