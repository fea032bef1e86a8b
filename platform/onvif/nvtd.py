"""nvtd: the unit's ONVIF service, as much as a video-management client needs to find and
open the unit's audio stream.

Listens on port NVTD_PORT (8080) for the device and media services at
/onvif/device_service and /onvif/media_service (SOAP 1.2): GetSystemDateAndTime,
GetCapabilities, GetServices, GetDeviceInformation, GetProfiles, GetStreamUri. Every call
but GetSystemDateAndTime needs the ONVIF account (WS-Security UsernameToken, password
digest) written by ReflectUserIdOnvif.py. Owns the inbox "/ONVIF_IFRecv" and logs what
arrives there.
"""
import base64
import ctypes
import ctypes.util
import datetime
import hashlib
import http.server
import os
import re
import socketserver
import struct
import threading
import xml.etree.ElementTree as ET

PORT = int(os.environ.get("NVTD_PORT", "8080"))
ACCOUNT = os.path.join(os.environ.get("QEL_ONVIF_ACCOUNT_DIR", "/mnt/data/onvif"), "nvt_account")
RTSP_CONF = os.environ.get("STREAMD_CONF", "/home/root/QEL_R8KM/Application/Rtsp.conf")
INBOX = b"/ONVIF_IFRecv"
MAX_BODY = 64 * 1024
# A digest's creation time may differ this much from ours (seconds).
MAX_SKEW_S = 300

NS = {
    "s": "http://www.w3.org/2003/05/soap-envelope",
    "wsse": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
    "wsu": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "trt": "http://www.onvif.org/ver10/media/wsdl",
    "tt": "http://www.onvif.org/ver10/schema",
}
ENCODINGS = {0: "G711", 8: "G711", 9: "G722"}


def log(text):
    print("nvtd: " + text, flush=True)


def read_account():
    try:
        with open(ACCOUNT, encoding="utf-8") as f:
            user, sep, password = f.readline().rstrip("\n").partition(":")
        return (user, password) if sep and user else None
    except OSError:
        return None


def rtsp_conf():
    port, codec = 554, 0
    try:
        with open(RTSP_CONF, encoding="ascii", errors="replace") as f:
            for line in f:
                key, sep, value = line.strip().partition("=")
                if sep and value.isdigit() and len(value) <= 5:
                    if key == "PORT" and 1 <= int(value) <= 65535:
                        port = int(value)
                    elif key == "CODEC" and int(value) <= 127:
                        codec = int(value)
    except OSError:
        pass
    return port, codec


def authorised(root):
    """True when the UsernameToken's digest matches the ONVIF account."""
    account = read_account()
    token = root.find(".//wsse:UsernameToken", NS)
    if account is None or token is None:
        return False
    user = token.findtext("wsse:Username", "", NS)
    pw = token.find("wsse:Password", NS)
    nonce = token.findtext("wsse:Nonce", "", NS)
    created = token.findtext("wsu:Created", "", NS)
    if pw is None or not pw.get("Type", "").endswith("#PasswordDigest"):
        return False
    try:
        when = datetime.datetime.fromisoformat(created.replace("Z", "+00:00"))
        if when.tzinfo is None:
            when = when.replace(tzinfo=datetime.timezone.utc)
        skew = abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds())
        raw_nonce = base64.b64decode(nonce, validate=True)
    except (ValueError, TypeError):
        return False
    if skew > MAX_SKEW_S:
        return False
    want = base64.b64encode(hashlib.sha1(raw_nonce + created.encode() +
                                         account[1].encode()).digest()).decode()
    return user == account[0] and hashlib.sha256(want.encode()).digest() == \
        hashlib.sha256((pw.text or "").strip().encode()).digest()


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<s:Envelope xmlns:s="%s" xmlns:tds="%s" xmlns:trt="%s" xmlns:tt="%s">'
            '<s:Body>%s</s:Body></s:Envelope>' % (NS["s"], NS["tds"], NS["trt"], NS["tt"], body))


def fault(code, reason):
    return envelope('<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>%s'
                    '</s:Value></s:Subcode></s:Code><s:Reason><s:Text xml:lang="en">%s'
                    '</s:Text></s:Reason></s:Fault>' % (code, reason))


def profile():
    _, codec = rtsp_conf()
    enc = ENCODINGS.get(codec, "G711")
    return ('<trt:Profiles token="audio" fixed="true"><tt:Name>audio</tt:Name>'
            '<tt:AudioSourceConfiguration token="asrc"><tt:Name>unit</tt:Name>'
            '<tt:UseCount>1</tt:UseCount><tt:SourceToken>unit</tt:SourceToken>'
            '</tt:AudioSourceConfiguration>'
            '<tt:AudioEncoderConfiguration token="aenc"><tt:Name>unit</tt:Name>'
            '<tt:UseCount>1</tt:UseCount><tt:Encoding>%s</tt:Encoding><tt:Bitrate>64'
            '</tt:Bitrate><tt:SampleRate>8</tt:SampleRate></tt:AudioEncoderConfiguration>'
            '<tt:AudioOutputConfiguration token="aout"><tt:Name>speaker</tt:Name>'
            '<tt:UseCount>1</tt:UseCount><tt:OutputToken>speaker</tt:OutputToken>'
            '<tt:OutputLevel>100</tt:OutputLevel></tt:AudioOutputConfiguration>'
            '</trt:Profiles>' % enc)


