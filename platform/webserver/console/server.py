"""HTTP side of the console: routes, sessions, cross-site checks and the save sequences."""

import datetime
import http.server
import json
import os
import re
import syslog
import threading
import time
import urllib.parse

import unit_status
from console import auth, journal, maintenance, pages, screens, transport, unit

STATIC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
STATIC = {"/static/console.js": "application/javascript; charset=utf-8",
          "/static/console.css": "text/css; charset=utf-8"}
COOKIE = "qel_sid"
MAX_BODY = 256 * 1024      # a logged-in page's form; the longest is a few kB
MAX_ANON_BODY = 4 * 1024   # a login or set-up form
SETUP_NAME = "(set-up)"    # the lock-out's name for set-up code attempts
UNREADABLE = ("The console's accounts cannot be read: log-in and set-up are refused until "
              "this is mended. The unit's log says why.")
MAX_FIELDS = 1000   # the longest page (a media set) has 101 fields
SIP_TARGET = re.compile(r"^[A-Za-z0-9@.:_+\-]{1,149}$")
HISTORY_LIMIT = 1000


class Console:
    """Everything a request handler needs, made once at start-up."""

    def __init__(self, config_dir, work_dir, event_log, lockout_limit=5, lockout_seconds=60,
                 bus=None, bridges=None, board=None, hosts=None, sessions=None, say=None):
        self.config_dir = config_dir
        self.credentials = auth.Credentials(os.path.join(config_dir, "webui_accounts.json"))
        self.setup_code = auth.SetupCode(os.path.join(config_dir, "webui_setup_code"))
        self.sessions = sessions or auth.Sessions()
        self.lockout = auth.Lockout(lockout_limit, lockout_seconds)
        self.bus = bus or unit.NotifyBus()
        self.bridges = bridges or unit.Bridges(work_dir)
        self.board = board or unit.Board()
        self.event_log = event_log
        self.hosts = hosts or transport.HostCheck()
        self.say = say or syslog.syslog
        self.tls = None
        self._claim = threading.Lock()
        self._code_lock = threading.Lock()
        self._unreadable_said = None
        self.journal_dir = journal.folder()
        self.app_dir = unit.APP_DIR

    def start(self):
        """At start: an unclaimed unit makes its one-time set-up code and says it; a claimed
        one leaves none behind."""
        if self.accounts_state() != "unclaimed":
            self.setup_code.spend()

    def accounts_state(self):
        """"claimed", "unclaimed", or "unreadable" (said in the log, at most once a minute)."""
        try:
            if self.credentials.has_any():
                return "claimed"
            with self._code_lock:
                if not self.setup_code.made():
                    # At start, or the accounts were removed since: a code for the first visit.
                    try:
                        code = self.setup_code.make()
                        self.say(syslog.LOG_NOTICE, "set-up code for the first visit: %s" % code)
                    except OSError as e:
                        self.say(syslog.LOG_ERR, "no set-up code, set-up refused: %s" % e)
            return "unclaimed"
        except auth.AccountsUnreadable as e:
            now = time.monotonic()
            if self._unreadable_said is None or now - self._unreadable_said > 60:
                self._unreadable_said = now
                self.say(syslog.LOG_ERR, "accounts unreadable, log-in and set-up refused: %s" % e)
            return "unreadable"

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
        now = unit_status.playing(kind)
        if kind in (4, 5) and info["statusMulticast"]:
            now += ", channel %d" % info["statusMulticast"]
        if info["statusPattern"]:
            now += ", pattern %d" % info["statusPattern"]
        out.update({
            "now": now, "kind": kind, "pattern": info["statusPattern"],
            "multicast": info["statusMulticast"], "schedule": info["statusSchedule"],
            "sipAccount": info["sipAccount"].strip(),
            "broadcastAccount": info["sipBroadcastAccount"].strip(),
            "broadcastState": unit_status.registration(info["sipBroadcastState"]),
            "callingAccount": info["sipCallingAccount"].strip(),
            "callingState": unit_status.registration(info["sipCallingState"]),
            "name": info["terminalName"], "id": info["terminalID"], "ip": info["ipAddress"],
            "mac": info["macAddress"], "volumeMax": info["volumeMax"],
            "attenuation": info["volumeAttenuation"],
        })
        out["since"] = self._playing_since(kind)
        return out

    def _playing_since(self, kind):
        """Seconds since the source that plays now started, from the journal; None if idle
        or unknown."""
        if kind == 0:
            return None
        r = journal.latest((1, 10, 11), self.journal_dir)
        if r is None:
            return None
        return max(0, int(time.time() - r["time_us"] / 1e6))

    # --- settings ------------------------------------------------------------------------
    def page_rows(self, screen, item, submitted=None, ng=()):
        flds = screens.fields(screen, item)
        values, read_ng = screens.read(screen, [l for l, _, _ in flds])
        values = values or {}
        secret = screens.SECRET_KEYS.get(screen, set())
        named = self._named_choices(screen)
        rows = []
        for label, caption, key in flds:
            v = values.get(label, "")
            shown = submitted.get(label, v) if submitted is not None and label in ng else v
            rows.append({"label": label, "caption": caption, "value": shown, "key": key,
                         "numeric": isinstance(v, int), "secret": key in secret,
                         "control": named.get(key) or screens.control(screen, label, key),
                         "ng": label in ng or label in read_ng})
        return rows, values

    def _named_choices(self, screen):
        """Lists whose entries come from other settings: the media sets a pattern plays, the
        beep sounds the player has."""
        if screen == "Multicast":
            return {"BEEPSEL": {"kind": "choice", "options": [("Beep1", "Beep1")]}}
        if screen != "Pattern":
            return {}
        labels = screens._labels("Media")
        wanted = [labels["SETNAME"] + str(k) for k in range(1, 21)]
        v, _ = screens.read("Media", wanted)
        names = sorted({str(x) for x in (v or {}).values() if isinstance(x, str) and x})
        return {"MEDSOR": {"kind": "choice", "options": [("", "(none)")] + [(n, n) for n in names]}}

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
        journal.write(journal.KIND_CODE["settings saved"], screens.TITLES[screen], len(stored),
                      directory=self.journal_dir)
        notes.append(self._notify(screen))
        if screen == "SIP":
            notes.extend(self._sip_notices())
        elif screen == "Onvif":
            # No screen holds the server's port and codec: what the agent's file holds is sent
            # back, so that a save never undoes what the bridge set.
            port, payload = unit.rtsp_settings(self.bridges.app_dir)
            notes.append(self.bridges.run("web_rtsp_cmd", ["SETTINGDATA", port, payload]))
        elif screen == "Multicast":
            notes.append(self.bridges.run("web_mon_cmd", self._multicast_args()))
        if screen in screens.RESTART_SCREENS:
            notes.append((False, "%s: applies after restart (the daemons read it only at "
                                 "start)" % screens.TITLES[screen]))
        return notes, set(ng), values

    def _notify(self, screen):
        sid = unit.SCREEN_ID.get(screen)
        if sid is None:
            # The fleet reporter sees its screen's file change; no program takes a notice.
            return True, "%s: applies at once" % screens.TITLES[screen]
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
        # What the screen holds, port included: both accounts share this server text.
        server = str(v.get(labels["SERIP"], ""))
        if server:
            server = "%s:%s" % (server, v.get(labels["SERPORT"], 5060))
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

    # --- overviews -----------------------------------------------------------------------
    def patterns(self):
        """[(number, name, operation type)] of every pattern."""
        labels = screens._labels("Pattern")
        wanted = [labels[k] + str(n) for n in range(1, 101) for k in ("PATNAME", "PATOPTYPE")]
        v, _ = screens.read("Pattern", wanted)
        v = v or {}
        return [(n, str(v.get(labels["PATNAME"] + str(n), "")),
                 v.get(labels["PATOPTYPE"] + str(n), 0)) for n in range(1, 101)]

    def priority_order(self):
        """[(priority number, slot, label)] from the highest priority down."""
        labels = screens._labels("Priority")
        wanted = [labels["TYPE"] + str(k) for k in range(1, 113)]
        v, _ = screens.read("Priority", wanted)
        v = v or {}
        order = [(v.get(l, screens.UNSET_PRIORITY), k, l) for k, l in enumerate(wanted, 1)]
        return sorted(order)

    def move_priority(self, move):
        """Swaps a slot's number with its neighbour's in the order ("up:<slot>"/"down:<slot>");
        the save's notices, or None for a move that is not one."""
        way, _, slot = move.partition(":")
        order = self.priority_order()
        at = next((i for i, (_, k, _) in enumerate(order) if str(k) == slot), None)
        if at is None or way not in ("up", "down"):
            return None
        other = at - 1 if way == "up" else at + 1
        if not 0 <= other < len(order):
            return [(True, "Nothing changed.")]
        (na, _, la), (nb, _, lb) = order[at], order[other]
        if na == nb:
            # Equal numbers: the one moved up takes a number just ahead of the other.
            nb = na - 1 if way == "up" else na + 1
            if not 1 <= nb <= screens.UNSET_PRIORITY:
                return [(True, "Nothing changed.")]
            form = {la: str(nb)}
        else:
            form = {la: str(nb), lb: str(na)}
        items, _, _ = self.save("Priority", None, form)
        return items

    # --- history and maintenance ------------------------------------------------------------
    def history(self, query):
        groups = [g for g in query.get("kind", []) if g in journal.GROUPS]
        since = _utc_us(query.get("since", [""])[-1])
        until = _utc_us(query.get("until", [""])[-1], end=True)
        records = journal.read(self.journal_dir)
        chosen = journal.select(records, groups, since, until)
        return records, chosen[-HISTORY_LIMIT:], groups

    def identity(self):
        st = self.status()
        return [("Unit name", st.get("name", "")), ("Unit ID", st.get("id", "")),
                ("IP address", st.get("ip", "")), ("MAC address", st.get("mac", ""))]

    def backup(self):
        st = self.status()
        ident = {k: st.get(k, "") for k in ("name", "id", "ip", "mac")}
        return maintenance.backup(ident)

    def restart(self, who, kind="unit restart"):
        journal.write(journal.KIND_CODE[kind], who, directory=self.journal_dir)
        return maintenance.request_restart()

    def up_since(self):
        """The time of the newest wake-up that ended with every program up, or 0."""
        for r in reversed(journal.read(self.journal_dir)):
            if r["kind"] == journal.KIND_CODE["application up"] and r["value"] == 0:
                return r["time_us"]
        return 0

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
            # Through the arbiter: the call takes the SIP row like any call.
            return [self.bridges.run("web_sip_cmd", ["CALL", target])]
        if action == "answer":
            return [self.bridges.run("web_sip_cmd", ["OK"])]
        if action == "reject":
            return [self.bridges.run("web_sip_cmd", ["BUSY", "0.0.0.0", "0", "0"])]
        if action == "hangup":
            return [self.bridges.run("web_sip_cmd", ["CANCEL"])]
        return [(False, "Unknown action.")]


