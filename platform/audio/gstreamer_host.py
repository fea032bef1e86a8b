#!/usr/bin/env python3
"""gstreamer_host.py

Holds the receive pipelines of all multicast channels in one process, one GStreamer pipeline
per channel, so that ten channels share one interpreter and one copy of the libraries. It
serves the requests of gstreamer_startup.py on a local socket in /run/qel_mcast:

    start CH ADDR PORT CODEC GAIN OUTPUT DEVICE FILE_DIR   -> "ok" once the pipeline plays
    stop CH                                                -> "ok"

A started channel replaces that channel's pipeline only. For every channel it writes
/run/qel_mcast/chN.pipe: "ID DESCRIPTION", ID new for every pipeline it builds and
DESCRIPTION the pipeline's elements; its own process id is in /run/qel_mcast/host.pid.
What each channel heard of its latest stream is in /run/qel_mcast/chN.stream, a 64-byte
record laid out as clients/rcv_if/rcv_stream.h says.

The unit runs the compiled host, gstreamer_host, which does the same; this one is installed
only in a cross-built image, for its runs under emulation on a machine that has no GStreamer
plugins of the image's architecture.
"""
import os
import socket
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gstreamer_startup as conf  # noqa: E402
import unit_conf  # noqa: E402 - on the path gstreamer_startup set

# Prepared when the image is built; a fresh unit then does not scan every plugin first.
if os.path.exists(conf.REGISTRY):
    os.environ.setdefault("GST_REGISTRY", conf.REGISTRY)

import gi  # noqa: E402

gi.require_version("Gst", "1.0")
gi.require_version("GstBase", "1.0")
from gi.repository import GLib, Gst, GstBase  # noqa: E402, F401 - the sinks' own methods

try:
    gi.require_version("GstNet", "1.0")
    from gi.repository import GstNet  # noqa: E402
except (ImportError, ValueError):
    GstNet = None

STOP_TIMEOUT_NS = 2 * Gst.SECOND
# A stream is new when its source changes or after this long without a packet. The jitter
# buffer would wait on a new stream's sequence numbers before playing it; it is shown every
# stream as the continuation of the one before instead.
STREAM_GAP_NS = 500 * 1000 * 1000
JITTER_LATENCY_MS = 100
STREAM_MAGIC = 0x534C4551
STREAM_VERSION = 1
# The record of clients/rcv_if/rcv_stream.h.
STREAM_RECORD = struct.Struct("<IHHII4sHHIIIIqqq")
assert STREAM_RECORD.size == 64
STREAM_WRITE_MS = 100


class Stream:
    """The figures of one stream as the pipeline received it (RFC 3550's loss and jitter)."""

    def __init__(self, number, ssrc, sender, seq, now_us, late_base):
        self.number = number
        self.ssrc = int.from_bytes(ssrc, "big")
        self.sender = sender
        self.first_us = self.last_us = now_us
        self.first_sample_us = 0
        # The first sample's running time, until the sink's latency is known to place it.
        self.first_running = None
        self.packets = 0
        self.base_seq = self.max_seq = seq
        self.cycles = 0
        self.transit = None
        self.jitter = 0.0
        self.late_base = late_base
        self.late = 0

    def packet(self, seq, ts, arrival, now_us):
        self.packets += 1
        self.last_us = now_us
        step = (seq - self.max_seq) & 0xFFFF
        if 0 < step < 0x8000:
            if seq < self.max_seq:
                self.cycles += 0x10000
            self.max_seq = seq
        transit = (arrival - ts) & 0xFFFFFFFF
        if self.transit is not None:
            d = ((transit - self.transit + 0x80000000) & 0xFFFFFFFF) - 0x80000000
            self.jitter += (abs(d) - self.jitter) / 16.0
        self.transit = transit

    def lost(self):
        expected = self.cycles + self.max_seq - self.base_seq + 1
        return max(0, expected - self.packets)


def sender_of(buf):
    """The sender's (IPv4 address bytes, port) of a received packet, or zeros."""
    if GstNet is None:
        return b"\0\0\0\0", 0
    try:
        meta = GstNet.buffer_get_net_address_meta(buf)
        if meta is None:
            return b"\0\0\0\0", 0
        addr = meta.addr
        return socket.inet_aton(addr.get_address().to_string()), addr.get_port()
    except (AttributeError, TypeError, OSError, GLib.Error):
        return b"\0\0\0\0", 0


