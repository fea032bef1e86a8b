"""Self-test of the settings modules: labels, validation, storage, factory files.

Run: /usr/bin/python3 -m unittest discover -s platform/webserver/tests
"""

import itertools
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

WEB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, WEB_DIR)

import GetLabel  # noqa: E402

SCREENS = ("Audio", "Event", "GPIO", "Media", "Multicast", "Network", "Onvif",
           "Others", "Pattern", "Priority", "SIP", "User", "Fleet")
MODULES = {s: __import__("Config" + s) for s in SCREENS}


def request_labels(screen):
    """The labels a daemon sends for a screen, built from the label table the
    way the C side builds them (so a schema/table mismatch shows up)."""
    table = GetLabel.GetAllLabels()[screen]
    if screen == "Priority":
        return ["%s%d" % (table["TYPE"], k) for k in range(1, 113)]
    if screen == "Pattern":
        return ["%s%d" % (label, k) for k in range(1, 101) for label in table.values()]
    if screen == "Media":
        out = []
        for k in range(1, 21):
            out.append("%s%d" % (table["SETNAME"], k))
            out.extend("%s%d_%d" % (table["SETSEL"], k, j) for j in range(1, 101))
        return out
    return list(table.values())


def read(screen, labels=None):
    ng = []
    result = getattr(MODULES[screen], "ReadJson_" + screen)(
        tuple(request_labels(screen) if labels is None else labels), ng)
    return result, ng


def write(screen, values, labels=None):
    ng = []
    result = getattr(MODULES[screen], "WriteJson_" + screen)(
        values, tuple(values) if labels is None else tuple(labels), ng)
    return result, ng


# Valid, non-default values per screen.
SAMPLES = {
    "Audio": {"sp_mute": 1, "sp_maoffset": -6, "input_vol_multicast4": -12, "input_vol_sip": 6},
    "Event": {"eve_ctlin": 5, "eve_outonvif": 2, "eve_realtime": 1},
    "GPIO": {"gpi_insig1": 1, "gpi_intri2": 2, "gpi_outdur": 5},
    "Media": {"med_setname3": "Morning", "med_setsel3_2": "/home/root/audio/a.wav",
              "med_setsel20_100": "/b c.mp3"},
    "Multicast": {"mul_en3": 1, "mul_ip3": "239.255.0.3", "mul_port3": 6000, "mul_cod3": 9,
                  "mul_beepsel": 2},
    "Network": {"net_name": "Hall 2", "net_ipaddr": "10.0.0.5", "net_subnet": "255.255.0.0",
                "net_defgate": ""},
    "Onvif": {"au_onvifact": 1, "au_onvifuser": "operator", "au_onvifpass": "p@ss w0rd"},
    "Others": {"oth_tset": "12:34:56", "oth_ntpurl": "ntp.example.org", "oth_lang": 1},
    "Pattern": {"pat_patname7": "Fire", "pat_patoptype7": 2, "pat_1st_callpri7": "192.168.0.10",
                "pat_2nd_callpri7": "1001", "pat_medoffst100": -20, "pat_aud_att1": -3},
    "Priority": {"pri_type1": 3, "pri_type3": 1, "pri_type112": 113},
    "SIP": {"act": 1, "serip": "sip.example.org", "talktime": 70000, "register_expiry": 600,
            "callpass": "a b!", "1644kon": 1},
    "User": {"adm_namein": "root", "adm_oldpass": "secret"},
    "Fleet": {"flt_act": 1, "flt_host": "broker.example.org", "flt_port": 8883,
              "flt_pass": "p w!", "flt_prefix": "site-1/hall_2", "flt_cafile": "/etc/ca.pem"},
}

# Values at the edge of what is allowed: all must be stored.
ACCEPTED_EDGES = [
    ("Onvif", "au_onvifuser", "x" * 15),            # Text(16)
    ("SIP", "serip", "s" * 253),                     # Text(254)
    ("Pattern", "pat_patname1", "\u3042" * 5),       # 15 bytes of UTF-8
    ("Multicast", "mul_port1", 65535),
    ("Multicast", "mul_port1", 0),
    ("Multicast", "mul_ip1", ""),
    ("Multicast", "mul_ip1", "224.0.0.0"),
    ("Multicast", "mul_ip1", "239.255.255.255"),
    ("Multicast", "mul_src1", "192.168.10.1"),
    ("Multicast", "mul_src1", " 10.0.0.0/8 , 192.168.10.1"),
    ("Multicast", "mul_src10", "0.0.0.0/0"),
    ("Multicast", "mul_src2", ",".join("10.0.0.%d" % n for n in range(1, 17))),
    ("Priority", "pri_type5", 113),
    ("Priority", "pri_type113", 1),
    ("Network", "net_subnet", "255.255.255.255"),
    ("SIP", "talktime", 2 ** 32 - 1),
    ("SIP", "callers", "0.0.0.0/0"),
    ("SIP", "callers", "192.168.10.1, 10.0.0.0/8"),
    ("Audio", "sp_maoffset", -60),
    ("Pattern", "pat_medoffst1", -100),
    ("Fleet", "flt_port", 65535),
    ("Fleet", "flt_interval", 3600),
    ("Fleet", "flt_cafile", ""),
    ("Fleet", "flt_zones", ""),
    ("Fleet", "flt_zones", "z" * 32),
    ("Fleet", "flt_zones", "east, floor-2,Hall_B"),
    ("Fleet", "flt_zones", ",".join("z%d" % n for n in range(8))),
]

