"""The console's connections: caps per client and in total, a deadline on every request, the
Host check against names the unit does not own, and HTTPS with the unit's own certificate.

A client that opens connections and sends nothing, or a byte now and then, holds a thread and
a descriptor each; without bounds a few hundred of them leave the console unable to accept,
or to open its own accounts file.
"""

import collections
import fcntl
import hashlib
import http.server
import ipaddress
import os
import re
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time


class Limits:
    """Bounds of the connection layer; every figure can be changed for a test or a site."""

    def __init__(self, per_client=16, total=96, idle_seconds=10.0, request_seconds=20.0):
        self.per_client = per_client
        self.total = total
        self.idle_seconds = idle_seconds        # one receive or send
        self.request_seconds = request_seconds  # a request's line, headers and body together


_HOST = re.compile(r"^(\[[0-9a-f:.]+\]|[a-z0-9](?:[a-z0-9.\-]{0,252}))(?::([0-9]{1,5}))?$")
_SIOCGIFADDR = 0x8915


def interface_addresses():
    """The IPv4 addresses of the unit's interfaces."""
    out = set()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            try:
                req = struct.pack("256s", name.encode()[:15])
                res = fcntl.ioctl(s.fileno(), _SIOCGIFADDR, req)
            except OSError:
                continue
            out.add(socket.inet_ntoa(res[20:24]))
    return out


class HostCheck:
    """A request must name the unit: one of its addresses, a loopback address (a port
    forwarded to it), or one of its names. A page of another site whose name was made to
    resolve to the unit (DNS rebinding) names that site instead and is refused."""

    def __init__(self, names=(), addresses=interface_addresses, refresh_seconds=5.0,
                 clock=time.monotonic):
        host = socket.gethostname().lower()
        self.names = {"localhost", host, host + ".local"} | {n.lower().rstrip(".")
                                                               for n in names if n}
        self._addresses = addresses
        self._refresh = refresh_seconds
        self._clock = clock
        self._lock = threading.Lock()
        self._known = set()
        self._read_at = None

    def _unit_addresses(self):
        with self._lock:
            now = self._clock()
            if self._read_at is None or now - self._read_at > self._refresh:
                try:
                    self._known = set(self._addresses())
                except OSError:
                    pass
                self._read_at = now
            return self._known

    def allows(self, host, local_address=None):
        if not host:
            return False
        m = _HOST.match(host.strip().lower())
        if not m:
            return False
        name = m.group(1)
        if name.startswith("["):
            name = name[1:-1]
        try:
            ip = ipaddress.ip_address(name)
        except ValueError:
            return name.rstrip(".") in self.names
        if ip.is_loopback:
            return True
        if local_address and ip == _address(local_address):
            return True
        return str(ip) in self._unit_addresses()


def _address(text):
    try:
        return ipaddress.ip_address(text.split("%")[0])
    except ValueError:
        return None


