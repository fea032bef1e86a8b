"""The unit's journal: reading the records the daemons write, and writing the console's own.

The format and the rotation are those of common/cmn_journal.h: 64-byte little-endian records
in "events.1" (older) and "events" under QEL_JOURNAL_DIR (default /mnt/data/journal)."""

import datetime
import fcntl
import io
import os
import struct
import time

RECORD = struct.Struct("<IHHqIBBBBiii28s")
assert RECORD.size == 64
MAGIC = 0x4A4C4551
_MAGIC_BYTES = struct.pack("<I", MAGIC)
VERSION = 1
FILE_RECORDS = 2048
TEXT_SIZE = 28

KINDS = {
    1: "page started", 2: "page ended", 3: "page preempted", 4: "page waiting",
    5: "page refused", 10: "call in", 11: "call out", 12: "call ended", 13: "call refused",
    20: "registration", 30: "daemon ended", 31: "application restarted",
    32: "application down", 33: "application up", 40: "settings saved", 41: "login", 42: "login failed",
    43: "unit restart", 44: "factory reset", 45: "settings restored",
}
KIND_CODE = {v: k for k, v in KINDS.items()}
# The history's filter groups: name -> kinds.
GROUPS = {
    "page": (1, 2, 3, 4, 5), "call": (10, 11, 12, 13), "registration": (20,),
    "supervisor": (30, 31, 32, 33), "settings": (40, 44, 45), "login": (41, 42),
    "maintenance": (43, 44, 45),
}
SOURCES = {0: "", 1: "SIP", 2: "ONVIF", 3: "multicast", 4: "pattern"}
REASONS = {0: "", 1: "resumed after waiting", 2: "a higher source plays", 3: "ended",
           4: "ended while waiting", 5: "new broadcasts refused", 6: "preempted",
           7: "exited", 8: "killed by a signal", 9: "the SIP agent did not place it"}
ORIGINS = {0: "", 1: "arbiter", 2: "SIP agent", 3: "device manager", 4: "console",
           5: "event daemon"}
REG_STATES = {1: "blank", 2: "registering", 3: "registered", 4: "failed"}
ACCOUNTS = {0: "broadcast", 1: "talk"}
ORIGIN_CONSOLE = 4


def folder():
    return os.environ.get("QEL_JOURNAL_DIR") or "/mnt/data/journal"


def _source_text(source, ident):
    name = SOURCES.get(source, "source %d" % source)
    if source == 3 and ident:
        return "multicast channel %d" % ident
    if source == 4 and ident:
        return "pattern %d" % ident
    return name


def describe(rec):
    """One line for people: what happened, to what, why."""
    kind = rec["kind"]
    what = rec["source_text"]
    text = rec["text"]
    if kind in (1, 2, 3, 4, 5, 10, 11, 12, 13):
        out = what
        if kind in (10, 11, 12, 13) and text:
            out += " (%s)" % text
        if rec["reason"]:
            out += ", " + REASONS.get(rec["reason"], "reason %d" % rec["reason"])
        if rec["by_text"]:
            out += ", by " + rec["by_text"] if kind in (3, 12) else ", while %s plays" % rec["by_text"]
        if kind == 3:
            out += ", now waiting" if rec["value"] else ", ended"
        return out
    if kind == 20:
        return "%s account %s: %s" % (ACCOUNTS.get(rec["id"], str(rec["id"])), text or "(none)",
                                      REG_STATES.get(rec["value"], str(rec["value"])))
    if kind == 30:
        how = "exit status %d" % rec["value"] if rec["reason"] == 7 else \
            "signal %d" % rec["value"] if rec["reason"] == 8 else "ended"
        return "%s ended (%s)" % (text, how)
    if kind == 31:
        return "restart %d" % rec["value"]
    if kind == 33:
        return "every program woke up" if rec["value"] == 0 else \
            "the wake-up failed (%d)" % rec["value"]
    if kind == 40:
        return "%s: %d value(s)" % (text, rec["value"])
    return text


def decode(raw):
    """A record's fields as a dict, or None when the bytes are no record of a known version."""
    if len(raw) != RECORD.size:
        return None
    (magic, version, kind, time_us, pid, origin, source, by, reason, ident, by_id, value,
     text) = RECORD.unpack(raw)
    if magic != MAGIC or version != VERSION:
        return None
    rec = {
        "kind": kind, "kind_text": KINDS.get(kind, "kind %d" % kind), "time_us": time_us,
        "pid": pid, "origin": origin, "origin_text": ORIGINS.get(origin, str(origin)),
        "source": source, "by": by, "reason": reason, "id": ident, "by_id": by_id,
        "value": value, "text": text.split(b"\0", 1)[0].decode("utf-8", "replace"),
    }
    rec["source_text"] = _source_text(source, ident)
    rec["by_text"] = _source_text(by, by_id) if by else ""
    rec["what"] = describe(rec)
    return rec