# Values that must be refused on write (and, stored by hand, on read).
REJECTED = [
    ("Multicast", "mul_port1", 65536),
    ("Multicast", "mul_port1", -1),
    ("Multicast", "mul_port1", "5004"),
    ("Multicast", "mul_port1", True),
    ("Multicast", "mul_port1", 5004.0),
    ("Multicast", "mul_port1", None),
    ("Multicast", "mul_ip1", "192.168.0.1"),         # not a multicast group
    ("Multicast", "mul_ip1", "239.0.0.256"),
    ("Multicast", "mul_ip1", "239.0.0"),
    ("Multicast", "mul_ip1", "239.00.0.1"),
    ("Multicast", "mul_ip1", " 239.0.0.1"),
    ("Multicast", "mul_ip1", "239.0.0.1.5"),
    ("Multicast", "mul_cod1", 96),                   # no pipeline for it
    ("Multicast", "mul_en1", 2),
    ("Multicast", "mul_beepsel", "Chime"),
    ("Multicast", "mul_src1", "192.168.10.5/24"),       # host bits set
    ("Multicast", "mul_src1", "192.168.10.1,"),
    ("Multicast", "mul_src1", "192.168.10.1 10.0.0.1"),
    ("Multicast", "mul_src1", "192.168.10.1;reboot"),
    ("Multicast", "mul_src1", "host.example"),
    ("Multicast", "mul_src1", "10.0.0.0/33"),
    ("Multicast", "mul_src1", ",".join("10.0.0.%d" % n for n in range(1, 18))),
    ("Multicast", "mul_src10", 5),
    ("Priority", "pri_type5", 0),
    ("Priority", "pri_type5", 114),
    ("Pattern", "pat_patoptype1", 4),
    ("Pattern", "pat_patname1", "x" * 16),
    ("Pattern", "pat_patname1", "\u3042" * 6),       # 6 characters but 18 bytes
    ("Pattern", "pat_patname1", "a\nb"),
    ("Pattern", "pat_1st_callpri1", "bad target"),
    ("Pattern", "pat_1st_callpri1", "1.2.3"),
    ("Pattern", "pat_medtarip1", "host.example"),
    ("Onvif", "au_onvifuser", "x" * 16),
    ("SIP", "serip", "s" * 254),
    ("SIP", "userid", "has space"),
    ("SIP", "pass", "semi;colon"),
    ("SIP", "talktime", 2 ** 32),
    ("SIP", "serip_alt", "example.org"),
    ("SIP", "prig722", 6),
    ("SIP", "callers", "192.168.10.1/24"),          # host bits set
    ("SIP", "callers", "any"),
    ("Network", "net_subnet", "255.0.255.0"),
    ("Network", "net_ipaddr", "224.0.0.1"),
    ("Network", "net_ipaddr", ""),
    ("Network", "net_name", ""),
    ("Audio", "input_vol_sip", 21),
    ("Audio", "sp_mavol", 122),
    ("GPIO", "gpi_insig1", 0),
    ("GPIO", "gpi_outtri", 3),
    ("Event", "eve_ctlin", 101),
    ("User", "use_namein", ""),
    ("Others", "oth_tset", "123456789"),
    ("Media", "med_setname1", 5),
    ("Media", "med_setsel1_1", "x" * 256),
    ("Fleet", "flt_port", 0),
    ("Fleet", "flt_interval", 0),
    ("Fleet", "flt_prefix", ""),
    ("Fleet", "flt_prefix", "a/+/b"),                # wildcards would widen what is addressed
    ("Fleet", "flt_prefix", "a/#"),
    ("Fleet", "flt_prefix", "/a"),
    ("Fleet", "flt_prefix", "a//b"),
    ("Fleet", "flt_host", "bad host"),
    ("Fleet", "flt_cafile", "ca.pem"),               # relative to nothing in particular
    # A zone is one topic level: wildcards, levels and controls would address other topics.
    ("Fleet", "flt_zones", "east/+"),
    ("Fleet", "flt_zones", "#"),
    ("Fleet", "flt_zones", "a+b"),
    ("Fleet", "flt_zones", "floor/2"),
    ("Fleet", "flt_zones", "east\x00"),
    ("Fleet", "flt_zones", "east\nwest"),
    ("Fleet", "flt_zones", "east,"),                 # an empty name
    ("Fleet", "flt_zones", " "),
    ("Fleet", "flt_zones", "east,,west"),
    ("Fleet", "flt_zones", "floor 2"),
    ("Fleet", "flt_zones", "z" * 33),
    ("Fleet", "flt_zones", ",".join("z%d" % n for n in range(9))),
    ("Fleet", "flt_zones", "east,east"),
    ("Fleet", "flt_zones", "h\u00e4lle"),
    ("Fleet", "flt_zones", 1),
]

UNKNOWN_LABELS = [
    ("Multicast", "mul_ip11"), ("Pattern", "pat_patname0"), ("Pattern", "pat_patname101"),
    ("Pattern", "pat_patname07"), ("Priority", "pri_type114"), ("Priority", "pri_type"),
    ("Media", "med_setsel21_1"), ("Media", "med_setsel1_101"), ("Media", "med_setname0"),
    ("SIP", "nonsense"),
]


def a_good_value(screen, avoid):
    return next((l, v) for l, v in SAMPLES[screen].items() if l != avoid)


class TempConfigDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        env = mock.patch.dict(os.environ, {"QEL_CONFIG_DIR": self.dir})
        env.start()
        self.addCleanup(env.stop)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def wipe(self):
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))

    def path(self, screen):
        return os.path.join(self.dir, "Config_%s.json" % screen)

    def stored(self, screen):
        with open(self.path(screen), encoding="utf-8") as f:
            return json.load(f)

    def store_raw(self, screen, text):
        with open(self.path(screen), "w", encoding="utf-8") as f:
            f.write(text)

    def defaults(self, screen):
        self.wipe()
        result, ng = read(screen)
        self.assertEqual(ng, [])
        return result


