"""The console's journal reader and writer, and backup and restore through the real settings
modules in a scratch settings folder.

Run: /usr/bin/python3 -m unittest discover -s platform/webserver/tests
"""

import json
import os
import sys
import tempfile
import unittest
from unittest import mock

WEB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, WEB_DIR)

from console import journal, maintenance, screens  # noqa: E402


def files(directory):
    out = {}
    for name in sorted(os.listdir(directory)):
        if name.startswith("Config_"):
            with open(os.path.join(directory, name), "rb") as f:
                out[name] = f.read()
    return out


class JournalTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_console_records_rotate_and_read_back_in_order(self):
        for i in range(7):
            self.assertTrue(journal.write(journal.KIND_CODE["settings saved"], "Screen %d" % i,
                                          i, directory=self.dir.name, file_records=3))
        recs = journal.read(self.dir.name)
        # Two files of at most three records: the older one whole, the newest after it.
        self.assertEqual([r["value"] for r in recs], [3, 4, 5, 6])
        self.assertTrue(all(r["origin_text"] == "console" for r in recs))
        self.assertEqual(recs[-1]["what"], "Screen 6: 6 value(s)")

    def test_text_is_cut_whole_and_read_as_text(self):
        journal.write(journal.KIND_CODE["login"], "é" * 20, directory=self.dir.name)
        journal.write(journal.KIND_CODE["login failed"], "<b>x</b>", directory=self.dir.name)
        recs = journal.read(self.dir.name)
        self.assertEqual(recs[0]["text"], "é" * 13)        # 26 bytes of 27, no half character
        self.assertEqual(recs[1]["text"], "<b>x</b>")

    def test_unknown_versions_and_garbage_are_skipped(self):
        good = journal.RECORD.pack(journal.MAGIC, 1, 1, 5, 1, 1, 3, 0, 0, 2, 0, 0, b"")
        other = journal.RECORD.pack(journal.MAGIC, 2, 1, 6, 1, 1, 3, 0, 0, 2, 0, 0, b"")
        with open(os.path.join(self.dir.name, "events"), "wb") as f:
            f.write(b"\0" * 5 + good + other + good[:30] + good)
        recs = journal.read(self.dir.name)
        self.assertEqual([(r["kind"], r["id"]) for r in recs], [(1, 2), (1, 2)])
        self.assertEqual(recs[0]["what"], "multicast channel 2")

    def test_a_call_not_placed_says_to_whom_and_why(self):
        def refused(by, reason, by_id, text):
            return journal.RECORD.pack(journal.MAGIC, 1, 13, 5, 1, 1, 1, by, reason, 0, by_id,
                                       0, text)
        with open(os.path.join(self.dir.name, "events"), "wb") as f:
            f.write(refused(0, 9, 0, b"3001") + refused(3, 2, 5, b"sip:1.2.3.4") +
                    refused(0, 5, 0, b"3001"))
        self.assertEqual([r["what"] for r in journal.read(self.dir.name)], [
            "SIP (3001), the SIP agent did not place it",
            "SIP (sip:1.2.3.4), a higher source plays, while multicast channel 5 plays",
            "SIP (3001), new broadcasts refused"])

    def test_filter_by_kind_group_and_time(self):
        def rec(kind, t):
            return {"kind": kind, "time_us": t}
        recs = [rec(1, 10), rec(10, 20), rec(20, 30), rec(41, 40), rec(2, 50)]
        cases = [
            ((), None, None, [10, 20, 30, 40, 50]),
            (("page",), None, None, [10, 50]),
            (("page", "call"), 15, None, [20, 50]),
            (("login",), None, 39, []),
            (("nonsense",), None, None, [10, 20, 30, 40, 50]),
            ((), 20, 40, [20, 30, 40]),
        ]
        for groups, since, until, want in cases:
            got = [r["time_us"] for r in journal.select(recs, groups, since, until)]
            self.assertEqual(got, want, (groups, since, until))

    def test_csv_has_a_header_and_quotes_formula_text(self):
        journal.write(journal.KIND_CODE["login failed"], "=cmd|' /C calc'!A0",
                      directory=self.dir.name)
        text = journal.to_csv(journal.read(self.dir.name))
        lines = text.split("\r\n")
        self.assertEqual(lines[0], ",".join(journal.CSV_COLUMNS))
        self.assertIn("'=cmd", lines[1])
        self.assertNotIn(",=cmd", lines[1])


class BackupRestoreTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        env = mock.patch.dict(os.environ, {"QEL_CONFIG_DIR": self.dir.name})
        env.start()
        self.addCleanup(env.stop)
        labels = screens._labels
        # Values off the factory ones on several screens, passwords among them.
        ok, ng = screens.write("Multicast", {labels("Multicast")["EN3"]: 1,
                                             labels("Multicast")["IP3"]: "239.9.9.9"})
        self.assertTrue(ok and not ng, ng)
        ok, ng = screens.write("SIP", {labels("SIP")["SERIP"]: "192.168.10.1",
                                       labels("SIP")["PASS"]: "Sip-secret-1"})
        self.assertTrue(ok and not ng, ng)
        ok, ng = screens.write("Pattern", {labels("Pattern")["PATNAME"] + "7": "relay"})
        self.assertTrue(ok and not ng, ng)

    def test_backup_leaves_passwords_out_and_restores_every_screen_identically(self):
        source = files(self.dir.name)
        doc = maintenance.backup({"name": "hall-3", "id": 3})
        text = json.dumps(doc)
        self.assertNotIn("Sip-secret-1", text)
        self.assertEqual((doc["format"], doc["version"]), ("qel-settings-backup", 1))
        self.assertEqual(set(doc["screens"]), set(screens.ORDER))
        # A factory unit (the files gone), then the restore.
        for name in source:
            os.unlink(os.path.join(self.dir.name, name))
        parsed, problem = maintenance.parse(text.encode())
        self.assertEqual(problem, "")
        written, refusals = maintenance.restore(parsed)
        self.assertEqual(refusals, [])
        self.assertEqual(sorted(written), sorted(screens.ORDER))
        after = files(self.dir.name)
        sip_pass = screens._labels("SIP")["PASS"]
        for name, data in source.items():
            if name == "Config_SIP.json":
                old, new = json.loads(data), json.loads(after[name])
                self.assertNotEqual(new[sip_pass], "Sip-secret-1")   # passwords aside
                old.pop(sip_pass)
                new.pop(sip_pass)
                self.assertEqual(old, new)
            else:
                self.assertEqual(after.get(name), data, name)
        self.assertEqual(os.listdir(self.dir.name).count(".restore-check"), 0)

    def test_one_bad_screen_writes_nothing_and_names_what_was_refused(self):
        doc = maintenance.backup({})
        mc = screens._labels("Multicast")
        doc["screens"]["Multicast"][mc["PORT2"]] = 70000
        doc["screens"]["Audio"] = {}
        doc["screens"]["Nonsense"] = {"x": 1}
        # A changed value on a good screen must not be written either.
        doc["screens"]["Pattern"][screens._labels("Pattern")["PATNAME"] + "7"] = "other"
        before = files(self.dir.name)
        written, refusals = maintenance.restore(doc)
        self.assertEqual(written, [])
        self.assertEqual(dict(refusals), {"Multicast": [mc["PORT2"]],
                                          "Nonsense": ["(no such screen)"]})
        self.assertEqual(files(self.dir.name), before)
        self.assertEqual([n for n in os.listdir(self.dir.name) if n.startswith(".restore")], [])

    def test_files_that_are_no_backup_are_refused_before_any_check(self):
        cases = [
            (b"\xff\xfe", "no JSON"),
            (b"[]", "not a settings backup"),
            (json.dumps({"format": "qel-settings-backup", "version": 9}).encode(), "version 9"),
            (json.dumps({"format": "qel-settings-backup", "version": 1}).encode(), "no screens"),
            (b" " * (maintenance.MAX_BACKUP + 1), "larger"),
        ]
        for data, why in cases:
            doc, problem = maintenance.parse(data)
            self.assertIsNone(doc)
            self.assertIn(why, problem)



class VersionInfoTest(unittest.TestCase):
    def test_software_rows_then_the_kernel_and_machine_as_the_platform_module_names_them(self):
        import platform
        kernel = [("Kernel", "%s %s" % (platform.system(), platform.release())),
                  ("Machine", platform.machine())]
        with tempfile.TemporaryDirectory() as app_dir:
            self.assertEqual(maintenance.version_info(app_dir),
                             [("Software", "no version file")] + kernel)
            with open(os.path.join(app_dir, maintenance.VERSION_FILE), "w") as f:
                f.write("Application = 1.2.3\nno separator\n = empty key\nBuild=42\n")
            self.assertEqual(maintenance.version_info(app_dir),
                             [("Application", "1.2.3"), ("Build", "42")] + kernel)


if __name__ == "__main__":
    unittest.main()
