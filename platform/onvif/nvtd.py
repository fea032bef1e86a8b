"""nvtd: the unit's ONVIF service, what a video-management system or an ONVIF client library
needs to find the unit and use its audio: the source, the encoder, the output, the back
channel's decoder and the RTSP stream.

Listens on port NVTD_PORT (8080) for the device and media services at
/onvif/device_service and /onvif/media_service (SOAP 1.2) and answers WS-Discovery probes on
239.255.255.250:3702 while the ONVIF screen is on. Every call but GetSystemDateAndTime needs
the ONVIF account written by ReflectUserIdOnvif.py, as a WS-Security UsernameToken with a
password digest or as an HTTP Digest login; a nonce is accepted once, a token's Created time
only within CREATED_WINDOW_S of ours, and a client with LOCKOUT_LIMIT failed logins in a row
is refused for LOCKOUT_S. Owns the inbox "/ONVIF_IFRecv" and logs what arrives there.
Started by root: once its ports and inbox are open it runs as the unit's web account.
"""
import base64
import collections
import ctypes
import ctypes.util
import datetime
import fcntl
import hashlib
import hmac
import html
import http.server
import importlib
import os
import re
import signal
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse
import uuid
import xml.etree.ElementTree as ET
from xml.parsers import expat

PORT = int(os.environ.get("NVTD_PORT", "8080"))
ACCOUNT = os.path.join(os.environ.get("QEL_ONVIF_ACCOUNT_DIR", "/mnt/data/onvif"), "nvt_account")
RTSP_CONF = os.environ.get("STREAMD_CONF", "/home/root/QEL_R8KM/Application/Rtsp.conf")
WEB_DIR = os.environ.get("QEL_WEB_DIR", "/home/root/QEL_R8KM/Webserver")
MODEL_FILE = os.environ.get("QEL_MODEL_FILE", "/home/root/tmpconf/model_info.csv")
VERSION_FILE = "/etc/qel/version/r8km_version.json"
INBOX = b"/ONVIF_IFRecv"
MAX_BODY = 64 * 1024
# A token's Created time may differ this much from our clock, either way (seconds); an HTTP
# Digest nonce lives as long. Clients learn our clock from GetSystemDateAndTime first.
CREATED_WINDOW_S = int(os.environ.get("NVTD_CREATED_WINDOW_S", "60"))
LOCKOUT_LIMIT = 5
LOCKOUT_S = int(os.environ.get("NVTD_LOCKOUT_S", "60"))
# Nonces remembered at most; when full, logins are refused rather than a nonce forgotten.
NONCE_CACHE_MAX = 20000
REALM = "nvtd"
DISCOVERY_GROUP = "239.255.255.250"
DISCOVERY_PORT = int(os.environ.get("NVTD_DISCOVERY_PORT", "3702"))
DISCOVERY_POLL_S = 2.0
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux's value; Python may not name it

NS = {
    "s": "http://www.w3.org/2003/05/soap-envelope",
    "wsse": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
    "wsu": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "trt": "http://www.onvif.org/ver10/media/wsdl",
    "tt": "http://www.onvif.org/ver10/schema",
    "ter": "http://www.onvif.org/ver10/error",
    "wsa": "http://schemas.xmlsoap.org/ws/2004/08/addressing",
    "d": "http://schemas.xmlsoap.org/ws/2005/04/discovery",
    "dn": "http://www.onvif.org/ver10/network/wsdl",
}
PROBE_ACTION = NS["d"] + "/Probe"
PASSWORD_DIGEST = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-"
                   "profile-1.0#PasswordDigest")
# Payload type of Rtsp.conf -> (encoding name, sample rate kHz, bit rate kbit/s).
ENCODINGS = {0: ("G711", 8, 64), 8: ("G711", 8, 64), 9: ("G722", 16, 64),
             10: ("L16", 44, 1411), 11: ("L16", 44, 706)}
DYNAMIC_L16 = ("L16", 16, 256)
PROFILE = "audio"

if WEB_DIR not in sys.path:
    sys.path.append(WEB_DIR)
import _settings_store  # noqa: E402
import unit_conf  # noqa: E402
import unit_user  # noqa: E402


def log(text):
    print("nvtd: " + text, flush=True)


class Refused(Exception):
    """A request answered with a SOAP fault: HTTP status, fault code, subcode, reason."""

    def __init__(self, status, code, subcode, reason, challenge=None):
        super().__init__(reason)
        self.status, self.code, self.subcode, self.reason = status, code, subcode, reason
        self.challenge = challenge


# --- what the unit is --------------------------------------------------------------------

def read_account():
    try:
        with open(ACCOUNT, encoding="utf-8") as f:
            user, sep, password = f.readline().rstrip("\n").partition(":")
        return (user, password) if sep and user else None
    except (OSError, UnicodeError):
        return None


def rtsp_conf():
    return unit_conf.read_rtsp_conf(RTSP_CONF)


def encoding(codec):
    return ENCODINGS.get(codec, DYNAMIC_L16 if codec >= 96 else ENCODINGS[0])


def screen(name, labels):
    """The screen's values through the web server's settings module; {} when unreadable."""
    try:
        module = importlib.import_module("Config" + name)
        values = getattr(module, "ReadJson_" + name)(list(labels), [])
    except Exception as e:  # a broken settings module must not end the service
        log("cannot read the %s screen: %s" % (name, e))
        return {}
    return values if isinstance(values, dict) else {}


def onvif_on():
    return str(screen("Onvif", ["au_onvifact"]).get("au_onvifact", "0")) == "1"


