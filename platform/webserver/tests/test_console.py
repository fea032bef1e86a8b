"""The console's own logic: accounts, lock-out, sessions, and that every settings page is
built from labels the settings modules really store.

Run: /usr/bin/python3 -m unittest discover -s platform/webserver/tests
"""

import json
import os
import hashlib
import socket
import stat
import sys
import tempfile
import threading
import unittest
from unittest import mock

WEB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, WEB_DIR)

from console import auth, maintenance, pages, screens, server, transport, unit  # noqa: E402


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

    def test_lockout_after_repeated_attempts(self):
        clock = Clock()
        lock = auth.Lockout(3, 60, clock)
        here, there = "192.168.10.1", "192.168.10.2"
        self.assertEqual(lock.begin("admin", here), 0)
        self.assertEqual(lock.begin("admin", here), 0)
        self.assertEqual(lock.wait_left("admin", here), 0)
        self.assertEqual(lock.begin("admin", here), 0)      # the third is still tried
        self.assertAlmostEqual(lock.wait_left("admin", here), 60)
        self.assertAlmostEqual(lock.begin("admin", here), 60)
        self.assertEqual(lock.wait_left("user", here), 0)        # per name
        self.assertEqual(lock.wait_left("admin", there), 0)      # and per client address
        clock.t += 59
        self.assertAlmostEqual(lock.wait_left("admin", here), 1)
        clock.t += 1.5
        self.assertEqual(lock.wait_left("admin", here), 0)
        # A success clears the count: two more attempts do not lock.
        lock.begin("admin", here)
        lock.succeeded("admin", here)
        lock.begin("admin", here)
        lock.begin("admin", here)
        self.assertEqual(lock.wait_left("admin", here), 0)

    def test_lockout_counts_every_name_from_one_address(self):
        clock = Clock()
        lock = auth.Lockout(3, 60, clock, address_limit=5)
        # Spraying one guess at many names still meets the address's own count.
        waits = [lock.begin("name%d" % i, "10.0.0.9") for i in range(6)]
        self.assertEqual(waits[:5], [0] * 5)
        self.assertGreater(waits[5], 0)
        self.assertEqual(lock.wait_left("admin", "10.0.0.8"), 0)
        # Right passwords do not add up: a host that logs in often is never locked out.
        for _ in range(20):
            self.assertEqual(lock.begin("admin", "10.0.0.7"), 0)
            lock.succeeded("admin", "10.0.0.7")

    def test_lockout_table_is_bounded_and_keeps_locks(self):
        clock = Clock()
        lock = auth.Lockout(1, 60, clock, address_limit=1, size=10)
        for i in range(5):
            lock.begin("admin", "10.0.0.%d" % i)      # each locks its two keys at once
        # Full of locks: a new client is refused rather than a lock forgotten.
        self.assertGreater(lock.begin("admin", "10.0.1.1"), 0)
        self.assertLessEqual(len(lock._keys), 10)
        for i in range(5):
            self.assertGreater(lock.wait_left("admin", "10.0.0.%d" % i), 0)
        clock.t += 61
        self.assertEqual(lock.begin("admin", "10.0.1.1"), 0)

    def test_parallel_guesses_meet_the_lockout(self):
        # Many guesses sent at once: each is counted before its hash, so no more than the
        # limit are checked, and never more than two hashes at a time.
        lock = auth.Lockout(5, 60)
        with tempfile.TemporaryDirectory() as d:
            creds = auth.Credentials(os.path.join(d, "accounts.json"))
            creds.set("admin", "Correct-horse-1")
            busy = [0, 0]
            guard = threading.Lock()
            real = hashlib.scrypt

            def counting(*a, **k):
                with guard:
                    busy[0] += 1
                    busy[1] = max(busy[1], busy[0])
                try:
                    return real(*a, **k)
                finally:
                    with guard:
                        busy[0] -= 1
            checked = []

            def guess(i):
                if lock.begin("admin", "10.0.0.1") == 0:
                    checked.append(creds.verify("admin", "guess-%d-wrong" % i))
            with mock.patch.object(auth.hashlib, "scrypt", counting):
                threads = [threading.Thread(target=guess, args=(i,)) for i in range(40)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            self.assertEqual(len(checked), 5)
            self.assertLessEqual(busy[1], 2)

    def test_only_a_missing_file_is_unclaimed(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "accounts.json")
            creds = auth.Credentials(path)
            self.assertFalse(creds.has_any())
            def write(text):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            cases = (("damaged", lambda: write("{not json")),
                     ("a folder", lambda: os.mkdir(path)),
                     ("not records", lambda: write('{"admin": 3}')))
            for what, make in cases:
                make()
                with self.subTest(what):
                    self.assertRaises(auth.AccountsUnreadable, creds.has_any)
                    self.assertRaises(auth.AccountsUnreadable, creds.verify, "admin", "x" * 8)
                    self.assertRaises(auth.AccountsUnreadable, creds.claim, "admin", "x" * 8)
                    self.assertRaises(auth.AccountsUnreadable, creds.set, "user", "x" * 8)
                if os.path.isdir(path):
                    os.rmdir(path)
                else:
                    os.unlink(path)
            # No descriptors left: the open fails, and that is no unclaimed unit either.
            creds.set("admin", "Correct-horse-1")
            with mock.patch("builtins.open", side_effect=OSError(24, "Too many open files")):
                self.assertRaises(auth.AccountsUnreadable, creds.has_any)

    def test_one_claim_wins(self):
        with tempfile.TemporaryDirectory() as d:
            creds = auth.Credentials(os.path.join(d, "accounts.json"))
            results = []
            threads = [threading.Thread(target=lambda i=i: results.append(
                creds.claim("admin", "Claimer-number-%d" % i))) for i in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(sorted(results), [False, False, False, True])
            winner = [i for i in range(4) if creds.verify("admin", "Claimer-number-%d" % i)]
            self.assertEqual(len(winner), 1)

    def test_setup_code(self):
        with tempfile.TemporaryDirectory() as d:
            code = auth.SetupCode(os.path.join(d, "sub", "code"))
            self.assertFalse(code.matches(""))            # none made yet
            shown = code.make()
            path = os.path.join(d, "sub", "code")
            with open(path, encoding="ascii") as f:
                self.assertEqual(f.read().strip(), shown)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            for given, ok in ((shown, True), (shown.lower(), True),
                              (shown.replace("-", " "), True), (shown[:-1], False),
                              (shown[:-1] + ("A" if shown[-1] != "A" else "B"), False),
                              ("", False), (None, False), ("\u00e9" * 10, False)):
                self.assertEqual(code.matches(given), ok, given)
            self.assertNotEqual(auth.SetupCode(os.path.join(d, "other")).make(), shown)
            code.spend()
            self.assertFalse(code.matches(shown))
            self.assertFalse(os.path.exists(path))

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

    def test_sessions_have_an_absolute_lifetime_and_end_by_account(self):
        clock = Clock()
        sessions = auth.Sessions(idle_seconds=100, clock=clock, lifetime_seconds=250)
        a, a2, u = sessions.new("admin"), sessions.new("admin"), sessions.new("user")
        self.assertEqual(sessions.drop_role("admin", keep=a), 1)
        self.assertIsNone(sessions.get(a2))
        self.assertIsNotNone(sessions.get(u))
        for _ in range(2):
            clock.t += 99
            self.assertIsNotNone(sessions.get(a))
        clock.t += 99                             # busy all along, but too old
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


class HostCheckTest(unittest.TestCase):
    def test_only_the_units_names_and_addresses(self):
        hosts = transport.HostCheck(names=["PA-Unit.Site."], addresses=lambda: {"192.168.10.50"})
        me = socket.gethostname()
        cases = (
            ("192.168.10.50", None, True), ("192.168.10.50:443", None, True),
            ("10.1.2.3:8443", "10.1.2.3", True),        # the address the client reached
            ("127.0.0.1:8443", None, True), ("[::1]:443", None, True), ("localhost", None, True),
            (me, None, True), (me + ".local", None, True), ("pa-unit.site", None, True),
            ("pa-unit.site.", None, True), ("PA-UNIT.SITE:443", None, True),
            ("192.168.10.51", None, False), ("10.1.2.3", "10.1.2.4", False),
            ("evil.example", None, False), ("pa-unit.site.evil.example", None, False),
            ("localhost.evil.example", None, False), ("192.168.10.50.nip.example", None, False),
            ("", None, False), (None, None, False), ("192.168.10.50@evil", None, False),
            ("192.168.10.50:443:1", None, False), ("evil.example\r\nX: y", None, False),
            ("[::ffff:192.168.10.50", None, False))
        for host, local, ok in cases:
            self.assertEqual(hosts.allows(host, local), ok, (host, local))


class ConsoleStartTest(unittest.TestCase):
    def test_set_up_code_lives_while_the_unit_is_unclaimed(self):
        with tempfile.TemporaryDirectory() as d:
            said = []
            console = server.Console(d, os.path.join(d, "work"), None,
                                     say=lambda prio, text: said.append(text))
            code_file = os.path.join(d, "webui_setup_code")
            console.start()
            with open(code_file, encoding="ascii") as f:
                code = f.read().strip()
            self.assertEqual(said, ["set-up code for the first visit: " + code])
            self.assertEqual(console.accounts_state(), "unclaimed")
            self.assertEqual(len(said), 1)                  # one code per start, not per visit
            console.credentials.claim("admin", "Correct-horse-1")
            again = server.Console(d, os.path.join(d, "work"), None, say=lambda *a: None)
            again.start()
            self.assertFalse(os.path.exists(code_file))     # a claimed unit leaves none
            # The accounts removed while running: the next visit gets a fresh code.
            os.unlink(os.path.join(d, "webui_accounts.json"))
            self.assertEqual(again.accounts_state(), "unclaimed")
            self.assertTrue(os.path.exists(code_file))
            # Unreadable: said once, however often asked.
            os.mkdir(os.path.join(d, "webui_accounts.json"))
            said.clear()
            for _ in range(3):
                self.assertEqual(console.accounts_state(), "unreadable")
            self.assertEqual(len(said), 1)
            self.assertIn("accounts unreadable", said[0])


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

    def test_the_sip_password_reaches_the_bridge_on_its_input_not_its_command_line(self):
        # A stand-in for the bridge that keeps what any local process could see of its
        # command line, and what came on its input.
        app = os.path.join(self.dir.name, "app")
        work = os.path.join(self.dir.name, "work")
        os.makedirs(app)
        os.makedirs(work)
        bridge = os.path.join(app, "web_sip_cmd")
        with open(bridge, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@" >> argv.txt\n'
                    'if [ "$1" = SERVERINFO ]; then cat > stdin.txt; fi\necho "RESULT 0"\n')
        os.chmod(bridge, 0o700)
        console = server.Console(self.dir.name, work, None,
                                 bus=unit.NotifyBus(os.path.join(app, "libNotifyBus.so")),
                                 bridges=unit.Bridges(work, app_dir=app))
        labels = screens._labels("SIP")
        notes, ng, _ = console.save("SIP", None, {labels["SERIP"]: "192.168.10.1",
                                                  labels["NO"]: "1001",
                                                  labels["PASS"]: "Sip-secret-2"})
        self.assertEqual(ng, set())
        self.assertIn("web_sip_cmd SERVERINFO 192.168.10.1:5060 1001 (password): sent",
                      [text for _, text in notes])
        with open(os.path.join(work, "argv.txt")) as f:
            argv = f.read()
        self.assertNotIn("Sip-secret-2", argv)
        self.assertIn("SERVERINFO\n192.168.10.1:5060\n1001\n-\n", argv)
        with open(os.path.join(work, "stdin.txt")) as f:
            self.assertEqual(f.read(), "Sip-secret-2\n")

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
        # The zones: shown and edited as text; a name the reporter could not subscribe as its
        # own level is refused and the stored list kept.
        notes, ng, _ = console.save("Fleet", None, {labels["ZONES"]: "east, floor-2"})
        self.assertEqual(ng, set())
        for bad in ("east/+", "#", "floor/2", "east,", "a\x01b", "z" * 33):
            with self.subTest(zones=bad):
                notes, ng, _ = console.save("Fleet", None, {labels["ZONES"]: bad})
                self.assertEqual(ng, {labels["ZONES"]})
        self.assertEqual(screens.read("Fleet", [labels["ZONES"]])[0],
                         {labels["ZONES"]: "east, floor-2"})
        rows, _ = console.page_rows("Fleet", None)
        html = pages.settings({"role": "admin", "csrf": "t"}, "Fleet", None, rows, [], "")
        self.assertIn('id="f-%s"' % labels["ZONES"], html)
        self.assertIn("east, floor-2", html)


if __name__ == "__main__":
    unittest.main()
