"""The console's own logic: accounts, lock-out, sessions, and that every settings page is
built from labels the settings modules really store.

Run: /usr/bin/python3 -m unittest discover -s platform/webserver/tests
"""

import json
import os
import stat
import sys
import tempfile
import unittest
from unittest import mock

WEB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, WEB_DIR)

from console import auth, maintenance, pages, screens, server, unit  # noqa: E402


class Clock:
    def __init__(self):
        self.t = 1000.0

    def __call__(self):
        return self.t


class AccountsTest(unittest.TestCase):
    def test_hash_file_and_checks(self):
        with tempfile.TemporaryDirectory() as d:
            creds = auth.Credentials(os.path.join(d, "sub", "accounts.json"))
            self.assertFalse(creds.has_any())
            self.assertFalse(creds.verify("admin", "anything"))
            creds.set("admin", "Correct-horse-1")
            creds.set("user", "Other-pass-22")
            self.assertTrue(creds.verify("admin", "Correct-horse-1"))
            self.assertFalse(creds.verify("admin", "Correct-horse-2"))
            self.assertFalse(creds.verify("user", "Correct-horse-1"))
            path = os.path.join(d, "sub", "accounts.json")
            text = open(path, encoding="utf-8").read()
            self.assertNotIn("Correct-horse-1", text)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            stored = json.loads(text)
            # Salted: the same password twice gives two different records.
            creds.set("user", "Correct-horse-1")
            again = json.loads(open(path, encoding="utf-8").read())
            self.assertNotEqual(again["user"]["hash"], stored["admin"]["hash"])
            self.assertNotEqual(again["user"]["salt"], stored["admin"]["salt"])

    def test_password_rules(self):
        for pw, ok in (("1234567", False), ("12345678", True), ("x" * 128, True),
                       ("x" * 129, False), ("tab\there1", False), (None, False)):
            self.assertEqual(auth.password_problem(pw) is None, ok, pw)

    def test_lockout_after_repeated_failures(self):
        clock = Clock()
        lock = auth.Lockout(3, 60, clock)
        lock.failed("admin")
        lock.failed("admin")
        self.assertEqual(lock.wait_left("admin"), 0)
        lock.failed("admin")
        self.assertAlmostEqual(lock.wait_left("admin"), 60)
        self.assertEqual(lock.wait_left("user"), 0)        # per name
        clock.t += 59
        self.assertAlmostEqual(lock.wait_left("admin"), 1)
        clock.t += 1.5
        self.assertEqual(lock.wait_left("admin"), 0)
        # A success clears the count: two more failures do not lock.
        lock.failed("admin")
        lock.succeeded("admin")
        lock.failed("admin")
        lock.failed("admin")
        self.assertEqual(lock.wait_left("admin"), 0)

    def test_sessions_expire_and_tokens_are_their_own(self):
        clock = Clock()
        sessions = auth.Sessions(idle_seconds=100, clock=clock)
        a, b = sessions.new("admin"), sessions.new("user")
        sa, sb = sessions.get(a), sessions.get(b)
        self.assertTrue(auth.Sessions.token_ok(sa, sa["csrf"]))
        self.assertFalse(auth.Sessions.token_ok(sa, sb["csrf"]))
        self.assertFalse(auth.Sessions.token_ok(sa, None))
        self.assertFalse(auth.Sessions.token_ok(None, sa["csrf"]))
        clock.t += 99
        self.assertIsNotNone(sessions.get(a))    # use keeps it alive
        clock.t += 99
        self.assertIsNotNone(sessions.get(a))
        self.assertIsNone(sessions.get(b))       # idle too long
        sessions.drop(a)
        self.assertIsNone(sessions.get(a))

    def test_anonymous_sessions_are_bounded(self):
        clock = Clock()
        sessions = auth.Sessions(idle_seconds=100, clock=clock, limit=10)
        admin = sessions.new("admin")
        for _ in range(50):
            clock.t += 0.01
            sessions.new()
        self.assertLessEqual(len(sessions._by_id), 10)
        self.assertIsNotNone(sessions.get(admin))   # a logged-in session is never pushed out


class PagesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.env = mock.patch.dict(os.environ, {"QEL_CONFIG_DIR": self.dir.name})
        self.env.start()

    def tearDown(self):
        self.env.stop()
        self.dir.cleanup()

    def test_every_page_shows_stored_labels(self):
        session = {"role": "admin", "csrf": "t"}
        console = server.Console(self.dir.name, os.path.join(self.dir.name, "work"), None)
        for screen in screens.ORDER:
            item = 3 if screen in ("Pattern", "Media") else None
            rows, values = console.page_rows(screen, item)
            labels = [r["label"] for r in rows]
            self.assertEqual(len(labels), len(set(labels)), screen)
            # A label the module does not know would be refused on every save.
            ng = []
            mod = __import__("Config" + screen)
            getattr(mod, "ReadJson_" + screen)(tuple(labels), ng)
            self.assertEqual(ng, [], screen)
            html = pages.settings(session, screen, item, rows, [], "")
            for r in rows:
                self.assertIn('id="f-%s"' % r["label"], html)
                self.assertTrue(r["caption"], r["label"])

    def test_save_keeps_secrets_and_types(self):
        # No unit here: the library and the bridges are missing, and the page says so.
        nowhere = os.path.join(self.dir.name, "no-app")
        console = server.Console(self.dir.name, os.path.join(self.dir.name, "work"), None,
                                 bus=unit.NotifyBus(os.path.join(nowhere, "libNotifyBus.so")),
                                 bridges=unit.Bridges(os.path.join(self.dir.name, "work"),
                                                      app_dir=nowhere))
        labels = screens._labels("Onvif")
        notes, ng, _ = console.save("Onvif", None, {labels["PASS"]: "Secret-1",
                                                    labels["ACT"]: "1"})
        self.assertEqual(ng, set())
        self.assertEqual([ok for ok, _ in notes], [True, False, False])
        self.assertIn("libNotifyBus not available", notes[1][1])
        self.assertIn("web_rtsp_cmd SETTINGDATA 554 0: could not run", notes[2][1])
        values, _ = screens.read("Onvif", [labels["PASS"], labels["ACT"]])
        self.assertEqual(values[labels["ACT"]], 1)
        # An empty password field keeps the stored password; the page never shows it.
        console.save("Onvif", None, {labels["PASS"]: "", labels["ACT"]: "0"})
        values, _ = screens.read("Onvif", [labels["PASS"], labels["ACT"]])
        self.assertEqual(values[labels["PASS"]], "Secret-1")
        rows, _ = console.page_rows("Onvif", None)
        html = pages.settings({"role": "admin", "csrf": "t"}, "Onvif", None, rows, [], "")
        self.assertNotIn("Secret-1", html)
        # Text in a number field is refused by the module, not stored, and shown back.
        notes, ng, submitted = console.save("Onvif", None, {labels["MODE"]: "two"})
        self.assertEqual(ng, {labels["MODE"]})
        self.assertEqual(submitted[labels["MODE"]], "two")
        self.assertEqual(notes, [(False, "Refused, not stored: %s" % labels["MODE"])])

    def test_fleet_screen_saves_without_a_notice_and_keeps_its_password(self):
        console = server.Console(self.dir.name, os.path.join(self.dir.name, "work"), None)
        labels = screens._labels("Fleet")
        notes, ng, _ = console.save("Fleet", None, {labels["ACT"]: "1",
                                                    labels["HOST"]: "broker.example.org",
                                                    labels["PASS"]: "Fleet-Secret"})
        self.assertEqual(ng, set())
        # No program takes a notice for it: the reporter watches the screen's file.
        self.assertEqual(notes[-1], (True, "Fleet reporting: applies at once"))
        rows, _ = console.page_rows("Fleet", None)
        html = pages.settings({"role": "admin", "csrf": "t"}, "Fleet", None, rows, [], "")
        self.assertNotIn("Fleet-Secret", html)
        self.assertNotIn(labels["PASS"], maintenance.backup({})["screens"]["Fleet"])
        values, _ = screens.read("Fleet", [labels["PASS"], labels["ACT"]])
        self.assertEqual(values, {labels["PASS"]: "Fleet-Secret", labels["ACT"]: 1})


if __name__ == "__main__":
    unittest.main()
