#!/usr/bin/python3
"""silent_client.py URL USER PASSWORD

Opens URL (digest login, RTP over UDP), plays it, prints "playing" and then keeps the RTSP
connection open without a word more: no keep-alive, no RTCP, until it is killed.
"""
import hashlib
import re
import socket
import sys
import time
import urllib.parse


def main():
    url, user, password = sys.argv[1:4]
    u = urllib.parse.urlsplit(url)
    sock = socket.create_connection((u.hostname, u.port or 554), timeout=10)
    state = {"cseq": 0, "auth": None, "session": None}

    def request(method, target, extra=""):
        for _ in range(2):
            state["cseq"] += 1
            head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, target, state["cseq"])
            if state["auth"]:
                realm, nonce = state["auth"]
                ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()
                ha2 = hashlib.md5(("%s:%s" % (method, target)).encode()).hexdigest()
                resp = hashlib.md5(("%s:%s:%s" % (ha1, nonce, ha2)).encode()).hexdigest()
                head += ('Authorization: Digest username="%s", realm="%s", nonce="%s", '
                         'uri="%s", response="%s"\r\n' % (user, realm, nonce, target, resp))
            if state["session"]:
                head += "Session: %s\r\n" % state["session"]
            sock.sendall((head + extra + "\r\n").encode())
            data = b""
            while b"\r\n\r\n" not in data:
                data += sock.recv(65536)
            text, _, rest = data.partition(b"\r\n\r\n")
            lines = text.decode(errors="replace").split("\r\n")
            headers = {k.strip().lower(): v.strip()
                       for k, _, v in (line.partition(":") for line in lines[1:])}
            n = int(headers.get("content-length", "0"))
            while len(rest) < n:
                rest += sock.recv(65536)
            status = int(lines[0].split()[1])
            if status == 401 and not state["auth"]:
                m = re.search(r'realm="([^"]*)".*nonce="([^"]*)"',
                              headers.get("www-authenticate", ""))
                state["auth"] = (m.group(1), m.group(2))
                continue
            if status != 200:
                raise RuntimeError("%s answered %d" % (method, status))
            return headers
        raise RuntimeError("%s refused" % method)

    headers = request("DESCRIBE", url, "Accept: application/sdp\r\n")
    base = headers.get("content-base", url + "/")
    h = request("SETUP", base + "stream=0", "Transport: RTP/AVP;unicast;client_port=41000-41001\r\n")
    state["session"] = h.get("session", "").split(";")[0]
    request("PLAY", base, "Range: npt=0-\r\n")
    print("playing", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