class LabelTableTest(unittest.TestCase):
    def test_screens_counts_and_irregular_defaults(self):
        labels = GetLabel.GetAllLabels()
        self.assertEqual(len(labels), 15)
        self.assertEqual(sum(len(v) for v in labels.values()), 219)
        for screen, key, label in [
            ("Schedule", "EVEACT", "sch_eveact"), ("Schedule", "SDATE", "sch_sdate"),
            ("Event", "ONVIF", "eve_outonvif"), ("Event", "CTLIN2", "eve_ctlin2"),
            ("Pattern", "PLAYCOUNT", "pat_medplaycount"), ("Pattern", "INTERVAL", "pat_medinterval"),
            ("Pattern", "OFFSETVOLUME", "pat_medoffst"), ("Pattern", "COUT1_ENABLE", "pat_medcout"),
            ("Pattern", "1ST_CALLPRI", "pat_1st_callpri"), ("SIP", "REGISTEREXPIRY", "register_expiry"),
            ("SIP", "1644KON", "1644kon"), ("Onvif", "PASS", "au_onvifpass"),
            ("Multicast", "PORT1", "mul_port1"), ("Multicast", "BEEP10", "mul_beep10"),
            ("Audio", "INPUT_VOL_SIP", "input_vol_sip"), ("User", "ADM_OLDPASS", "adm_oldpass"),
            ("Fleet", "PASS", "flt_pass"), ("Fleet", "CMD", "flt_cmd"),
            ("GPIO", "INTRI2", "gpi_intri2"), ("FaultDetection", "MEMADDR", "fau_memaddr"),
            ("Others", "NTPURL", "oth_ntpurl"), ("Priority", "TYPE", "pri_type"),
            ("Media", "SETSEL", "med_setsel"), ("Network", "DEFGATE", "net_defgate"),
        ]:
            self.assertEqual(labels[screen][key], label, (screen, key))

    def test_labels_fit_the_c_buffers_and_are_unique_per_screen(self):
        for screen, table in GetLabel.GetAllLabels().items():
            self.assertEqual(len(set(table.values())), len(table), screen)
            for label in table.values():
                self.assertLessEqual(len(label), 24, label)

    def test_each_call_returns_a_private_copy(self):
        first = GetLabel.GetAllLabels()
        first["Multicast"]["PORT1"] = "changed"
        del first["SIP"]
        second = GetLabel.GetAllLabels()
        self.assertEqual(second["Multicast"]["PORT1"], "mul_port1")
        self.assertIn("SIP", second)

    def test_flat_schemas_cover_exactly_their_labels(self):
        for screen in SCREENS:
            if screen in ("Priority", "Pattern", "Media"):
                continue
            with self.subTest(screen=screen):
                self.assertEqual(set(MODULES[screen].SCREEN.fields),
                                 set(GetLabel.GetAllLabels()[screen].values()))


class DefaultsTest(TempConfigDir):
    def test_missing_file_reads_all_defaults_without_ng(self):
        for screen in SCREENS:
            with self.subTest(screen=screen):
                result, ng = read(screen)
                self.assertEqual(ng, [])
                # Optional values (media selections, allowed senders) are absent until set.
                wanted = [l for l in request_labels(screen)
                          if "setsel" not in l and not l.startswith("mul_src")
                          and l != "callers"]
                self.assertEqual(sorted(result), sorted(wanted))
                for label, value in result.items():
                    self.assertIn(type(value), (int, str), label)
                self.assertFalse(os.path.exists(self.path(screen)), "a read must not create files")

    def test_defaults_pass_their_own_validation(self):
        for screen in SCREENS:
            with self.subTest(screen=screen):
                defaults = self.defaults(screen)
                result, ng = write(screen, defaults)
                self.assertEqual(ng, [])
                self.assertEqual(result, defaults)
                self.assertEqual(read(screen), (defaults, []))

    def test_factory_priorities_rank_every_slot_differently(self):
        values = [v for _, v in sorted(self.defaults("Priority").items(),
                                       key=lambda kv: int(kv[0][len("pri_type"):]))]
        self.assertEqual(len(set(values)), 112)
        self.assertTrue(all(1 <= v <= 112 for v in values))

    def test_factory_calls_are_bounded_and_no_direct_caller_is_listed(self):
        d = self.defaults("SIP")
        self.assertTrue(0 < d["talktime"] <= 0xFFFF, "no caller may hold the call slot for ever")
        self.assertNotIn("callers", d)

    def test_factory_multicast_channels_do_not_collide(self):
        d = self.defaults("Multicast")
        endpoints = {(d["mul_ip%d" % n], d["mul_port%d" % n]) for n in range(1, 11)}
        self.assertEqual(len(endpoints), 10)
        self.assertTrue(all(p % 2 == 0 for _, p in endpoints), "RTP ports are even")


