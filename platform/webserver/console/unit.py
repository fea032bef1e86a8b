"""What the console reaches of the unit: libNotifyBus, the command bridges, the board and the
daemons' log."""

import ctypes
import os
import subprocess
import threading
import time

import unit_conf

APP_DIR = os.environ.get("QEL_APP_DIR", "/home/root/QEL_R8KM/Application")

# LIB_NOTIFY_BUS_SCREEN_ID of each settings screen the console saves.
SCREEN_ID = {
    "Event": 5, "Media": 6, "Pattern": 8, "Network": 10, "Priority": 11, "Audio": 12,
    "SIP": 13, "Onvif": 14, "Multicast": 15, "GPIO": 16, "User": 18, "Others": 22,
}


class SystemInfo(ctypes.Structure):
    _fields_ = [
        ("terminalName", ctypes.c_char * 32),
        ("terminalID", ctypes.c_uint16),
        ("sipCallingAccount", ctypes.c_char * 32),
        ("sipBroadcastAccount", ctypes.c_char * 32),
        ("ipAddress", ctypes.c_char * 16),
        ("macAddress", ctypes.c_char * 18),
        ("sipCallingState", ctypes.c_uint16),
        ("sipBroadcastState", ctypes.c_uint16),
        ("status", ctypes.c_uint16),
        ("statusPattern", ctypes.c_uint16),
        ("statusSchedule", ctypes.c_uint16),
        ("volumeMax", ctypes.c_uint16),
        ("volumeAttenuation", ctypes.c_int16),
        ("sipAccount", ctypes.c_char * 32),
        ("statusMulticast", ctypes.c_uint16),
    ]


assert ctypes.sizeof(SystemInfo) == 180


class NotifyBus:
    """libNotifyBus through ctypes. The library is loaded on first use so that the console
    still serves its pages when it is missing."""

    def __init__(self, path=None):
        self.path = path or os.path.join(APP_DIR, "libNotifyBus.so")
        self._lib = None
        self._slave = False
        self._lock = threading.Lock()

    def _load(self):
        if self._lib is None:
            lib = ctypes.CDLL(self.path)
            for name, args in (("SendUpdateSettingToEvent", [ctypes.c_uint32]),
                               ("SendStartRealTimeEvent", [ctypes.c_uint32, ctypes.c_int32]),
                               ("SendStopRealTimeEvent", [ctypes.c_uint32, ctypes.c_int32]),
                               ("SendEndBroadcast", [ctypes.c_uint32]),
                               ("SendControlLedBlink", []),
                               ("LibNotifyBusInitSlave", []),
                               ("GetSystemInfo", [ctypes.POINTER(SystemInfo)])):
                fn = getattr(lib, name)
                fn.argtypes = args
                fn.restype = ctypes.c_int
            self._lib = lib
        return self._lib

    def call(self, name, *args):
        """The function's result, or None when the library cannot be loaded."""
        with self._lock:
            try:
                lib = self._load()
            except OSError:
                return None
        return getattr(lib, name)(*args)

    def system_info(self):
        """A dict of the system information, or None while it cannot be read."""
        with self._lock:
            try:
                lib = self._load()
            except OSError:
                return None
            # The semaphore belongs to io_event; opened once it exists and never unlinked
            # here (LibNotifyBusDeInit would remove it for everyone).
            if not self._slave:
                if lib.LibNotifyBusInitSlave() != 0:
                    return None
                self._slave = True
            info = SystemInfo()
            if lib.GetSystemInfo(ctypes.byref(info)) != 0:
                return None
        out = {}
        for name, _ in SystemInfo._fields_:
            v = getattr(info, name)
            out[name] = v.decode("utf-8", "replace") if isinstance(v, bytes) else int(v)
        return out


# --- bridges ----------------------------------------------------------------------------

BRIDGE_LOGS = {"web_sip_cmd": "WebToSIPIF.log", "web_prio_cmd": "WebToPriIF.log",
               "web_mon_cmd": "WebToMonIF.log", "web_rtsp_cmd": "WebToRtspIF.log"}