def answer(op, host):
    base = "http://%s:%d/onvif" % (host, PORT)
    if op == "GetSystemDateAndTime":
        now = datetime.datetime.now(datetime.timezone.utc)
        return ('<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>'
                '<tt:DateTimeType>NTP</tt:DateTimeType><tt:DaylightSavings>false'
                '</tt:DaylightSavings><tt:UTCDateTime><tt:Time><tt:Hour>%d</tt:Hour>'
                '<tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second></tt:Time><tt:Date>'
                '<tt:Year>%d</tt:Year><tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date>'
                '</tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>'
                % (now.hour, now.minute, now.second, now.year, now.month, now.day))
    if op == "GetCapabilities":
        return ('<tds:GetCapabilitiesResponse><tds:Capabilities>'
                '<tt:Device><tt:XAddr>%s/device_service</tt:XAddr></tt:Device>'
                '<tt:Media><tt:XAddr>%s/media_service</tt:XAddr><tt:StreamingCapabilities>'
                '<tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP>'
                '<tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>'
                '</tds:Capabilities></tds:GetCapabilitiesResponse>' % (base, base))
    if op == "GetServices":
        return ('<tds:GetServicesResponse>'
                '<tds:Service><tds:Namespace>%s</tds:Namespace><tds:XAddr>%s/device_service'
                '</tds:XAddr><tds:Version><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor>'
                '</tds:Version></tds:Service>'
                '<tds:Service><tds:Namespace>%s</tds:Namespace><tds:XAddr>%s/media_service'
                '</tds:XAddr><tds:Version><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor>'
                '</tds:Version></tds:Service></tds:GetServicesResponse>'
                % (NS["tds"], base, NS["trt"], base))
    if op == "GetDeviceInformation":
        return ('<tds:GetDeviceInformationResponse><tds:Manufacturer>QEL</tds:Manufacturer>'
                '<tds:Model>PA endpoint</tds:Model><tds:FirmwareVersion>1.0'
                '</tds:FirmwareVersion><tds:SerialNumber>%s</tds:SerialNumber>'
                '<tds:HardwareId>1</tds:HardwareId></tds:GetDeviceInformationResponse>'
                % os.uname().nodename)
    if op == "GetProfiles":
        return "<trt:GetProfilesResponse>%s</trt:GetProfilesResponse>" % profile()
    if op == "GetStreamUri":
        port, _ = rtsp_conf()
        return ('<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://%s:%d/audio</tt:Uri>'
                '<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>'
                '<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S'
                '</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse>' % (host, port))
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        log("%s %s" % (self.address_string(), fmt % args))

    def reply(self, code, text):
        data = text.encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        if self.path not in ("/onvif/device_service", "/onvif/media_service"):
            self.reply(404, fault("ter:NotFound", "no such service"))
            return
        try:
            n = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            n = -1
        if n < 0 or n > MAX_BODY:
            self.reply(400, fault("ter:InvalidArgVal", "bad length"))
            return
        try:
            root = ET.fromstring(self.rfile.read(n))
        except ET.ParseError:
            self.reply(400, fault("ter:WellFormed", "not XML"))
            return
        body = root.find("s:Body", NS)
        if body is None or len(body) == 0:
            self.reply(400, fault("ter:InvalidArgVal", "no operation"))
            return
        op = re.sub(r"^\{.*\}", "", body[0].tag)
        if op != "GetSystemDateAndTime" and not authorised(root):
            log("%s refused: not authorised" % op)
            self.reply(400, fault("ter:NotAuthorized", "Sender not authorized"))
            return
        # The address the client reached us at is the one it can reach the stream at.
        host = self.connection.getsockname()[0]
        text = answer(op, host)
        if text is None:
            self.reply(400, fault("ter:ActionNotSupported", op))
            return
        log("%s answered" % op)
        self.reply(200, envelope(text))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        # HTTPServer would look its own name up; the unit may have no name service.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "nvtd"
        self.server_port = self.server_address[1]


def inbox_reader():
    """Logs every message of "/ONVIF_IFRecv" (the arbiter's answers)."""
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
    q = libc.mq_open(INBOX, os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o777, ctypes.byref(attr))
    if q < 0:
        log("cannot create %s: %s" % (INBOX.decode(), os.strerror(ctypes.get_errno())))
        return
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


def main():
    threading.Thread(target=inbox_reader, daemon=True).start()
    try:
        server = Server(("0.0.0.0", PORT), Handler)
    except OSError as e:
        log("cannot listen on port %d: %s" % (PORT, e))
        return 1
    log("ONVIF service on port %d" % PORT)
    server.serve_forever()
    return 0