def unit_name():
    name = screen("Network", ["net_name"]).get("net_name")
    return str(name) if name else socket.gethostname()


def hardware_model():
    """The model file's first line with text, as "Horn-1-Q"."""
    try:
        with open(MODEL_FILE, encoding="ascii", errors="replace") as f:
            for line in f:
                fields = [re.sub(r"[^A-Za-z0-9_.]", "", x) for x in line.split(",")]
                if any(fields):
                    return "-".join(x for x in fields if x)
    except OSError:
        pass
    return "unknown"


def firmware_version():
    try:
        with open(VERSION_FILE, encoding="utf-8") as f:
            m = re.search(r'"version"\s*:\s*"([^"\\]{1,32})"', f.read())
        if m:
            return m.group(1)
    except (OSError, UnicodeError):
        pass
    return "1.0"


def interfaces():
    """[(name, mac, address, prefix length)] of the unit's IPv4 interfaces but loopback."""
    out = []
    try:
        names = sorted(os.listdir("/sys/class/net"))
    except OSError:
        return out
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for name in names:
            if name == "lo" or len(name) > 15:
                continue
            req = struct.pack("256s", name.encode())
            try:
                addr = socket.inet_ntoa(fcntl.ioctl(s.fileno(), 0x8915, req)[20:24])
                mask = fcntl.ioctl(s.fileno(), 0x891B, req)[20:24]
            except OSError:
                continue
            try:
                with open("/sys/class/net/%s/address" % name, encoding="ascii") as f:
                    mac = f.read().strip()
            except OSError:
                mac = "00:00:00:00:00:00"
            out.append((name, mac, addr, bin(int.from_bytes(mask, "big")).count("1")))
    return out


def endpoint_uuid():
    """Stable across restarts: made from the first interface's hardware address."""
    ifs = interfaces()
    return "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL, "nvtd:" + (ifs[0][1] if ifs else ""))


def scopes():
    quote = lambda v: urllib.parse.quote(v, safe="")
    return ["onvif://www.onvif.org/type/audio_encoder",
            "onvif://www.onvif.org/type/audio_decoder",
            "onvif://www.onvif.org/Profile/Streaming",
            "onvif://www.onvif.org/name/" + quote(unit_name()),
            "onvif://www.onvif.org/hardware/" + quote(hardware_model())]


# --- parsing -----------------------------------------------------------------------------

def parse(body):
    """The envelope's root element; Refused for what is not a plain SOAP 1.2 document."""
    if not body:
        raise Refused(400, "Sender", "ter:WellFormed", "empty request")

    def no_dtd(*_):
        raise Refused(400, "Sender", "ter:WellFormed", "a DOCTYPE is not accepted")

    check = expat.ParserCreate()
    check.StartDoctypeDeclHandler = no_dtd
    check.EntityDeclHandler = no_dtd
    try:
        check.Parse(body, True)
        root = ET.fromstring(body)
    except (expat.ExpatError, ET.ParseError, ValueError, LookupError) as e:
        # LookupError: a declaration naming an encoding Python does not know.
        raise Refused(400, "Sender", "ter:WellFormed", "not well-formed XML") from e
    if root.tag != "{%s}Envelope" % NS["s"]:
        raise Refused(400, "VersionMismatch", None, "not a SOAP 1.2 envelope")
    return root


def operation(root):
    """(namespace, local name) of the body's one element."""
    body = root.find("s:Body", NS)
    if body is None or len(body) == 0:
        raise Refused(400, "Sender", "ter:InvalidArgVal", "no operation")
    m = re.match(r"^\{(.*)\}(.+)$", body[0].tag)
    return (m.group(1), m.group(2)) if m else ("", body[0].tag)


def parse_time(text):
    when = datetime.datetime.fromisoformat(text.strip().replace("Z", "+00:00"))
    if when.tzinfo is None:
        when = when.replace(tzinfo=datetime.timezone.utc)
    return when.timestamp()


# --- logins ------------------------------------------------------------------------------

class Guard:
    """Nonces already used, HTTP Digest nonces handed out and failed logins per client."""

    def __init__(self, window=CREATED_WINDOW_S, limit=LOCKOUT_LIMIT, lockout=LOCKOUT_S,
                 clock=time.time):
        self.window, self.limit, self.lockout, self.clock = window, limit, lockout, clock
        self.lock = threading.Lock()
        self.seen = collections.OrderedDict()  # key -> time it may be forgotten
        self.counts = {}  # HTTP Digest nonce -> highest nonce count used
        self.failures = {}  # client address -> (failures in a row, refused until)
        self.secret = os.urandom(32)

    def _purge(self, now):
        while self.seen:
            key, until = next(iter(self.seen.items()))
            if until > now:
                break
            self.seen.popitem(last=False)
            self.counts.pop(key, None)

    def first_use(self, key, nc=None):
        """True once per key (and, with a nonce count, once per higher count)."""
        with self.lock:
            now = self.clock()
            self._purge(now)
            if key in self.seen:
                if nc is None or nc <= self.counts.get(key, 0):
                    return False
                self.counts[key] = nc
                return True
            if len(self.seen) >= NONCE_CACHE_MAX:
                log("nonce cache full: login refused")
                return False
            # Kept past the window on both sides so that no accepted token can come back.
            self.seen[key] = now + 2 * self.window + 1
            if nc is not None:
                self.counts[key] = nc
            return True

    def locked_for(self, client):
        with self.lock:
            _, until = self.failures.get(client, (0, 0))
            return max(0, until - self.clock())

    def failed(self, client):
        with self.lock:
            n, _ = self.failures.get(client, (0, 0))
            n += 1
            until = self.clock() + self.lockout if n >= self.limit else 0
            self.failures[client] = (0 if until else n, until)
            if len(self.failures) > 4096:  # forget the oldest clients first
                self.failures.pop(next(iter(self.failures)))
            return bool(until)

    def succeeded(self, client):
        with self.lock:
            self.failures.pop(client, None)

    def digest_nonce(self):
        stamp = "%x" % int(self.clock())
        rand = os.urandom(8).hex()
        mac = hmac.new(self.secret, (stamp + rand).encode(), hashlib.sha256).hexdigest()[:32]
        return "%s%s%s" % (stamp, rand, mac)

    def digest_nonce_age(self, nonce):
        """Seconds since we made the nonce, None when we did not make it."""
        if not re.fullmatch(r"[0-9a-f]{1,12}[0-9a-f]{48}", nonce or ""):
            return None
        stamp, rand, mac = nonce[:-48], nonce[-48:-32], nonce[-32:]
        want = hmac.new(self.secret, (stamp + rand).encode(), hashlib.sha256).hexdigest()[:32]
        if not hmac.compare_digest(mac, want):
            return None
        return self.clock() - int(stamp, 16)


