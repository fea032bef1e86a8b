#!/usr/bin/env python3
"""nvtd as an ONVIF client meets it: the real service of the image over loopback (its
operations, faults, both logins, the replay and attempt limits), and generated requests
against its parser and logins in-process. Runs in a unit sandbox:
tools/unit run -- python3 nvtd_test.py
"""
import base64
import datetime
import hashlib
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

from hypothesis import HealthCheck, given, settings, strategies as st

APP = "/home/root/QEL_R8KM/Application"
WORK = tempfile.mkdtemp(prefix="nvtd-test-")
PORT = 18080
USER, PASS = "viewer", "pa55-word"
CONF = os.path.join(WORK, "Rtsp.conf")
ENV = dict(os.environ, NVTD_PORT=str(PORT), QEL_ONVIF_ACCOUNT_DIR=WORK, STREAMD_CONF=CONF,
           NVTD_DISCOVERY_PORT="13702")
os.environ.update({k: ENV[k] for k in ("NVTD_PORT", "QEL_ONVIF_ACCOUNT_DIR", "STREAMD_CONF",
                                        "NVTD_DISCOVERY_PORT")})
sys.path.insert(0, APP)
import nvtd  # noqa: E402  (reads the environment above)

nvtd.log = lambda text: None  # the in-process cases are many; the service's own log stays

NS = dict(nvtd.NS)
DEVICE, MEDIA = "/onvif/device_service", "/onvif/media_service"
PASSWORD_DIGEST = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-"
                   "profile-1.0#PasswordDigest")
PASSWORD_TEXT = PASSWORD_DIGEST.replace("Digest", "Text")


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S.000Z")


def token(user=USER, password=PASS, nonce=None, created=None, kind=PASSWORD_DIGEST,
          digest=None):
    nonce = os.urandom(16) if nonce is None else nonce
    created = iso(time.time()) if created is None else created
    if digest is None:
        digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode())
                                  .digest()).decode()
    return ('<wsse:Security xmlns:wsse="%s" xmlns:wsu="%s"><wsse:UsernameToken>'
            '<wsse:Username>%s</wsse:Username><wsse:Password Type="%s">%s</wsse:Password>'
            '<wsse:Nonce>%s</wsse:Nonce><wsu:Created>%s</wsu:Created></wsse:UsernameToken>'
            '</wsse:Security>' % (NS["wsse"], NS["wsu"], user, kind, digest,
                                  base64.b64encode(nonce).decode(), created))


def request(op, ns="tds", body="", header=None):
    header = token() if header is None else header
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="%s" xmlns:tt="%s">'
            '<s:Header>%s</s:Header><s:Body><x:%s xmlns:x="%s">%s</x:%s></s:Body>'
            '</s:Envelope>' % (NS["s"], NS["tt"], header, op, NS[ns], body, op)).encode()


# Each call comes from an address of its own unless a test says otherwise, so that the
# refused logins of one case do not lock the next one out.
SOURCES = ("127.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255 or 1)
           for i in range(4096, 1 << 24))


def post(path, data, source=None, headers=None):
    source = source or next(SOURCES)
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10, source_address=(source, 0))
    try:
        c.request("POST", path, data, dict({"Content-Type": "application/soap+xml"},
                                           **(headers or {})))
        r = c.getresponse()
        return r.status, r.read().decode(), r
    finally:
        c.close()


def parsed(text):
    return ET.fromstring(text.encode())


def fault_subcode(text):
    v = parsed(text).find(".//s:Fault/s:Code/s:Subcode/s:Value", NS)
    return v.text if v is not None else None


