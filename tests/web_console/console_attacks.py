"""The console as an attacker on the unit's network meets it: requests from the peer side of
eth1 to the real console program (app.py of the image), over HTTPS as a browser would.

Runs inside a unit sandbox: tools/unit run -- python3 console_attacks.py
"""

import ctypes
import hashlib
import http.client
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

WEB = "/home/root/QEL_R8KM/Webserver"
FACTORY = "/mnt/data/config"
SYSLOG = "/run/unit-syslog/messages"
UNIT = "192.168.10.50"
PEER, OTHER = "192.168.10.1", "192.168.10.2"
PASSWORD = "Station-hall-9"

_libc = ctypes.CDLL(None, use_errno=True)
_ns_lock = threading.Lock()
_own_net = os.open("/proc/self/ns/net", os.O_RDONLY)
_peer_net = os.open(os.environ["UNIT_PEER_NETNS"], os.O_RDONLY)
CLONE_NEWNET = 0x40000000


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


def peer_socket(source=PEER, port=443, timeout=20.0):
    """A TCP connection to the unit made on the peer's side of eth1, from `source`."""
    with _ns_lock:
        _setns(_peer_net)
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        finally:
            _setns(_own_net)
    try:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect((UNIT, port))
    except BaseException:
        s.close()
        raise
    return s