def same(a, b):
    return hmac.compare_digest(a.encode("utf-8"), b.encode("utf-8"))


def check_token(token, account, guard):
    """None when the UsernameToken logs in, else why not."""
    user = token.findtext("wsse:Username", "", NS).strip()
    pw = token.find("wsse:Password", NS)
    nonce = (token.findtext("wsse:Nonce", "", NS) or "").strip()
    created = (token.findtext("wsu:Created", "", NS) or "").strip()
    if pw is None or pw.get("Type", "") != PASSWORD_DIGEST:
        return "not a password digest"
    if not nonce:
        return "empty nonce"
    try:
        raw_nonce = base64.b64decode(nonce, validate=True)
        when = parse_time(created)
    except (ValueError, TypeError, OverflowError):
        return "unreadable nonce or Created time"
    if not raw_nonce:
        return "empty nonce"
    if abs(guard.clock() - when) > guard.window:
        return "Created time %s outside %d s of ours" % (created[:40], guard.window)
    if account is None:
        return "no ONVIF account set"
    want = base64.b64encode(hashlib.sha1(raw_nonce + created.encode() +
                                         account[1].encode()).digest()).decode()
    if not (same(user, account[0]) & same((pw.text or "").strip(), want)):
        return "wrong user name or password"
    if not guard.first_use(("ws", raw_nonce)):
        return "nonce used before"
    return None


def digest_fields(header):
    if not header.startswith("Digest "):
        return None
    fields = {}
    for m in re.finditer(r'([A-Za-z]+)\s*=\s*(?:"([^"\\]*)"|([^\s,"]*))', header[7:]):
        fields[m.group(1).lower()] = m.group(2) if m.group(2) is not None else m.group(3)
    return fields


def check_http_digest(header, method, path, account, guard):
    """(None or why not, whether the nonce was only out of date)."""
    f = digest_fields(header)
    if f is None or not all(k in f for k in ("username", "realm", "nonce", "uri", "response")):
        return "not a digest login", False
    if f["realm"] != REALM or f["uri"] != path:
        return "wrong realm or uri", False
    if f.get("algorithm", "MD5").upper() != "MD5":
        return "unknown algorithm", False
    age = guard.digest_nonce_age(f["nonce"])
    if age is None:
        return "not our nonce", False
    if account is None:
        return "no ONVIF account set", False
    md5 = lambda s: hashlib.md5(s.encode("utf-8")).hexdigest()
    ha1 = md5("%s:%s:%s" % (account[0], REALM, account[1]))
    ha2 = md5("%s:%s" % (method, f["uri"]))
    nc = None
    if "qop" in f:
        if f["qop"] != "auth" or not re.fullmatch(r"[0-9a-fA-F]{8}", f.get("nc", "")) or \
                not f.get("cnonce"):
            return "bad qop, nc or cnonce", False
        nc = int(f["nc"], 16)
        want = md5("%s:%s:%s:%s:auth:%s" % (ha1, f["nonce"], f["nc"], f["cnonce"], ha2))
    else:
        want = md5("%s:%s:%s" % (ha1, f["nonce"], ha2))
    if not (same(f["username"], account[0]) & same(f["response"].lower(), want)):
        return "wrong user name or password", False
    if age > guard.window or age < -1:
        return "nonce out of date", True
    if nc == 0 or not guard.first_use(("http", f["nonce"]), nc):
        return "nonce used before", False
    return None, False


def challenge(guard, stale=False):
    return 'Digest realm="%s", qop="auth", algorithm=MD5, nonce="%s"%s' % (
        REALM, guard.digest_nonce(), ", stale=true" if stale else "")


