"""Accounts, sessions, cross-site tokens, the set-up code and the lock-out after wrong
passwords.

Passwords are kept only as salted scrypt hashes, in a console file of their own beside the
settings (owner-only, replaced atomically); the User screen holds the account names. No
password is shipped: until one is set the console asks for it first, with the one-time
set-up code the unit shows.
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


class Busy(Exception):
    """Too many password checks at once: the request is refused rather than queued."""


class AccountsUnreadable(Exception):
    """The accounts file is there but cannot be read: neither unclaimed nor usable."""


# Each scrypt check holds 16 MiB; parallel logins must not multiply that without end.
_HASH_GATE = threading.BoundedSemaphore(2)
HASH_WAIT = 10.0


def hash_password(password, salt=None):
    salt = salt if salt is not None else secrets.token_bytes(16)
    if not _HASH_GATE.acquire(timeout=HASH_WAIT):
        raise Busy()
    try:
        digest = hashlib.scrypt(password.encode("utf-8"), salt=salt, maxmem=64 * 1024 * 1024,
                                **_SCRYPT)
    finally:
        _HASH_GATE.release()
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
    """role -> hash record, in one JSON file. Only a missing file is an unclaimed unit: a file
    that cannot be read (no descriptors left, damaged, not a file) raises AccountsUnreadable,
    so that no error ever reopens the first set-up."""

    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()

    def _load(self):
        try:
            with open(self.path, "r", encoding="utf-8") as f:
                data = json.load(f)
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as e:
            raise AccountsUnreadable("%s: %s" % (self.path, e)) from None
        if not isinstance(data, dict) or not all(isinstance(v, dict) for v in data.values()):
            raise AccountsUnreadable("%s: not an accounts file" % self.path)
        return data

    def has_any(self):
        with self._lock:
            return any(r in (self._load() or {}) for r in ROLES)

    def has(self, role):
        with self._lock:
            return role in (self._load() or {})

    def verify(self, role, password):
        with self._lock:
            record = (self._load() or {}).get(role)
        if record is None:
            # Same work as a real check, so a missing account takes as long to refuse.
            check_password({"salt": "00" * 16, "hash": "00" * 32}, password)
            return False
        return check_password(record, password)

    def set(self, role, password):
        record = hash_password(password)
        with self._lock:
            data = self._load() or {}
            data[role] = record
            self._store(data)

    def claim(self, role, password):
        """Sets the first password; False when the unit has one already. One claim wins."""
        record = hash_password(password)
        with self._lock:
            data = self._load()
            if data is not None and any(r in data for r in ROLES):
                return False
            data = data or {}
            data[role] = record
            self._store(data)
            return True

    def _store(self, data):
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


SETUP_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"   # no 0/O or 1/I to misread
SETUP_LENGTH = 10


class SetupCode:
    """The one-time code that proves a first visitor stands at the unit: made at start,
    printed in the unit's log and kept owner-only in `path` (what `unit status` shows) until
    the unit is claimed."""

    def __init__(self, path):
        self.path = path
        self._code = None
        self._lock = threading.Lock()

    def make(self):
        code = "".join(secrets.choice(SETUP_ALPHABET) for _ in range(SETUP_LENGTH))
        shown = code[:5] + "-" + code[5:]
        directory = os.path.dirname(self.path) or "."
        os.makedirs(directory, mode=0o700, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=".webui_setup.", dir=directory)
        try:
            with os.fdopen(fd, "w", encoding="ascii") as f:
                os.fchmod(f.fileno(), 0o600)
                f.write(shown + "\n")
            os.replace(tmp, self.path)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise
        with self._lock:
            self._code = code
        return shown

    def made(self):
        with self._lock:
            return self._code is not None

    def matches(self, given):
        if not isinstance(given, str):
            return False
        given = "".join(c for c in given.upper() if c not in " -")
        with self._lock:
            code = self._code
        if code is None:
            return False
        return hmac.compare_digest(given.encode("utf-8", "replace"), code.encode())

    def spend(self):
        with self._lock:
            self._code = None
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


def password_problem(password):
    if not isinstance(password, str) or not MIN_PASSWORD <= len(password) <= MAX_PASSWORD:
        return "a password has %d to %d characters" % (MIN_PASSWORD, MAX_PASSWORD)
    if not password.isprintable():
        return "a password has printable characters only"
    return None


class Lockout:
    """Counts password attempts per name and client address, and per client address alone.
    An attempt is counted when it begins, before the slow hash, so parallel guesses cannot
    slip past the count; the `limit`-th attempt in a row locks that key for `seconds`. A
    stranger's guesses lock the administrator's name out of the stranger's address only."""

    def __init__(self, limit, seconds, clock=time.monotonic, address_limit=None, size=2000):
        self.limit = limit
        self.address_limit = address_limit if address_limit is not None else 4 * limit
        self.seconds = seconds
        self.clock = clock
        self.size = size
        self._lock = threading.Lock()
        self._keys = {}     # key -> (count, locked until)

    def _of(self, name, address):
        return (((name, address), self.limit), ((None, address), self.address_limit))

    def _left(self, key, now):
        _, until = self._keys.get(key, (0, 0.0))
        return until - now if until > now else 0.0

    def wait_left(self, name, address):
        with self._lock:
            now = self.clock()
            return max(self._left(k, now) for k, _ in self._of(name, address))

    def begin(self, name, address):
        """0 when the attempt may go on (it is counted), else the seconds left to wait."""
        with self._lock:
            now = self.clock()
            keys = self._of(name, address)
            wait = max(self._left(k, now) for k, _ in keys)
            if wait > 0:
                return wait
            if any(k not in self._keys for k, _ in keys) and len(self._keys) + 2 > self.size:
                for k in [k for k, (_, u) in self._keys.items() if u <= now]:
                    del self._keys[k]
                if len(self._keys) + 2 > self.size:
                    # Full of locked keys: refuse rather than forget a lock.
                    return float(self.seconds) or 1.0
            for key, limit in keys:
                count, until = self._keys.get(key, (0, 0.0))
                count = count + 1 if until <= 0 else 1
                self._keys[key] = (0, now + self.seconds) if count >= limit else (count, 0.0)
            return 0.0

    def locked_now(self, name, address):
        """True when the attempt just begun was the one that locked a key."""
        with self._lock:
            now = self.clock()
            return any(self._left(k, now) > 0 for k, _ in self._of(name, address))

    def succeeded(self, name, address):
        """The attempt was right: the name's count starts again, and the address's count no
        longer holds this attempt (it counts wrong ones and those under way)."""
        with self._lock:
            self._keys.pop((name, address), None)
            count, until = self._keys.get((None, address), (0, 0.0))
            if until <= 0 and count > 1:
                self._keys[(None, address)] = (count - 1, 0.0)
            elif until <= 0:
                self._keys.pop((None, address), None)


