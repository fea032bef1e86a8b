#!/usr/bin/env python3
"""readme_test.py BUILD_DIR

Runs every example command of the README's user sections ("Using the running unit" and
"The unit sandbox"), in the README's order, against a unit started as the README starts it,
and checks what the README says each one shows. A command the README shows that this script
has no check for fails the test, and so does a check whose command the README no longer
shows: the two stay in step. The unit runs in a sandbox of its own name over BUILD_DIR's
image; Ctrl-C is what stops the long-running commands, as it is for the reader.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1])
NAME = "readme-%d" % os.getpid()
FAILURES = []


def fail(text):
    FAILURES.append(text)
    print("FAIL - " + text, flush=True)


def examples():
    """The indented command lines of the user sections, continuation lines joined."""
    text = open(os.path.join(REPO, "README.md"), encoding="utf-8").read()
    start = text.index("## Using the running unit")
    end = text.index("## Layout and layering")
    out, fenced, cont = [], False, None
    for line in text[start:end].splitlines():
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        if cont is not None:
            cont += " " + line.strip()
        elif re.match(r"    ([A-Z_]+=\S+ )*tools/", line):
            cont = line.strip()
        else:
            continue
        if cont.endswith("\\"):
            cont = cont[:-1].rstrip()
            continue
        out.append(re.sub(r"\s+", " ", cont))
        cont = None
    return out


def for_here(cmd):
    """The README's command for this test's sandbox and build folder."""
    cmd = re.sub(r"^tools/unit (exec|peer|status) unit\b", r"tools/unit \1 " + NAME, cmd)
    return cmd.replace("$PWD/build/", BUILD + "/")


def sh(cmd, timeout=30, stdin=None):
    r = subprocess.run(["bash", "-c", cmd], cwd=REPO, input=stdin, capture_output=True,
                       text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


def in_unit(cmd):
    return sh("tools/unit exec %s -- %s" % (NAME, cmd))[1].strip()


def wait_for(what, f, timeout=8.0):
    end = time.monotonic() + timeout
    while True:
        v = f()
        if v:
            return v
        if time.monotonic() > end:
            fail(what)
            return v
        time.sleep(0.1)


class Unit:
    """The first terminal: tools/run-unit --demo and what it prints."""

    def __init__(self):
        self.log = tempfile.NamedTemporaryFile(prefix="readme-unit-", suffix=".log")
        self.proc = None

    def start(self, cmd):
        env = dict(os.environ, UNIT_NAME=NAME, UNIT_IMAGE=os.path.join(BUILD, "image"))
        self.proc = subprocess.Popen(["bash", "-c", cmd], cwd=REPO, env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        return self.wait_line("equipment manage start", 40)

    def text(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_line(self, text, timeout=8.0, after=0):
        return wait_for("the unit's output shows %r" % text,
                        lambda: text in self.text()[after:], timeout)

    def ctrl_c(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                fail("Ctrl-C did not stop the unit")
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


UNIT = Unit()


def expect_run(cmd, pattern="", rc=0, stdin=None, timeout=30):
    got_rc, out = sh(cmd, timeout=timeout, stdin=stdin)
    if got_rc != rc or not re.search(pattern, out):
        fail("%s: status %d, output %r" % (cmd, got_rc, out[-600:]))
    return out


def run_unit(cmd):
    UNIT.start(cmd)


def status(cmd):
    out = expect_run(cmd, r"playing: +idle")
    for want in (r"multicast channel: +none", r"talk account: ", r"SIDELED0: +LED_ON_GREEN",
                 r"CNT_OUT_0: +0"):
        if not re.search(want, out):
            fail("status shows %r: %r" % (want, out))


def board_get(value):
    def check(cmd):
        wait_for("%s shows %s" % (cmd, value), lambda: sh(cmd)[1].strip() == value, 5)
    return check


def board_watch(cmd):
    p = subprocess.Popen(["bash", "-c", cmd], cwd=REPO, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, start_new_session=True)
    time.sleep(0.5)
    in_unit("./board set CNT_IN_0 1")
    in_unit("./board set CNT_IN_0 0")
    seen = []
    end = time.monotonic() + 5
    os.set_blocking(p.stdout.fileno(), False)
    while time.monotonic() < end and not any(l.split()[1:3] == ["CNT_IN_0", "0"] for l in seen):
        line = p.stdout.readline()
        if line:
            seen.append(line)
        else:
            time.sleep(0.05)
    if not any(l.split()[1:3] == ["CNT_IN_0", "1"] for l in seen):
        fail("board watch printed %r" % seen)
    os.killpg(p.pid, signal.SIGINT)
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        fail("Ctrl-C did not end board watch")
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()


def qmsg_patterns(cmd):
    mark = len(UNIT.text())
    expect_run(cmd)
    # The arbiter takes it: it reloads the patterns and reports no failure.
    UNIT.wait_line("I/F Check screenId = 8", after=mark)
    time.sleep(0.3)
    later = UNIT.text()[mark:]
    for bad in ("abnormal", "failed", "error", "unjust"):
        if bad in later.lower():
            fail("the arbiter refused the README's message: %r" % later[-800:])
            break


def system_info(cmd):
    out = expect_run(cmd).strip()
    if len(out.split(",")) != 15:
        fail("system_info.csv has 15 columns: %r" % out)


def shell(cmd):
    expect_run(cmd, r"inside-" + re.escape(NAME), stdin="echo inside-$UNIT_NAME\nexit\n")


def enable_channel_2(cmd):
    expect_run(cmd)


def qmsg_monitor(cmd):
    mark = len(UNIT.text())
    expect_run(cmd)
    UNIT.wait_line("Receive RTPMON_MSG_KIND_CONFIGCHG", after=mark)
    UNIT.wait_line("cNO: 2", after=mark)
    UNIT.wait_line("### filter[udp and dst port 5006] ###", after=mark)


def sender(cmd):
    p = subprocess.Popen(["bash", "-c", cmd], cwd=REPO, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        st = "tools/unit status " + NAME
        wait_for("status shows the page on channel 1",
                 lambda: re.search(r"playing: +multicast reception\s+multicast channel: +1\b",
                                   sh(st)[1]), 10)
        board_get("LED_ON_BLUE")("tools/unit exec %s -- ./board get SIDELED0" % NAME)
        size = lambda: int(in_unit("stat -c %s /tmp/qel_audio/mcast-ch1.wav") or 0)
        first = size()
        wait_for("the page is heard in /tmp/qel_audio/mcast-ch1.wav",
                 lambda: size() > first + 8000, 8)
    finally:
        os.killpg(p.pid, signal.SIGINT)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            fail("Ctrl-C did not stop the sender")
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    wait_for("the unit is idle again after the sender stopped",
             lambda: re.search(r"playing: +idle", sh("tools/unit status " + NAME)[1]), 8)
    board_get("LED_ON_GREEN")("tools/unit exec %s -- ./board get SIDELED0" % NAME)


def sip_direct_call(cmd):
    # The unit answers without any registration; sipp ends 0 after its BYE is answered.
    mark = len(UNIT.text())
    expect_run(cmd, timeout=30)
    UNIT.wait_line("CallIncomingReceived", after=mark)


def onvif_unit(cmd):
    UNIT.ctrl_c()
    if not UNIT.start(cmd):
        return
    UNIT.wait_line("streamd: serving rtsp://0.0.0.0:554/audio", 15)


def tone_in(path, seconds):
    """The host's file holds at least `seconds` of the unit's tone (not silence)."""
    import array
    import wave
    try:
        with wave.open(path) as w:
            frames = w.readframes(w.getnframes())
            rate, width = w.getframerate(), w.getsampwidth()
    except (OSError, EOFError, wave.Error) as e:
        fail("%s is a WAV file: %s" % (path, e))
        return
    if len(frames) < seconds * rate * width:
        fail("%s holds %.1f s, not %.1f" % (path, len(frames) / (rate * width), seconds))
    elif width != 2:
        fail("%s holds %d-byte samples, not 16-bit" % (path, width))
    else:
        last = array.array("h", frames[-rate * width:])
        if (sum(v * v for v in last) / len(last)) ** 0.5 < 300:
            fail("%s holds silence, not the unit's tone" % path)


def ffmpeg_record(cmd):
    out = "/tmp/unit-audio.wav"
    expect_run(cmd, timeout=40)
    tone_in(out, 4.5)
    os.unlink(out)


def gst_record(cmd):
    out = "/tmp/unit-audio-2.wav"
    p = subprocess.Popen(["bash", "-c", cmd], cwd=REPO, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    time.sleep(4)
    os.killpg(p.pid, signal.SIGINT)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        fail("Ctrl-C did not end the rtspsrc recording")
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
    tone_in(out, 1.5)
    if os.path.exists(out):
        os.unlink(out)


def onvif_discover(cmd):
    import json
    # The arbiter starts nvtd after streamd is up: its Hello says it answers probes.
    UNIT.wait_line("nvtd: discovery Hello from 192.168.10.50", 15)
    out = expect_run(cmd, r'"units"')
    try:
        units = json.loads(out)["units"]
    except (ValueError, KeyError):
        fail("the probe printed %r" % out[-600:])
        return
    if not any("http://192.168.10.50:8080/onvif/device_service" in u["xaddrs"] and
               any(s.startswith("onvif://www.onvif.org/name/") for s in u["scopes"])
               for u in units):
        fail("discovery did not find the unit with its name: %r" % units)


def onvif_profiles(cmd):
    expect_run(cmd, r'"uris"[^}]*"RTSP": "rtsp://192\.168\.10\.50:554/audio"')
    expect_run(cmd, r'"encoding": "G711"')
    expect_run(cmd.replace("choose-one", "a-wrong-one"), r'"error"', rc=1)


def stop_and_list(cmd):
    UNIT.ctrl_c()
    rc, out = sh(cmd)
    listed = [l.split("\t")[0] for l in out.splitlines() if "\t" in l]
    if rc != 0 or NAME in listed:
        fail("%s after Ctrl-C: status %d, %r" % (cmd, rc, out))
    if not listed and "no sandbox is running" not in out:
        fail("an empty list says so: %r" % out)


# Each README command (as written there) and its check, in the README's order.
CHECKS = [
    (r"tools/run-unit --demo", run_unit),
    (r"tools/unit status unit", status),
    (r"tools/unit exec unit -- ./board set CNT_IN_0 1", lambda c: expect_run(c)),
    (r"tools/unit exec unit -- ./board get CNT_OUT_0", board_get("1")),
    (r"tools/unit exec unit -- ./board set CNT_IN_0 0", lambda c: expect_run(c)),
    (r"tools/unit exec unit -- ./board get SIDELED0", board_get("LED_ON_GREEN")),
    (r"tools/unit exec unit -- ./board watch", board_watch),
    (r"tools/unit exec unit -- $PWD/build/tools/qmsg /PRICTL_IFRecv 0x0D000005 0 8",
     qmsg_patterns),
    (r"tools/unit exec unit -- cat system_info.csv", system_info),
    (r"tools/unit exec unit -- bash", shell),
    (r"tools/unit peer unit -- ping -c1 192.168.10.50", lambda c: expect_run(c, r"1 received")),
    (r"tools/unit exec unit -- python3 -c 'import ConfigMulticast as m; "
     r"""m.WriteJson_Multicast({"mul_en2": 1}, ("mul_en2",), [])'""", enable_channel_2),
    (r"tools/unit exec unit -- $PWD/build/tools/qmsg /RTPMON_IFRecv 0x00210001", qmsg_monitor),
    (r"tools/unit peer unit -- gst-launch-1.0 -q audiotestsrc is-live=true ! audioconvert ! "
     r"audioresample ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay ! "
     r"udpsink host=239.0.1.1 port=5004 multicast-iface=eth1-peer auto-multicast=true", sender),
    (r"tools/unit peer unit -- sipp 192.168.10.50:5060 -sf "
     r"$PWD/testkit/sip_peers/sipp/uac_silent.xml -key to 192.168.10.50 -m 1 -d 2000 "
     r"-i 192.168.10.1 -p 5070", sip_direct_call),
    (r"ONVIF_USER=viewer ONVIF_PASS='choose-one' tools/run-unit --onvif-demo", onvif_unit),
    (r"tools/unit peer unit -- node tests/onvif/onvif_peer.mjs discover", onvif_discover),
    (r"tools/unit peer unit -- node tests/onvif/onvif_peer.mjs profiles 192.168.10.50 viewer "
     r"choose-one", onvif_profiles),
    (r"tools/unit peer unit -- ffmpeg -y -rtsp_transport tcp -i "
     r"'rtsp://viewer:choose-one@192.168.10.50:554/audio' -t 5 /tmp/unit-audio.wav",
     ffmpeg_record),
    (r"tools/unit peer unit -- gst-launch-1.0 -e rtspsrc "
     r"location=rtsp://192.168.10.50:554/audio user-id=viewer user-pw='choose-one' ! "
     r"rtppcmudepay ! mulawdec ! audioconvert ! wavenc ! "
     r"filesink location=/tmp/unit-audio-2.wav", gst_record),
    (r"tools/unit list", stop_and_list),
]


def main():
    if os.geteuid() != 0:
        print("needs root, as the sandbox does")
        return 1
    shown = examples()
    known = dict(CHECKS)
    for cmd in shown:
        if cmd not in known:
            fail("README example without a check here: %r" % cmd)
    for cmd, _ in CHECKS:
        if cmd not in shown:
            fail("checked command no longer in the README: %r" % cmd)
    if FAILURES:
        return 1
    try:
        for cmd in shown:
            n = len(FAILURES)
            known[cmd](for_here(cmd))
            print("%s - %s" % ("ok  " if len(FAILURES) == n else "FAIL", cmd), flush=True)
            if cmd == "tools/run-unit --demo" and len(FAILURES) > n:
                break
    finally:
        UNIT.ctrl_c()
        if FAILURES:
            print("---- the unit's output ----\n" + UNIT.text()[-6000:])
    print("%d examples, %d failures" % (len(shown), len(FAILURES)))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
