"""streamd: the unit's RTSP audio server, steered by rtsp_agent.

Serves the unit's audio at rtsp://<unit>:<PORT>/audio with the payload type CODEC of the
agent's "Rtsp.conf" and an ONVIF audio back channel whose audio the unit plays. Digest login
with the account of "rtsp_htdigest" (written by ReflectUserIdRtsp.py). Returns once the
server listens and keeps running in the background.

The agent's segment "/shm_rtsp_ctrl" (six ints) carries the command and volume to us and the
last client request back; "/sem_rtsp_ctrl" is posted after each command. No audio reaches a
client before START_STREAM gives permission. Started by root: once the port is bound and the
segment open it runs as the unit's web account.
"""
import ctypes
import ctypes.util
import errno
import math
import mmap
import os
import re
import select
import signal
import struct
import sys
import threading
import time

APP_DIR = "/home/root/QEL_R8KM/Application"
CONF = os.environ.get("STREAMD_CONF", APP_DIR + "/Rtsp.conf")
ACCOUNT = os.path.join(os.environ.get("QEL_ONVIF_ACCOUNT_DIR", "/mnt/data/onvif"), "rtsp_htdigest")
# The unit's file readers are installed with the web server's modules.
WEB_DIR = os.environ.get("QEL_WEB_DIR", "/home/root/QEL_R8KM/Webserver")
if WEB_DIR not in sys.path:
    sys.path.append(WEB_DIR)
import unit_conf  # noqa: E402
import unit_user  # noqa: E402
from unit_conf import read_output_conf  # noqa: E402
SHM_PATH = "/dev/shm/shm_rtsp_ctrl"
SEM_NAME = b"/sem_rtsp_ctrl"
# Posted after each event written: the agent takes a DESCRIBE at once, and its permission
# arrives before the stream's first buffer passes the gate.
EVENT_SEM_NAME = b"/sem_rtsp_event"
MOUNT = "/audio"
READY_TIMEOUT_S = 10.0
# Test seam: a client that stops renewing its session is ended after this many seconds.
SESSION_TIMEOUT_S = int(os.environ.get("STREAMD_SESSION_TIMEOUT", "60"))
# The unit's own audio where it has no capture device: a steady tone.
TONE_HZ = int(os.environ.get("STREAMD_TONE_HZ", "1000"))
# A client address with this many failed logins in a row is refused for LOCKOUT_S, as nvtd
# does; a seam for the tests.
LOCKOUT_LIMIT = 5
LOCKOUT_S = int(os.environ.get("STREAMD_LOCKOUT_S", "60"))

# rtsp_ctrl_shm_s: rtsp_command, rtsp_state, number_of_streams, event, onvif_flag, volume.
OFF_COMMAND, OFF_STATE, OFF_STREAMS, OFF_EVENT, OFF_FLAG, OFF_VOLUME = 0, 4, 8, 12, 16, 20
START_STREAM, STOP_STREAM, KILL_RTSP_PROCESS, VOLUME_CHANGE, NONE = 0, 1, 2, 3, 4
DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, AFTER_TEARDOWN, RTSP_IDLE = 0, 1, 2, 3, 4, 5, 6
STATE_IDLE, STATE_DESCRIBED, STATE_STREAMING = 0, 1, 2

BACKCHANNEL_TAG = "www.onvif.org/ver20/backchannel"

# Payload type -> (encoder and payloader, raw caps before them).
CODECS = {
    0: ("mulawenc ! rtppcmupay name=pay0 pt=0", "audio/x-raw,rate=8000,channels=1"),
    8: ("alawenc ! rtppcmapay name=pay0 pt=8", "audio/x-raw,rate=8000,channels=1"),
    9: ("avenc_g722 ! rtpg722pay name=pay0 pt=9", "audio/x-raw,rate=16000,channels=1"),
    10: ("rtpL16pay name=pay0 pt=10", "audio/x-raw,format=S16BE,rate=44100,channels=2"),
    11: ("rtpL16pay name=pay0 pt=11", "audio/x-raw,format=S16BE,rate=44100,channels=1"),
}
# Dynamic payload types carry L16 mono at 16 kHz.
DYNAMIC_L16 = ("rtpL16pay name=pay0 pt=%d", "audio/x-raw,format=S16BE,rate=16000,channels=1")