class Sessions:
    """Server-side sessions: a random id in an HttpOnly cookie, each with its own token."""

    def __init__(self, idle_seconds=1800, clock=time.monotonic, limit=1000,
                 lifetime_seconds=12 * 3600):
        self.idle = idle_seconds
        self.lifetime = lifetime_seconds
        self.clock = clock
        self.limit = limit
        self._lock = threading.Lock()
        self._by_id = {}

    def _expired(self, s, now):
        # Idle too long, or older than the absolute lifetime however busy it has been.
        return now - s["seen"] > self.idle or now - s["born"] > self.lifetime

    def _prune(self):
        # Anyone can open the login page: its sessions must not grow without bound.
        now = self.clock()
        for sid in [k for k, s in self._by_id.items() if self._expired(s, now)]:
            del self._by_id[sid]
        anonymous = sorted((s["seen"], k) for k, s in self._by_id.items() if s["role"] is None)
        while len(self._by_id) >= self.limit and anonymous:
            del self._by_id[anonymous.pop(0)[1]]

    def new(self, role=None):
        sid = secrets.token_urlsafe(32)
        with self._lock:
            if len(self._by_id) >= self.limit:
                self._prune()
            now = self.clock()
            self._by_id[sid] = {"role": role, "csrf": secrets.token_urlsafe(32),
                                "seen": now, "born": now}
        return sid

    def get(self, sid):
        if not sid:
            return None
        with self._lock:
            s = self._by_id.get(sid)
            if s is None:
                return None
            now = self.clock()
            if self._expired(s, now):
                del self._by_id[sid]
                return None
            s["seen"] = now
            return dict(s)

    def drop(self, sid):
        with self._lock:
            self._by_id.pop(sid, None)

    def drop_role(self, role, keep=None):
        """Ends every session of the account `role` but `keep`; returns how many ended."""
        with self._lock:
            gone = [k for k, s in self._by_id.items() if s["role"] == role and k != keep]
            for k in gone:
                del self._by_id[k]
            return len(gone)

    @staticmethod
    def token_ok(session, token):
        return (session is not None and isinstance(token, str) and
                hmac.compare_digest(session["csrf"].encode(), token.encode()))