def wall_us(clock, at):
    """A time of CLOCK as microseconds since 1970: read against the wall clock in the
    narrowest of a few back-to-back pairs, so that a preemption between two reads does not
    move it."""
    best = None
    for _ in range(3):
        before = time.time_ns()
        now = clock.get_time()
        after = time.time_ns()
        if best is None or after - before < best[0]:
            best = (after - before, before + (after - before) // 2 - now)
    return (at + best[1]) // 1000


def log(text):
    print("gstreamer_host: " + text, file=sys.stderr, flush=True)


class Channel:
    # Stream numbers go on across pipelines and start where no earlier host's are likely.
    next_stream = int.from_bytes(os.urandom(4), "big") or 1

    def __init__(self, ch, args, output, ident):
        self.ch = ch
        self.args = args
        self.ident = ident
        addr, port, codec, gain = args
        self.capture_fd = None
        if output[0] == "file":
            path = conf.capture_path(output[2], ch)
            self.capture_fd = conf.open_capture(path)
            if self.capture_fd is None:
                raise OSError("capture %s refused: a link or not a plain file" % path)
        try:
            self.desc = " ".join(
                conf.pipeline(ch, addr, port, codec, gain, output, self.capture_fd)[2:])
            self.pipe = Gst.parse_launch(self.desc)
        except BaseException:
            self.close_capture()
            raise
        self.src = self.pipe.get_by_name("qelmcastch%d" % ch)
        self.jb = self.src.get_static_pad("src").get_peer().get_parent_element()
        # The first packet of the first stream goes out at once rather than after the latency.
        self.jb.set_property("faststart-min-packets", 1)
        self.clock_rate = conf.CODECS[codec][1]
        self.codec = codec
        self.pushing = False
        # Packets arrive on udpsrc's thread, samples reach the sink on the jitter buffer's and
        # the record is written from the main loop.
        self.lock = threading.Lock()
        self.stream = None
        self.written = None
        found, self.sink = self.pipe.iterate_sinks().next()
        if found != Gst.IteratorResult.OK:
            self.sink = None
        if self.sink is not None:
            self.sink.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, self.on_sample)
        self.first_ssrc = self.ssrc = None
        self.last_at = 0
        self.out_seq = self.out_ts = self.seq_off = self.ts_off = 0
        self.src.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, self.on_packet)
        bus = self.pipe.get_bus()
        bus.add_signal_watch()
        bus.connect("message::error", self.on_error)

    def close_capture(self):
        if self.capture_fd is not None:
            os.close(self.capture_fd)
            self.capture_fd = None

    def on_error(self, _bus, msg):
        err, _dbg = msg.parse_error()
        log("channel %d: %s" % (self.ch, err.message))

    def on_packet(self, pad, info):
        if self.pushing:
            return Gst.PadProbeReturn.OK
        buf = info.get_buffer()
        ok, head = buf.map(Gst.MapFlags.READ)
        data = bytes(head.data) if ok else b""
        if ok:
            buf.unmap(head)
        if len(data) < 12:
            return Gst.PadProbeReturn.OK
        seq = int.from_bytes(data[2:4], "big")
        ts = int.from_bytes(data[4:8], "big")
        ssrc = data[8:12]
        # Gaps and arrivals on the pipeline clock, as the source stamped the packet: the
        # time a new stream goes on after is the one the jitter buffer sees between them.
        now = self.arrival_ns(buf)
        now_us = time.time_ns() // 1000
        fresh = self.first_ssrc is None or ssrc != self.ssrc or now - self.last_at > STREAM_GAP_NS
        if fresh:
            self.new_stream(buf, ssrc, seq, self.arrival_us(buf, now_us))
        with self.lock:
            self.stream.packet(seq, ts, now * self.clock_rate // 1000000000, now_us)
        if self.first_ssrc is None:
            self.first_ssrc = self.ssrc = ssrc
        elif fresh:
            # A new stream goes on where the last one ended, one packet and the time between
            # later: the jitter buffer sees no jump to wait on and plays the first packet.
            self.ssrc = ssrc
            self.seq_off = (self.out_seq + 1 - seq) & 0xFFFF
            elapsed = (now - self.last_at) * self.clock_rate // 1000000000
            self.ts_off = (self.out_ts + elapsed - ts) & 0xFFFFFFFF
        self.last_at = now
        self.out_seq = (seq + self.seq_off) & 0xFFFF
        self.out_ts = (ts + self.ts_off) & 0xFFFFFFFF
        if self.seq_off == 0 and self.ts_off == 0 and ssrc == self.first_ssrc:
            return Gst.PadProbeReturn.OK
        out = Gst.Buffer.new_wrapped(
            data[:2] + self.out_seq.to_bytes(2, "big") + self.out_ts.to_bytes(4, "big") +
            self.first_ssrc + data[12:])
        out.pts, out.dts, out.duration = buf.pts, buf.dts, buf.duration
        self.pushing = True
        try:
            pad.push(out)
        finally:
            self.pushing = False
        return Gst.PadProbeReturn.DROP

    def new_stream(self, buf, ssrc, seq, now_us):
        sender = sender_of(buf)
        late = self.late_count()
        number = Channel.next_stream
        Channel.next_stream = (number % 0xFFFFFFFF) + 1
        with self.lock:
            self.stream = Stream(number, ssrc, sender, seq, now_us, late)

    def arrival_ns(self, buf):
        """When the source took the packet in, on the pipeline clock."""
        clock = self.src.get_clock()
        if clock is None:
            return time.monotonic_ns()
        at = buf.dts if buf.dts != Gst.CLOCK_TIME_NONE else buf.pts
        if at == Gst.CLOCK_TIME_NONE:
            return clock.get_time()
        return at + self.src.get_base_time()

    def arrival_us(self, buf, now_us):
        """When the source took the packet in, as the jitter buffer schedules it; this thread
        may have been waiting for a core since."""
        clock = self.src.get_clock()
        if clock is None:
            return now_us
        return min(now_us, wall_us(clock, self.arrival_ns(buf)))

    def late_count(self):
        stats = self.jb.get_property("stats")
        if stats is None:
            return 0
        ok, late = stats.get_uint64("num-late")
        return late if ok else 0

    def on_sample(self, pad, info):
        s = self.stream
        if s is None or s.first_sample_us:
            return Gst.PadProbeReturn.OK
        if s.first_running is not None:
            # The first sample is behind: the sink has it placed.
            self.place_first_sample()
            return Gst.PadProbeReturn.OK
        buf = info.get_buffer()
        running = Gst.CLOCK_TIME_NONE
        # A clocked sink renders the sample at its running time, not when it is handed over.
        if self.sink.get_property("sync") and buf.pts != Gst.CLOCK_TIME_NONE:
            event = pad.get_sticky_event(Gst.EventType.SEGMENT, 0)
            if event is not None:
                running = event.parse_segment().to_running_time(Gst.Format.TIME, buf.pts)
        with self.lock:
            if self.stream is not s:
                return Gst.PadProbeReturn.OK
            if running == Gst.CLOCK_TIME_NONE:
                s.first_sample_us = max(time.time_ns() // 1000, s.first_us)
                return Gst.PadProbeReturn.OK
            s.first_running = running
        self.place_first_sample()
        return Gst.PadProbeReturn.OK

    def place_first_sample(self):
        """The first sample's render instant, once the sink plays: a fresh pipeline hands its
        first buffer over before its latency is settled, so the sink's figures then are not
        the ones it renders by."""
        sink = self.sink
        if sink.current_state != Gst.State.PLAYING or sink.pending_state != Gst.State.VOID_PENDING:
            return
        clock = sink.get_clock()
        with self.lock:
            s = self.stream
            if s is None or s.first_running is None or s.first_sample_us:
                return
            if clock is None:
                s.first_sample_us = max(time.time_ns() // 1000, s.first_us)
                return
            due = (s.first_running + sink.get_ts_offset() + sink.get_base_time() +
                   sink.get_latency() + sink.get_render_delay())
            s.first_sample_us = max(wall_us(clock, due), s.first_us)

    def stream_record(self):
        """The record of the latest stream when it changed since the last call, else None."""
        if self.stream is None:
            return None
        if self.sink is not None:
            self.place_first_sample()
        late = self.late_count()
        with self.lock:
            s = self.stream
            s.late = max(0, late - s.late_base)
            fields = (STREAM_MAGIC, STREAM_VERSION, self.ch, s.number, s.ssrc, s.sender[0],
                      s.sender[1], self.codec, s.packets, s.lost(), s.late,
                      int(s.jitter * 1000000 / self.clock_rate), s.first_us, s.first_sample_us,
                      s.last_us)
        if fields == self.written:
            return None
        self.written = fields
        return STREAM_RECORD.pack(*fields)

    def play(self):
        return self.pipe.set_state(Gst.State.PLAYING) != Gst.StateChangeReturn.FAILURE

    def stop(self):
        # End-of-stream first, so that a capture is closed properly.
        self.pipe.send_event(Gst.Event.new_eos())
        self.pipe.get_bus().timed_pop_filtered(
            STOP_TIMEOUT_NS, Gst.MessageType.EOS | Gst.MessageType.ERROR)
        self.pipe.get_bus().remove_signal_watch()
        self.pipe.set_state(Gst.State.NULL)
        self.close_capture()


class Host:
    def __init__(self, sock):
        self.sock = sock
        self.channels = {}
        self.next_ident = os.getpid() * 1000

    def state_file(self, ch):
        return os.path.join(conf.RUN_DIR, "ch%d.pipe" % ch)

    def write_streams(self):
        for ch, c in list(self.channels.items()):
            try:
                record = c.stream_record()
                if record is None:
                    continue
                path = os.path.join(conf.RUN_DIR, "ch%d.stream" % ch)
                tmp = path + ".tmp"
                fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW |
                             os.O_CLOEXEC, 0o644)
                try:
                    os.write(fd, record)
                finally:
                    os.close(fd)
                os.replace(tmp, path)
            except OSError as e:
                log("channel %d: stream figures not written: %s" % (ch, e))
        return True

    def stop(self, ch):
        old = self.channels.pop(ch, None)
        if old:
            old.stop()
        try:
            os.unlink(self.state_file(ch))
        except OSError:
            pass

    def start(self, ch, args, output):
        self.stop(ch)
        self.next_ident += 1
        try:
            c = Channel(ch, args, output, self.next_ident)
        except GLib.Error as e:
            log("channel %d: %s" % (ch, e.message))
            return False
        except OSError as e:
            log("channel %d: %s" % (ch, e))
            return False
        if not c.play():
            log("channel %d pipeline did not start" % ch)
            c.pipe.set_state(Gst.State.NULL)
            c.close_capture()
            return False
        self.channels[ch] = c
        tmp = self.state_file(ch) + ".tmp"
        with open(tmp, "w", encoding="ascii") as f:
            f.write("%d %s\n" % (c.ident, c.desc))
        os.replace(tmp, self.state_file(ch))
        return True

    def handle(self, text):
        words = text.split()
        if len(words) == 2 and words[0] == "stop":
            try:
                ch = int(words[1], 10)
            except ValueError:
                return "err"
            self.stop(ch)
            return "ok"
        if len(words) != 9 or words[0] != "start":
            return "err"
        args = conf.parse_args(words[1:6])
        output = (words[6], words[7], words[8])
        # Both reach the pipeline description: the starter's rule again, whoever asks.
        if (args is None or output[0] not in ("alsa", "file", "null")
                or not unit_conf.plain_device(output[1]) or not unit_conf.plain_dir(output[2])):
            return "err"
        if output[0] == "file":
            why = conf.private_dir(output[2])
            if why:
                log("capture folder %s %s: channel %d not started" % (output[2], why, args[0]))
                return "err"
        return "ok" if self.start(args[0], args[1:], output) else "err"

    def on_client(self, _src, _cond):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return True
        with conn:
            conn.settimeout(2.0)
            try:
                data = conn.recv(1024)
                try:
                    answer = self.handle(data.decode("ascii", "replace"))
                except Exception as e:  # noqa: BLE001 - the host serves the other channels on
                    log("request %r failed: %r" % (data, e))
                    answer = "err"
                conn.sendall((answer + "\n").encode())
            except OSError as e:
                log("request failed: %s" % e)
        return True


def main():
    Gst.init(None)
    os.makedirs(conf.RUN_DIR, mode=0o700, exist_ok=True)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    # The starter holds the host lock while this runs, so the name is ours to take.
    try:
        os.unlink(conf.HOST_SOCKET)
    except OSError:
        pass
    sock.bind(conf.HOST_SOCKET)
    sock.listen(16)
    host = Host(sock)
    with open(conf.RUN_DIR + "/host.pid.tmp", "w", encoding="ascii") as f:
        f.write("%d\n" % os.getpid())
    os.replace(conf.RUN_DIR + "/host.pid.tmp", conf.RUN_DIR + "/host.pid")
    GLib.io_add_watch(sock.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN, host.on_client)
    GLib.timeout_add(STREAM_WRITE_MS, host.write_streams)
    loop = GLib.MainLoop()
    for sig in (15, 2):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, lambda: loop.quit() or False)
    # Ready: the starter waiting for this line may go on.
    os.write(1, b"ready\n")
    loop.run()
    for ch in list(host.channels):
        host.stop(ch)
    sock.close()
    for name in (conf.HOST_SOCKET, conf.RUN_DIR + "/host.pid"):
        try:
            os.unlink(name)
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
