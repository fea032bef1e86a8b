"""Accounts, sessions, cross-site tokens and the lock-out after wrong passwords.

Passwords are kept only as salted scrypt hashes, in a console file of their own beside the
settings (owner-only, replaced atomically); the User screen holds the account names. No
password is shipped: until one is set the console asks for it first.
"""

import hashlib
import hmac
import json
import os
import secrets
import tempfile
import threading
import time

ROLES = ("admin", "user")
_SCRYPT = dict(n=2 ** 14, r=8, p=1, dklen=32)
MIN_PASSWORD = 8
MAX_PASSWORD = 128


def hash_password(password, salt=None):
    salt = salt if salt is not None else secrets.token_bytes(16)
    digest = hashlib.scrypt(password.encode("utf-8"), salt=salt, maxmem=64 * 1024 * 1024, **_SCRYPT)
    return {"salt": salt.hex(), "hash": digest.hex(), "kdf": "scrypt-14-8-1"}


def check_password(record, password):
    try:
        salt = bytes.fromhex(record["salt"])
        want = bytes.fromhex(record["hash"])
    except (KeyError, TypeError, ValueError):
        return False
    got = hash_password(password, salt)["hash"]
    return hmac.compare_digest(bytes.fromhex(got), want)


class Credentials:
    """role -> hash record, in one JSON file."""

    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()

    def _load(self):
        try:
            with open(self.path, "r", encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError):
            return {}
        return data if isinstance(data, dict) else {}

    def has_any(self):
        with self._lock:
            return any(r in self._load() for r in ROLES)

    def has(self, role):
        with self._lock:
            return role in self._load()

    def verify(self, role, password):
        with self._lock:
            record = self._load().get(role)
        if record is None:
            # Same work as a real check, so a missing account takes as long to refuse.
            check_password({"salt": "00" * 16, "hash": "00" * 32}, password)
            return False
        return check_password(record, password)

    def set(self, role, password):
        record = hash_password(password)
        with self._lock:
            data = self._load()
            data[role] = record
            directory = os.path.dirname(self.path) or "."
            os.makedirs(directory, mode=0o700, exist_ok=True)
            fd, tmp = tempfile.mkstemp(prefix=".webui_accounts.", dir=directory)
            try:
                with os.fdopen(fd, "w", encoding="utf-8") as f:
                    os.fchmod(f.fileno(), 0o600)
                    json.dump(data, f, indent=4)
                    f.flush()
                    os.fsync(f.fileno())
                os.replace(tmp, self.path)
            except BaseException:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass
                raise


def password_problem(password):
    if not isinstance(password, str) or not MIN_PASSWORD <= len(password) <= MAX_PASSWORD:
        return "a password has %d to %d characters" % (MIN_PASSWORD, MAX_PASSWORD)
    if not password.isprintable():
        return "a password has printable characters only"
    return None


class Lockout:
    """After `limit` wrong passwords in a row for one name, that name waits `seconds`."""

    def __init__(self, limit, seconds, clock=time.monotonic):
        self.limit = limit
        self.seconds = seconds
        self.clock = clock
        self._lock = threading.Lock()
        self._fails = {}

    def wait_left(self, name):
        with self._lock:
            count, until = self._fails.get(name, (0, 0.0))
            left = until - self.clock()
            return left if left > 0 else 0.0

    def failed(self, name):
        with self._lock:
            if len(self._fails) >= 1000 and name not in self._fails:
                # Names that are not waiting may be forgotten; a locked one is kept.
                now = self.clock()
                for k in [k for k, (_, u) in self._fails.items() if u <= now]:
                    del self._fails[k]
            count, until = self._fails.get(name, (0, 0.0))
            count += 1
            if count >= self.limit:
                self._fails[name] = (0, self.clock() + self.seconds)
            else:
                self._fails[name] = (count, until)

    def succeeded(self, name):
        with self._lock:
            self._fails.pop(name, None)


class Sessions:
    """Server-side sessions: a random id in an HttpOnly cookie, each with its own token."""

    def __init__(self, idle_seconds=1800, clock=time.monotonic, limit=1000):
        self.idle = idle_seconds
        self.clock = clock
        self.limit = limit
        self._lock = threading.Lock()
        self._by_id = {}

    def _prune(self):
        # Anyone can open the login page: its sessions must not grow without bound.
        now = self.clock()
        for sid in [k for k, s in self._by_id.items() if now - s["seen"] > self.idle]:
            del self._by_id[sid]
        anonymous = sorted((s["seen"], k) for k, s in self._by_id.items() if s["role"] is None)
        while len(self._by_id) >= self.limit and anonymous:
            del self._by_id[anonymous.pop(0)[1]]

    def new(self, role=None):
        sid = secrets.token_urlsafe(32)
        with self._lock:
            if len(self._by_id) >= self.limit:
                self._prune()
            self._by_id[sid] = {"role": role, "csrf": secrets.token_urlsafe(32),
                                "seen": self.clock()}
        return sid

    def get(self, sid):
        if not sid:
            return None
        with self._lock:
            s = self._by_id.get(sid)
            if s is None:
                return None
            now = self.clock()
            if now - s["seen"] > self.idle:
                del self._by_id[sid]
                return None
            s["seen"] = now
            return dict(s)

    def drop(self, sid):
        with self._lock:
            self._by_id.pop(sid, None)

    @staticmethod
    def token_ok(session, token):
        return (session is not None and isinstance(token, str) and
                hmac.compare_digest(session["csrf"].encode(), token.encode()))
