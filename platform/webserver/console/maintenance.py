"""Maintenance of the unit: settings backup and restore, factory reset, restart, version.

A backup holds every screen's values as the settings functions read them, passwords left
out, with the unit's identity and a format version. A restore checks every screen with the
settings functions in a scratch copy of the settings folder first and writes only when all
of them pass; a write that fails half-way puts the earlier files back."""

import ctypes
import ctypes.util
import datetime
import json
import os
import shutil
import struct
import tempfile

import GetLabel

from console import screens

FORMAT = "qel-settings-backup"
FORMAT_VERSION = 1
MAX_BACKUP = 4 << 20
EQPMNG_QUEUE = b"/EQPMNG_IFRecv"
EQPMNG_KIND_RESTART = 0x00010005
CMN_MSG_SIZE = 248
# Left in the settings folder, which the console keeps once it dropped root.
RESET_MARKER = "reset_config.request"
VERSION_FILE = "version.txt"


def _module(screen):
    return screens._module(screen)


def _password_labels(screen):
    keys = GetLabel.GetAllLabels()[screen]
    return {label for key, label in keys.items() if "PASS" in key}


def _is_password(screen, label, secret):
    return any(label == p or (label.startswith(p) and label[len(p):].isdigit()) for p in secret)


def screen_labels(screen):
    """Every label the screen's settings module keeps, passwords left out."""
    secret = _password_labels(screen)
    return [l for l in _module(screen).SCREEN.fields if not _is_password(screen, l, secret)]


def backup(identity):
    """The backup document (a dict): every screen, its values as read now."""
    out = {"format": FORMAT, "version": FORMAT_VERSION,
           "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
           "unit": identity, "screens": {}}
    for screen in screens.ORDER:
        values, _ = screens.read(screen, screen_labels(screen))
        out["screens"][screen] = values or {}
    return out


def parse(data):
    """(document, problem): the uploaded bytes as a backup document, or why not."""
    if len(data) > MAX_BACKUP:
        return None, "the file is larger than a backup can be"
    try:
        doc = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None, "the file is not a settings backup (no JSON)"
    if not isinstance(doc, dict) or doc.get("format") != FORMAT:
        return None, "the file is not a settings backup"
    if doc.get("version") != FORMAT_VERSION:
        return None, "backup format version %r is not known here" % doc.get("version")
    if not isinstance(doc.get("screens"), dict):
        return None, "the backup holds no screens"
    return doc, ""


def restore(doc):
    """Checks every screen, then writes all or none. Returns (written screens, refusals) where
    refusals is [(screen, [labels])]; nothing is written when refusals is not empty."""
    plan = []
    refusals = []
    for screen, values in doc["screens"].items():
        if screen not in screens.ORDER:
            refusals.append((screen, ["(no such screen)"]))
            continue
        if not isinstance(values, dict):
            refusals.append((screen, ["(not a list of values)"]))
            continue
        secret = _password_labels(screen)
        wanted = {k: v for k, v in values.items()
                  if isinstance(k, str) and not _is_password(screen, k, secret)}
        plan.append((screen, wanted))
    with screens._lock:
        real = os.environ.get("QEL_CONFIG_DIR")
        live = real or "/mnt/data/config"
        # A check cut short by a power cut leaves its scratch folder: gone at the next one.
        for name in os.listdir(live):
            if name.startswith(".restore-check."):
                shutil.rmtree(os.path.join(live, name), ignore_errors=True)
        scratch = tempfile.mkdtemp(prefix=".restore-check.", dir=live)
        try:
            for name in os.listdir(live):
                if name.startswith("Config_") and name.endswith(".json"):
                    shutil.copy2(os.path.join(live, name), scratch)
            os.environ["QEL_CONFIG_DIR"] = scratch
            for screen, wanted in plan:
                ng = []
                ok = isinstance(getattr(_module(screen), "WriteJson_" + screen)(
                    dict(wanted), tuple(wanted), ng), dict)
                bad = sorted({x for x in ng if isinstance(x, str)})
                if not ok and not bad:
                    bad = ["(could not be checked)"]
                if bad:
                    refusals.append((screen, bad))
        finally:
            _set_env("QEL_CONFIG_DIR", real)
            shutil.rmtree(scratch, ignore_errors=True)
        if refusals:
            return [], refusals
        before = _snapshot(live)
        written = []
        for screen, wanted in plan:
            ng = []
            ok = isinstance(getattr(_module(screen), "WriteJson_" + screen)(
                dict(wanted), tuple(wanted), ng), dict)
            if not ok or ng:
                _put_back(live, before)
                return [], [(screen, ng or ["(the write failed; the earlier settings are back)"])]
            written.append(screen)
    return written, []


def _set_env(name, value):
    if value is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = value


def _snapshot(live):
    out = {}
    for name in os.listdir(live):
        if name.startswith("Config_") and name.endswith(".json"):
            with open(os.path.join(live, name), "rb") as f:
                out[name] = f.read()
    return out


def _put_back(live, before):
    for name, data in before.items():
        fd, tmp = tempfile.mkstemp(prefix="." + name + ".", dir=live)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(live, name))


def request_factory_reset(config_dir):
    """Leaves the marker the reset script acts on at the next start; True when it is there."""
    marker = os.path.join(config_dir, RESET_MARKER)
    try:
        fd = os.open(marker, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        os.close(fd)
        return True
    except OSError:
        return False


class _Rt:
    lib = None

    @classmethod
    def get(cls):
        if cls.lib is None:
            lib = ctypes.CDLL(ctypes.util.find_library("rt") or "librt.so.1", use_errno=True)
            lib.mq_open.restype = ctypes.c_int
            lib.mq_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
            lib.mq_send.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t,
                                    ctypes.c_uint]
            lib.mq_close.argtypes = [ctypes.c_int]
            cls.lib = lib
        return cls.lib


def request_restart():
    """Posts the restart request to the device manager's inbox: (ok, text)."""
    # The envelope: time, sender, kind at offset 8, type, size, then the data.
    msg = struct.pack("<IHHIHH", 0, 0, 0, EQPMNG_KIND_RESTART, 0, 0)
    msg += b"\0" * (CMN_MSG_SIZE - len(msg))
    try:
        rt = _Rt.get()
    except OSError:
        return False, "Restart: the message queues cannot be reached"
    q = rt.mq_open(EQPMNG_QUEUE, os.O_WRONLY | os.O_NONBLOCK)
    if q < 0:
        return False, "Restart: the device manager's inbox is missing (%s)" % os.strerror(
            ctypes.get_errno())
    try:
        if rt.mq_send(q, msg, len(msg), 0) != 0:
            return False, "Restart: the device manager did not take the request (%s)" % \
                os.strerror(ctypes.get_errno())
    finally:
        rt.mq_close(q)
    return True, "Restart: asked of the device manager"


def version_info(app_dir):
    """[(caption, value)] of the software and the machine."""
    rows = []
    path = os.path.join(app_dir, VERSION_FILE)
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f.read(4096).splitlines():
                key, sep, value = line.partition("=")
                if sep and key.strip():
                    rows.append((key.strip(), value.strip()))
    except OSError:
        rows.append(("Software", "no version file"))
    # The kernel's own names, as the platform module would give them, without importing it.
    uname = os.uname()
    rows.append(("Kernel", "%s %s" % (uname.sysname, uname.release)))
    rows.append(("Machine", uname.machine))
    return rows


def unit_time():
    now = datetime.datetime.now(datetime.timezone.utc).astimezone()
    return now.strftime("%Y-%m-%d %H:%M:%S %Z (UTC%z)")