class RoundTripTest(TempConfigDir):
    def test_written_values_read_back_and_others_stay_default(self):
        for screen in SCREENS:
            with self.subTest(screen=screen):
                defaults = self.defaults(screen)
                sample = SAMPLES[screen]
                result, ng = write(screen, sample)
                self.assertEqual(ng, [])
                self.assertEqual(result, sample)
                got, ng = read(screen)
                self.assertEqual(ng, [])
                expected = dict(defaults, **sample)
                self.assertEqual(got, expected)

    def test_later_writes_merge_with_earlier_ones(self):
        write("Multicast", {"mul_en1": 1, "mul_port1": 7000})
        write("Multicast", {"mul_port1": 7002, "mul_ip2": "239.1.1.1"})
        got, _ = read("Multicast", ["mul_en1", "mul_port1", "mul_ip2"])
        self.assertEqual(got, {"mul_en1": 1, "mul_port1": 7002, "mul_ip2": "239.1.1.1"})

    def test_edge_values_are_accepted(self):
        for screen, label, value in ACCEPTED_EDGES:
            with self.subTest(label=label, value=value):
                self.wipe()
                self.assertEqual(write(screen, {label: value}), ({label: value}, []))
                self.assertEqual(read(screen, [label]), ({label: value}, []))

    def test_only_labels_of_the_tuple_are_written(self):
        result, ng = write("Onvif", {"au_onvifact": 1, "au_onvifmode": 3}, labels=["au_onvifact"])
        self.assertEqual((result, ng), ({"au_onvifact": 1}, []))
        self.assertEqual(read("Onvif", ["au_onvifmode"])[0], {"au_onvifmode": 0})

    def test_numbered_items_are_independent(self):
        write("Pattern", {"pat_patname1": "One", "pat_patname10": "Ten", "pat_patname100": "Hundred"})
        got, ng = read("Pattern", ["pat_patname1", "pat_patname10", "pat_patname100", "pat_patname11"])
        self.assertEqual(ng, [])
        self.assertEqual(got, {"pat_patname1": "One", "pat_patname10": "Ten",
                               "pat_patname100": "Hundred", "pat_patname11": ""})


class RejectionTest(TempConfigDir):
    def test_invalid_values_are_reported_and_not_stored(self):
        for screen, label, bad in REJECTED:
            with self.subTest(label=label, value=bad):
                self.wipe()
                default = read(screen, [label])[0].get(label)
                good_label, good = a_good_value(screen, label)
                result, ng = write(screen, {label: bad, good_label: good})
                self.assertEqual(ng, [label])
                self.assertEqual(result, {good_label: good})
                got, ng = read(screen, [label, good_label])
                self.assertEqual(ng, [])
                self.assertEqual(got.get(label), default)
                self.assertEqual(got[good_label], good)

    def test_invalid_values_stored_by_hand_read_as_default_with_ng(self):
        for screen, label, bad in REJECTED:
            with self.subTest(label=label, value=bad):
                self.wipe()
                default = read(screen, [label])[0].get(label)
                good_label, good = a_good_value(screen, label)
                self.store_raw(screen, json.dumps({label: bad, good_label: good}, indent=4))
                got, ng = read(screen, [label, good_label])
                self.assertEqual(ng, [label])
                self.assertEqual(got.get(label), default)
                self.assertEqual(got[good_label], good)

    def test_unknown_labels_are_reported_left_out_and_never_stored(self):
        for screen, label in UNKNOWN_LABELS:
            with self.subTest(label=label):
                self.wipe()
                self.assertEqual(read(screen, [label]), ({}, [label]))
                self.assertEqual(write(screen, {label: 1}), ({}, [label]))
                self.assertFalse(os.path.exists(self.path(screen)))

    def test_a_write_without_a_dictionary_fails(self):
        ng = []
        self.assertIsNone(MODULES["Onvif"].WriteJson_Onvif(["au_onvifact"], ("au_onvifact",), ng))
        self.assertEqual(ng, [])