def _duration(seconds):
    if seconds is None:
        return ""
    h, rest = divmod(int(seconds), 3600)
    m, s = divmod(rest, 60)
    return ("%d h %02d min %02d s" % (h, m, s)) if h else ("%d min %02d s" % (m, s))


def _multipart(ctype, body):
    """Fields of a multipart form: text as str, a file's content as bytes; None if unreadable."""
    # Only an upload needs the HTTP policy's header parsers: most of a megabyte the console
    # does not keep otherwise.
    import email.parser
    import email.policy

    try:
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + ctype.encode("latin-1") + b"\r\n\r\n" + body)
    except (ValueError, UnicodeEncodeError):
        return None
    if not msg.is_multipart():
        return None
    out = {}
    for part in list(msg.iter_parts())[:MAX_FIELDS]:
        name = part.get_param("name", header="content-disposition")
        if not name:
            continue
        data = part.get_payload(decode=True) or b""
        out[name] = data if part.get_filename() is not None else data.decode("utf-8", "replace")
    return out


def _utc_us(text, end=False):
    """A datetime-local text (UTC) as microseconds, or None; a minute-only end takes the
    whole minute."""
    text = (text or "").strip()[:32]
    if not text:
        return None
    for fmt, span in (("%Y-%m-%dT%H:%M:%S", 1), ("%Y-%m-%dT%H:%M", 60)):
        try:
            t = datetime.datetime.strptime(text, fmt).replace(tzinfo=datetime.timezone.utc)
        except ValueError:
            continue
        us = int(t.timestamp()) * 1000000
        return us + span * 1000000 - 1 if end else us
    return None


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

    def handle_one_request(self):
        self.server.arm(self.connection)
        super().handle_one_request()

    def _client(self):
        return self.client_address[0]

    def _host_ok(self):
        """Refuses, and ends the connection, when the request does not name this unit."""
        try:
            local = self.connection.getsockname()[0]
        except OSError:
            local = None
        if self.console.hosts.allows(self.headers.get("Host"), local):
            return True
        self.close_connection = True
        self._send(421, "This console answers to the unit's own names and addresses only.",
                   "text/plain; charset=utf-8", headers=[("Connection", "close")])
        return False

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

    def _cookie(self, sid, extra=""):
        secure = "; Secure" if getattr(self.server, "tls", None) is not None else ""
        return ("Set-Cookie", "%s=%s; Path=/; HttpOnly; SameSite=Strict%s%s"
                % (COOKIE, sid, secure, extra))

    def _redirect(self, to, headers=()):
        self._send(303, "", headers=[("Location", to)] + list(headers))

    def _form(self, limit):
        try:
            n = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            n = -1
        if n < 0 or n > limit or "Transfer-Encoding" in self.headers:
            self.close_connection = True     # the body is left unread
            return None
        body = self.rfile.read(n)
        ctype = self.headers.get("Content-Type", "")
        if ctype.startswith("multipart/form-data"):
            return _multipart(ctype, body)
        raw = body.decode("utf-8", "replace")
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
        self.server.disarm(self.connection)
        if not self._host_ok():
            return
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}
        if path in STATIC:
            with open(os.path.join(STATIC_DIR, os.path.basename(path)), "rb") as f:
                return self._send(200, f.read(), STATIC[path])
        sid, s = self._session()
        if path == "/login":
            sid, s = self._anonymous()
            state = self.console.accounts_state()
            body = pages.login(s, UNREADABLE if state == "unreadable" else "",
                               setup=state == "unclaimed")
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
            return self._send(200, pages.operation(s, [], self._recent()))
        if path in ("/history", "/history.csv"):
            multi = urllib.parse.parse_qs(url.query)
            records, chosen, groups = self.console.history(multi)
            if path == "/history.csv":
                name = "history-%s.csv" % datetime.datetime.now(datetime.timezone.utc).strftime(
                    "%Y%m%d-%H%M%S")
                return self._send(200, journal.to_csv(chosen), "text/csv; charset=utf-8",
                                  [("Content-Disposition", 'attachment; filename="%s"' % name)])
            return self._send(200, pages.history(
                s, chosen, groups, multi.get("since", [""])[-1][:32],
                multi.get("until", [""])[-1][:32], url.query[:2000], len(records)))
        if path == "/api/unit":
            return self._send(200, json.dumps({"upSince": self.console.up_since()}),
                              "application/json")
        if path.startswith(pages.ADMIN_ONLY) and s["role"] != "admin":
            return self._send(403, pages.page("Not allowed", "<p>Administrators only.</p>", s))
        if path == "/diagnostics":
            needle = query.get("q", "")[:100]
            lines = unit.event_log(self.console.event_log, needle) if self.console.event_log else None
            return self._send(200, pages.diagnostics(s, lines, needle))
        if path == "/certificate":
            return self._certificate(s, [])
        if path == "/maintenance":
            return self._send(200, self._maintenance_page(s, []))
        if path == "/maintenance/backup":
            doc = self.console.backup()
            name = "settings-%s-%s.json" % (
                re.sub(r"[^A-Za-z0-9_-]", "_", str(doc["unit"].get("name", "")))[:32] or "unit",
                datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S"))
            return self._send(200, json.dumps(doc, indent=1, sort_keys=True),
                              "application/json; charset=utf-8",
                              [("Content-Disposition", 'attachment; filename="%s"' % name)])
        screen, item = self._screen(path, query)
        if screen:
            if s["role"] != "admin":
                return self._send(403, pages.page("Not allowed", "<p>Administrators only.</p>", s))
            rows, _ = self.console.page_rows(screen, item)
            return self._send(200, pages.settings(s, screen, item, rows, [],
                                                  self._overview(s, screen, query)))
        return self._send(404, pages.page("Not found", "<p>No such page.</p>", s))

    def _overview(self, s, screen, query):
        if screen == "Pattern":
            try:
                at = max(1, int(query.get("page", "1")))
            except ValueError:
                at = 1
            return pages.pattern_table(self.console.patterns(), query.get("q", "")[:40], at)
        if screen == "Priority":
            return pages.priority_order(s, self.console.priority_order())
        return ""

    do_HEAD = do_GET

    def _recent(self):
        return journal.read(self.console.journal_dir)[-10:]

    def _maintenance_page(self, s, items, refusals=()):
        return pages.maintenance(s, items, maintenance.version_info(self.console.app_dir),
                                 maintenance.unit_time(), self.console.identity(), refusals)

    def _status_rows(self):
        st = self.console.status()
        keys = [("now", "Playing now"), ("sipAccount", "Connected SIP account"),
                ("broadcastAccount", "Broadcast account"), ("broadcastState", "Broadcast registration"),
                ("callingAccount", "Talk account"), ("callingState", "Talk registration"),
                ("name", "Unit name"), ("id", "Unit ID"), ("ip", "IP address"), ("mac", "MAC address"),
                ("volumeMax", "Maximum volume"), ("attenuation", "Attenuation"),
                ("since", "Playing for")]
        if not st["available"]:
            return [("now", "Playing now", "status not available yet")] + [
                (k, c, "") for k, c in keys[1:]]
        return [(k, c, _duration(st.get(k)) if k == "since" else st.get(k, "")) for k, c in keys]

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
    def _refused(self):
        return self._send(403, pages.page("Refused", "<p>The request was refused: it did not "
                                          "come from this console's own page, or the page "
                                          "was too old. <a href=\"/login\">Log in "
                                          "again</a>.</p>"))

    def do_POST(self):
        if not self._host_ok():
            return
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}
        sid, s = self._session()
        if s is None or not self._same_origin():
            # A client that holds no session of ours gets no more than a login form's worth
            # read (so that the refusal reaches it), and the connection ends.
            self._form(MAX_ANON_BODY)
            self.close_connection = True
            return self._refused()
        form = self._form(MAX_BODY if s.get("role") else MAX_ANON_BODY)
        self.server.disarm(self.connection)
        if form is None:
            return self._send(413, "too large", "text/plain; charset=utf-8",
                              headers=[("Connection", "close")])
        # Every state change needs the session's own token and, when the browser names one,
        # our own origin.
        if not auth.Sessions.token_ok(s, form.get("csrf")):
            return self._refused()
        c = self.console
        if path == "/setup":
            return self._setup(sid, s, form)
        if path == "/login":
            return self._login(sid, s, form)
        if not s.get("role"):
            return self._redirect("/login")
        if path == "/logout":
            c.sessions.drop(sid)
            c.say(syslog.LOG_INFO, "logout: %s from %s" % (s["role"], self._client()))
            return self._redirect("/login", [self._cookie("", "; Max-Age=0")])
        if path == "/operation":
            items = c.operate(form)
            return self._send(200, pages.operation(s, items, self._recent()))
        if path == "/certificate":
            return self._certificate(s, None, form)
        if path.startswith(pages.ADMIN_ONLY) and s["role"] != "admin":
            return self._send(403, pages.page("Not allowed", "<p>Administrators only.</p>", s))
        if path == "/maintenance":
            return self._maintenance_post(s, form)
        if path == "/maintenance/restore":
            return self._restore(s, form)
        screen, item = self._screen(path, query)
        if screen:
            if s["role"] != "admin":
                return self._send(403, pages.page("Not allowed", "<p>Administrators only.</p>", s))
            if screen == "Priority" and "move" in form:
                items = c.move_priority(form["move"]) or [(False, "Unknown move.")]
                rows, _ = c.page_rows(screen, item)
                return self._send(200, pages.settings(s, screen, item, rows, items,
                                                      self._overview(s, screen, query)))
            items, ng, submitted = c.save(screen, item, form)
            if screen == "User":
                items.extend(self._passwords(form, sid, s))
            rows, _ = c.page_rows(screen, item, submitted, ng)
            return self._send(200, pages.settings(s, screen, item, rows, items,
                                                  self._overview(s, screen, query)))
        return self._send(404, pages.page("Not found", "<p>No such page.</p>", s))

    def _maintenance_post(self, s, form):
        c = self.console
        action = form.get("action", "")
        if action == "restart":
            since = c.up_since()
            sent = c.restart(s["role"])
            if not sent[0]:
                return self._send(200, self._maintenance_page(s, [sent]))
            return self._send(200, pages.restarting(s, [sent], since))
        if action == "factory_reset":
            if form.get("confirm") != "yes":
                return self._send(200, pages.confirm_reset(s))
            if not maintenance.request_factory_reset(c.config_dir):
                return self._send(200, self._maintenance_page(
                    s, [(False, "Factory reset: the request could not be left for the reset")]))
            since = c.up_since()
            sent = c.restart(s["role"], "factory reset")
            if not sent[0]:
                return self._send(200, self._maintenance_page(s, [
                    (False, "Factory reset: asked for; it happens at the unit's next start"),
                    sent]))
            return self._send(200, pages.restarting(
                s, [(True, "Factory reset: the settings are reset as the unit starts again"),
                    sent], since))
        return self._send(200, self._maintenance_page(s, [(False, "Unknown action.")]))

    def _restore(self, s, form):
        data = form.get("backup")
        if not isinstance(data, bytes) or not data:
            return self._send(200, self._maintenance_page(s, [(False, "Restore: choose a backup "
                                                                      "file first.")]))
        doc, problem = maintenance.parse(data)
        if doc is None:
            return self._send(200, self._maintenance_page(s, [(False, "Restore: " + problem)]))
        written, refusals = maintenance.restore(doc)
        if refusals:
            return self._send(200, self._maintenance_page(
                s, [(False, "Restore: refused, nothing was written.")], refusals))
        journal.write(journal.KIND_CODE["settings restored"], s["role"], len(written),
                      directory=self.console.journal_dir)
        items = [(True, "Restore: %d screens written (%s)." % (len(written), ", ".join(written)))]
        items.extend(self.console._notify(sc) for sc in written)
        items.append((False, "Restart the unit so that every program reads the restored "
                             "settings: applies after restart"))
        return self._send(200, self._maintenance_page(s, items))

    def _certificate(self, s, items, form=None):
        tls = self.console.tls
        if s["role"] != "admin":
            return self._send(403, pages.page("Not allowed", "<p>Administrators only.</p>", s))
        if tls is None:
            return self._send(404, pages.page("No HTTPS", "<p>The console serves plain HTTP: "
                                              "it has no certificate.</p>", s))
        if form is not None:
            why = tls.replace(form.get("cert", ""), form.get("key", ""))
            if why:
                items = [(False, "Not replaced: %s." % why)]
            else:
                items = [(True, "The certificate was replaced; new connections use it.")]
                self.console.say(syslog.LOG_NOTICE, "certificate replaced (SHA-256 %s) by %s "
                                 "from %s" % (tls.fingerprint(), s["role"], self._client()))
        return self._send(200, pages.certificate(s, items, tls.fingerprint()))

    def _setup(self, sid, s, form):
        c, client = self.console, self._client()
        state = c.accounts_state()
        if state == "claimed":
            return self._redirect("/login")
        if state == "unreadable":
            return self._send(503, pages.login(s, UNREADABLE))
        wait = c.lockout.begin(SETUP_NAME, client)
        if wait > 0:
            return self._send(200, pages.login(s, "Too many wrong set-up codes: wait %d s and "
                                               "try again." % (int(wait) + 1), setup=True))
        if not c.setup_code.matches(form.get("code")):
            c.say(syslog.LOG_WARNING, "set-up refused: wrong set-up code from %s" % client)
            if c.lockout.wait_left(SETUP_NAME, client) > 0:
                c.say(syslog.LOG_WARNING, "lock-out: set-up from %s for %d s"
                      % (client, c.lockout.seconds))
            return self._send(200, pages.login(
                s, "Not set: the set-up code is wrong. The unit prints it in its log at start.",
                setup=True))
        c.lockout.succeeded(SETUP_NAME, client)
        problem = auth.password_problem(form.get("password"))
        if not problem and form.get("password") != form.get("again"):
            problem = "the two passwords differ"
        if problem:
            return self._send(200, pages.login(s, "Not set: " + problem, setup=True))
        with c._claim:
            # Two set-ups at once: the first claims, the second finds a claimed unit.
            try:
                won = c.setup_code.matches(form.get("code")) and \
                    c.credentials.claim("admin", form["password"])
            except auth.Busy:
                return self._send(503, pages.login(s, "The console is busy: try again.",
                                                   setup=True))
            except auth.AccountsUnreadable:
                c.accounts_state()
                return self._send(503, pages.login(s, UNREADABLE))
            if won:
                c.setup_code.spend()
        if not won:
            return self._redirect("/login")
        c.say(syslog.LOG_NOTICE, "set-up: the administrator's password was set from %s" % client)
        return self._login_as(sid, "admin")

    def _login(self, sid, s, form):
        c, client = self.console, self._client()
        name = form.get("name", "")[:64]
        password = form.get("password", "")
        role = c.role_of(name)
        # Counted before the hash: guesses sent in parallel meet the lock-out too.
        wait = c.lockout.begin(name, client)
        if wait > 0:
            return self._send(200, pages.login(
                s, "Too many wrong passwords: wait %d s and try again." % (int(wait) + 1)))
        try:
            ok = c.credentials.verify(role or "", password) and role is not None
        except auth.Busy:
            return self._send(503, pages.login(s, "The console is busy: try again."))
        except auth.AccountsUnreadable:
            c.accounts_state()
            return self._send(503, pages.login(s, UNREADABLE))
        if ok:
            c.lockout.succeeded(name, client)
            c.say(syslog.LOG_NOTICE, "login: %s from %s" % (role, client))
            journal.write(journal.KIND_CODE["login"], name, directory=c.journal_dir)
            return self._login_as(sid, role)
        # A name that is no account may be a password typed in the wrong field: not logged.
        shown = role or "(unknown name)"
        c.say(syslog.LOG_WARNING, "login failed: %s from %s" % (shown, client))
        journal.write(journal.KIND_CODE["login failed"], shown, directory=c.journal_dir)
        if c.lockout.wait_left(name, client) > 0:
            c.say(syslog.LOG_WARNING, "lock-out: %s from %s for %d s"
                  % (shown, client, c.lockout.seconds))
        return self._send(200, pages.login(s, "Wrong name or password."))

    def _passwords(self, form, sid, s):
        wanted = [r for r in ("admin", "user") if form.get("pw_" + r, "")]
        if not wanted:
            return []
        c, client = self.console, self._client()
        who = s["role"]
        # A left-open browser or a stolen cookie is not enough: the current password too.
        wait = c.lockout.begin(who, client)
        try:
            current_ok = wait <= 0 and c.credentials.verify(who, form.get("pw_current", ""))
        except (auth.Busy, auth.AccountsUnreadable):
            current_ok = None
        if not current_ok:
            if current_ok is False and wait <= 0:
                c.say(syslog.LOG_WARNING, "password change refused: wrong current password "
                      "of %s from %s" % (who, client))
            why = ("the console is busy or cannot read its accounts" if current_ok is None
                   else "too many wrong passwords, wait and try again" if wait > 0
                   else "your current password is wrong")
            return [(False, "The %s password was not changed: %s." % (r, why)) for r in wanted]
        c.lockout.succeeded(who, client)
        out = []
        for role in wanted:
            pw = form.get("pw_" + role, "")
            problem = auth.password_problem(pw)
            if not problem and pw != form.get("pw2_" + role):
                problem = "the two passwords differ"
            if problem:
                out.append((False, "The %s password was not changed: %s." % (role, problem)))
                continue
            try:
                c.credentials.set(role, pw)
            except (auth.Busy, auth.AccountsUnreadable, OSError):
                out.append((False, "The %s password was not changed: it could not be "
                                   "stored." % role))
                continue
            # Whoever held the old password holds no session of the account any more.
            ended = c.sessions.drop_role(role, keep=sid)
            c.say(syslog.LOG_NOTICE, "password changed: %s by %s from %s, %d other session(s) "
                  "ended" % (role, who, client, ended))
            out.append((True, "The %s password was changed." % role))
        return out

    def _login_as(self, old_sid, role):
        # A fresh session id at login, so an id planted before cannot be used after.
        self.console.sessions.drop(old_sid)
        sid = self.console.sessions.new(role)
        self._redirect("/status", [self._cookie(sid)])