def authorise(root, headers, method, path, client, guard, op):
    """Refused unless the request carries a valid login."""
    wait = guard.locked_for(client)
    if wait:
        log("%s from %s refused: %d failed logins, refused for %d s more" %
            (op, client, guard.limit, wait))
        raise Refused(400, "Sender", "ter:NotAuthorized", "Sender not authorized")
    account = read_account()
    token = root.find("s:Header/wsse:Security/wsse:UsernameToken", NS)
    header = headers.get("Authorization")
    if token is None and header is None:
        raise Refused(401, "Sender", "ter:NotAuthorized", "Sender not authorized",
                      challenge(guard))
    why, stale = None, False
    if header is not None:
        why, stale = check_http_digest(header, method, path, account, guard)
    if why is None and token is not None:
        why = check_token(token, account, guard)
    if why is None:
        guard.succeeded(client)
        return
    if stale:
        raise Refused(401, "Sender", "ter:NotAuthorized", "Sender not authorized",
                      challenge(guard, stale=True))
    locked = guard.failed(client)
    log("%s from %s refused: %s%s" % (op, client, why,
                                      "; refused for %d s" % guard.lockout if locked else ""))
    if header is not None:
        raise Refused(401, "Sender", "ter:NotAuthorized", "Sender not authorized",
                      challenge(guard))
    raise Refused(400, "Sender", "ter:NotAuthorized", "Sender not authorized")


# --- answers -----------------------------------------------------------------------------

def envelope(body, header=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<s:Envelope %s>%s<s:Body>%s</s:Body>'
            '</s:Envelope>' % (" ".join('xmlns:%s="%s"' % kv for kv in NS.items()),
                               "<s:Header>%s</s:Header>" % header if header else "", body))


def fault(code, subcode, reason):
    sub = "<s:Subcode><s:Value>%s</s:Value></s:Subcode>" % subcode if subcode else ""
    return envelope('<s:Fault><s:Code><s:Value>s:%s</s:Value>%s</s:Code><s:Reason>'
                    '<s:Text xml:lang="en">%s</s:Text></s:Reason></s:Fault>'
                    % (code, sub, html.escape(reason)))


def text_of(req, name):
    node = req.find(".//{*}" + name)
    return (node.text or "").strip() if node is not None else ""


def entity(name, use_count=1):
    return "<tt:Name>%s</tt:Name><tt:UseCount>%d</tt:UseCount>" % (name, use_count)


def audio_source_conf():
    return ('<tt:AudioSourceConfiguration token="asrc">%s<tt:SourceToken>mic</tt:SourceToken>'
            '</tt:AudioSourceConfiguration>' % entity("source"))


def audio_encoder_conf(tag="tt:AudioEncoderConfiguration"):
    _, codec = rtsp_conf()
    name, rate, bitrate = encoding(codec)
    return ('<%s token="aenc">%s<tt:Encoding>%s</tt:Encoding><tt:Bitrate>%d</tt:Bitrate>'
            '<tt:SampleRate>%d</tt:SampleRate><tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type>'
            '<tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address><tt:Port>0</tt:Port>'
            '<tt:TTL>1</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>'
            '<tt:SessionTimeout>PT60S</tt:SessionTimeout></%s>'
            % (tag, entity("encoder"), name, bitrate, rate, tag))


def audio_output_conf():
    return ('<tt:AudioOutputConfiguration token="aout">%s<tt:OutputToken>speaker'
            '</tt:OutputToken><tt:SendPrimacy>www.onvif.org/ver20/HalfDuplex/Auto'
            '</tt:SendPrimacy><tt:OutputLevel>100</tt:OutputLevel>'
            '</tt:AudioOutputConfiguration>' % entity("output"))


def audio_decoder_conf():
    return ('<tt:AudioDecoderConfiguration token="adec">%s</tt:AudioDecoderConfiguration>'
            % entity("decoder"))


def profile(tag):
    return ('<%s token="%s" fixed="true"><tt:Name>audio</tt:Name>%s%s<tt:Extension>%s%s'
            '</tt:Extension></%s>' % (tag, PROFILE, audio_source_conf(), audio_encoder_conf(),
                                      audio_output_conf(), audio_decoder_conf(), tag))


def want_profile(req):
    token = text_of(req, "ProfileToken")
    if token != PROFILE:
        raise Refused(400, "Sender", "ter:InvalidArgVal", "no such profile")


def want_token(req, name, token):
    given = text_of(req, name)
    if given and given != token:
        raise Refused(400, "Sender", "ter:InvalidArgVal", "no such configuration")


def date_time():
    now = datetime.datetime.now(datetime.timezone.utc)
    return ('<tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>'
            '<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>UTC0</tt:TZ>'
            '</tt:TimeZone><tt:UTCDateTime><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d'
            '</tt:Minute><tt:Second>%d</tt:Second></tt:Time><tt:Date><tt:Year>%d</tt:Year>'
            '<tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date></tt:UTCDateTime>'
            '</tds:SystemDateAndTime>'
            % (now.hour, now.minute, now.second, now.year, now.month, now.day))


def device_caps(base):
    return ('<tt:Device><tt:XAddr>%s/device_service</tt:XAddr><tt:Network><tt:IPFilter>false'
            '</tt:IPFilter><tt:ZeroConfiguration>false</tt:ZeroConfiguration><tt:IPVersion6>'
            'false</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS></tt:Network><tt:System>'
            '<tt:DiscoveryResolve>false</tt:DiscoveryResolve><tt:DiscoveryBye>true'
            '</tt:DiscoveryBye><tt:RemoteDiscovery>false</tt:RemoteDiscovery>'
            '<tt:SystemBackup>false</tt:SystemBackup><tt:SystemLogging>false</tt:SystemLogging>'
            '<tt:FirmwareUpgrade>false</tt:FirmwareUpgrade><tt:SupportedVersions><tt:Major>2'
            '</tt:Major><tt:Minor>0</tt:Minor></tt:SupportedVersions></tt:System>'
            '<tt:Security><tt:TLS1.1>false</tt:TLS1.1><tt:TLS1.2>false</tt:TLS1.2>'
            '<tt:OnboardKeyGeneration>false</tt:OnboardKeyGeneration><tt:AccessPolicyConfig>'
            'false</tt:AccessPolicyConfig><tt:X.509Token>false</tt:X.509Token><tt:SAMLToken>'
            'false</tt:SAMLToken><tt:KerberosToken>false</tt:KerberosToken><tt:RELToken>false'
            '</tt:RELToken></tt:Security></tt:Device>' % base)