def log(text):
    print("streamd: " + text, flush=True)


def read_conf(path=CONF):
    """(port, payload type) of the agent's file; a missing or odd value keeps its default."""
    return unit_conf.read_rtsp_conf(path)


def has_snd(direction):
    try:
        return any(n.startswith("pcmC") and n.endswith(direction) for n in os.listdir("/dev/snd"))
    except OSError:
        return False


def read_account(path=ACCOUNT):
    """(user, realm, ha1) of the first "user:realm:ha1" line, or None."""
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                parts = line.rstrip("\n").split(":")
                if len(parts) == 3 and parts[0] and re.fullmatch(r"[0-9a-f]{32}", parts[2]):
                    return tuple(parts)
    except OSError:
        pass
    return None


def account_stamp(path=ACCOUNT):
    try:
        st = os.stat(path)
        return (st.st_mtime_ns, st.st_ino, st.st_size)
    except OSError:
        return None


class Attempts:
    """Failed logins in a row per client address."""

    def __init__(self, limit=LOCKOUT_LIMIT, lockout=LOCKOUT_S, clock=time.monotonic):
        self.limit, self.lockout, self.clock = limit, lockout, clock
        self.lock = threading.Lock()
        self.failures = {}  # address -> (failures in a row, refused until)

    def locked_for(self, client):
        with self.lock:
            return max(0, self.failures.get(client, (0, 0))[1] - self.clock())

    def failed(self, client):
        """True when this failure locks the client out."""
        with self.lock:
            n = self.failures.get(client, (0, 0))[0] + 1
            until = self.clock() + self.lockout if n >= self.limit else 0
            self.failures[client] = (0 if until else n, until)
            if len(self.failures) > 4096:  # forget the oldest clients first
                self.failures.pop(next(iter(self.failures)))
            return bool(until)

    def succeeded(self, client):
        with self.lock:
            self.failures.pop(client, None)


def limited_auth(S, GstRtsp, attempts):
    """The server's digest login, with failed logins limited per client address."""

    class LimitedAuth(S.RTSPAuth):
        def do_authenticate(self, ctx):
            client = ctx.conn.get_ip() if ctx.conn else ""
            wait = attempts.locked_for(client)
            if wait:
                # No token: the request is answered 401 like any other refused login.
                log("login from %s refused: %d failed logins, refused for %d s more"
                    % (client, attempts.limit, wait))
                return True
            ok = S.RTSPAuth.do_authenticate(self, ctx)
            asked = ctx.request is not None and ctx.request.get_header(
                GstRtsp.RTSPHeaderField.AUTHORIZATION, 0)[0] == GstRtsp.RTSPResult.OK
            if asked and ctx.token is None:
                if attempts.failed(client):
                    log("login from %s failed %d times: refused for %d s"
                        % (client, attempts.limit, attempts.lockout))
            elif asked:
                attempts.succeeded(client)
            return ok

    return LimitedAuth()


def db_to_gain(db):
    return min(10.0, math.pow(10.0, max(-100, min(20, db)) / 20.0)) if db > -100 else 0.0