class RedirectHandler(http.server.BaseHTTPRequestHandler):
    """Plain HTTP: every request is sent on to the same page over HTTPS, and nothing else."""

    server_version = "PAUnit"
    sys_version = ""
    console = None
    https_port = 443

    def log_message(self, fmt, *args):
        pass

    def handle_one_request(self):
        self.server.arm(self.connection)
        super().handle_one_request()

    def do_GET(self):
        self.server.disarm(self.connection)
        self.close_connection = True
        host = self.headers.get("Host", "")
        try:
            local = self.connection.getsockname()[0]
        except OSError:
            local = None
        if not self.console.hosts.allows(host, local):
            body = b"This console answers to the unit's own names and addresses only."
            self.send_response(421)
        else:
            name = host.rsplit(":", 1)[0] if not host.endswith("]") else host
            if self.https_port != 443:
                name += ":%d" % self.https_port
            path = urllib.parse.quote(self.path if self.path.startswith("/") else "/",
                                      safe="/?=&%:@+,;~!$'()*-._")
            body = b""
            self.send_response(301)
            self.send_header("Location", "https://%s%s" % (name, path))
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_HEAD = do_GET
    do_POST = do_GET   # the body is never read


def make_server(console, address, limits=None, tls=None):
    handler = type("ConsoleHandler", (Handler,), {"console": console})
    return transport.Server(address, handler, limits, tls, refused=_refused_by(console))


def make_redirect_server(console, address, https_port, limits=None):
    handler = type("RedirectHandler", (RedirectHandler,),
                   {"console": console, "https_port": https_port})
    return transport.Server(address, handler, limits, refused=_refused_by(console))


def _refused_by(console):
    said = {}

    def refused(client, why):
        # One line a minute per client: the log must not be the next thing to fill up.
        now = time.monotonic()
        if now - said.get(client, -1e9) > 60:
            if len(said) > 1000:
                said.clear()
            said[client] = now
            console.say(syslog.LOG_WARNING, "connection refused: too many %s (%s)"
                        % (why, client))
    return refused