class Service:
    proc = None
    log = None

    @classmethod
    def start(cls):
        cls.log = open(os.path.join(WORK, "nvtd.log"), "w+", encoding="utf-8")
        cls.proc = subprocess.Popen([APP + "/nvtd"], env=ENV, stdout=cls.log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        end = time.monotonic() + 20
        while "ONVIF service on port" not in cls.text():
            if time.monotonic() > end or cls.proc.poll() is not None:
                raise RuntimeError("nvtd did not start: " + cls.text())
            time.sleep(0.05)

    @classmethod
    def text(cls):
        with open(cls.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    @classmethod
    def stop(cls):
        if cls.proc:
            cls.proc.terminate()
            cls.proc.wait(10)


def setUpModule():
    write(os.path.join(WORK, "nvt_account"), "%s:%s\n" % (USER, PASS))
    write(CONF, "PORT=554\nCODEC=0\n")
    Service.start()


def tearDownModule():
    Service.stop()
    shutil.rmtree(WORK, ignore_errors=True)


class Operations(unittest.TestCase):
    """Each operation as a client calls it: status and what the answer must hold."""

    def test_served_operations_hold_their_required_elements(self):
        cases = [
            (DEVICE, "GetSystemDateAndTime", "tds", "", [".//tt:UTCDateTime/tt:Date/tt:Year"]),
            (DEVICE, "GetDeviceInformation", "tds", "",
             [".//tds:Manufacturer", ".//tds:Model", ".//tds:FirmwareVersion",
              ".//tds:SerialNumber", ".//tds:HardwareId"]),
            (DEVICE, "GetCapabilities", "tds", "<x:Category>All</x:Category>",
             [".//tt:Device/tt:XAddr", ".//tt:Media/tt:XAddr",
              ".//tt:Media/tt:StreamingCapabilities/tt:RTP_RTSP_TCP"]),
            (DEVICE, "GetServices", "tds",
             "<x:IncludeCapability>true</x:IncludeCapability>",
             [".//tds:Service/tds:Namespace", ".//tds:Service/tds:XAddr",
              ".//tds:Service/tds:Capabilities", ".//tds:Service/tds:Version/tt:Major"]),
            (DEVICE, "GetScopes", "tds", "", [".//tds:Scopes/tt:ScopeDef",
                                              ".//tds:Scopes/tt:ScopeItem"]),
            (DEVICE, "GetHostname", "tds", "", [".//tds:HostnameInformation/tt:FromDHCP"]),
            (DEVICE, "GetNetworkInterfaces", "tds", "",
             [".//tds:NetworkInterfaces/tt:Enabled",
              ".//tds:NetworkInterfaces/tt:IPv4/tt:Config/tt:Manual/tt:Address"]),
            (MEDIA, "GetProfiles", "trt", "",
             [".//trt:Profiles/tt:Name", ".//trt:Profiles/tt:AudioSourceConfiguration/"
              "tt:SourceToken", ".//trt:Profiles/tt:AudioEncoderConfiguration/tt:Multicast",
              ".//trt:Profiles/tt:AudioEncoderConfiguration/tt:SessionTimeout",
              ".//trt:Profiles/tt:Extension/tt:AudioOutputConfiguration/tt:OutputToken",
              ".//trt:Profiles/tt:Extension/tt:AudioDecoderConfiguration/tt:UseCount"]),
            (MEDIA, "GetProfile", "trt", "<x:ProfileToken>audio</x:ProfileToken>",
             [".//trt:Profile/tt:AudioEncoderConfiguration/tt:Encoding"]),
            (MEDIA, "GetAudioSources", "trt", "", [".//trt:AudioSources/tt:Channels"]),
            (MEDIA, "GetAudioOutputs", "trt", "", [".//trt:AudioOutputs"]),
            (MEDIA, "GetAudioEncoderConfigurations", "trt", "",
             [".//trt:Configurations/tt:Encoding", ".//trt:Configurations/tt:SampleRate"]),
            (MEDIA, "GetAudioDecoderConfigurations", "trt", "",
             [".//trt:Configurations/tt:Name"]),
            (MEDIA, "GetAudioSourceConfigurationOptions", "trt", "",
             [".//trt:Options/tt:InputTokensAvailable"]),
            (MEDIA, "GetAudioEncoderConfigurationOptions", "trt", "",
             [".//trt:Options/tt:Options/tt:Encoding"]),
            (MEDIA, "GetAudioOutputConfigurationOptions", "trt", "",
             [".//trt:Options/tt:OutputTokensAvailable", ".//trt:Options/tt:OutputLevelRange"]),
            (MEDIA, "GetAudioDecoderConfigurationOptions", "trt", "",
             [".//trt:Options/tt:G711DecOptions"]),
            (MEDIA, "GetStreamUri", "trt",
             "<x:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>"
             "RTSP</tt:Protocol></tt:Transport></x:StreamSetup>"
             "<x:ProfileToken>audio</x:ProfileToken>", [".//trt:MediaUri/tt:Uri"]),
        ]
        for path, op, ns, body, must in cases:
            with self.subTest(op=op):
                status, text, _ = post(path, request(op, ns, body))
                self.assertEqual(status, 200, text)
                root = parsed(text)
                self.assertIsNotNone(root.find(".//%s:%sResponse" % (ns, op), NS), text)
                for xpath in must:
                    self.assertIsNotNone(root.find(xpath, NS), "%s: %s in %s" % (op, xpath, text))

    def test_refused_operations_answer_their_fault(self):
        stream = ("<x:StreamSetup><tt:Stream>%s</tt:Stream><tt:Transport><tt:Protocol>%s"
                  "</tt:Protocol></tt:Transport></x:StreamSetup><x:ProfileToken>%s"
                  "</x:ProfileToken>")
        cases = [
            (DEVICE, "SetHostname", "tds", "<x:Name>x</x:Name>", 400, "ter:OperationProhibited"),
            (DEVICE, "SetScopes", "tds", "<x:Scopes>onvif://x</x:Scopes>", 400,
             "ter:OperationProhibited"),
            (DEVICE, "SetNetworkInterfaces", "tds", "", 400, "ter:OperationProhibited"),
            (DEVICE, "SystemReboot", "tds", "", 400, "ter:OperationProhibited"),
            (MEDIA, "SetAudioEncoderConfiguration", "trt", "", 400, "ter:OperationProhibited"),
            (DEVICE, "GetSnapshotOfEverything", "tds", "", 500, "ter:ActionNotSupported"),
            (MEDIA, "GetSnapshotUri", "trt", "", 500, "ter:ActionNotSupported"),
            (DEVICE, "GetDeviceInformation", "tt", "", 500, "ter:ActionNotSupported"),
            (MEDIA, "GetProfile", "trt", "<x:ProfileToken>video</x:ProfileToken>", 400,
             "ter:InvalidArgVal"),
            (MEDIA, "GetStreamUri", "trt", stream % ("RTP-Multicast", "UDP", "audio"), 400,
             "ter:InvalidArgVal"),
            (MEDIA, "GetStreamUri", "trt", stream % ("RTP-Unicast", "HTTP", "audio"), 400,
             "ter:InvalidArgVal"),
            (MEDIA, "GetStreamUri", "trt", stream % ("RTP-Unicast", "UDP", "nothing"), 400,
             "ter:InvalidArgVal"),
        ]
        for path, op, ns, body, status, subcode in cases:
            with self.subTest(op=op, body=body):
                got, text, _ = post(path, request(op, ns, body))
                self.assertEqual((got, fault_subcode(text)), (status, subcode), text)

    def test_encoding_and_stream_uri_follow_rtsp_conf_without_a_restart(self):
        cases = [(0, "G711", "8"), (8, "G711", "8"), (9, "G722", "16"), (10, "L16", "44"),
                 (11, "L16", "44"), (96, "L16", "16"), (127, "L16", "16")]
        try:
            for codec, name, rate in cases:
                port = 8000 + codec
                write(CONF, "PORT=%d\nCODEC=%d\n" % (port, codec))
                with self.subTest(codec=codec):
                    for op in ("GetProfiles", "GetAudioEncoderConfigurations",
                               "GetAudioEncoderConfigurationOptions"):
                        _, text, _ = post(MEDIA, request(op, "trt"))
                        root = parsed(text)
                        self.assertEqual(root.find(".//tt:Encoding", NS).text, name, op)
                        got = root.find(".//tt:SampleRate", NS)
                        if got is None:
                            got = root.find(".//tt:SampleRateList/tt:Items", NS)
                        self.assertEqual(got.text, rate, op)
                    for proto in ("UDP", "TCP", "RTSP"):
                        _, text, _ = post(MEDIA, request("GetStreamUri", "trt", (
                            "<x:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
                            "<tt:Protocol>%s</tt:Protocol></tt:Transport></x:StreamSetup>"
                            "<x:ProfileToken>audio</x:ProfileToken>") % proto))
                        self.assertEqual(parsed(text).find(".//tt:Uri", NS).text,
                                         "rtsp://127.0.0.1:%d/audio" % port, proto)
        finally:
            write(CONF, "PORT=554\nCODEC=0\n")

    def test_documents_that_are_not_plain_soap_are_refused(self):
        lol = ('<?xml version="1.0"?><!DOCTYPE s:Envelope [<!ENTITY a "aaaaaaaaaa">'
               '<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><s:Envelope xmlns:s="%s">'
               '<s:Body><GetSystemDateAndTime xmlns="%s">&b;</GetSystemDateAndTime></s:Body>'
               '</s:Envelope>' % (NS["s"], NS["tds"]))
        external = lol.replace('<!ENTITY a "aaaaaaaaaa">', '<!ENTITY a SYSTEM '
                               '"file:///etc/passwd">')
        soap11 = request("GetSystemDateAndTime").replace(NS["s"].encode(),
                                                         b"http://schemas.xmlsoap.org/soap/"
                                                         b"envelope/")
        cases = [
            ("not XML", b"GET / HTTP/1.0", 400, "ter:WellFormed"),
            ("unclosed", request("GetSystemDateAndTime")[:-12], 400, "ter:WellFormed"),
            ("internal entities", lol.encode(), 400, "ter:WellFormed"),
            ("external entity", external.encode(), 400, "ter:WellFormed"),
            ("doctype in UTF-16", lol.replace('"1.0"', '"1.0" encoding="UTF-16"')
             .encode("utf-16"), 400, "ter:WellFormed"),
            ("unknown encoding", request("GetSystemDateAndTime").replace(b"UTF-8", b"aTF-8", 1),
             400, "ter:WellFormed"),
            ("SOAP 1.1", soap11, 400, None),
            ("empty body", request("x").replace(b'<x:x xmlns:x="%s"></x:x>' %
                                                NS["tds"].encode(), b""), 400,
             "ter:InvalidArgVal"),
        ]
        for name, data, status, subcode in cases:
            with self.subTest(name):
                got, text, _ = post(DEVICE, data)
                self.assertEqual((got, fault_subcode(text)), (status, subcode), text)
                self.assertNotIn("aaaaaaaaaa", text)
                self.assertNotIn("root:", text)
        got, _, _ = post(DEVICE, b"x" * (nvtd.MAX_BODY + 1))
        self.assertEqual(got, 413)
        got, _, _ = post("/onvif/other_service", request("GetSystemDateAndTime"))
        self.assertEqual(got, 404)


class WsSecurity(unittest.TestCase):
    """The UsernameToken: only a fresh, well-made digest of the account logs in."""

    def test_tokens(self):
        now = time.time()
        window = nvtd.CREATED_WINDOW_S
        cases = [
            ("good", token(), 200),
            ("Created at the edge of the window", token(created=iso(now - window + 10)), 200),
            ("wrong password", token(password="wrong"), 400),
            ("wrong user", token(user="someone"), 400),
            ("password as text", token(kind=PASSWORD_TEXT, digest=PASS), 400),
            ("empty nonce", token(nonce=b""), 400),
            ("nonce not base64", token().replace("<wsse:Nonce>", "<wsse:Nonce>*"), 400),
            ("no Created", re.sub(r"<wsu:Created>.*</wsu:Created>", "", token()), 400),
            ("Created an hour ago", token(created=iso(now - 3600)), 400),
            ("Created an hour ahead", token(created=iso(now + 3600)), 400),
            ("Created past the window", token(created=iso(now - window - 10)), 400),
            ("Created not a time", token(created="yesterday"), 400),
            ("no token", "", 401),
        ]
        for name, header, status in cases:
            with self.subTest(name):
                got, text, _ = post(MEDIA, request("GetProfiles", "trt", header=header))
                self.assertEqual(got, status, text)
                if status != 200:
                    self.assertEqual(fault_subcode(text), "ter:NotAuthorized")
                    self.assertNotIn("Profiles", text)

    def test_a_replayed_request_is_refused(self):
        data = request("GetStreamUri", "trt", "<x:ProfileToken>audio</x:ProfileToken>")
        self.assertEqual(post(MEDIA, data)[0], 200)
        status, text, _ = post(MEDIA, data)
        self.assertEqual((status, fault_subcode(text)), (400, "ter:NotAuthorized"), text)
        self.assertIn("nonce used before", Service.text())
        # The same nonce with a new Created time and a matching digest is a replay too.
        nonce = os.urandom(16)
        self.assertEqual(post(MEDIA, request("GetProfiles", "trt", header=token(
            nonce=nonce)))[0], 200)
        self.assertEqual(post(MEDIA, request("GetProfiles", "trt", header=token(
            nonce=nonce, created=iso(time.time() + 1))))[0], 400)

    def test_the_time_stays_open_and_the_account_is_read_per_request(self):
        status, _, _ = post(DEVICE, request("GetSystemDateAndTime", header=""))
        self.assertEqual(status, 200)
        account = os.path.join(WORK, "nvt_account")
        try:
            write(account, "%s:%s\n" % (USER, "changed-pw"))
            self.assertEqual(post(MEDIA, request("GetProfiles", "trt"))[0], 400)
            self.assertEqual(post(MEDIA, request("GetProfiles", "trt", header=token(
                password="changed-pw")))[0], 200)
            os.unlink(account)
            self.assertEqual(post(MEDIA, request("GetProfiles", "trt"))[0], 400)
        finally:
            write(account, "%s:%s\n" % (USER, PASS))


def digest_header(challenge, password=PASS, user=USER, nc="00000001", uri=MEDIA,
                  method="POST", nonce=None):
    f = nvtd.digest_fields(challenge)
    nonce = f["nonce"] if nonce is None else nonce
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
    ha1, ha2 = md5("%s:%s:%s" % (user, f["realm"], password)), md5("%s:%s" % (method, uri))
    resp = md5("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, "0a1b2c3d", ha2))
    return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, '
            'cnonce="0a1b2c3d", response="%s", algorithm=MD5'
            % (user, f["realm"], nonce, uri, nc, resp))


class HttpDigest(unittest.TestCase):
    """HTTP Digest: a challenge, then a nonce of ours with rising nonce counts."""

    def challenge(self):
        status, _, r = post(MEDIA, request("GetProfiles", "trt", header=""))
        self.assertEqual(status, 401)
        value = r.getheader("WWW-Authenticate")
        self.assertRegex(value, r'^Digest realm="nvtd", qop="auth", algorithm=MD5, nonce="')
        return value

    def call(self, auth):
        return post(MEDIA, request("GetProfiles", "trt", header=""),
                    headers={"Authorization": auth})[0]

    def test_logins(self):
        ch = self.challenge()
        self.assertEqual(self.call(digest_header(ch)), 200)
        self.assertEqual(self.call(digest_header(ch)), 401, "the same count again")
        self.assertEqual(self.call(digest_header(ch, nc="00000002")), 200)
        self.assertEqual(self.call(digest_header(ch, nc="00000001")), 401, "a lower count")
        forged = nvtd.digest_fields(ch)["nonce"]
        forged = forged[:-1] + ("0" if forged[-1] != "0" else "1")
        cases = [
            ("wrong password", digest_header(self.challenge(), password="wrong")),
            ("wrong user", digest_header(self.challenge(), user="someone")),
            ("another uri", digest_header(self.challenge(), uri=DEVICE)),
            ("a nonce we did not make", digest_header(ch, nonce=forged)),
            ("count zero", digest_header(self.challenge(), nc="00000000")),
            ("basic", "Basic " + base64.b64encode(b"viewer:pa55-word").decode()),
        ]
        for name, auth in cases:
            with self.subTest(name):
                self.assertEqual(self.call(auth), 401)

    def test_an_old_nonce_is_stale_and_a_valid_token_does_not_excuse_a_bad_digest(self):
        clock = [1000.0]
        guard = nvtd.Guard(clock=lambda: clock[0])
        ch = nvtd.challenge(guard)
        auth = digest_header(ch)
        clock[0] += guard.window + 1
        status, _, extra = nvtd.handle(request("GetProfiles", "trt", header=""), MEDIA,
                                       {"Authorization": auth}, "10.0.0.1", "10.0.0.2", guard)
        self.assertEqual(status, 401)
        self.assertIn("stale=true", extra["WWW-Authenticate"])
        self.assertNotIn("10.0.0.1", guard.failures, "a stale nonce is no failed login")
        status, _, _ = post(MEDIA, request("GetProfiles", "trt"),
                            headers={"Authorization": digest_header(self.challenge(),
                                                                    password="wrong")})
        self.assertEqual(status, 401)


class Attempts(unittest.TestCase):
    """Failed logins are limited per client; the others are still served."""

    def test_a_client_with_failed_logins_is_refused_for_a_while_and_only_it(self):
        bad, other = "127.0.0.2", "127.0.0.3"
        for _ in range(nvtd.LOCKOUT_LIMIT):
            self.assertEqual(post(MEDIA, request("GetProfiles", "trt", header=token(
                password="guess")), source=bad)[0], 400)
        challenge = post(MEDIA, request("GetProfiles", "trt", header=""))[2]
        for header, auth in ((token(), None),
                             ("", digest_header(challenge.getheader("WWW-Authenticate")))):
            status, text, _ = post(MEDIA, request("GetProfiles", "trt", header=header),
                                   source=bad, headers={"Authorization": auth} if auth else {})
            self.assertNotEqual(status, 200, "the locked client logged in: " + text)
        self.assertIn("refused for", Service.text())
        self.assertEqual(post(DEVICE, request("GetSystemDateAndTime", header=""),
                              source=bad)[0], 200)
        self.assertEqual(post(MEDIA, request("GetProfiles", "trt"), source=other)[0], 200)

    def test_the_lock_ends_and_a_login_clears_the_count(self):
        clock = [0.0]
        guard = nvtd.Guard(limit=3, lockout=30, clock=lambda: clock[0])
        for _ in range(2):
            guard.failed("a")
        guard.succeeded("a")
        self.assertFalse(guard.failed("a") or guard.failed("a"), "a login cleared the count")
        self.assertTrue(guard.failed("a"))
        self.assertGreater(guard.locked_for("a"), 0)
        self.assertEqual(guard.locked_for("b"), 0)
        clock[0] += 31
        self.assertEqual(guard.locked_for("a"), 0)


class Discovery(unittest.TestCase):
    """Which probes the unit answers."""

    def test_probe_matching(self):
        scopes = nvtd.scopes()
        name = next(s for s in scopes if "/name/" in s)
        cases = [
            ("", "", True),
            ("<d:Types>dn:NetworkVideoTransmitter</d:Types>", "", True),
            ("<d:Types>tds:Device</d:Types>", "", True),
            ("<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>", "", True),
            ("<d:Types>tptz:PTZ</d:Types>", "", False),
            ("", "<d:Scopes>onvif://www.onvif.org/type</d:Scopes>", True),
            ("", "<d:Scopes>%s</d:Scopes>" % name, True),
            ("", "<d:Scopes>onvif://www.onvif.org/type/video_encoder</d:Scopes>", False),
            ("", "<d:Scopes>onvif://www.onvif.org/typ</d:Scopes>", False),
            ("", '<d:Scopes MatchBy="http://schemas.xmlsoap.org/ws/2005/04/discovery/'
             'strcmp0">onvif://www.onvif.org/type</d:Scopes>', False),
            ("", '<d:Scopes MatchBy="http://schemas.xmlsoap.org/ws/2005/04/discovery/'
             'strcmp0">%s</d:Scopes>' % name, True),
            ("", '<d:Scopes MatchBy="urn:other">%s</d:Scopes>' % name, False),
        ]
        for types, scope, want in cases:
            doc = ('<s:Envelope xmlns:s="%s" xmlns:d="%s"><s:Body><d:Probe>%s%s</d:Probe>'
                   '</s:Body></s:Envelope>' % (NS["s"], NS["d"], types, scope))
            with self.subTest(types=types, scope=scope):
                self.assertEqual(nvtd.probe_matches(ET.fromstring(doc)), want)


SIGNED = request("GetProfiles", "trt")


def token_fields(data):
    t = ET.fromstring(data).find(".//wsse:UsernameToken", NS)
    pw = t.find("wsse:Password", NS)
    return (t.findtext("wsse:Username", "", NS).strip(), pw.get("Type"), pw.text.strip(),
            base64.b64decode(t.findtext("wsse:Nonce", "", NS).strip()),
            t.findtext("wsu:Created", "", NS).strip())


class Generated(unittest.TestCase):
    """Whatever arrives, the answer is one well-formed SOAP envelope and no login is forged."""

    def check(self, data, headers=None):
        status, text, _ = nvtd.handle(data, MEDIA, headers or {}, "10.1.1.1", "10.1.1.2",
                                      nvtd.Guard())
        self.assertIn(status, (200, 400, 401, 413, 500))
        root = ET.fromstring(text.encode())
        self.assertEqual(root.tag, "{%s}Envelope" % NS["s"])
        return status

    @settings(max_examples=400, deadline=None, suppress_health_check=list(HealthCheck))
    @given(st.binary(max_size=2048))
    def test_any_bytes(self, data):
        self.check(data)

    @settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))
    @given(st.integers(0, len(SIGNED) - 1), st.binary(min_size=1, max_size=8))
    def test_a_spliced_signed_request_never_logs_in_unless_unchanged(self, at, junk):
        data = SIGNED[:at] + junk + SIGNED[at + 1:]
        status = self.check(data)
        if status == 200:
            # Only changes outside what the digest covers may pass: the token says the same.
            self.assertEqual(token_fields(data), token_fields(SIGNED))

    @settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))
    @given(st.text(max_size=300))
    def test_any_authorization_header(self, header):
        self.assertNotEqual(self.check(request("GetProfiles", "trt", header=""),
                                       {"Authorization": header}), 200)

    @settings(max_examples=200, deadline=None, suppress_health_check=list(HealthCheck))
    @given(st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=200))
    def test_any_text_inside_the_operation(self, inner):
        from xml.sax.saxutils import escape
        self.check(request("GetStreamUri", "trt", escape(inner)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