def media_caps(base):
    return ('<tt:Media><tt:XAddr>%s/media_service</tt:XAddr><tt:StreamingCapabilities>'
            '<tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP>'
            '<tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>'
            % base)


DEVICE_SERVICE_CAPS = (
    '<tds:Capabilities><tds:Network IPFilter="false" ZeroConfiguration="false" '
    'IPVersion6="false" DynDNS="false"/><tds:Security UsernameToken="true" HttpDigest="true"/>'
    '<tds:System DiscoveryResolve="false" DiscoveryBye="true" RemoteDiscovery="false" '
    'SystemBackup="false" SystemLogging="false" FirmwareUpgrade="false"/></tds:Capabilities>')
MEDIA_SERVICE_CAPS = (
    '<trt:Capabilities SnapshotUri="false" Rotation="false"><trt:ProfileCapabilities '
    'MaximumNumberOfProfiles="1"/><trt:StreamingCapabilities RTPMulticast="false" '
    'RTP_TCP="true" RTP_RTSP_TCP="true"/></trt:Capabilities>')


def service(ns, base, path, caps):
    return ('<tds:Service><tds:Namespace>%s</tds:Namespace><tds:XAddr>%s/%s</tds:XAddr>%s'
            '<tds:Version><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></tds:Version>'
            '</tds:Service>' % (ns, base, path, caps))


def device_answer(op, req, base, host):
    if op == "GetSystemDateAndTime":
        return date_time()
    if op == "GetCapabilities":
        cat = text_of(req, "Category") or "All"
        parts = {"All": device_caps(base) + media_caps(base), "Device": device_caps(base),
                 "Media": media_caps(base)}
        if cat not in parts:
            raise Refused(400, "Receiver", "ter:ActionNotSupported",
                          "no %s capabilities" % cat[:40])
        return "<tds:Capabilities>%s</tds:Capabilities>" % parts[cat]
    if op == "GetServices":
        with_caps = text_of(req, "IncludeCapability").lower() == "true"
        return service(NS["tds"], base, "device_service", DEVICE_SERVICE_CAPS if with_caps
                       else "") + service(NS["trt"], base, "media_service",
                                          MEDIA_SERVICE_CAPS if with_caps else "")
    if op == "GetServiceCapabilities":
        return DEVICE_SERVICE_CAPS
    if op == "GetDeviceInformation":
        ifs = interfaces()
        serial = ifs[0][1].replace(":", "").upper() if ifs else socket.gethostname()
        return ('<tds:Manufacturer>QEL</tds:Manufacturer><tds:Model>%s</tds:Model>'
                '<tds:FirmwareVersion>%s</tds:FirmwareVersion><tds:SerialNumber>%s'
                '</tds:SerialNumber><tds:HardwareId>%s</tds:HardwareId>'
                % tuple(html.escape(x) for x in (hardware_model(), firmware_version(), serial,
                                                  hardware_model())))
    if op == "GetScopes":
        return "".join('<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>%s'
                       '</tt:ScopeItem></tds:Scopes>' % html.escape(s) for s in scopes())
    if op == "GetDiscoveryMode":
        return "<tds:DiscoveryMode>%s</tds:DiscoveryMode>" % (
            "Discoverable" if onvif_on() else "NonDiscoverable")
    if op == "GetHostname":
        return ('<tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP><tt:Name>%s'
                '</tt:Name></tds:HostnameInformation>' % html.escape(socket.gethostname()))
    if op == "GetNetworkInterfaces":
        return "".join(
            '<tds:NetworkInterfaces token="%s"><tt:Enabled>true</tt:Enabled><tt:Info>'
            '<tt:Name>%s</tt:Name><tt:HwAddress>%s</tt:HwAddress><tt:MTU>1500</tt:MTU>'
            '</tt:Info><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config><tt:Manual>'
            '<tt:Address>%s</tt:Address><tt:PrefixLength>%d</tt:PrefixLength></tt:Manual>'
            '<tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4></tds:NetworkInterfaces>'
            % (name, name, mac, addr, prefix) for name, mac, addr, prefix in interfaces())
    return None