def _cut(data, i):
    # The record at i is a cut one when the bytes after it do not line up as a record while
    # another whole record begins inside it.
    n = len(data)
    after = i + RECORD.size
    if after + RECORD.size <= n and decode(data[after:after + RECORD.size]) is not None:
        return False
    j = data.find(_MAGIC_BYTES, i + 1, after)
    while j != -1:
        if j + RECORD.size <= n and decode(data[j:j + RECORD.size]) is not None:
            return True
        j = data.find(_MAGIC_BYTES, j + 1, after)
    return False


def _scan(data):
    # Records line up on 64 bytes unless a write was cut short; then move on a byte at a time
    # until the magic and a known version line up again.
    out = []
    i = 0
    n = len(data)
    while i + RECORD.size <= n:
        rec = decode(data[i:i + RECORD.size])
        if rec is None or _cut(data, i):
            i += 1
            continue
        out.append(rec)
        i += RECORD.size
    return out


def read(directory=None, limit=None):
    """Every record, oldest first (at most the newest `limit`)."""
    directory = directory or folder()
    out = []
    for name in ("events.1", "events"):
        try:
            with open(os.path.join(directory, name), "rb") as f:
                data = f.read((FILE_RECORDS + 64) * RECORD.size)
        except OSError:
            continue
        out.extend(_scan(data))
    if limit is not None and len(out) > limit:
        out = out[-limit:]
    return out


def latest(kinds, directory=None, tail_records=512):
    """The newest record of one of `kinds` among the last records written, or None."""
    directory = directory or folder()
    for name in ("events", "events.1"):
        try:
            with open(os.path.join(directory, name), "rb") as f:
                size = os.fstat(f.fileno()).st_size
                f.seek(max(0, size - tail_records * RECORD.size))
                data = f.read(tail_records * RECORD.size)
        except OSError:
            continue
        for r in reversed(_scan(data)):
            if r["kind"] in kinds:
                return r
    return None


def select(records, groups=(), since_us=None, until_us=None):
    """The records of the named filter groups (all when none) within [since, until]."""
    kinds = set()
    for g in groups:
        kinds.update(GROUPS.get(g, ()))
    out = []
    for r in records:
        if kinds and r["kind"] not in kinds:
            continue
        if since_us is not None and r["time_us"] < since_us:
            continue
        if until_us is not None and r["time_us"] > until_us:
            continue
        out.append(r)
    return out


def time_text(time_us):
    t = datetime.datetime.fromtimestamp(time_us / 1e6, datetime.timezone.utc)
    return t.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3] + "Z"


CSV_COLUMNS = ["time", "event", "source", "channel", "pattern", "by", "reason", "detail",
               "origin"]


def _csv_safe(text):
    # A cell a spreadsheet would run as a formula is quoted as text.
    return "'" + text if text[:1] in ("=", "+", "-", "@", "\t", "\r") else text


def to_csv(records):
    import csv              # only a download of the history needs it

    buf = io.StringIO()
    w = csv.writer(buf, lineterminator="\r\n")
    w.writerow(CSV_COLUMNS)
    for r in records:
        w.writerow([
            time_text(r["time_us"]), r["kind_text"], SOURCES.get(r["source"], ""),
            r["id"] if r["source"] == 3 and r["id"] else "",
            r["id"] if r["source"] == 4 and r["id"] else "",
            r["by_text"], REASONS.get(r["reason"], ""), _csv_safe(r["what"]), r["origin_text"],
        ])
    return buf.getvalue()


def write(kind, text="", value=0, directory=None, file_records=FILE_RECORDS):
    """Appends one of the console's records; False when the journal cannot be written."""
    directory = directory or folder()
    raw = text.encode("utf-8", "replace")[:TEXT_SIZE - 1]
    # A cut must not leave half a character.
    raw = raw.decode("utf-8", "ignore").encode("utf-8")
    rec = RECORD.pack(MAGIC, VERSION, kind, time.time_ns() // 1000, os.getpid() & 0xFFFFFFFF,
                      ORIGIN_CONSOLE, 0, 0, 0, 0, 0, int(value), raw)
    path = os.path.join(directory, "events")
    try:
        os.makedirs(directory, mode=0o750, exist_ok=True)
        flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW
        fd = os.open(path, flags, 0o640)
        try:
            if os.fstat(fd).st_size + RECORD.size > file_records * RECORD.size:
                os.close(fd)
                fd = -1
                _rotate(directory, path, file_records)
                fd = os.open(path, flags, 0o640)
            return os.write(fd, rec) == RECORD.size
        finally:
            if fd >= 0:
                os.close(fd)
    except OSError:
        return False


def _rotate(directory, path, file_records):
    lock = os.open(os.path.join(directory, "events.lock"),
                   os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o640)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if os.stat(path).st_size >= file_records * RECORD.size:
                os.rename(path, os.path.join(directory, "events.1"))
        except FileNotFoundError:
            pass
    finally:
        os.close(lock)