def stream_launch(codec):
    enc, raw = CODECS.get(codec) or (
        (DYNAMIC_L16[0] % codec, DYNAMIC_L16[1]) if 96 <= codec <= 127 else CODECS[0])
    # 20 ms a buffer and a packet: what is muted or unmuted reaches the client that soon.
    rate = int(re.search(r"rate=(\d+)", raw).group(1))
    if has_snd("c"):
        src = "alsasrc device=%s buffer-time=40000 latency-time=20000" % read_output_conf()[1]
    else:
        src = ("audiotestsrc is-live=true wave=sine volume=0.5 freq=%d samplesperbuffer=%d"
               % (TONE_HZ, rate // 50))
    # Until permission the gate sends silence: the server needs packets to prepare the media
    # and to answer PLAY, the client must not hear the unit.
    return ("( %s ! audioconvert ! audioresample ! volume name=gate mute=true ! audioconvert ! "
            "%s ! %s )" % (src, raw, enc))


def capture_refused(file_dir, name):
    """True (and said on stderr) unless file_dir is the unit's own folder (0700) and the
    capture's place holds no link: whoever planted one could lead the capture anywhere."""
    import stat
    try:
        os.mkdir(file_dir, 0o700)
    except OSError:
        pass
    why = None
    try:
        st = os.lstat(file_dir)
        if stat.S_ISLNK(st.st_mode) or not stat.S_ISDIR(st.st_mode):
            why = "is not a folder"
        elif st.st_uid != os.geteuid():
            why = "belongs to another account"
        else:
            os.chmod(file_dir, 0o700, follow_symlinks=False)
            try:
                if not stat.S_ISREG(os.lstat(os.path.join(file_dir, name)).st_mode):
                    why = "holds a link or a special file at " + name
            except FileNotFoundError:
                pass
    except OSError as e:
        why = "cannot be used: " + e.strerror
    if why:
        print("streamd: capture folder %s %s: back channel not recorded" % (file_dir, why),
              file=sys.stderr, flush=True)
    return why is not None


def capture_dir(file_dir):
    """The back channel's folder: the unit's audio folder is root's alone, and we are not root
    once we serve, so ours stands beside it ("<FILE_DIR>_onvif")."""
    if os.geteuid() == 0:
        return file_dir
    return file_dir.rstrip("/") + "_onvif"


def backchannel_launch():
    output, device, file_dir = read_output_conf()
    if output == "alsa":
        sink = "alsasink device=%s async=false" % device
    elif output == "file" and not capture_refused(capture_dir(file_dir), "onvif.wav"):
        sink = ("audioconvert ! audio/x-raw,format=S16LE ! wavenc ! filesink async=false "
                "buffer-mode=unbuffered location=%s/onvif.wav" % capture_dir(file_dir))
    else:
        sink = "fakesink async=false"
    # The server links the client's stream to the sink pad of "depay_backchannel" and offers
    # what that pad accepts: a filter fixes it to PCMU before the real depayloader.
    return ("( capsfilter name=depay_backchannel caps=\"application/x-rtp,media=audio,payload=0,"
            "clock-rate=8000,encoding-name=PCMU\" ! rtppcmudepay ! mulawdec ! audioconvert ! "
            "audioresample ! volume name=bcvol ! valve name=bcgate drop=true "
            "drop-mode=transform-to-gap ! %s )" % sink)


class Control:
    """The agent's segment and semaphore."""

    def __init__(self):
        fd = os.open(SHM_PATH, os.O_RDWR)
        try:
            self.map = mmap.mmap(fd, 24, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
        finally:
            os.close(fd)
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        libc.sem_open.restype = ctypes.c_void_p
        libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
        libc.sem_wait.argtypes = [ctypes.c_void_p]
        libc.sem_post.argtypes = [ctypes.c_void_p]
        self.libc = libc
        self.sem = libc.sem_open(SEM_NAME, 0)
        if not self.sem:
            raise OSError(ctypes.get_errno(), "sem_open")
        # An agent without it looks at the event on its own, only later.
        self.event_sem = libc.sem_open(EVENT_SEM_NAME, 0)

    def get(self, off):
        return struct.unpack_from("=i", self.map, off)[0]

    def put(self, off, value):
        struct.pack_into("=i", self.map, off, value)

    def wait(self):
        """Blocks until the agent posts; False on a failure other than a signal."""
        while True:
            if self.libc.sem_wait(self.sem) == 0:
                return True
            if ctypes.get_errno() != errno.EINTR:
                return False

    def report(self, event, flag=None):
        if event in (SETUP, PLAY, PAUSE) and self.get(OFF_EVENT) in (DESCRIBE, TEARDOWN):
            # A DESCRIBE or TEARDOWN the agent has not taken yet must not be overwritten.
            return
        if flag is not None:
            self.put(OFF_FLAG, flag)
        self.put(OFF_EVENT, event)
        if self.event_sem:
            self.libc.sem_post(self.event_sem)


def locked(method):
    """The server's signals arrive on its client threads, the commands on the main loop."""
    def run(self, *args):
        with self.lock:
            return method(self, *args)
    return run


class Server:
    def __init__(self, Gst, GLib, GstRtsp, GstRtspServer, ctrl, loop):
        self.Gst, self.GLib, self.GstRtsp, self.S = Gst, GLib, GstRtsp, GstRtspServer
        self.ctrl, self.loop = ctrl, loop
        self.lock = threading.RLock()
        self.permitted = False
        self.gain = 1.0
        self.medias = []
        self.clients = {}      # client -> {"described": bool, "dropped": bool}
        self.sessions = {}     # session -> its client
        self.active = False    # a DESCRIBE was reported and its TEARDOWN not yet
        self.server = None
        self.source_id = None
        self.attempts = Attempts()  # kept across rebuilds: a new port is no fresh start
        self.conf = None
        self.conf_stamp = None
        self.account_stamp = None

    # --- set-up ---------------------------------------------------------------------

    def build(self):
        """(Re)creates the server on the current port and codec; False if it cannot listen."""
        S = self.S
        port, codec = self.conf = read_conf()
        self.account_stamp = account_stamp()
        self.drop_all()
        if self.source_id is not None:
            self.GLib.source_remove(self.source_id)
            self.source_id = None
        server = S.RTSPOnvifServer.new()
        server.set_service(str(port))
        auth = limited_auth(S, self.GstRtsp, self.attempts)
        token = S.RTSPToken()
        token.set_string("media.factory.role", "user")
        account = read_account()
        if account:
            user, realm, ha1 = account
            auth.set_realm(realm)
            # The file holds only the digest of the password.
            if not auth.parse_htdigest(ACCOUNT, token):
                log("account file unreadable: every client is refused")
        else:
            log("no RTSP account set: every client is refused")
        auth.set_supported_methods(self.GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
        factory = S.RTSPOnvifMediaFactory()
        factory.set_launch(stream_launch(codec))
        factory.set_backchannel_launch(backchannel_launch())
        factory.set_media_gtype(S.RTSPOnvifMedia.__gtype__)
        factory.set_shared(False)
        factory.set_stop_on_disconnect(True)
        factory.add_role_from_structure(self.Gst.Structure.new_from_string(
            "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
        factory.connect("media-configure", self.on_media)
        server.get_mount_points().add_factory(MOUNT, factory)
        server.connect("client-connected", self.on_client)
        server.get_session_pool().connect("session-removed", self.on_session_removed)
        try:
            self.source_id = server.attach(None)
        except Exception as e:  # noqa: BLE001 - a GLib error from the bind
            log("cannot listen on port %d: %s" % (port, e))
            return False
        if not self.source_id:
            log("cannot listen on port %d" % port)
            return False
        self.server = server
        self.conf_stamp = self.stamp()
        log("serving rtsp://0.0.0.0:%d%s payload %d" % (port, MOUNT, codec))
        return True

    def stamp(self):
        try:
            st = os.stat(CONF)
            return (st.st_mtime_ns, st.st_ino, st.st_size)
        except OSError:
            return None

    def check_conf(self):
        # The agent only rewrites the file: a new port or codec is taken from there.
        if self.stamp() != self.conf_stamp:
            self.conf_stamp = self.stamp()
            if read_conf() != self.conf:
                log("settings changed")
                self.build()
        # A changed or removed account holds at once: its clients are dropped and the next
        # login is checked against the new one.
        if account_stamp() != self.account_stamp:
            log("account changed")
            self.build()
        return True

    def housekeeping(self):
        if self.server:
            self.server.get_session_pool().cleanup()
        return self.check_conf()

    # --- media and clients ----------------------------------------------------------

    @locked
    def on_media(self, factory, media):
        self.medias.append(media)
        media.connect("unprepared", lambda m: self.medias.remove(m) if m in self.medias else None)
        self.apply_to(media)

    def apply_to(self, media):
        element = media.get_element()
        # Neither the unit's audio nor the client's is let through before permission.
        gate = element.get_by_name("gate")
        if gate:
            gate.set_property("mute", not self.permitted)
        gate = element.get_by_name("bcgate")
        if gate:
            gate.set_property("drop", not self.permitted)
        vol = element.get_by_name("bcvol")
        if vol:
            vol.set_property("volume", self.gain)

    @locked
    def on_client(self, server, client):
        self.clients[client] = {"described": False, "dropped": False}
        client.connect("describe-request", self.on_describe)
        client.connect("setup-request", lambda c, ctx: self.on_request(c, SETUP))
        client.connect("play-request", lambda c, ctx: self.on_request(c, PLAY))
        client.connect("pause-request", lambda c, ctx: self.on_request(c, PAUSE))
        client.connect("new-session", self.on_session)
        client.connect("closed", self.on_closed)

    @locked
    def on_describe(self, client, ctx):
        flag = 0
        if ctx.request is not None:
            i = 0
            while True:
                res, value = ctx.request.get_header(self.GstRtsp.RTSPHeaderField.REQUIRE, i)
                if res != self.GstRtsp.RTSPResult.OK:
                    break
                if BACKCHANNEL_TAG in value:
                    flag = 1
                i += 1
        state = self.clients.setdefault(client, {"described": False, "dropped": False})
        state["described"] = True
        self.active = True
        self.ctrl.put(OFF_STATE, STATE_DESCRIBED)
        self.ctrl.report(DESCRIBE, flag)

    @locked
    def on_request(self, client, event):
        self.ctrl.report(event)
        if event == PLAY:
            self.ctrl.put(OFF_STATE, STATE_STREAMING)
        self.count_streams()

    @locked
    def on_session(self, client, session):
        session.set_timeout(SESSION_TIMEOUT_S)
        self.sessions[session] = client
        self.count_streams()

    @locked
    def on_session_removed(self, pool, session):
        # TEARDOWN, a session that timed out and a closed connection all end here.
        client = self.sessions.pop(session, None)
        state = self.clients.get(client)
        if state and client not in self.sessions.values():
            state["described"] = False
        self.ended()

    @locked
    def on_closed(self, client):
        self.clients.pop(client, None)
        for session in [s for s, c in self.sessions.items() if c is client]:
            del self.sessions[session]
        self.ended()

    def live(self):
        return any(not self.clients.get(c, {"dropped": True})["dropped"]
                   for c in self.sessions.values()) or any(
            s["described"] and not s["dropped"] for s in self.clients.values())

    def ended(self):
        """Reports TEARDOWN once when the last client that asked for the stream is gone."""
        self.count_streams()
        if self.active and not self.live():
            self.active = False
            self.permitted = False
            self.ctrl.put(OFF_STATE, STATE_IDLE)
            self.ctrl.report(TEARDOWN)

    def count_streams(self):
        self.ctrl.put(OFF_STREAMS, len(set(self.sessions)))

    def drop_all(self):
        """Closes every client. A stream that was reported is reported as ended too: whoever
        asked for the drop (a stop, a CANCEL, new settings), the arbiter's row must not stay
        busy. A TEARDOWN for a row the arbiter already ended changes nothing there."""
        with self.lock:
            clients = list(self.clients)
            if self.active:
                self.permitted = False
                self.ctrl.put(OFF_STATE, STATE_IDLE)
                self.ctrl.report(TEARDOWN)
                log("clients dropped: TEARDOWN reported")
            self.active = False
            for state in self.clients.values():
                state["dropped"] = True
            self.clients.clear()
            self.sessions.clear()
            self.medias = []
            self.count_streams()
        # Closing the connection is what a client notices; its sessions go with it. Outside
        # the lock: a client thread may be waiting for it while holding its own.
        for client in clients:
            client.close()

    # --- commands -------------------------------------------------------------------

    def command(self, cmd, volume):
        with self.lock:
            self.gain = db_to_gain(volume)
            if cmd == START_STREAM:
                self.permitted = True
                log("START_STREAM")
            elif cmd == STOP_STREAM:
                self.permitted = False
                log("STOP_STREAM")
                self.ctrl.put(OFF_STATE, STATE_IDLE)
            elif cmd == VOLUME_CHANGE:
                log("VOLUME_CHANGE %d dB" % volume)
            elif cmd == KILL_RTSP_PROCESS:
                log("KILL_RTSP_PROCESS")
            medias = list(self.medias)
        if cmd in (STOP_STREAM, KILL_RTSP_PROCESS):
            self.drop_all()
        else:
            for media in medias:
                self.apply_to(media)
        if cmd == KILL_RTSP_PROCESS:
            self.loop.quit()
        return False


def waiter(ctrl, server, GLib):
    while ctrl.wait():
        cmd, volume = ctrl.get(OFF_COMMAND), ctrl.get(OFF_VOLUME)
        # Taken: the agent writes its next command only after this.
        ctrl.put(OFF_COMMAND, NONE)
        GLib.idle_add(server.command, cmd, volume)
        if cmd == KILL_RTSP_PROCESS:
            return
    log("semaphore wait failed")


def run(ready_fd):
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtsp", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtsp, GstRtspServer

    Gst.init(None)
    try:
        ctrl = Control()
    except OSError as e:
        log("agent segment unavailable: %s" % e)
        return 1
    # The agent's segment and semaphore are open: root goes. Binding a port below 1024 stays
    # allowed (the port comes from the settings and may change); the sound card through the
    # audio group.
    unit_user.hand_over(os.path.dirname(ACCOUNT))
    try:
        who = unit_user.drop(groups=["audio"], keep_caps=[unit_user.CAP_NET_BIND_SERVICE])
    except (OSError, RuntimeError) as e:
        log("cannot drop root (%s): stopping" % e)
        return 1
    if who:
        log("runs as %s (uid %d)" % (who, os.getuid()))
    elif os.geteuid() == 0:
        log("no account %s: runs as root" % unit_user.USER)
    loop = GLib.MainLoop()
    server = Server(Gst, GLib, GstRtsp, GstRtspServer, ctrl, loop)
    if not server.build():
        return 1
    GLib.timeout_add(200, server.housekeeping)
    threading.Thread(target=waiter, args=(ctrl, server, GLib), daemon=True).start()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    os.write(ready_fd, b"1")
    os.close(ready_fd)
    loop.run()
    log("ended")
    return 0


def main():
    # Detach: the caller's command returns once the server listens.
    rd, wr = os.pipe()
    pid = os.fork()
    if pid > 0:
        os.close(wr)
        ok = b""
        r, _, _ = select.select([rd], [], [], READY_TIMEOUT_S)
        if r:
            ok = os.read(rd, 1)
        os.close(rd)
        os.waitpid(pid, 0)
        return 0 if ok == b"1" else 1
    os.close(rd)
    os.setsid()
    if os.fork() > 0:
        os._exit(0)
    devnull = os.open("/dev/null", os.O_RDONLY)
    os.dup2(devnull, 0)
    os.close(devnull)
    try:
        code = run(wr)
    except Exception as e:  # noqa: BLE001 - the server's last word
        log("failed: %r" % (e,))
        code = 1
    os._exit(code)


if __name__ == "__main__":
    sys.exit(main())
