"""HTTP side of the console: routes, sessions, cross-site checks and the save sequences."""

import http.server
import json
import os
import re
import socketserver
import urllib.parse

from console import auth, pages, screens, unit

STATIC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
STATIC = {"/static/console.js": "application/javascript; charset=utf-8",
          "/static/console.css": "text/css; charset=utf-8"}
COOKIE = "qel_sid"
MAX_BODY = 1 << 20
MAX_FIELDS = 1000   # the longest page (a media set) has 101 fields
SIP_TARGET = re.compile(r"^[A-Za-z0-9@.:_+\-]{1,149}$")
# No settings screen holds the RTSP server's port and codec; the unit serves on these.
RTSP_PORT = "554"
RTSP_PAYLOAD = "0"


class Console:
    """Everything a request handler needs, made once at start-up."""

    def __init__(self, config_dir, work_dir, event_log, lockout_limit=5, lockout_seconds=60,
                 bus=None, bridges=None, board=None):
        self.credentials = auth.Credentials(os.path.join(config_dir, "webui_accounts.json"))
        self.sessions = auth.Sessions()
        self.lockout = auth.Lockout(lockout_limit, lockout_seconds)
        self.bus = bus or unit.NotifyBus()
        self.bridges = bridges or unit.Bridges(work_dir)
        self.board = board or unit.Board()
        self.event_log = event_log

    # --- accounts --------------------------------------------------------------------
    def role_of(self, name):
        values, _ = screens.read("User", [l for l, _, _ in screens.fields("User")])
        labels = screens._labels("User")
        values = values or {}
        if name and name == values.get(labels["ADM_NAMEIN"]):
            return "admin"
        if name and name == values.get(labels["USE_NAMEIN"]):
            return "user"
        return None

    # --- status ------------------------------------------------------------------------
    def status(self):
        info = self.bus.system_info()
        out = {"available": info is not None, "board": self.board.lines()}
        if info is None:
            return out
        kind = info["status"]
        now = unit.STATUS_TEXT.get(kind, "state %d" % kind)
        if kind in (4, 5) and info["statusMulticast"]:
            now += ", channel %d" % info["statusMulticast"]
        if info["statusPattern"]:
            now += ", pattern %d" % info["statusPattern"]
        out.update({
            "now": now, "kind": kind, "pattern": info["statusPattern"],
            "multicast": info["statusMulticast"], "schedule": info["statusSchedule"],
            "sipAccount": info["sipAccount"].strip(),
            "broadcastAccount": info["sipBroadcastAccount"].strip(),
            "broadcastState": unit.REG_TEXT.get(info["sipBroadcastState"],
                                                str(info["sipBroadcastState"])),
            "callingAccount": info["sipCallingAccount"].strip(),
            "callingState": unit.REG_TEXT.get(info["sipCallingState"],
                                              str(info["sipCallingState"])),
            "name": info["terminalName"], "id": info["terminalID"], "ip": info["ipAddress"],
            "mac": info["macAddress"], "volumeMax": info["volumeMax"],
            "attenuation": info["volumeAttenuation"],
        })
        return out

    # --- settings ------------------------------------------------------------------------
    def page_rows(self, screen, item, submitted=None, ng=()):
        flds = screens.fields(screen, item)
        values, read_ng = screens.read(screen, [l for l, _, _ in flds])
        values = values or {}
        secret = screens.SECRET_KEYS.get(screen, set())
        rows = []
        for label, caption, key in flds:
            v = values.get(label, "")
            shown = submitted.get(label, v) if submitted is not None and label in ng else v
            rows.append({"label": label, "caption": caption, "value": shown,
                         "numeric": isinstance(v, int), "secret": key in secret,
                         "ng": label in ng or label in read_ng})
        return rows, values

    def save(self, screen, item, form):
        """Stores the page's values, then sends the notices the daemons need, in order.
        Returns (notices, ng labels, submitted values)."""
        flds = screens.fields(screen, item)
        current, _ = screens.read(screen, [l for l, _, _ in flds])
        current = current or {}
        secret = screens.SECRET_KEYS.get(screen, set())
        values = {}
        for label, _, key in flds:
            if label not in form:
                continue
            raw = form[label]
            if key in secret and raw == "":
                continue                      # an empty secret field keeps the stored one
            value = _typed(raw, current.get(label))
            if label in current and value == current[label] and type(value) is type(current[label]):
                continue                      # unchanged: not stored again, no notices
            if label not in current and value == "":
                continue
            values[label] = value
        if not values:
            return [(True, "Nothing changed.")], set(), values
        ok, ng = screens.write(screen, values)
        notes = []
        stored = [l for l in values if l not in ng]
        if not ok:
            notes.append((False, "The settings could not be stored."))
            return notes, set(ng), values
        if ng:
            notes.append((False, "Refused, not stored: %s" % ", ".join(ng)))
        if not stored:
            return notes, set(ng), values
        notes.append((True, "Stored %d value(s)." % len(stored)))
        notes.append(self._notify(screen))
        if screen == "SIP":
            notes.extend(self._sip_notices())
        elif screen == "Onvif":
            notes.append(self.bridges.run("web_rtsp_cmd", ["SETTINGDATA", RTSP_PORT, RTSP_PAYLOAD]))
        elif screen == "Multicast":
            notes.append(self.bridges.run("web_mon_cmd", self._multicast_args()))
        return notes, set(ng), values

    def _notify(self, screen):
        sid = unit.SCREEN_ID[screen]
        rc = self.bus.call("SendUpdateSettingToEvent", sid)
        what = "Settings-updated notice (screen %d)" % sid
        if rc is None:
            return False, what + ": libNotifyBus not available"
        return rc == 0, what + (": sent" if rc == 0 else ": failed (%d)" % rc)

    def _sip_notices(self):
        labels = screens._labels("SIP")
        flds = screens.fields("SIP")
        v, _ = screens.read("SIP", [l for l, _, _ in flds])
        v = v or {}
        out = [self.bridges.run("web_sip_cmd", ["CONFIG_CHANGE"])]
        server = str(v.get(labels["SERIP"], ""))
        account = str(v.get(labels["NO"], ""))
        password = str(v.get(labels["PASS"], ""))
        # "-": the bridge reads the password from its input; a command line is public.
        out.append(self.bridges.run("web_sip_cmd", ["SERVERINFO", server, account, "-"],
                                    shown_args=["SERVERINFO", server, account, "(password)"],
                                    secret=password))

        def on(key):
            return "ON" if v.get(labels[key]) == 1 else "OFF"
        out.append(self.bridges.run("web_sip_cmd", [
            "CONFCHG", "PCMU=" + on("G711UON"), "PCMA=" + on("G711AON"),
            "G722=" + on("G722ON"), "L16=" + on("1644KON")]))
        return out

    def _multicast_args(self):
        labels = screens._labels("Multicast")
        flds = screens.fields("Multicast")
        v, _ = screens.read("Multicast", [l for l, _, _ in flds])
        v = v or {}
        # The monitor re-reads the whole screen; the values only describe one channel.
        n = next((k for k in range(1, 11) if v.get(labels["EN%d" % k]) == 1), 1)
        ip = v.get(labels["IP%d" % n]) or "239.0.0.1"
        return [str(v.get(labels["ACT"], 0)), ip, str(v.get(labels["PORT%d" % n], 0)), "0",
                str(v.get(labels["COD%d" % n], 0)), "0"]

    # --- operation ----------------------------------------------------------------------
    def operate(self, form):
        action = form.get("action", "")

        def number(name, lo, hi):
            try:
                n = int(form.get(name, "").strip())
            except ValueError:
                return None
            return n if lo <= n <= hi else None

        def bus(what, name, *args):
            rc = self.bus.call(name, *args)
            if rc is None:
                return False, what + ": libNotifyBus not available"
            return rc == 0, what + (": sent" if rc == 0 else ": failed (%d)" % rc)

        if action in ("start_pattern", "stop_pattern"):
            p = number("pattern", 1, 100)
            g = number("gain", -100, 20)
            if p is None or g is None:
                return [(False, "A pattern is 1 to 100 and a gain -100 to 20 dB.")]
            start = action == "start_pattern"
            return [bus("%s pattern %d" % ("Start" if start else "End", p),
                        "SendStartRealTimeEvent" if start else "SendStopRealTimeEvent", p, g)]
        if action == "end_broadcast":
            t = number("type", 1, 2)
            if t is None:
                return [(False, "Unknown broadcast type.")]
            return [bus("End of %s broadcast" % ("every" if t == 1 else "SIP"),
                        "SendEndBroadcast", t)]
        if action == "led_blink":
            return [bus("LED blink", "SendControlLedBlink")]
        if action == "call":
            target = form.get("target", "").strip()
            if not SIP_TARGET.match(target):
                return [(False, "A call target is a number, user or address "
                                "(letters, digits and @ . : _ + -).")]
            return [self.bridges.run("web_sip_cmd", ["INVITE", target])]
        if action == "answer":
            return [self.bridges.run("web_sip_cmd", ["OK"])]
        if action == "reject":
            return [self.bridges.run("web_sip_cmd", ["BUSY", "0.0.0.0", "0", "0"])]
        if action == "hangup":
            return [self.bridges.run("web_sip_cmd", ["CANCEL"])]
        return [(False, "Unknown action.")]