def media_answer(op, req, base, host):
    if op == "GetServiceCapabilities":
        return MEDIA_SERVICE_CAPS
    if op == "GetProfiles":
        return profile("trt:Profiles")
    if op == "GetProfile":
        want_profile(req)
        return profile("trt:Profile")
    if op in ("GetVideoSources", "GetVideoSourceConfigurations",
              "GetVideoEncoderConfigurations"):
        return ""  # an audio device: none
    if op == "GetAudioSources":
        return '<trt:AudioSources token="mic"><tt:Channels>1</tt:Channels></trt:AudioSources>'
    if op == "GetAudioOutputs":
        return '<trt:AudioOutputs token="speaker"/>'
    if op in ("GetAudioSourceConfigurations", "GetAudioSourceConfiguration"):
        want_token(req, "ConfigurationToken", "asrc")
        return audio_source_conf().replace("tt:AudioSourceConfiguration", "trt:" + (
            "Configurations" if op.endswith("s") else "Configuration"))
    if op in ("GetAudioEncoderConfigurations", "GetAudioEncoderConfiguration"):
        want_token(req, "ConfigurationToken", "aenc")
        return audio_encoder_conf("trt:Configurations" if op.endswith("s")
                                  else "trt:Configuration")
    if op in ("GetAudioOutputConfigurations", "GetAudioOutputConfiguration"):
        want_token(req, "ConfigurationToken", "aout")
        return audio_output_conf().replace("tt:AudioOutputConfiguration", "trt:" + (
            "Configurations" if op.endswith("s") else "Configuration"))
    if op in ("GetAudioDecoderConfigurations", "GetAudioDecoderConfiguration"):
        want_token(req, "ConfigurationToken", "adec")
        return audio_decoder_conf().replace("tt:AudioDecoderConfiguration", "trt:" + (
            "Configurations" if op.endswith("s") else "Configuration"))
    if op == "GetAudioSourceConfigurationOptions":
        return ("<trt:Options><tt:InputTokensAvailable>mic</tt:InputTokensAvailable>"
                "</trt:Options>")
    if op == "GetAudioEncoderConfigurationOptions":
        _, codec = rtsp_conf()
        name, rate, bitrate = encoding(codec)
        return ("<trt:Options><tt:Options><tt:Encoding>%s</tt:Encoding><tt:BitrateList>"
                "<tt:Items>%d</tt:Items></tt:BitrateList><tt:SampleRateList><tt:Items>%d"
                "</tt:Items></tt:SampleRateList></tt:Options></trt:Options>"
                % (name, bitrate, rate))
    if op == "GetAudioOutputConfigurationOptions":
        return ("<trt:Options><tt:OutputTokensAvailable>speaker</tt:OutputTokensAvailable>"
                "<tt:SendPrimacyOptions>www.onvif.org/ver20/HalfDuplex/Auto"
                "</tt:SendPrimacyOptions><tt:OutputLevelRange><tt:Min>0</tt:Min>"
                "<tt:Max>100</tt:Max></tt:OutputLevelRange></trt:Options>")
    if op == "GetAudioDecoderConfigurationOptions":
        # The back channel takes PCMU at 8 kHz.
        return ("<trt:Options><tt:G711DecOptions><tt:Bitrate><tt:Items>64</tt:Items>"
                "</tt:Bitrate><tt:SampleRateRange><tt:Items>8</tt:Items></tt:SampleRateRange>"
                "</tt:G711DecOptions></trt:Options>")
    if op == "GetStreamUri":
        want_profile(req)
        stream = text_of(req, "Stream") or "RTP-Unicast"
        proto = text_of(req, "Protocol") or "RTSP"
        if stream != "RTP-Unicast" or proto not in ("UDP", "TCP", "RTSP"):
            raise Refused(400, "Sender", "ter:InvalidArgVal",
                          "only RTP-Unicast over UDP, TCP or RTSP")
        port, _ = rtsp_conf()
        return ('<trt:MediaUri><tt:Uri>rtsp://%s:%d/audio</tt:Uri>'
                '<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>'
                '<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S'
                '</tt:Timeout></trt:MediaUri>' % (host, port))
    return None


# Calls that would change what the unit's own screens own.
READ_ONLY = {
    NS["tds"]: {"SetScopes", "AddScopes", "RemoveScopes", "SetHostname", "SetHostnameFromDHCP",
                "SetNetworkInterfaces", "SetNetworkDefaultGateway", "SetNetworkProtocols",
                "SetDNS", "SetNTP", "SetSystemDateAndTime", "SetDiscoveryMode",
                "SetSystemFactoryDefault", "SystemReboot", "CreateUsers", "DeleteUsers",
                "SetUser", "SetZeroConfiguration", "SetIPAddressFilter"},
    NS["trt"]: {"SetAudioSourceConfiguration", "SetAudioEncoderConfiguration",
                "SetAudioOutputConfiguration", "SetAudioDecoderConfiguration", "CreateProfile",
                "DeleteProfile", "AddAudioSourceConfiguration", "AddAudioEncoderConfiguration",
                "AddAudioOutputConfiguration", "AddAudioDecoderConfiguration",
                "RemoveAudioSourceConfiguration", "RemoveAudioEncoderConfiguration",
                "RemoveAudioOutputConfiguration", "RemoveAudioDecoderConfiguration"},
}
SERVICES = {"/onvif/device_service": NS["tds"], "/onvif/media_service": NS["trt"]}