def wait_for(what, fn, seconds=30.0):
    end = time.monotonic() + seconds
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def syslog_text():
    try:
        with open(SYSLOG, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Console:
    """The console program with its own settings folder, certificate folder and output."""

    def __init__(self, **env):
        self.dir = tempfile.mkdtemp(prefix="console-attack-")
        # As /mnt/data does: the console, no longer root once it serves, passes through to the
        # folders it keeps.
        os.chmod(self.dir, 0o711)
        self.config = os.path.join(self.dir, "config")
        shutil.copytree(FACTORY, self.config)
        self.tls_dir = os.path.join(self.dir, "tls")
        self.env = {"QEL_CONFIG_DIR": self.config, "QEL_WEB_TLS_DIR": self.tls_dir,
                    "QEL_WEB_WORK_DIR": os.path.join(self.dir, "work"),
                    "QEL_EVENT_LOG": os.path.join(self.dir, "events.log"),
                    "QEL_WEB_LOCKOUT_LIMIT": "5", "QEL_WEB_LOCKOUT_SECONDS": "600"}
        self.env.update({k: str(v) for k, v in env.items()})
        self.out_path = os.path.join(self.dir, "console.out")
        self.proc = None

    def start(self, nofile=1024):
        seen = len(self.output())
        out = open(self.out_path, "ab")

        def limits():
            # A device's usual descriptor limit, not the build machine's.
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(WEB, "app.py")],
                                     env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1",
                                          **self.env},
                                     stdout=out, stderr=subprocess.STDOUT, preexec_fn=limits,
                                     start_new_session=True)
        out.close()
        wait_for("the console", lambda: "serving on port 80" in self.output()[seen:]
                 or self.proc.poll() is not None)
        assert self.proc.poll() is None, self.output()
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def output(self):
        try:
            with open(self.out_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def code(self):
        """The latest start's code."""
        found = re.findall(r"set-up code for the first visit: ([A-Z0-9-]+)", self.output())
        return found[-1] if found else None

    def cert(self):
        return os.path.join(self.tls_dir, "console-cert.pem")


class Client:
    """One browser: its cookie and the page's token, over HTTPS that trusts only the unit's
    own certificate."""

    def __init__(self, console, source=PEER):
        self.console = console
        self.source = source
        self.cookie = None
        self.csrf = None
        self.ctx = ssl.create_default_context(cafile=console.cert())

    def request(self, method, path, form=None, host=UNIT, headers=None, port=443, raw=None,
                declared=None):
        """declared: a Content-Length announced with no body sent, for a refusal that must come
        on the headers alone (a body sent into a closed connection fails the sender, not us)."""
        sock = peer_socket(self.source, port)
        if port == 443:
            sock = self.ctx.wrap_socket(sock, server_hostname=UNIT)
        conn = http.client.HTTPConnection(UNIT, port, timeout=20)
        conn.sock = sock
        try:
            h = {"Host": host} if host is not None else {}
            if self.cookie:
                h["Cookie"] = "qel_sid=" + self.cookie
            body = raw
            if form is not None:
                if "csrf" not in form and self.csrf:
                    form = {**form, "csrf": self.csrf}
                body = urllib.parse.urlencode(form).encode()
                h["Content-Type"] = "application/x-www-form-urlencoded"
            h.update(headers or {})
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for k, v in h.items():
                conn.putheader(k, v)
            if declared is not None:
                conn.putheader("Content-Length", str(declared))
                body = None
            elif body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            resp = conn.getresponse()
            text = resp.read().decode("utf-8", "replace")
            for k, v in resp.getheaders():
                if k.lower() == "set-cookie" and v.startswith("qel_sid="):
                    self.set_cookie = v
                    value = v.split(";")[0][len("qel_sid="):]
                    self.cookie = value or None
            m = re.search(r'name="csrf" value="([^"]+)"', text)
            if m:
                self.csrf = m.group(1)
            return resp.status, resp.getheader("Location"), text
        finally:
            conn.close()

    def login(self, name="admin", password=PASSWORD):
        self.request("GET", "/login")
        return self.request("POST", "/login", {"name": name, "password": password})

    def setup(self, code, password=PASSWORD):
        self.request("GET", "/login")
        return self.request("POST", "/setup", {"code": code or "", "password": password,
                                               "again": password})


def claimed(console):
    status, where, text = Client(console).setup(console.code())
    assert (status, where) == (303, "/status"), (status, where, text)


class ConsoleCase(unittest.TestCase):
    env = {}

    @classmethod
    def setUpClass(cls):
        # A second address on the peer's side: "another client".
        subprocess.run(["nsenter", "--net=" + os.environ["UNIT_PEER_NETNS"], "ip", "addr",
                        "replace", OTHER + "/24", "dev", "eth1-peer"], check=True)

    def setUp(self):
        self.console = None

    def start(self, prepare=None, **env):
        self.console = Console(**{**self.env, **env})
        if prepare:
            prepare(self.console)
        self.addCleanup(self.console.stop)
        return self.console.start()


class ClaimingTest(ConsoleCase):
    def test_an_unreadable_accounts_file_opens_no_set_up(self):
        def damaged(c):
            with open(os.path.join(c.config, "webui_accounts.json"), "w") as f:
                f.write('{"admin": {"salt": "00", "ha')

        def folder(c):
            os.mkdir(os.path.join(c.config, "webui_accounts.json"))
        for what, prepare in (("damaged", damaged), ("a folder", folder)):
            with self.subTest(what):
                c = self.start(prepare)
                b = Client(c)
                status, _, text = b.request("GET", "/login")
                self.assertEqual(status, 200)
                self.assertNotIn('action="/setup"', text)
                self.assertIn("accounts cannot be read", text)
                self.assertIsNone(c.code())
                status, where, text = b.request("POST", "/setup", {
                    "code": "", "password": "Attacker-pw-1", "again": "Attacker-pw-1"})
                self.assertNotEqual((status, where), (303, "/status"))
                status, where, _ = b.request("POST", "/login", {"name": "admin",
                                                                "password": "Attacker-pw-1"})
                self.assertNotEqual((status, where), (303, "/status"))
                wait_for("the log line", lambda: "accounts unreadable" in c.output())
                c.stop()

    def test_claiming_needs_the_set_up_code_and_one_claim_wins(self):
        c = self.start()
        code = wait_for("the set-up code", c.code)
        path = os.path.join(c.config, "webui_setup_code")
        with open(path, encoding="ascii") as f:
            self.assertEqual(f.read().strip(), code)     # what `unit status` shows
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        wait_for("the code in syslog", lambda: code in syslog_text())
        b = Client(c)
        _, _, text = b.request("GET", "/login")
        self.assertIn('id="code"', text)
        wrong = code[:-1] + ("A" if code[-1] != "A" else "B")
        for given in ("", wrong, "AAAAA-AAAAA"):
            status, where, text = b.setup(given, "Attacker-pw-1")
            self.assertEqual((status, where), (200, None), given)
            self.assertIn("set-up code is wrong", text)
        self.assertFalse(os.path.exists(os.path.join(c.config, "webui_accounts.json")))
        wait_for("the refusal in syslog",
                 lambda: "set-up refused: wrong set-up code from %s" % PEER in syslog_text())

        # Two set-ups at once with the right code: one claims the unit, the other does not.
        clients = [Client(c, PEER), Client(c, OTHER)]
        for k in clients:
            k.request("GET", "/login")
        results = [None, None]

        def claim(i):
            results[i] = clients[i].request("POST", "/setup", {
                "code": code, "password": "Claimer-pw-%d" % i, "again": "Claimer-pw-%d" % i})
        threads = [threading.Thread(target=claim, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wheres = sorted(r[1] for r in results)
        self.assertEqual(wheres, ["/login", "/status"], results)
        winner = [r[1] for r in results].index("/status")
        self.assertFalse(os.path.exists(path))
        self.assertEqual(Client(c).login("admin", "Claimer-pw-%d" % winner)[1], "/status")
        self.assertNotEqual(Client(c).login("admin", "Claimer-pw-%d" % (1 - winner))[1],
                            "/status")
        wait_for("the set-up in syslog", lambda: re.search(
            r"set-up: the administrator's password was set from 192\.168\.10\.[12]",
            syslog_text()))

    def test_requests_must_name_the_unit(self):
        c = self.start()
        b = Client(c)
        cases = ((UNIT, 200), (UNIT + ":443", 200), ("localhost", 200), ("127.0.0.1:8443", 200),
                 (socket.gethostname(), 200), ("unit-attack.example", 421),
                 ("unit-attack.example:443", 421), ("192.168.10.51", 421), ("", 421),
                 (None, 421), ("%s@evil" % UNIT, 421), ("[::1]", 200))
        for host, want in cases:
            with self.subTest(host=host):
                self.assertEqual(b.request("GET", "/login", host=host)[0], want)
                self.assertEqual(b.request("POST", "/login", {"name": "a", "password": "b"},
                                           host=host)[0], want if want != 200 else 200)
        # Port 80 sends the unit's own names on to HTTPS, and nothing else.
        self.assertEqual(b.request("GET", "/status?x=1", port=80)[:2],
                         (301, "https://%s/status?x=1" % UNIT))
        self.assertEqual(b.request("GET", "/", host="unit-attack.example", port=80)[:2],
                         (421, None))


class LockoutTest(ConsoleCase):
    env = {"QEL_WEB_MAX_PER_CLIENT": "64"}

    def test_parallel_guesses_meet_the_lockout_per_name_and_address(self):
        c = self.start()
        claimed(c)
        b = Client(c)
        b.request("GET", "/login")
        results = []

        def guess(i):
            results.append(b.request("POST", "/login",
                                     {"name": "admin", "password": "wrong-guess-%d" % i}))
        threads = [threading.Thread(target=guess, args=(i,)) for i in range(30)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        texts = [r[2] for r in results]
        wrong = sum("Wrong name or password" in t for t in texts)
        locked = sum("Too many wrong passwords" in t for t in texts)
        self.assertEqual((wrong, locked), (5, 25), [r[0] for r in results])
        # The right password from the guessing host waits; from another host it is let in.
        self.assertIn("Too many wrong passwords", b.login()[2])
        self.assertEqual(Client(c, OTHER).login()[1], "/status")
        log = wait_for("the lock-out in syslog", lambda: (
            "lock-out: admin from %s" % PEER in syslog_text() and syslog_text()))
        self.assertIn("login failed: admin from %s" % PEER, log)
        self.assertIn("login: admin from %s" % OTHER, log)
        self.assertNotIn("wrong-guess", log)

        # Spraying names from one host meets the host's own count.
        texts = [b.login("name-%d" % i, "wrong-guess")[2] for i in range(21)]
        self.assertIn("Too many wrong passwords", texts[-1])
        self.assertNotIn("name-1", syslog_text())


class ConnectionsTest(ConsoleCase):
    def test_idle_and_trickling_clients_do_not_stall_the_console(self):
        # Time-outs far off: the caps alone keep the console serving.
        c = self.start(QEL_WEB_REQUEST_SECONDS=600, QEL_WEB_IDLE_SECONDS=600)
        claimed(c)
        held = []
        try:
            # More than the console's descriptors: idle ones on both ports, and some that
            # send a request a byte at a time.
            for i in range(1100):
                try:
                    held.append(peer_socket(PEER, 443 if i % 2 else 80, timeout=5))
                except OSError:
                    pass
            trickle = held[:40]
            for s in trickle:
                try:
                    s.send(b"G")
                except OSError:
                    pass
            status, where, _ = Client(c, OTHER).login()
            self.assertEqual((status, where), (303, "/status"))
            # Its set-up did not reopen: the accounts file was still read.
            self.assertNotIn('action="/setup"', Client(c, OTHER).request("GET", "/login")[2])
        finally:
            for s in held:
                s.close()
        wait_for("the refusal in the log",
                 lambda: "connection refused: too many connections from this client (%s)"
                 % PEER in c.output())

    def test_a_request_is_read_within_its_deadline(self):
        self.start(QEL_WEB_REQUEST_SECONDS=3)
        s = peer_socket(PEER, 80)
        start = time.monotonic()
        ended = False
        # A byte a quarter second, never a whole request: the console ends it.
        for b in b"GET /login HTTP/1.1\r\nHost: 192.168.10.50\r\nX-Slow: " + b"a" * 400:
            try:
                s.send(bytes([b]))
            except OSError:
                ended = True
                break
            time.sleep(0.25)
            if time.monotonic() - start > 60:
                break
        s.close()
        self.assertTrue(ended, "a trickling request was kept open")

    def test_bodies_are_read_only_for_a_session_and_bounded(self):
        c = self.start()
        claimed(c)
        b = Client(c)
        # No session: refused on the headers alone, the megabyte is never waited for.
        s = b.ctx.wrap_socket(peer_socket(), server_hostname=UNIT)
        s.sendall(b"POST /login HTTP/1.1\r\nHost: 192.168.10.50\r\nContent-Type: "
                  b"application/x-www-form-urlencoded\r\nContent-Length: 1000000\r\n\r\n")
        self.assertIn(b" 403 ", s.recv(100))
        s.close()
        # An anonymous session sends no more than a login form.
        b.request("GET", "/login")
        form = urllib.parse.urlencode({"csrf": b.csrf, "name": "admin",
                                       "password": "x" * 8000}).encode()
        self.assertEqual(b.request("POST", "/login", declared=len(form), headers={
            "Content-Type": "application/x-www-form-urlencoded"})[0], 413)
        self.assertEqual(b.login()[1], "/status")
        big = urllib.parse.urlencode({"csrf": b.csrf, "action": "x" * (300 * 1024)}).encode()
        self.assertEqual(b.request("POST", "/operation", declared=len(big), headers={
            "Content-Type": "application/x-www-form-urlencoded"})[0], 413)


class SessionsTest(ConsoleCase):
    def test_a_password_change_needs_the_current_one_and_ends_other_sessions(self):
        c = self.start()
        claimed(c)
        here, there = Client(c, PEER), Client(c, OTHER)
        self.assertEqual(here.login()[1], "/status")
        self.assertEqual(there.login()[1], "/status")
        here.request("GET", "/settings/User")
        new = "Changed-pw-42"
        for current in (None, "", "not-the-password"):
            form = {"pw_admin": new, "pw2_admin": new}
            if current is not None:
                form["pw_current"] = current
            with self.subTest(current=current):
                _, _, text = here.request("POST", "/settings/User", form)
                self.assertIn("admin password was not changed: your current password is wrong",
                              text)
                self.assertEqual(Client(c).login()[1], "/status")    # the old one still works
        _, _, text = here.request("POST", "/settings/User", {
            "pw_admin": new, "pw2_admin": new, "pw_current": PASSWORD})
        self.assertIn("The admin password was changed", text)
        # The other browser's session is over; this one goes on.
        self.assertEqual(there.request("GET", "/status")[:2], (303, "/login"))
        self.assertEqual(here.request("GET", "/status")[0], 200)
        self.assertEqual(Client(c).login("admin", new)[1], "/status")
        wait_for("the change in syslog", lambda: re.search(
            r"password changed: admin by admin from 192\.168\.10\.1, [1-9]\d* other session",
            syslog_text()))

    def test_a_session_ends_at_its_absolute_lifetime_however_busy(self):
        c = self.start(QEL_WEB_SESSION_SECONDS=10)
        claimed(c)
        b = Client(c)
        self.assertEqual(b.login()[1], "/status")
        self.assertEqual(b.request("GET", "/status")[0], 200)
        # Used all along, so never idle: it still ends.
        wait_for("the end of the session",
                 lambda: b.request("GET", "/status")[:2] == (303, "/login"), 120)

    def test_cookies_are_secure_and_the_certificate_is_the_units_own(self):
        c = self.start()
        self.assertEqual(os.stat(c.tls_dir).st_mode & 0o777, 0o700)
        for name in ("console-cert.pem", "console-key.pem"):
            self.assertEqual(os.stat(os.path.join(c.tls_dir, name)).st_mode & 0o777, 0o600)
        b = Client(c)            # verifies the unit's address against the certificate
        b.request("GET", "/login")
        self.assertRegex(b.set_cookie, r"; Secure(;|$)")
        self.assertRegex(b.set_cookie, r"HttpOnly")
        with open(c.cert(), "rb") as f:
            first = f.read()
        c.stop()
        c.start()                # kept, not made again
        with open(c.cert(), "rb") as f:
            self.assertEqual(f.read(), first)
        claimed(c)
        self.assertEqual(b.login()[1], "/status")

        # The administrator's own certificate replaces the unit's; a key of another one is
        # refused and changes nothing.
        made = os.path.join(c.dir, "own")
        os.mkdir(made)
        for n in ("a", "b"):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30",
                            "-subj", "/CN=own-" + n, "-addext", "subjectAltName=IP:" + UNIT,
                            "-keyout", os.path.join(made, n + ".key"),
                            "-out", os.path.join(made, n + ".pem")],
                           check=True, capture_output=True)

        def text(n):
            with open(os.path.join(made, n), encoding="ascii") as f:
                return f.read()
        b.request("GET", "/certificate")
        _, _, page = b.request("POST", "/certificate", {"cert": text("a.pem"),
                                                        "key": text("b.key")})
        self.assertIn("not a PEM certificate with its matching private key", page)
        with open(c.cert(), "rb") as f:
            self.assertEqual(f.read(), first)
        _, _, page = b.request("POST", "/certificate", {"cert": text("a.pem"),
                                                        "key": text("a.key")})
        self.assertIn("The certificate was replaced", page)
        own = ssl.create_default_context(cafile=os.path.join(made, "a.pem"))
        s = own.wrap_socket(peer_socket(), server_hostname=UNIT)
        served = s.getpeercert(binary_form=True)
        s.close()
        self.assertEqual(hashlib.sha256(served).hexdigest(), hashlib.sha256(
            ssl.PEM_cert_to_DER_cert(text("a.pem"))).hexdigest())
        # Without a login, nothing.
        self.assertEqual(Client(c).request("GET", "/certificate")[:2], (303, "/login"))


class RootTest(ConsoleCase):
    def test_the_console_gives_up_root_and_no_planted_name_leads_root_to_a_file(self):
        # What the console's account could leave in its own folders before a restart: links
        # and second names of root's files. Giving the folders back at the next start must
        # not give those files away.
        victims = {}

        def planted(c):
            for where in (c.config, os.path.join(c.dir, "work")):
                os.makedirs(where, exist_ok=True)
                for kind in ("symlink", "hardlink", "folder-link"):
                    victim = os.path.join(c.dir, "victim-%s-%s" % (os.path.basename(where),
                                                                   kind))
                    with open(victim, "w") as f:
                        f.write("root's own")
                    os.chmod(victim, 0o600)
                    victims[victim] = os.stat(victim)
                    name = os.path.join(where, "Config_Planted-%s.json" % kind)
                    if kind == "symlink":
                        os.symlink(victim, name)
                    elif kind == "hardlink":
                        os.link(victim, name)
                    else:
                        os.symlink(c.dir, name)
        c = self.start(planted)
        # The console serves once its ports are bound and drops root just after.
        wait_for("the console giving up root", lambda: "runs as qelweb" in c.output())
        status = dict(line.split(":\t", 1) for line in open(
            "/proc/%d/status" % c.proc.pid).read().splitlines() if ":\t" in line)
        self.assertNotIn("0", status["Uid"].split())
        self.assertNotIn("0", status["Gid"].split())
        self.assertEqual(int(status["CapEff"], 16), 0)
        self.assertEqual(status["NoNewPrivs"], "1")
        self.assertIn("runs as qelweb", c.output())
        for victim, before in victims.items():
            with self.subTest(victim):
                st = os.stat(victim)
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode), (before.st_uid,
                                                                      before.st_gid,
                                                                      before.st_mode))
        self.assertEqual(os.stat(c.dir).st_uid, 0)
        # The folders it keeps are its own, and it works: the unit is claimed.
        for folder in (c.config, c.tls_dir):
            self.assertNotEqual(os.stat(folder).st_uid, 0, folder)
        claimed(c)


if __name__ == "__main__":
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(
        resource.RLIMIT_NOFILE)[1]))
    unittest.main(verbosity=2)