class DamagedFileTest(TempConfigDir):
    def damage_multicast(self):
        write("Multicast", {"mul_en1": 1})
        obj = self.stored("Multicast")
        obj.update({"mul_port2": "5006", "mul_ip3": "999.1.1.1", "mul_en4": True,
                    "mul_cod5": 96, "mul_port6": 70000, "mul_extra": 1})
        self.store_raw("Multicast", json.dumps(obj, indent=4))
        return ["mul_port2", "mul_ip3", "mul_en4", "mul_cod5", "mul_port6"]

    def test_damaged_entries_read_as_default_and_are_reported_in_request_order(self):
        defaults = self.defaults("Multicast")
        damaged = self.damage_multicast()
        got, ng = read("Multicast")
        self.assertEqual(ng, damaged)
        self.assertEqual(got, dict(defaults, mul_en1=1))

    def test_a_write_leaves_entries_it_was_not_given_as_they_are(self):
        self.damage_multicast()
        write("Multicast", {"mul_en2": 1})
        obj = self.stored("Multicast")
        self.assertEqual((obj["mul_port2"], obj["mul_extra"], obj["mul_en2"]), ("5006", 1, 1))

    def test_unparsable_file_reads_as_defaults_with_every_label_reported(self):
        for content in ('{\n    "mul_act": 1,\n    "mul_en1": ', "[1, 2]", "\x00\xff garbage", ""):
            with self.subTest(content=content):
                defaults = self.defaults("Multicast")
                self.store_raw("Multicast", content)
                got, ng = read("Multicast")
                self.assertEqual(got, defaults)
                self.assertEqual(ng, request_labels("Multicast"))

    def test_a_file_that_is_not_regular_or_too_large_reads_as_damaged_without_blocking(self):
        import signal
        import _settings_store
        path = self.path("Multicast")

        def fifo():
            os.mkfifo(path)

        def directory():
            os.mkdir(path)

        def device():
            os.symlink("/dev/zero", path)

        def oversized():
            with open(path, "w", encoding="utf-8") as f:
                f.write('{"mul_act": 1,' + " " * _settings_store.MAX_FILE_SIZE + "}")

        # A read that blocked would hang the suite: end it with a failure instead.
        def hung(*_):
            raise AssertionError("a settings read blocked")
        old = signal.signal(signal.SIGALRM, hung)
        self.addCleanup(signal.signal, signal.SIGALRM, old)
        for make in (fifo, directory, device, oversized):
            with self.subTest(kind=make.__name__):
                defaults = self.defaults("Multicast")
                make()
                signal.alarm(5)
                try:
                    got, ng = read("Multicast")
                finally:
                    signal.alarm(0)
                self.assertEqual(got, defaults)
                self.assertEqual(ng, request_labels("Multicast"))
                # A write puts a complete regular file in its place.
                if make is not directory:
                    self.assertEqual(write("Multicast", {"mul_en3": 1}), ({"mul_en3": 1}, []))
                    self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode))
                    self.assertEqual(read("Multicast"), (dict(defaults, mul_en3=1), []))
                elif os.path.isdir(path):
                    os.rmdir(path)

    def test_a_file_that_grew_after_its_size_was_taken_is_read_whole_up_to_the_limit(self):
        import _settings_store
        real_fstat = os.fstat

        def stale_size(fd):
            # The size as it was before the writer appended: the read must go on past it.
            st = real_fstat(fd)
            return os.stat_result((st.st_mode, st.st_ino, st.st_dev, st.st_nlink, st.st_uid,
                                   st.st_gid, 2, st.st_atime, st.st_mtime, st.st_ctime))

        defaults = self.defaults("Multicast")
        whole = json.dumps(dict(defaults, mul_en3=1), indent=4)
        oversized = '{"mul_act": 1,' + " " * _settings_store.MAX_FILE_SIZE + "}"
        for content, want, ng in ((whole, dict(defaults, mul_en3=1), []),
                                  (oversized, defaults, request_labels("Multicast"))):
            with self.subTest(size=len(content)):
                self.store_raw("Multicast", content)
                with mock.patch.object(_settings_store.os, "fstat", stale_size), \
                        mock.patch.dict(os.environ, {"QEL_SETTINGS_CACHE": "0"}):
                    self.assertEqual(read("Multicast"), (want, ng))

    def test_a_file_is_parsed_as_the_json_library_parses_it(self):
        # The reader runs on the interpreter's scanner, not on json.loads: each text must come
        # out as json.loads makes it, and what json.loads refuses (or cannot nest that deep)
        # reads as a damaged file.
        defaults = self.defaults("Multicast")
        body = '"mul_act": 0, "mul_en2": 1, "mul_ip2": "239.1.2.3"'
        texts = [
            " \t\r\n{%s}\n\n" % body,                 # blanks around the object
            '{%s, "mul_en2": 0}' % body,                   # a repeated key: the last one holds
            '{%s, "mul_port2": 7.0e3}' % body,             # a float where a number is wanted
            '{%s, "mul_port2": NaN}' % body,
            '{%s, "mul_port2": 123456789012345678901234567890}' % body,
            '{%s, "mul_ip3": "239.1.2.\\u0033"}' % body,  # an escape
            '{%s, "mul_ip3": "\u00e9\u20ac"}' % body,       # text beyond ASCII
            '{%s, "mul_extra": [[[[{}]]]], "mul_x": null}' % body,
            "{%s} x" % body,                               # data after the object
            "{%s}{}" % body,
            "\ufeff{%s}" % body,                          # a byte order mark
            "{%s,}" % body,
            '{%s, "mul_ip3": "239.1.2.3\x01"}' % body,    # a raw control character
            "{'mul_act': 1}",
            '"{}"', "[]", "null", " ", "\x0c{}",
            '{"mul_extra": %s1%s}' % ("[" * 100000, "]" * 100000),
        ]
        for text in texts:
            with self.subTest(text=text[:60]):
                try:
                    obj = json.loads(text)
                except (ValueError, RecursionError):
                    obj = None
                self.store_raw("Multicast", text)
                got = read("Multicast")
                if not isinstance(obj, dict):
                    self.assertEqual(got, (defaults, request_labels("Multicast")))
                    continue
                self.store_raw("Multicast", json.dumps(obj, indent=4))
                self.assertEqual(got, read("Multicast"))

    def test_a_write_replaces_an_unparsable_file_with_a_complete_one(self):
        defaults = self.defaults("Multicast")
        self.store_raw("Multicast", "{not json")
        self.assertEqual(write("Multicast", {"mul_en7": 1}), ({"mul_en7": 1}, []))
        self.assertEqual(read("Multicast"), (dict(defaults, mul_en7=1), []))
        self.assertEqual(set(self.stored("Multicast")), set(defaults))


class MediaSelectionTest(TempConfigDir):
    def selections(self, got, k):
        prefix = "med_setsel%d_" % k
        return {int(l[len(prefix):]): v for l, v in got.items() if l.startswith(prefix)}

    def test_only_configured_selections_are_returned(self):
        write("Media", {"med_setsel3_2": "/a.wav", "med_setsel3_7": "/b.wav"})
        got, ng = read("Media")
        self.assertEqual(ng, [])
        self.assertEqual(self.selections(got, 3), {2: "/a.wav", 7: "/b.wav"})
        self.assertEqual(self.selections(got, 4), {})
        self.assertEqual(got["med_setname3"], "")

    def test_writing_empty_or_none_clears_a_selection(self):
        write("Media", {"med_setsel1_1": "/a.wav", "med_setsel1_2": "/b.wav", "med_setsel1_3": "/c.wav"})
        result, ng = write("Media", {"med_setsel1_1": "", "med_setsel1_2": None, "med_setsel1_9": ""})
        self.assertEqual((result, ng), ({}, []))
        self.assertEqual(self.selections(read("Media")[0], 1), {3: "/c.wav"})
        self.assertNotIn("med_setsel1_1", self.stored("Media"))

    def test_an_empty_selection_stored_by_hand_is_simply_absent(self):
        self.store_raw("Media", json.dumps({"med_setsel2_5": ""}, indent=4))
        got, ng = read("Media", ["med_setsel2_5", "med_setname2"])
        self.assertEqual((got, ng), ({"med_setname2": ""}, []))


