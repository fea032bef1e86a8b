"""The inputs the console offers for each field, from the real settings modules' checks, and
the multicast channels as a table.

Run: /usr/bin/python3 -m unittest discover -s platform/webserver/tests
"""

import os
import re
import sys
import unittest

WEB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, WEB_DIR)

from console import pages, screens  # noqa: E402


def control(screen, key, item=None):
    labels = screens._labels(screen)
    label = labels[key] + ("" if item is None else str(item))
    return screens.control(screen, label, key)


class ControlsTest(unittest.TestCase):
    def test_each_field_gets_the_input_its_check_calls_for(self):
        cases = [
            ("Multicast", "EN1", None, {"kind": "switch"}),
            ("Multicast", "COD3", None, {"kind": "choice", "options": [
                (0, "PCMU"), (8, "PCMA"), (9, "G.722"), (10, "L16 44.1 kHz stereo"),
                (11, "L16 44.1 kHz mono")]}),
            ("Multicast", "PORT2", None, {"kind": "number", "min": 0, "max": 65535}),
            ("Multicast", "IP4", None, {"kind": "ipv4", "class": "multicast", "empty": True}),
            ("Pattern", "PATOPTYPE", 5, {"kind": "choice", "options": [
                (0, "unused"), (1, "play a media set"), (2, "SIP call"), (3, "contact output")]}),
            ("Pattern", "PATNAME", 5, {"kind": "text", "maxlength": 15}),
            ("Priority", "TYPE", 7, {"kind": "number", "min": 1, "max": 113}),
            ("GPIO", "INSIG1", None, {"kind": "choice", "options": [(1, "level"), (2, "edge")]}),
            ("Event", "PA", None, {"kind": "choice", "options": [
                (0, "off"), (1, "pulse"), (2, "while on")]}),
        ]
        for screen, key, item, want in cases:
            self.assertEqual(control(screen, key, item), want, (screen, key))

    def test_inputs_carry_their_limits_and_a_stored_value_outside_them_stays_editable(self):
        def row(key, value, ctl):
            return {"label": "x_" + key, "caption": key, "value": value, "key": key,
                    "secret": False, "ng": False, "control": ctl}
        sw = pages.field_input(row("EN1", 1, {"kind": "switch"}))
        self.assertIn('type="hidden" name="x_EN1" value="0"', sw)
        self.assertIn("checked", sw)
        num = pages.field_input(row("PORT1", 5004, {"kind": "number", "min": 0, "max": 65535}))
        self.assertIn('min="0" max="65535"', num)
        # A value the choice does not list (a damaged file) is shown as text, not lost.
        odd = pages.field_input(row("COD1", 7, {"kind": "choice", "options": [(0, "PCMU")]}))
        self.assertNotIn("<select", odd)
        self.assertIn('value="7"', odd)
        ip = pages.field_input(row("IP1", "239.0.1.1", {"kind": "ipv4", "class": "multicast",
                                                        "empty": True}))
        pattern = re.search(r'pattern="([^"]+)"', ip).group(1)
        for text, ok in (("239.0.1.1", True), ("224.0.0.0", True), ("10.0.0.1", False),
                         ("239.256.1.1", False), ("239.1.1", False)):
            self.assertEqual(re.fullmatch(pattern, text) is not None, ok, text)

    def test_channels_are_rows_and_unknown_per_channel_fields_become_columns(self):
        rows = []
        for n in range(1, 11):
            for key in ("EN", "IP", "PORT", "COD", "BEEP", "ALLOW"):
                rows.append({"label": "mul_%s%d" % (key.lower(), n), "key": "%s%d" % (key, n),
                             "caption": "Channel %d allowed senders" % n if key == "ALLOW"
                             else key, "value": 0, "secret": False, "ng": False,
                             "control": {"kind": "number", "min": 0, "max": 1 << 16}})
        rows.append({"label": "mul_act", "key": "ACT", "caption": "Reception", "value": 1,
                     "secret": False, "ng": False, "control": {"kind": "switch"}})
        html, rest = pages.channel_table(rows)
        self.assertEqual([r["key"] for r in rest], ["ACT"])
        self.assertEqual(html.count('<tr id="ch-row-'), 10)
        self.assertIn('id="col-ALLOW">allowed senders<', html)
        self.assertIn('id="f-mul_allow10"', html)


if __name__ == "__main__":
    unittest.main()
