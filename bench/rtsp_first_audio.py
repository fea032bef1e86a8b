#!/usr/bin/python3
"""rtsp_first_audio.py URL USER PASSWORD ROUNDS

Opens URL ROUNDS times as an RTSP client over TCP (digest login, interleaved RTP) and prints,
per round, the milliseconds from sending the first DESCRIBE to receiving the first RTP packet
that carries audio rather than the silence a server sends before it may stream (PCMU).
"""
import hashlib
import re
import socket
import sys
import time
import urllib.parse

SILENT = {0xFF, 0x7F, 0xFE, 0x7E}


class Client:
    def __init__(self, url, user, password):
        self.url, self.user, self.password = url, user, password
        u = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((u.hostname, u.port or 554), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.cseq = 0
        self.auth = None
        self.session = None

    def send(self, method, url, extra=""):
        self.cseq += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, url, self.cseq)
        if self.auth:
            head += self.authorization(method, url)
        if self.session:
            head += "Session: %s\r\n" % self.session
        self.sock.sendall((head + extra + "\r\n").encode())

    def authorization(self, method, url):
        realm, nonce = self.auth
        ha1 = hashlib.md5(("%s:%s:%s" % (self.user, realm, self.password)).encode()).hexdigest()
        ha2 = hashlib.md5(("%s:%s" % (method, url)).encode()).hexdigest()
        resp = hashlib.md5(("%s:%s:%s" % (ha1, nonce, ha2)).encode()).hexdigest()
        return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", '
                'response="%s"\r\n' % (self.user, realm, nonce, url, resp))

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("server closed the connection")
        self.buf += data

    def reply(self):
        """(status, headers, body) of the next answer; interleaved frames before it are skipped."""
        while True:
            while self.buf.startswith(b"$"):
                if len(self.buf) < 4:
                    self.fill()
                    continue
                n = int.from_bytes(self.buf[2:4], "big")
                if len(self.buf) < 4 + n:
                    self.fill()
                    continue
                self.buf = self.buf[4 + n:]
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0 and not self.buf.startswith(b"$"):
                break
            self.fill()
        head = self.buf[:end].decode(errors="replace").split("\r\n")
        self.buf = self.buf[end + 4:]
        headers = {}
        for line in head[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        n = int(headers.get("content-length", "0"))
        while len(self.buf) < n:
            self.fill()
        body, self.buf = self.buf[:n], self.buf[n:]
        return int(head[0].split()[1]), headers, body

    def request(self, method, url, extra=""):
        self.send(method, url, extra)
        status, headers, body = self.reply()
        if status == 401 and not self.auth:
            m = re.search(r'realm="([^"]*)".*nonce="([^"]*)"', headers.get("www-authenticate", ""))
            if not m:
                raise RuntimeError("no digest challenge")
            self.auth = (m.group(1), m.group(2))
            self.send(method, url, extra)
            status, headers, body = self.reply()
        if status != 200:
            raise RuntimeError("%s answered %d" % (method, status))
        return headers, body

    def first_audio(self):
        while True:
            while len(self.buf) < 4 or len(self.buf) < 4 + int.from_bytes(self.buf[2:4], "big"):
                self.fill()
            if not self.buf.startswith(b"$"):
                raise RuntimeError("unexpected data")
            n = int.from_bytes(self.buf[2:4], "big")
            frame, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
            if n > 12 and frame[0] >> 6 == 2:
                cc = frame[0] & 0x0F
                payload = frame[12 + 4 * cc:]
                if any(b not in SILENT for b in payload):
                    return

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def one(url, user, password):
    c = Client(url, user, password)
    try:
        t0 = time.monotonic()
        headers, _ = c.request("DESCRIBE", url, "Accept: application/sdp\r\n")
        base = headers.get("content-base", url + "/")
        h, _ = c.request("SETUP", base + "stream=0",
                         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        c.session = h.get("session", "").split(";")[0]
        c.request("PLAY", base, "Range: npt=0-\r\n")
        c.first_audio()
        t1 = time.monotonic()
        c.send("TEARDOWN", base)
        return (t1 - t0) * 1000.0
    finally:
        c.close()


def main():
    url, user, password, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    for _ in range(rounds):
        print("%.2f" % one(url, user, password), flush=True)
        # The end of the stream is reported and judged before the next one starts.
        time.sleep(0.4)
    return 0


if __name__ == "__main__":
    sys.exit(main())