class EditedFileTest(TempConfigDir):
    """A read after each hand edit answers as a read without history would: what a read
    keeps from the reads before must never show through."""

    # Among them values that compare equal across types (1 == True == 1.0), which must never
    # be taken for one another.
    EDITS = [
        ("the same bytes again", lambda o: o),
        ("a valid value becomes invalid", lambda o: o.update({"pri_type3": 70000})),
        ("the invalid value becomes valid", lambda o: o.update({"pri_type3": 9})),
        ("a label is removed", lambda o: o.pop("pri_type4", None)),
        ("the label comes back", lambda o: o.update({"pri_type4": 44})),
        ("an unknown label is added", lambda o: o.update({"pri_nosuch": 1})),
        ("an integer becomes true", lambda o: o.update({"pri_type1": True})),
        ("true becomes the integer again", lambda o: o.update({"pri_type1": 1})),
        ("an integer becomes 1.0", lambda o: o.update({"pri_type2": 1.0})),
        ("a list where an integer belongs", lambda o: o.update({"pri_type5": [5]})),
        ("every value changes", lambda o: o.update({k: 100 - i for i, k in enumerate(o)})),
    ]
    MEDIA_EDITS = [
        ("every selection is set", lambda o: o.update(
            {"med_setsel%d_%d" % (s, j): "/m/%d_%d.wav" % (s, j)
             for s in range(1, 21) for j in range(1, 101)})),
        ("a selection is set", lambda o: o.update({"med_setsel1_1": "/a.wav"})),
        ("the selection is stored empty", lambda o: o.update({"med_setsel1_1": ""})),
        ("the selection is set again", lambda o: o.update({"med_setsel1_1": "/b.wav"})),
        ("the selection is removed", lambda o: o.pop("med_setsel1_1", None)),
        ("a set name becomes too long", lambda o: o.update({"med_setname2": "x" * 200})),
        ("the set name fits again", lambda o: o.update({"med_setname2": "two"})),
        ("the selection is set last of all", lambda o: o.update({"med_setsel1_1": "/c.wav"})),
        ("the file in the screen's order", lambda o: [
            o.update({k: o.pop(k)}) for k in request_labels("Media")]),
        ("with every selection set, a set name too long",
         lambda o: o.update({"med_setname2": "y" * 200})),
        ("every value changes, in another order", lambda o: [
            o.update({k: o.pop(k)[:-1] + "x"}) for k in sorted(o, reverse=True)]),
    ]
    PATTERN_EDITS = [
        ("a value becomes invalid", lambda o: o.update({"pat_medrep7": -1})),
        ("it becomes valid", lambda o: o.update({"pat_medrep7": 7})),
        ("a label is removed", lambda o: o.pop("pat_patname3", None)),
        ("an unknown label stands in for it", lambda o: o.update({"pat_nosuch": 1})),
        ("the label comes back, in another place", lambda o: o.update({"pat_patname3": "p"})),
    ]

    def test_reads_after_edits_match_a_read_without_history(self):
        import _settings_store
        for screen, edits in (("Priority", self.EDITS), ("Media", self.MEDIA_EDITS),
                              ("Pattern", self.PATTERN_EDITS)):
            scr = MODULES[screen].SCREEN
            self.wipe()
            self.assertTrue(scr.write_factory(self.dir))
            for cache in ("0", "1"):
                with mock.patch.dict(os.environ, {"QEL_SETTINGS_CACHE": cache}):
                    read(screen)
                    for what, edit in edits:
                        obj = self.stored(screen)
                        edit(obj)
                        self.store_raw(screen, json.dumps(obj, indent=4))
                        fresh = _settings_store.Screen(
                            screen, [(k, c, d) for k, (c, d) in scr.fields.items()])
                        want_ng = []
                        want = fresh.read(tuple(request_labels(screen)), want_ng)
                        # The answer is kept from the second read on; each caller owns
                        # what it got, so a changed answer must not reach the next read.
                        for attempt in ("first", "second", "third", "fourth"):
                            got, ng = read(screen)
                            with self.subTest(screen=screen, cache=cache, edit=what,
                                              read=attempt):
                                self.assertEqual(got, want)
                                self.assertEqual({k: type(v) for k, v in got.items()},
                                                 {k: type(v) for k, v in want.items()})
                                self.assertEqual(ng, want_ng)
                                # In the order asked.
                                self.assertEqual(
                                    list(got),
                                    [l for l in request_labels(screen) if l in got])
                            got.clear()
                            ng.append("changed by the caller")