def rtsp_settings(app_dir=APP_DIR):
    """(port, payload type) texts of the RTSP agent's "Rtsp.conf", read as streamd reads it: a
    missing or odd value is the server's default, 554 and 0."""
    port, codec = unit_conf.read_rtsp_conf(os.path.join(app_dir, "Rtsp.conf"))
    return str(port), str(codec)


class Bridges:
    """Runs a bridge by absolute path with an argument list (no shell) in a working folder
    that only the console's user can read; the closing RESULT line says whether it worked."""

    def __init__(self, work_dir, app_dir=APP_DIR, timeout=10):
        self.work_dir = work_dir
        self.app_dir = app_dir
        self.timeout = timeout
        self._lock = threading.Lock()
        os.makedirs(work_dir, mode=0o700, exist_ok=True)
        os.chmod(work_dir, 0o700)

    def run(self, name, args, shown_args=None, secret=None):
        """(ok, text for the page). shown_args replaces args in the text (secrets left out);
        a secret goes to the bridge's standard input, never onto its command line."""
        path = os.path.join(self.app_dir, name)
        shown = " ".join([name] + list(shown_args if shown_args is not None else args))
        with self._lock:
            try:
                feed = {"input": (secret + "\n").encode("utf-8")} if secret is not None else {
                    "stdin": subprocess.DEVNULL}
                done = subprocess.run([path] + list(args), cwd=self.work_dir, **feed,
                                      capture_output=True,
                                      timeout=self.timeout, shell=False, check=False)
            except (OSError, subprocess.SubprocessError) as e:
                return False, "%s: could not run (%s)" % (shown, type(e).__name__)
            log = ""
            try:
                with open(os.path.join(self.work_dir, BRIDGE_LOGS[name]), "r",
                          encoding="utf-8", errors="replace") as f:
                    log = f.read()[-4000:]
            except OSError:
                pass
        code = None
        for line in reversed(done.stdout.decode("utf-8", "replace").splitlines()):
            if line.startswith("RESULT "):
                try:
                    code = int(line[7:])
                except ValueError:
                    pass
                break
        ok = done.returncode == 0 and code == 0
        text = "%s: %s" % (shown, "sent" if ok else
                           "failed (exit %d, result %s)" % (done.returncode, code))
        return ok, text + ("\n" + log.rstrip() if log and not ok else "")


# --- the simulated board ------------------------------------------------------------------

class Board:
    """Output lines and LEDs, from the board tool's list (cached briefly: the status page
    polls)."""

    def __init__(self, tool=None):
        self.tool = tool or os.path.join(APP_DIR, "board")
        self._cache = (0.0, [])
        self._lock = threading.Lock()

    def lines(self):
        with self._lock:
            at, lines = self._cache
            if time.monotonic() - at < 0.3:
                return lines
            try:
                done = subprocess.run([self.tool, "list"], capture_output=True, timeout=5,
                                      stdin=subprocess.DEVNULL, check=False)
                text = done.stdout.decode("utf-8", "replace") if done.returncode == 0 else ""
            except (OSError, subprocess.SubprocessError):
                text = ""
            lines = []
            for row in text.splitlines()[1:]:
                parts = row.split()
                if len(parts) >= 3 and parts[1] in ("output", "led"):
                    lines.append({"name": parts[0], "kind": parts[1], "value": parts[2],
                                  "blinking": "blinking(" in row or "pulsing(" in row})
            self._cache = (time.monotonic(), lines)
            return lines


# --- the daemons' log ---------------------------------------------------------------------

def event_log(path, needle="", limit=200, tail_bytes=256 * 1024):
    """The last `limit` lines of the log that contain `needle` (case-insensitive)."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - tail_bytes))
            data = f.read()
    except OSError:
        return None
    lines = data.decode("utf-8", "replace").splitlines()
    if size > tail_bytes and lines:
        lines = lines[1:]
    n = needle.lower()
    if n:
        lines = [l for l in lines if n in l.lower()]
    return lines[-limit:]