def _typed(raw, current):
    """A submitted text as the stored kind: integers stay integers. Text that is no number
    goes to the module as it is, which refuses it for a number field."""
    if isinstance(current, int) and not isinstance(current, bool):
        try:
            return int(raw.strip())
        except ValueError:
            return raw
    return raw


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "PAUnit"
    sys_version = ""
    console = None  # set by make_server

    # --- plumbing -------------------------------------------------------------------------
    def log_message(self, fmt, *args):
        pass  # requests are not logged: forms carry passwords

    def _session(self):
        cookie = self.headers.get("Cookie", "")
        for part in cookie.split(";"):
            k, _, v = part.strip().partition("=")
            if k == COOKIE:
                return v, self.console.sessions.get(v)
        return None, None

    def _send(self, code, body, ctype="text/html; charset=utf-8", headers=()):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("X-Frame-Options", "DENY")
        self.send_header("Referrer-Policy", "same-origin")
        self.send_header("Content-Security-Policy",
                         "default-src 'self'; script-src 'self'; style-src 'self'; "
                         "img-src 'self'; form-action 'self'; frame-ancestors 'none'")
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _cookie(self, sid):
        return ("Set-Cookie", "%s=%s; Path=/; HttpOnly; SameSite=Strict" % (COOKIE, sid))

    def _redirect(self, to, headers=()):
        self._send(303, "", headers=[("Location", to)] + list(headers))

    def _form(self):
        try:
            n = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            n = -1
        if n < 0 or n > MAX_BODY:
            return None
        raw = self.rfile.read(n).decode("utf-8", "replace")
        try:
            pairs = urllib.parse.parse_qs(raw, keep_blank_values=True, max_num_fields=MAX_FIELDS)
        except ValueError:
            return None
        return {k: v[-1] for k, v in pairs.items()}

    def _same_origin(self):
        origin = self.headers.get("Origin")
        if origin is None:
            return True
        host = self.headers.get("Host", "")
        return urllib.parse.urlsplit(origin).netloc == host

    def _anonymous(self):
        sid, s = self._session()
        if s is None:
            sid = self.console.sessions.new()
            s = self.console.sessions.get(sid)
        return sid, s

    # --- GET ------------------------------------------------------------------------------
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}
        if path in STATIC:
            with open(os.path.join(STATIC_DIR, os.path.basename(path)), "rb") as f:
                return self._send(200, f.read(), STATIC[path])
        sid, s = self._session()
        if path == "/login":
            sid, s = self._anonymous()
            body = pages.login(s, setup=not self.console.credentials.has_any())
            return self._send(200, body, headers=[self._cookie(sid)])
        if s is None or not s.get("role"):
            if path == "/api/status":
                return self._send(401, json.dumps({"error": "login"}), "application/json")
            return self._redirect("/login")
        if path == "/":
            return self._redirect("/status")
        if path == "/api/status":
            return self._send(200, json.dumps(self.console.status()), "application/json")
        if path == "/status":
            return self._send(200, pages.status(s, self._status_rows()))
        if path == "/operation":
            needle = query.get("q", "")[:100]
            lines = unit.event_log(self.console.event_log, needle) if self.console.event_log else None
            return self._send(200, pages.operation(s, [], lines, needle))
        screen, item = self._screen(path, query)
        if screen:
            if s["role"] != "admin":
                return self._send(403, pages.page("Not allowed", "<p>Administrators only.</p>", s))
            rows, _ = self.console.page_rows(screen, item)
            return self._send(200, pages.settings(s, screen, item, rows, [], ""))
        return self._send(404, pages.page("Not found", "<p>No such page.</p>", s))

    do_HEAD = do_GET

    def _status_rows(self):
        st = self.console.status()
        keys = [("now", "Playing now"), ("sipAccount", "Connected SIP account"),
                ("broadcastAccount", "Broadcast account"), ("broadcastState", "Broadcast registration"),
                ("callingAccount", "Talk account"), ("callingState", "Talk registration"),
                ("name", "Unit name"), ("id", "Unit ID"), ("ip", "IP address"), ("mac", "MAC address"),
                ("volumeMax", "Maximum volume"), ("attenuation", "Attenuation")]
        if not st["available"]:
            return [("now", "Playing now", "status not available yet")] + [
                (k, c, "") for k, c in keys[1:]]
        return [(k, c, st.get(k, "")) for k, c in keys]

    def _screen(self, path, query):
        if not path.startswith("/settings/"):
            return None, None
        screen = path[len("/settings/"):]
        if screen not in screens.ORDER:
            return None, None
        item = None
        if screen in ("Pattern", "Media"):
            try:
                item = int(query.get("item", "1"))
            except ValueError:
                item = 1
            item = min(max(item, 1), screens.NUMBERED[screen][1])
        return screen, item

    # --- POST -----------------------------------------------------------------------------
    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}
        form = self._form()
        if form is None:
            return self._send(413, "too large", "text/plain; charset=utf-8")
        sid, s = self._session()
        # Every state change needs the session's own token and, when the browser names one,
        # our own origin.
        if not self._same_origin() or not auth.Sessions.token_ok(s, form.get("csrf")):
            return self._send(403, pages.page("Refused", "<p>The request was refused: it did not "
                                              "come from this console's own page, or the page "
                                              "was too old. <a href=\"/login\">Log in "
                                              "again</a>.</p>"))
        c = self.console
        if path == "/setup":
            if c.credentials.has_any():
                return self._redirect("/login")
            problem = auth.password_problem(form.get("password"))
            if not problem and form.get("password") != form.get("again"):
                problem = "the two passwords differ"
            if problem:
                return self._send(200, pages.login(s, "Not set: " + problem, setup=True))
            c.credentials.set("admin", form["password"])
            return self._login_as(sid, "admin")
        if path == "/login":
            name = form.get("name", "")[:64]
            wait = c.lockout.wait_left(name)
            if wait > 0:
                return self._send(200, pages.login(
                    s, "Too many wrong passwords: wait %d s and try again." % (int(wait) + 1)))
            role = c.role_of(name)
            if role is not None and c.credentials.verify(role, form.get("password", "")):
                c.lockout.succeeded(name)
                return self._login_as(sid, role)
            if role is None:
                c.credentials.verify("", form.get("password", ""))
            c.lockout.failed(name)
            return self._send(200, pages.login(s, "Wrong name or password."))
        if not s.get("role"):
            return self._redirect("/login")
        if path == "/logout":
            c.sessions.drop(sid)
            return self._redirect("/login", [("Set-Cookie", "%s=; Path=/; HttpOnly; "
                                               "SameSite=Strict; Max-Age=0" % COOKIE)])
        if path == "/operation":
            items = c.operate(form)
            needle = ""
            lines = unit.event_log(c.event_log, needle) if c.event_log else None
            return self._send(200, pages.operation(s, items, lines, needle))
        screen, item = self._screen(path, query)
        if screen:
            if s["role"] != "admin":
                return self._send(403, pages.page("Not allowed", "<p>Administrators only.</p>", s))
            items, ng, submitted = c.save(screen, item, form)
            if screen == "User":
                items.extend(self._passwords(form))
            rows, _ = c.page_rows(screen, item, submitted, ng)
            return self._send(200, pages.settings(s, screen, item, rows, items, ""))
        return self._send(404, pages.page("Not found", "<p>No such page.</p>", s))

    def _passwords(self, form):
        out = []
        for role in ("admin", "user"):
            pw = form.get("pw_" + role, "")
            if not pw:
                continue
            problem = auth.password_problem(pw)
            if not problem and pw != form.get("pw2_" + role):
                problem = "the two passwords differ"
            if problem:
                out.append((False, "The %s password was not changed: %s." % (role, problem)))
            else:
                self.console.credentials.set(role, pw)
                out.append((True, "The %s password was changed." % role))
        return out

    def _login_as(self, old_sid, role):
        # A fresh session id at login, so an id planted before cannot be used after.
        self.console.sessions.drop(old_sid)
        sid = self.console.sessions.new(role)
        self._redirect("/status", [self._cookie(sid)])


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        # The stock bind looks up our host name, which can hang on a unit with no name server.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "localhost"
        self.server_port = self.server_address[1]


def make_server(console, address):
    handler = type("ConsoleHandler", (Handler,), {"console": console})
    return Server(address, handler)