class WholeFileJudgementTest(TempConfigDir):
    """A file's values are judged a group at a time; the verdicts are those of each value's
    own check, and a group of valid values takes the quick way."""

    # A list with one value its check refuses among valid ones never passes as a whole; among
    # them values that compare equal across types (1 == True == 1.0).
    def test_a_list_passes_as_a_whole_only_when_each_value_passes(self):
        import _settings_store as st
        import ConfigPattern
        word, short, choice = st.WORD, st.SHORT, st.one_of(0, 1, 9)
        name, sip = st.text(16), st.text(8, st.SIP_ID, min_len=2)
        cases = [
            (word, [0, 1, 0xFFFF], True),
            (word, [0, True], False),
            (word, [1, 1.0], False),
            (word, [0x10000], False),
            (short, [-0x8000, 0x7FFF], True),
            (short, [-0x8001], False),
            (choice, [0, 9, 1], True),
            (choice, [0, 2], False),
            (choice, [False], False),
            (name, ["", "x" * 15, "Hall 2"], True),
            (name, ["x" * 16], False),
            (name, ["\u00e9" * 7], None),        # 14 bytes of UTF-8: valid, judged one by one
            (name, ["\u00e9" * 8], False),       # 16 bytes: one too many
            (name, ["ok", "tab\there"], False),
            (name, ["ok", "del\x7f"], False),
            (name, ["ok", "\u2028"], False),     # not printable, beyond ASCII
            (name, ["ok", "\ud800"], False),     # no UTF-8 form
            (name, ["ok", 5], False),
            (name, ["ok", None], False),
            (name, ["ok", ["list"]], False),
            (sip, ["ab", "a-b_9"], True),
            (sip, ["a"], False),                  # shorter than its least
            (sip, ["ab", "a b"], False),
            (st.ipv4(empty=True), ["", "", "10.0.0.1"], True),
            (st.ipv4(empty=True), ["", "10.0.0.256"], False),
            (st.ipv4(empty=True), ["", {"a": 1}], False),
            (ConfigPattern.call_target, ["", "1001", "192.168.0.10"], True),
            (ConfigPattern.call_target, ["", "no;way"], False),
        ]
        # True: valid, and passed as a whole; None: valid, left to the checks one by one.
        for check, values, whole in cases:
            with self.subTest(values=values):
                self.assertEqual(all(check(v) for v in values), whole is not False)
                self.assertEqual(st._all_pass(check, values), whole is True)
        for check in (word, choice, name, sip):
            self.assertTrue(st._all_pass(check, []))

    # A file with an entry for every label is looked up label by label; one as long whose
    # unknown labels stand in for absent ones must not pass for complete.
    @staticmethod
    def _refused_and_unknown(scr, stored):
        # Every third value refused, an unknown label, an optional value stored empty.
        for i, label in enumerate(list(stored)):
            if i % 3 == 0:
                stored[label] = [] if i % 2 else True
        stored["no_such_label"] = 1
        optional = [l for l, (_, d) in scr.fields.items() if d is None]
        if optional:
            stored[optional[0]] = ""
            stored[optional[-1]] = "/a.wav" if scr.name == "Media" else "10.0.0.0/8"

    @staticmethod
    def _every_label_valid(scr, stored):
        for label, (check, default) in scr.fields.items():
            if default is None:
                stored[label] = "/a.wav" if scr.name == "Media" else "10.0.0.0/8"

    @staticmethod
    def _as_long_with_labels_absent(scr, stored):
        WholeFileJudgementTest._every_label_valid(scr, stored)
        labels = list(scr.fields)
        last = labels[-1]
        for label in (labels[len(labels) // 2], last):
            del stored[label]
        stored["no_such_label"] = 1
        stored["no_such_label_2"] = 2
        stored[last.upper()] = 3

    def test_a_screen_judges_every_value_as_its_own_check_does(self):
        variants = [("refused and unknown values", self._refused_and_unknown, True),
                    ("every label, valid", self._every_label_valid, False),
                    ("as long as the screen, labels absent", self._as_long_with_labels_absent,
                     False)]
        for (screen, (what, change, refuses)) in itertools.product(
                ("Pattern", "Media", "Multicast", "SIP"), variants):
            scr = MODULES[screen].SCREEN
            self.wipe()
            self.assertTrue(scr.write_factory(self.dir))
            stored = self.stored(screen)
            change(scr, stored)
            if what.startswith("as long"):
                self.assertEqual(len(stored), len(scr.fields) + 1)
            values, rejected, corrupt = scr._full_view(stored, False)
            want_values = scr.factory()
            want_rejected = set()
            for label, value in stored.items():
                if label not in scr.fields:
                    continue
                check, default = scr.fields[label]
                if default is None and value == "":
                    continue
                if check(value):
                    want_values[label] = value
                else:
                    want_rejected.add(label)
            with self.subTest(screen=screen, file=what):
                self.assertFalse(corrupt)
                self.assertEqual(values, want_values)
                self.assertEqual({k: type(v) for k, v in values.items()},
                                 {k: type(v) for k, v in want_values.items()})
                self.assertEqual(rejected, want_rejected)
                self.assertEqual(bool(want_rejected), refuses)


def c_line_lookup(path, key):
    """What the C line scanner finds for a key: quoted value, or bare value up
    to the comma; keys only on indented lines; None when absent."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            if len(line) <= 4 or line.startswith("#") or line.startswith('"'):
                continue
            m = re.match(r'[^"]*"([^"]*)"[^:]*:\s*(?:"([^"]*)"|([^,\n]*))', line)
            if m and m.group(1) == key:
                return m.group(2) if m.group(2) is not None else m.group(3).strip()
    return None


class StorageTest(TempConfigDir):
    def test_every_entry_stands_on_its_own_indented_line(self):
        for screen in SCREENS:
            with self.subTest(screen=screen):
                write(screen, SAMPLES[screen])
                with open(self.path(screen), encoding="utf-8") as f:
                    lines = f.read().splitlines()
                obj = self.stored(screen)
                self.assertEqual((lines[0], lines[-1]), ("{", "}"))
                self.assertEqual(len(lines) - 2, len(obj))
                for line, (label, value) in zip(lines[1:-1], obj.items()):
                    pattern = r'^\s+%s: %s,?$' % (re.escape(json.dumps(label)), re.escape(json.dumps(value)))
                    self.assertRegex(line, pattern)

    def test_c_line_scanner_sees_the_stored_values(self):
        write("Multicast", {"mul_ip1": "239.0.0.1", "mul_port1": 5004, "mul_beep10": 1})
        write("Onvif", {"au_onvifact": 1})
        path = self.path("Multicast")
        self.assertEqual(c_line_lookup(path, "mul_ip1"), "239.0.0.1")
        self.assertEqual(c_line_lookup(path, "mul_port1"), "5004")
        self.assertEqual(c_line_lookup(path, "mul_ip10"), "239.0.1.10")
        self.assertEqual(c_line_lookup(path, "mul_beep10"), "1")       # last entry, no comma
        self.assertEqual(c_line_lookup(path, "mul_beepsel"), "Beep1")
        self.assertEqual(c_line_lookup(self.path("Onvif"), "au_onvifact"), "1")

    def test_written_files_are_owner_only_and_no_temporary_file_remains(self):
        old = os.umask(0)
        try:
            self.store_raw("SIP", "{}")
            os.chmod(self.path("SIP"), 0o644)
            for screen in SCREENS:
                write(screen, SAMPLES[screen])
        finally:
            os.umask(old)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted("Config_%s.json" % s for s in SCREENS))
        for name in os.listdir(self.dir):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dir, name)).st_mode), 0o600, name)

    def test_failed_replace_keeps_the_old_file_and_cleans_up(self):
        write("Network", {"net_name": "Before"})
        with open(self.path("Network"), "rb") as f:
            before = f.read()
        with mock.patch("os.replace", side_effect=OSError("disk full")):
            result, ng = write("Network", {"net_name": "After"})
        self.assertIsNone(result)
        with open(self.path("Network"), "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(os.listdir(self.dir), ["Config_Network.json"])

    def test_unusable_directory_gives_none_on_write_and_defaults_on_read(self):
        blocker = os.path.join(self.dir, "not_a_dir")
        open(blocker, "w").close()
        with mock.patch.dict(os.environ, {"QEL_CONFIG_DIR": os.path.join(blocker, "config")}):
            self.assertEqual(write("Onvif", {"au_onvifact": 1}), (None, []))
            got, ng = read("Onvif")
        self.assertEqual(got["au_onvifact"], 0)

    def test_missing_directory_is_created(self):
        nested = os.path.join(self.dir, "a", "b")
        with mock.patch.dict(os.environ, {"QEL_CONFIG_DIR": nested}):
            self.assertEqual(write("Onvif", {"au_onvifact": 1}), ({"au_onvifact": 1}, []))
            self.assertEqual(read("Onvif", ["au_onvifact"]), ({"au_onvifact": 1}, []))

    def test_a_read_opens_the_file_once(self):
        write("Media", {"med_setsel%d_%d" % (k, j): "/f%d_%d.wav" % (k, j)
                        for k in range(1, 21) for j in range(1, 101)})
        real_open, real_os_open = open, os.open
        with mock.patch("builtins.open", side_effect=real_open) as opened, \
                mock.patch("os.open", side_effect=real_os_open) as os_opened:
            got, ng = read("Media")
        self.assertEqual((len(got), ng), (2020, []))
        self.assertEqual(opened.call_count + os_opened.call_count, 1)


class ImportCostTest(TempConfigDir):
    def test_reading_every_screen_leaves_the_heavy_modules_unloaded(self):
        # Every daemon imports the settings modules: json's decoder (re, enum) and tempfile
        # (shutil, random, bz2, lzma) cost each of them most of a megabyte. Only a write loads
        # them.
        heavy = ("json", "re", "enum", "tempfile", "shutil", "random")
        code = (
            "import sys\n"
            "screens = %r\n"
            "mods = [__import__('Config' + s) for s in screens]\n"
            "for s, m in zip(screens, mods):\n"
            "    ng = []\n"
            "    got = getattr(m, 'ReadJson_' + s)(tuple(m.SCREEN.fields), ng)\n"
            "    assert got and not ng, s\n"
            "print(' '.join(h for h in %r if h in sys.modules))\n"
            "m = mods[0]\n"
            "assert getattr(m, 'WriteJson_' + screens[0])({}, (), []) == {}\n"
            "assert m.SCREEN.write_factory(None)\n"
            "print(' '.join(h for h in %r if h in sys.modules))\n" % (SCREENS, heavy, heavy))
        # Without the site module: what the machine's site-packages import is no part of this.
        done = subprocess.run([sys.executable, "-S", "-c", code], capture_output=True,
                              text=True, env=dict(os.environ, PYTHONPATH=WEB_DIR))
        self.assertEqual(done.returncode, 0, done.stderr)
        after_reads, after_write = done.stdout.split("\n")[:2]
        self.assertEqual(after_reads, "")
        self.assertIn("json", after_write.split())
        self.assertEqual(os.listdir(self.dir), ["Config_%s.json" % SCREENS[0]])


class FactoryScriptTest(TempConfigDir):
    SCRIPT = os.path.join(WEB_DIR, "make_factory_config.py")

    def run_script(self, *args):
        return subprocess.run([sys.executable, self.SCRIPT, *args], capture_output=True, text=True)

    def test_factory_files_hold_every_default_and_nothing_is_ng(self):
        out = os.path.join(self.dir, "image", "config")
        done = self.run_script(out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(out)), sorted("Config_%s.json" % s for s in SCREENS))
        for screen in SCREENS:
            with self.subTest(screen=screen):
                path = os.path.join(out, "Config_%s.json" % screen)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                defaults = read(screen)[0]             # nothing in self.dir yet
                with mock.patch.dict(os.environ, {"QEL_CONFIG_DIR": out}):
                    self.assertEqual(read(screen), (defaults, []))
                with open(path, encoding="utf-8") as f:
                    stored = json.load(f)
                self.assertTrue(set(defaults) <= set(stored), "line scanners need every key")

    def test_usage_error_without_outdir(self):
        done = self.run_script()
        self.assertEqual(done.returncode, 2)
        self.assertIn("usage", done.stderr)


if __name__ == "__main__":
    unittest.main()