def handle(body, path, headers, client, local, guard, method="POST"):
    """(HTTP status, SOAP text, extra headers) for one request."""
    try:
        root = parse(body)
        ns, op = operation(root)
        if ns not in (NS["tds"], NS["trt"]):
            raise Refused(500, "Receiver", "ter:ActionNotSupported", "unknown operation")
        if op != "GetSystemDateAndTime":
            authorise(root, headers, method, path, client, guard, op)
        if op in READ_ONLY[ns]:
            log("%s from %s refused: set on the unit's own screens" % (op, client))
            raise Refused(400, "Sender", "ter:OperationProhibited",
                          "set on the unit's own settings screens")
        host = local if ":" not in local else "[%s]" % local
        base = "http://%s:%d/onvif" % (host, PORT)
        req = root.find("s:Body", NS)[0]
        answer = (device_answer if ns == NS["tds"] else media_answer)(op, req, base, host)
        if answer is None:
            raise Refused(500, "Receiver", "ter:ActionNotSupported", "%s is not served" % op)
        prefix = "tds" if ns == NS["tds"] else "trt"
        log("%s answered" % op)
        return 200, envelope("<%s:%sResponse>%s</%s:%sResponse>" %
                             (prefix, op, answer, prefix, op)), {}
    except Refused as r:
        extra = {"WWW-Authenticate": r.challenge} if r.challenge else {}
        return r.status, fault(r.code, r.subcode, r.reason), extra


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10

    def log_message(self, fmt, *args):
        log("%s %s" % (self.address_string(), fmt % args))

    def reply(self, code, text, extra=None):
        data = text.encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        if self.path not in SERVICES:
            self.reply(404, fault("Sender", "ter:InvalidArgVal", "no such service"))
            return
        try:
            n = int(self.headers.get("Content-Length", "-1"))
        except ValueError:
            n = -1
        if n < 0 or n > MAX_BODY:
            self.close_connection = True
            self.reply(413 if n > MAX_BODY else 411,
                       fault("Sender", "ter:InvalidArgVal", "bad length"))
            return
        body = self.rfile.read(n)
        # The address the client reached us at is the one it can reach the stream at.
        status, text, extra = handle(body, self.path, self.headers, self.client_address[0],
                                     self.connection.getsockname()[0], self.server.guard)
        self.reply(status, text, extra)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        # HTTPServer would look its own name up; the unit may have no name service.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "nvtd"
        self.server_port = self.server_address[1]


# --- discovery ---------------------------------------------------------------------------

def discovery_message(action, body, relates_to=None, to="urn:schemas-xmlsoap-org:ws:2005:04:"
                      "discovery", seq=(0, 0)):
    header = ('<wsa:MessageID>urn:uuid:%s</wsa:MessageID>%s<wsa:To>%s</wsa:To>'
              '<wsa:Action>%s/%s</wsa:Action><d:AppSequence InstanceId="%d" '
              'MessageNumber="%d"/>' % (uuid.uuid4(), "<wsa:RelatesTo>%s</wsa:RelatesTo>" %
                                        html.escape(relates_to) if relates_to else "", to,
                                        NS["d"], action, seq[0], seq[1]))
    return envelope(body, header).encode()


def discovery_body(address, with_addrs=True):
    xaddrs = ("<d:XAddrs>http://%s:%d/onvif/device_service</d:XAddrs>" % (address, PORT)
              if with_addrs else "")
    return ("<wsa:EndpointReference><wsa:Address>%s</wsa:Address></wsa:EndpointReference>"
            "<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types><d:Scopes>%s</d:Scopes>"
            "%s<d:MetadataVersion>1</d:MetadataVersion>"
            % (endpoint_uuid(), html.escape(" ".join(scopes())), xaddrs))


def scope_matches(want, have):
    """RFC 3986 matching of WS-Discovery: each path segment of `want` leads `have`'s."""
    w, h = urllib.parse.urlsplit(want), urllib.parse.urlsplit(have)
    if (w.scheme.lower(), w.netloc.lower()) != (h.scheme.lower(), h.netloc.lower()):
        return False
    ws, hs = [x for x in w.path.split("/") if x], [x for x in h.path.split("/") if x]
    return hs[:len(ws)] == ws


def probe_matches(root):
    """True when a Probe asks for what we are: no types or ours, no scopes or ours."""
    probe = root.find("s:Body/d:Probe", NS)
    if probe is None:
        return False
    types = (probe.findtext("d:Types", "", NS) or "").split()
    if any(t.rpartition(":")[2] not in ("NetworkVideoTransmitter", "Device") for t in types):
        return False
    node = probe.find("d:Scopes", NS)
    wanted = (node.text or "").split() if node is not None else []
    by = node.get("MatchBy", "") if node is not None else ""
    ours = scopes()
    if by.endswith("strcmp0"):
        return all(w in ours for w in wanted)
    if by and not by.endswith("rfc3986"):
        return False
    return all(any(scope_matches(w, s) for s in ours) for w in wanted)