class Server(http.server.ThreadingHTTPServer):
    """A threading server whose threads and descriptors are bounded. `tls` is a Tls or None."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, handler, limits=None, tls=None, refused=None):
        self.limits = limits or Limits()
        self.tls = tls
        self.refused = refused or (lambda client, why: None)
        self._guard = threading.Lock()
        self._open = {}                          # connection -> (client, deadline or None)
        self._per_client = collections.Counter()
        self._stop = threading.Event()
        super().__init__(address, handler)
        self._reaper = threading.Thread(target=self._reap, name="console-reaper", daemon=True)
        self._reaper.start()

    def server_bind(self):
        # The stock bind looks up our host name, which can hang on a unit with no name server.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "localhost"
        self.server_port = self.server_address[1]

    def server_close(self):
        self._stop.set()
        super().server_close()

    # --- caps --------------------------------------------------------------------------
    def process_request(self, request, client_address):
        client = client_address[0]
        with self._guard:
            if len(self._open) >= self.limits.total:
                why = "connections in total"
            elif self._per_client[client] >= self.limits.per_client:
                why = "connections from this client"
            else:
                why = None
                self._open[request] = (client, time.monotonic() + self.limits.request_seconds)
                self._per_client[client] += 1
        if why is not None:
            self.refused(client, why)
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._forget(request)
            self.shutdown_request(request)
            raise

    def process_request_thread(self, request, client_address):
        conn = request
        try:
            request.settimeout(self.limits.idle_seconds)
            if self.tls is not None:
                try:
                    conn = self.tls.context().wrap_socket(request, server_side=True)
                except (OSError, ssl.SSLError, ValueError):
                    return
                self._replace(request, conn)
            self.finish_request(conn, client_address)
        except Exception:
            self.handle_error(conn, client_address)
        finally:
            self._forget(conn)
            self.shutdown_request(conn)

    def handle_error(self, request, client_address):
        # A client that went away or timed out is no fault of the console; anything else is.
        if not isinstance(sys.exc_info()[1], (OSError, ssl.SSLError)):
            super().handle_error(request, client_address)

    def _replace(self, old, new):
        with self._guard:
            entry = self._open.pop(old, None)
            if entry is not None:
                self._open[new] = entry

    def _forget(self, conn):
        with self._guard:
            entry = self._open.pop(conn, None)
            if entry is not None:
                self._per_client[entry[0]] -= 1
                if self._per_client[entry[0]] <= 0:
                    del self._per_client[entry[0]]

    # --- deadlines ---------------------------------------------------------------------
    def arm(self, conn):
        """The next request on `conn` must be read within the request deadline."""
        with self._guard:
            entry = self._open.get(conn)
            if entry is not None:
                self._open[conn] = (entry[0], time.monotonic() + self.limits.request_seconds)

    def disarm(self, conn):
        """The request is read; answering it is bounded by the socket time-out alone."""
        with self._guard:
            entry = self._open.get(conn)
            if entry is not None:
                self._open[conn] = (entry[0], None)

    def open_count(self, client=None):
        with self._guard:
            return len(self._open) if client is None else self._per_client.get(client, 0)

    def _reap(self):
        while not self._stop.wait(0.25):
            now = time.monotonic()
            with self._guard:
                late = [c for c, (_, d) in self._open.items() if d is not None and d < now]
            for conn in late:
                try:
                    # The plain socket's shutdown, also under TLS: it wakes the thread that
                    # reads, which then ends the connection itself.
                    socket.socket.shutdown(conn, socket.SHUT_RDWR)
                except OSError:
                    pass


class Tls:
    """The unit's certificate and key, owner-only in `directory`. Made at the first start;
    the administrator may put their own in their place, and new connections use it at once."""

    CERT = "console-cert.pem"
    KEY = "console-key.pem"

    def __init__(self, directory, common_name="unit", addresses=(), names=(),
                 openssl="openssl"):
        self.directory = directory
        self.cert_path = os.path.join(directory, self.CERT)
        self.key_path = os.path.join(directory, self.KEY)
        self.common_name = common_name
        self.addresses = addresses
        self.names = names
        self.openssl = openssl
        self._lock = threading.Lock()
        self._context = None

    def ensure(self):
        """Loads the certificate, making one first when there is none. Returns True when one
        was made now."""
        os.makedirs(self.directory, mode=0o700, exist_ok=True)
        os.chmod(self.directory, 0o700)
        for path in (self.cert_path, self.key_path):
            if os.path.isfile(path) and not os.path.islink(path):
                os.chmod(path, 0o600)
        try:
            self._context = self._load(self.cert_path, self.key_path)
            return False
        except (OSError, ssl.SSLError, ValueError):
            # None yet, or a pair that does not load: the unit makes its own again rather
            # than serve nothing.
            self._make()
            self._context = self._load(self.cert_path, self.key_path)
            return True

    def context(self):
        with self._lock:
            return self._context

    def fingerprint(self):
        with open(self.cert_path, encoding="ascii") as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        return hashlib.sha256(der).hexdigest()

    @staticmethod
    def _load(cert, key):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(cert, key)
        return ctx

    def _make(self):
        san = ["DNS:localhost", "IP:127.0.0.1"]
        san += ["DNS:" + n for n in self.names if re.fullmatch(r"[A-Za-z0-9.\-]{1,253}", n)]
        san += ["IP:" + a for a in self.addresses if _address(a) is not None]
        cn = re.sub(r"[^A-Za-z0-9.\-]", "-", self.common_name)[:64] or "unit"
        with tempfile.TemporaryDirectory(dir=self.directory) as tmp:
            cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
            # Fixed arguments only: nothing from outside reaches the command line but the
            # checked name and addresses.
            subprocess.run([self.openssl, "req", "-x509", "-newkey", "ec",
                            "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-days", "3650", "-subj", "/CN=" + cn,
                            "-addext", "subjectAltName=" + ",".join(dict.fromkeys(san)),
                            "-keyout", key, "-out", cert],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=60)
            os.chmod(key, 0o600)
            os.chmod(cert, 0o600)
            os.replace(key, self.key_path)
            os.replace(cert, self.cert_path)

    def replace(self, cert_pem, key_pem):
        """Puts the administrator's certificate and key in place of the unit's. Returns None,
        or why they were refused (nothing is changed then)."""
        if not cert_pem.strip() or not key_pem.strip():
            return "a certificate and its key are both needed"
        if len(cert_pem) > 64 * 1024 or len(key_pem) > 16 * 1024:
            return "the certificate or key is too long"
        with tempfile.TemporaryDirectory(dir=self.directory) as tmp:
            cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
            for path, text in ((cert, cert_pem), (key, key_pem)):
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                with os.fdopen(fd, "w", encoding="ascii", errors="replace") as f:
                    f.write(text)
            try:
                ctx = self._load(cert, key)
            except (ssl.SSLError, OSError, ValueError):
                return "not a PEM certificate with its matching private key"
            with self._lock:
                os.replace(key, self.key_path)
                os.replace(cert, self.cert_path)
                self._context = ctx
        return None