class Discovery:
    """Hello while the ONVIF screen is on, Bye when it goes off or we end, probe answers."""

    def __init__(self):
        self.instance = int(time.time())
        self.number = 0
        self.lock = threading.Lock()
        self.announced = None  # address announced with Hello, None when not
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        self.sock.bind(("", DISCOVERY_PORT))
        self.joined = set()

    def join(self):
        for _, _, addr, _ in interfaces():
            if addr in self.joined:
                continue
            mreq = socket.inet_aton(DISCOVERY_GROUP) + socket.inet_aton(addr)
            try:
                self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
                self.joined.add(addr)
                log("discovery on %s:%d via %s" % (DISCOVERY_GROUP, DISCOVERY_PORT, addr))
            except OSError as e:
                log("cannot join %s via %s: %s" % (DISCOVERY_GROUP, addr, e))

    def seq(self):
        with self.lock:
            self.number += 1
            return self.instance, self.number

    def address(self):
        """The address our multicast leaves from, as routing chooses it now."""
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.connect((DISCOVERY_GROUP, DISCOVERY_PORT))
                return s.getsockname()[0]
        except OSError:
            ifs = interfaces()
            return ifs[0][2] if ifs else None

    def announce(self, action, address):
        msg = discovery_message(action, "<d:%s>%s</d:%s>" % (
            action, discovery_body(address, action == "Hello"), action), seq=self.seq())
        try:
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                                 socket.inet_aton(address))
            self.sock.sendto(msg, (DISCOVERY_GROUP, DISCOVERY_PORT))
            log("discovery %s from %s" % (action, address))
        except OSError as e:
            log("discovery %s not sent: %s" % (action, e))

    def follow(self):
        """Hello when turned on or the address changed, Bye when turned off."""
        address = self.address() if onvif_on() else None
        if address == self.announced:
            return
        if self.announced:
            self.announce("Bye", self.announced)
        if address:
            self.join()
            self.announce("Hello", address)
        self.announced = address

    def bye(self):
        if self.announced:
            self.announce("Bye", self.announced)
            self.announced = None

    def watch(self):
        while True:
            self.follow()
            time.sleep(DISCOVERY_POLL_S)

    def serve(self):
        while True:
            try:
                data, anc, _, sender = self.sock.recvmsg(MAX_BODY, socket.CMSG_SPACE(12))
            except OSError as e:
                log("discovery receive failed: %s" % e)
                time.sleep(1)
                continue
            local = None
            for level, kind, value in anc:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(value) >= 12:
                    local = socket.inet_ntoa(value[4:8])
            self.answer(data, sender, local)

    def answer(self, data, sender, local):
        try:
            root = parse(data)
        except Refused as r:
            log("discovery message from %s refused: %s" % (sender[0], r.reason))
            return
        action = root.findtext("s:Header/wsa:Action", "", NS).strip()
        if action != PROBE_ACTION or not onvif_on() or not probe_matches(root):
            return
        relates = root.findtext("s:Header/wsa:MessageID", "", NS).strip()
        address = local or self.address()
        if not relates or not address:
            return
        reply = discovery_message(
            "ProbeMatches", "<d:ProbeMatches><d:ProbeMatch>%s</d:ProbeMatch></d:ProbeMatches>"
            % discovery_body(address), relates_to=relates,
            to="http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous",
            seq=self.seq())
        try:
            self.sock.sendto(reply, sender)
            log("discovery ProbeMatch to %s:%d" % sender)
        except OSError as e:
            log("discovery ProbeMatch to %s not sent: %s" % (sender[0], e))


# --- the inbox ---------------------------------------------------------------------------

def open_inbox():
    """(libc, descriptor) of "/ONVIF_IFRecv", made afresh; None when it cannot be made."""
    libc = ctypes.CDLL(ctypes.util.find_library("rt") or "librt.so.1", use_errno=True)

    class Attr(ctypes.Structure):
        _fields_ = [("flags", ctypes.c_long), ("maxmsg", ctypes.c_long),
                    ("msgsize", ctypes.c_long), ("curmsgs", ctypes.c_long),
                    ("pad", ctypes.c_long * 4)]

    libc.mq_open.restype = ctypes.c_int
    libc.mq_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.POINTER(Attr)]
    libc.mq_receive.restype = ctypes.c_ssize_t
    libc.mq_receive.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p]
    libc.mq_unlink(INBOX)
    attr = Attr(0, 10, 256, 0)
    q = libc.mq_open(INBOX, os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o600, ctypes.byref(attr))
    if q < 0:
        log("cannot create %s: %s" % (INBOX.decode(), os.strerror(ctypes.get_errno())))
        return None
    return libc, q


def inbox_reader(inbox):
    """Logs every message of "/ONVIF_IFRecv" (the arbiter's answers)."""
    libc, q = inbox
    buf = ctypes.create_string_buffer(256)
    while True:
        n = libc.mq_receive(q, buf, 256, None)
        if n < 0:
            if ctypes.get_errno() == 4:  # EINTR
                continue
            log("receive failed: %s" % os.strerror(ctypes.get_errno()))
            return
        if n < 16:
            log("short message (%d bytes)" % n)
            continue
        _, proc, stype, kind, mtype, size = struct.unpack_from("=iHHIHH", buf.raw, 0)
        log("%s kind %#x type %d from %d/%d (%d bytes)" % (INBOX.decode(), kind, mtype, proc,
                                                            stype, size))


def leave_root():
    """After the ports and the inbox: the account and settings folders go to the service's
    account and root goes. The inbox stays root's; the arbiter posts, we only read."""
    for folder in (os.path.dirname(ACCOUNT), _settings_store.config_dir()):
        unit_user.hand_over(folder)
    try:
        who = unit_user.drop()
    except (OSError, RuntimeError) as e:
        log("cannot drop root (%s): stopping" % e)
        return False
    if who:
        log("runs as %s (uid %d)" % (who, os.getuid()))
    elif os.geteuid() == 0:
        log("no account %s: runs as root" % unit_user.USER)
    return True


def main():
    inbox = open_inbox()
    try:
        server = Server(("0.0.0.0", PORT), Handler)
    except OSError as e:
        log("cannot listen on port %d: %s" % (PORT, e))
        return 1
    server.guard = Guard()
    try:
        discovery = Discovery()
    except OSError as e:
        log("no discovery: cannot listen on port %d: %s" % (DISCOVERY_PORT, e))
        discovery = None
    if not leave_root():
        return 1
    if inbox:
        threading.Thread(target=inbox_reader, args=(inbox,), daemon=True).start()
    if discovery:
        threading.Thread(target=discovery.serve, daemon=True).start()
        threading.Thread(target=discovery.watch, daemon=True).start()

    def stop(signum, _frame):
        if discovery:
            discovery.bye()
        log("ended by signal %d" % signum)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    log("ONVIF service on port %d" % PORT)
    server.serve_forever()
    return 0
